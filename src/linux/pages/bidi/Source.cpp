// The served source from network.getData's string: which bytes it stands for.
#include <cstdint>
#include <cstdio>

#include "Bidi.h"

namespace bidi {

namespace {

// The next code point of valid UTF-8 at *at, or -1 (and *at unchanged) when
// the bytes there are not valid UTF-8: overlong forms, surrogates and values
// above U+10FFFF included.
long NextCodePoint(std::string_view s, size_t* at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  size_t i = *at;
  unsigned char b = byte(i);
  if (b < 0x80) {
    *at = i + 1;
    return b;
  }
  size_t extra;
  long cp, min;
  if ((b & 0xE0) == 0xC0) {
    extra = 1, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    extra = 2, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    extra = 3, cp = b & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (s.size() - i <= extra) return -1;
  for (size_t k = 1; k <= extra; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return -1;
    cp = cp << 6 | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  *at = i + 1 + extra;
  return cp;
}

bool ValidUtf8(std::string_view s) {
  for (size_t at = 0; at < s.size();)
    if (NextCodePoint(s, &at) < 0) return false;
  return true;
}

std::string Lower(std::string_view name) {
  std::string lower;
  for (char c : name) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return lower;
}

bool IsUtf8Name(std::string_view name) { return Lower(name) == "utf-8" || Lower(name) == "utf8"; }

}  // namespace

bool ServedBytes(std::string_view value, std::string_view characterSet, std::string* bytes,
                 std::string* error, size_t bodySize) {
  // One pass: the characters as bytes, as long as each fits in one.
  std::string narrow;
  narrow.reserve(value.size());
  long wide = -1;  // the first character above U+00FF
  size_t wideAt = 0;
  for (size_t at = 0; at < value.size();) {
    size_t was = at;
    long cp = NextCodePoint(value, &at);
    if (cp < 0) {
      *error = "the string is not UTF-8 at byte " + std::to_string(was);
      return false;
    }
    if (cp > 0xFF) {
      wide = cp;
      wideAt = was;
      break;
    }
    narrow.push_back(static_cast<char>(cp));
  }
  if (!IsUtf8Name(characterSet)) {
    if (wide >= 0) {
      char code[24];
      snprintf(code, sizeof code, "U+%04lX", static_cast<unsigned long>(wide));
      *error = std::string("character ") + code + " at byte " + std::to_string(wideAt) +
               " is not a byte of a " + std::string(characterSet) + " page";
      return false;
    }
    *bytes = std::move(narrow);
    return true;
  }
  // Bytes mapped one to one, as Firefox gives a page whose UTF-8 was broken,
  // or a good page's text: only the page's length tells them apart.
  const bool raw = wide < 0 && bodySize == narrow.size() && bodySize != value.size() && !ValidUtf8(narrow);
  if (raw)
    *bytes = std::move(narrow);
  else
    bytes->assign(value);
  return true;
}

size_t BodySize(const nlohmann::json& response) {
  if (!response.is_object()) return kSizeUnknown;
  auto size = response.find("bodySize");
  if (size == response.end() || !size->is_number_unsigned()) return kSizeUnknown;
  auto headers = response.find("headers");
  if (headers != response.end() && headers->is_array())
    for (const auto& header : *headers) {
      auto name = header.is_object() ? header.find("name") : header.end();
      if (name != header.end() && name->is_string() &&
          Lower(name->get_ref<const std::string&>()) == "content-encoding")
        return kSizeUnknown;
    }
  return size->get<size_t>();
}

}  // namespace bidi
