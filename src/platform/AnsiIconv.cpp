// The ANSI code page on POSIX systems: the locale's codeset, through iconv,
// with a direct path for UTF-8, the usual case.
#include <errno.h>
#include <iconv.h>
#include <langinfo.h>

#include <cstring>

#include "Ansi.h"
#include "platform/posix/HugePages.h"

namespace {
UINT g_pinned = 0;

// iconv's name for a code page.
std::string IconvName(UINT codePage) {
  switch (codePage) {
    case CP_UTF8:
      return "UTF-8";
    case 20866:
      return "KOI8-R";
    case 21866:
      return "KOI8-U";
    case 20932:
      return "EUC-JP";
    case 50220:
      return "ISO-2022-JP";
    case 54936:
      return "GB18030";
    case 10000:
      return "MACINTOSH";
    case 28603:
      return "ISO-8859-13";
    case 28605:
      return "ISO-8859-15";
    default:
      if (codePage >= 28591 && codePage <= 28599) return "ISO-8859-" + std::to_string(codePage - 28590);
      return "CP" + std::to_string(codePage);
  }
}

std::string CodesetName() {
  if (g_pinned) return IconvName(g_pinned);
  const char* cs = nl_langinfo(CODESET);
  // The C and POSIX locales say ASCII, where every other character would
  // become '?': take their text as UTF-8, as today's tools do.
  if (!cs || !*cs || std::strcmp(cs, "ANSI_X3.4-1968") == 0) return "UTF-8";
  return cs;
}

bool IsUtf8(const std::string& name) {
  return strcasecmp(name.c_str(), "UTF-8") == 0 || strcasecmp(name.c_str(), "UTF8") == 0;
}

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The bytes AppendUtf8 writes for w: sized first, a text of megabytes is
// not cleared at three times its length only to be cut back.
std::size_t Utf8Length(WideView w) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    // Markup is mostly ASCII: a run of it is counted as it is.
    while (i + 4 <= w.size() && (w[i] | w[i + 1] | w[i + 2] | w[i + 3]) < 0x80) i += 4, n += 4;
    if (i == w.size()) break;
    const char16_t c = w[i];
    if (c < 0x80)
      n += 1;
    else if (c < 0x800)
      n += 2;
    else if (IsHigh(c) && i + 1 < w.size() && IsLow(w[i + 1]))
      n += 4, ++i;
    else if (IsHigh(c) || IsLow(c))
      n += 1;
    else
      n += 3;
  }
  return n;
}

void AppendUtf8(WideView w, std::string& out) {
  const std::size_t start = out.size();
  const std::size_t length = Utf8Length(w);
  hugepages::Reserve(out, start + length);
  // Room the caller made ahead is asked for in huge pages as well.
  if (out.capacity() >= hugepages::kLarge) hugepages::Prefer(out.data(), out.capacity());
  out.resize(start + length);
  char* o = out.data() + start;
  for (std::size_t i = 0; i < w.size(); ++i) {
    while (i + 4 <= w.size() && (w[i] | w[i + 1] | w[i + 2] | w[i + 3]) < 0x80) {
      o[0] = char(w[i]), o[1] = char(w[i + 1]), o[2] = char(w[i + 2]), o[3] = char(w[i + 3]);
      o += 4, i += 4;
    }
    if (i == w.size()) break;
    char32_t c = w[i];
    if (c < 0x80) {
      *o++ = char(c);
      continue;
    }
    if (IsHigh(char16_t(c)) && i + 1 < w.size() && IsLow(w[i + 1])) {
      c = 0x10000 + ((c - 0xD800) << 10) + (w[++i] - 0xDC00);
      *o++ = char(0xF0 | (c >> 18));
      *o++ = char(0x80 | ((c >> 12) & 0x3F));
      *o++ = char(0x80 | ((c >> 6) & 0x3F));
      *o++ = char(0x80 | (c & 0x3F));
    } else if (IsHigh(char16_t(c)) || IsLow(char16_t(c))) {
      *o++ = '?';
    } else if (c < 0x800) {
      *o++ = char(0xC0 | (c >> 6));
      *o++ = char(0x80 | (c & 0x3F));
    } else {
      *o++ = char(0xE0 | (c >> 12));
      *o++ = char(0x80 | ((c >> 6) & 0x3F));
      *o++ = char(0x80 | (c & 0x3F));
    }
  }
  out.resize(std::size_t(o - out.data()));
}

