// Charset names to code pages, the same on every system, so that a document
// converts alike wherever it is captured.
#include <algorithm>

#include "Ansi.h"

namespace {

struct CharsetNames {
  UINT codePage;
  std::string_view names;  // separated by spaces
};

// The names MSHTML gives (MLang's), the names Chromium gives (the encoding
// standard's), their common labels and the locales' codesets. Latin-1 and
// ASCII are read as windows-1252, as browsers read them: their bytes
// 0x80-0x9F are never meant as control characters.
constexpr CharsetNames kCharsets[] = {
    {CP_UTF8, "utf-8 utf8 unicode-1-1-utf-8"},
    {1200, "unicode utf-16 utf-16le"},
    {1201, "unicodefffe utf-16be"},
    {936, "gbk gb2312 x-gbk cp936 gb_2312-80 csgb2312 chinese"},
    {54936, "gb18030"},
    {950, "big5 big5-hkscs cn-big5 x-x-big5 csbig5 cp950"},
    {932, "shift_jis shift-jis sjis x-sjis ms_kanji windows-31j csshiftjis cp932"},
    {20932, "euc-jp x-euc-jp"},
    {50220, "iso-2022-jp"},
    {949, "euc-kr ks_c_5601-1987 ks_c_5601-1989 korean windows-949 cp949"},
    {874, "windows-874 tis-620 iso-8859-11 cp874"},
    {1250, "windows-1250 cp1250"},
    {1251, "windows-1251 cp1251"},
    {1252, "windows-1252 cp1252 iso-8859-1 iso_8859-1 latin1 l1 us-ascii ascii"},
    {1253, "windows-1253 cp1253"},
    {1254, "windows-1254 cp1254 iso-8859-9 latin5"},
    {1255, "windows-1255 cp1255"},
    {1256, "windows-1256 cp1256"},
    {1257, "windows-1257 cp1257"},
    {1258, "windows-1258 cp1258"},
    {28592, "iso-8859-2 latin2"},
    {28593, "iso-8859-3"},
    {28594, "iso-8859-4"},
    {28595, "iso-8859-5"},
    {28596, "iso-8859-6"},
    {28597, "iso-8859-7"},
    {28598, "iso-8859-8 iso-8859-8-i"},
    {28603, "iso-8859-13"},
    {28605, "iso-8859-15 latin9"},
    {20866, "koi8-r"},
    {21866, "koi8-u"},
    {866, "ibm866 cp866"},
    {10000, "macintosh x-mac-roman"},
};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool SameName(std::string_view name, std::string_view known) {
  return std::equal(name.begin(), name.end(), known.begin(), known.end(),
                    [](char a, char b) { return Lower(a) == b; });
}

}  // namespace

UINT CodePageOfCharset(std::string_view name) {
  for (const CharsetNames& charset : kCharsets) {
    for (std::string_view names = charset.names; !names.empty();) {
      const std::size_t space = std::min(names.find(' '), names.size());
      if (SameName(name, names.substr(0, space))) return charset.codePage;
      names.remove_prefix(std::min(space + 1, names.size()));
    }
  }
  return 0;
}
