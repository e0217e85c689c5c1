#include "Json.h"

#include "Framing.h"  // devtools::ParseJson: strings moved out of the parser, not copied

namespace bidi {

namespace {

bool Hex4(const std::string& s, size_t at, unsigned* value) {
  if (at + 4 > s.size()) return false;
  *value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    unsigned digit = c >= '0' && c <= '9'   ? c - '0'
                     : c >= 'a' && c <= 'f' ? c - 'a' + 10
                     : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                            : 16;
    if (digit == 16) return false;
    *value = *value << 4 | digit;
  }
  return true;
}

}  // namespace

bool ReplaceLoneSurrogates(std::string* text) {
  std::string& s = *text;
  bool replaced = false;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != '\\') continue;
    // Any escape is two characters, \u one four more.
    unsigned unit = 0;
    if (s[i + 1] != 'u' || !Hex4(s, i + 2, &unit)) {
      ++i;
      continue;
    }
    unsigned low = 0;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' &&
        Hex4(s, i + 8, &low) && low >= 0xDC00 && low <= 0xDFFF) {
      i += 11;  // a pair
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      s.replace(i + 2, 4, "fffd");
      replaced = true;
    }
    i += 5;
  }
  return replaced;
}

bool ParseMessage(std::string_view text, nlohmann::json* out) {
  if (devtools::ParseJson(text, out)) return true;
  if (text.find("\\u") == std::string_view::npos) return false;
  std::string repaired(text);
  return ReplaceLoneSurrogates(&repaired) && devtools::ParseJson(repaired, out);
}

}  // namespace bidi