class Iconv {
 public:
  Iconv(const std::string& to, const char* from) : cd_(iconv_open(to.c_str(), from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Runs iconv over the input; at each character it cannot convert it writes
// '?' (or the replacement given) and steps over one character.
template <class SkipFn>
void ConvertLoop(iconv_t cd, const char* in, std::size_t inLeft, std::string& out, const char* bad,
                 std::size_t badLen, SkipFn skip) {
  std::size_t used = out.size();
  out.resize(used + inLeft + 16);
  char* src = const_cast<char*>(in);
  while (inLeft > 0) {
    char* dst = out.data() + used;
    std::size_t outLeft = out.size() - used;
    const std::size_t r = iconv(cd, &src, &inLeft, &dst, &outLeft);
    used = out.size() - outLeft;
    if (r != std::size_t(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2 + 16);
      continue;
    }
    // EILSEQ or EINVAL: one character that does not convert.
    if (out.size() - used < badLen) out.resize(out.size() * 2 + 16);
    std::memcpy(out.data() + used, bad, badLen);
    used += badLen;
    const std::size_t n = std::min(inLeft, skip(src, inLeft));
    src += n;
    inLeft -= n;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  out.resize(used);
}
}  // namespace

void PinAnsiCodePage(UINT codePage) { g_pinned = codePage; }

void AppendWideAsAnsi(WideView text, std::string& out) {
  if (text.empty()) return;
  const std::string codeset = CodesetName();
  if (IsUtf8(codeset)) return AppendUtf8(text, out);
  Iconv cv(codeset, "UTF-16LE");
  if (!cv.ok()) {
    out.append(text.size(), '?');
    return;
  }
  const auto convert = [&](WideView part) {
    ConvertLoop(cv.get(), reinterpret_cast<const char*>(part.data()), part.size() * 2, out, "?", 1,
                [](const char* p, std::size_t left) -> std::size_t {
                  char16_t c;
                  std::memcpy(&c, p, 2);
                  if (IsHigh(c) && left >= 4) {
                    char16_t d;
                    std::memcpy(&d, p + 2, 2);
                    if (IsLow(d)) return 4;
                  }
                  return 2;
                });
  };
  // glibc drops the tag characters U+E0000..U+E007F without a word; no
  // legacy code page holds them, so each becomes '?' like any other.
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == 0xDB40 && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDC7F) {
      convert(text.substr(start, i - start));
      out += '?';
      start = ++i + 1;
    }
  }
  convert(text.substr(start));
}

std::string WideToAnsi(WideView text) {
  std::string out;
  AppendWideAsAnsi(text, out);
  return out;
}

UINT AnsiCodePage() { return g_pinned ? g_pinned : CodePageOfCharset(CodesetName()); }

bool CodePageToWide(std::string_view bytes, UINT codePage, WideString& out) {
  Iconv cv("UTF-16LE", IconvName(codePage).c_str());
  if (!cv.ok()) return false;
  std::string converted;
  const char16_t kReplacement = 0xFFFD;
  ConvertLoop(cv.get(), bytes.data(), bytes.size(), converted, reinterpret_cast<const char*>(&kReplacement),
              2, [](const char*, std::size_t) -> std::size_t { return 1; });
  out.assign(converted.size() / 2, u'\0');
  std::memcpy(out.data(), converted.data(), out.size() * 2);
  return true;
}

WideString AnsiToWide(std::string_view text) {
  if (text.empty()) return {};
  const std::string codeset = CodesetName();
  Iconv cv("UTF-16LE", codeset.c_str());
  if (!cv.ok()) {
    WideString w;
    for (unsigned char c : text) w.push_back(c < 0x80 ? c : u'?');
    return w;
  }
  std::string bytes;
  const char16_t kReplacement = IsUtf8(codeset) ? 0xFFFD : u'?';
  ConvertLoop(cv.get(), text.data(), text.size(), bytes, reinterpret_cast<const char*>(&kReplacement), 2,
              [](const char*, std::size_t) -> std::size_t { return 1; });
  WideString w(bytes.size() / 2, u'\0');
  std::memcpy(w.data(), bytes.data(), w.size() * 2);
  return w;
}
