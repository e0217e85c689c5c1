// The "src2" view: the page's source as the document saves itself.
#include <ostream>

#include "ie/IeKz.h"
#include "platform/Ole.h"
#include "unit/Support.h"

namespace {

// Runs GetPageSavedSource against a fake document whose Save writes chosen bytes, and checks the
// text that comes out. One table covers the shape of the saved bytes, one the conversion from the
// document's charset to the ANSI code page, and one the failures. The view finds the page, asks it
// for IPersistStreamInit, allocates a block of kBuffer bytes, which is 16 MiB, has the document
// save into it, and only then sets the text. BrowserScene resets the pinned code page when it
// ends.
constexpr std::size_t kBuffer = 16 * 1024 * 1024;

// The forms are built when their test runs: the large ones would otherwise
// cost every start of the test program.
struct SavedCase {
  const char* name;
  std::function<std::string()> saved;
  std::function<std::string()> expected;  // the saved form itself when empty
};

// The test list names a case, not its bytes.
void PrintTo(const SavedCase& c, std::ostream* os) { *os << c.name; }

// Writes each unit low byte first after the mark FF FE, so U+4E2D becomes 2D 4E. A character
// outside the basic plane arrives as two units and takes four bytes.
std::string Utf16WithBom(const std::u16string& s) {
  std::string bytes = "\xff\xfe";
  for (char16_t c : s) {
    bytes += char(c & 0xff);
    bytes += char(c >> 8);
  }
  return bytes;
}

// The string is captured by value, so it lives as long as the table row, and zeros inside it
// survive because it carries its length.
std::function<std::string()> Bytes(std::string s) {
  return [s] { return s; };
}

// Plain bytes end at the first zero: the 8 bytes of "abc\0def\0" give "abc". After the mark FF FE
// the form is read in units of two bytes instead, so zeros within characters do not end it and a
// single byte left over is dropped. The mark FE FF does not switch to units here, so that form
// stops at the zero in its third byte. The sizes around kBuffer show that a page larger than the
// block is neither cut nor refused.
const SavedCase kSavedCases[] = {
    {"Nothing", Bytes(""), nullptr},
    {"SomeBytes", Bytes("<html>hi</html>"), nullptr},
    {"BytesAboveAsciiAndLineBreaksUnchanged", Bytes("<p>\x80\xff\xa3\xac</p>\r\n\r\nend\n"), nullptr},
    {"FillsTheBufferButOneByte", [] { return std::string(kBuffer - 1, 'a'); }, nullptr},
    {"LargerThanTheBuffer", [] { return std::string(kBuffer + 100, 'b'); }, nullptr},
    {"FirstZeroAtP", Bytes(std::string("abc\0def\0", 8)), Bytes("abc")},
    {"LeadingZero", Bytes(std::string("\0abc", 4)), Bytes("")},
    {"Utf16WithByteOrderMark", [] { return Utf16WithBom(u"<html>\u4e2d</html>"); },
     Bytes("<html>\xe4\xb8\xad</html>")},
    {"Utf16OddTrailingByteDropped", [] { return Utf16WithBom(u"ab") + "x"; }, Bytes("ab")},
    {"Utf16BigEndianMarkIsJustBytes", Bytes(std::string("\xfe\xff\x00<", 4)), Bytes("\xfe\xff")},
};

class SavedSourceTable : public ::testing::TestWithParam<SavedCase> {};

TEST_P(SavedSourceTable, TakesTheSavedForm) {
  const SavedCase& c = GetParam();
  PinAnsiCodePage(CP_UTF8);
  BrowserScene scene;
  scene.page.document->saved = c.saved();
  const std::string expected = c.expected ? c.expected() : scene.page.document->saved;
  std::string text = "earlier content that is replaced whole";
  ExpectReleases([&] { GetPageSavedSource(scene.title, text); });
  EXPECT_EQ(text.size(), expected.size());
  // Compared as a bool so that a mismatch does not print two strings of 16 MiB; the sizes above
  // give the first hint.
  EXPECT_TRUE(text == expected);
  // Must hold before the first entry is read. It stays at one for LargerThanTheBuffer too, where
  // the stream has to grow past the block.
  ASSERT_EQ(scene.desktop.allocs.size(), 1u);
  EXPECT_EQ(scene.desktop.allocs[0].first, 0x40u);
  EXPECT_EQ(scene.desktop.allocs[0].second, kBuffer);
  // Save is called exactly once, with FALSE so that the document does not clear its modified flag.
  EXPECT_EQ(scene.page.document->clearDirtyArgs, std::vector<BOOL>{FALSE});
  EXPECT_TRUE(scene.page.document->dirty) << "the modified state is left as it was";
}

INSTANTIATE_TEST_SUITE_P(Forms, SavedSourceTable, ::testing::ValuesIn(kSavedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SavedSource, Utf16FormConvertsToTheCodePage) {
  BrowserScene scene;
  // Four units go in: one for the Chinese character, two for the emoji and one for x. The pair has
  // no place in 936 and becomes a single '?'.
  scene.page.document->saved = Utf16WithBom(u"\u4e2d\U0001F600x");
  PinAnsiCodePage(936);
  std::string text;
  GetPageSavedSource(scene.title, text);
  EXPECT_EQ(text, "\xd6\xd0?x");
}

// A saved form in the document's charset, under an ANSI code page.
struct CharsetCase {
  const char* name;
  UINT codePage;
  std::u16string charset;
  std::string saved;
  std::string expected;
  Outcome answer = Outcome::Ok;  // how get_charset answers
};

// The test list names a case, not its bytes.
void PrintTo(const CharsetCase& c, std::ostream* os) { *os << c.name; }

class SavedSourceCharsets : public ::testing::TestWithParam<CharsetCase> {};

TEST_P(SavedSourceCharsets, ConvertsFromTheDocumentsCharset) {
  const CharsetCase& c = GetParam();
  BrowserScene scene;
  scene.page.document->saved = c.saved;
  scene.page.document->charset = c.charset;
  scene.page.document->Set("get_charset", c.answer);
  // The pinned page is the target of the conversion, and the charset set above is its source.
  PinAnsiCodePage(c.codePage);
  std::string text = "earlier content";
  ExpectReleases([&] { GetPageSavedSource(scene.title, text); });
  EXPECT_EQ(text, c.expected);
  // The charset is asked for once in every row, even where a byte order mark then decides the
  // form.
  EXPECT_EQ(scene.page.document->Calls("get_charset"), 1);
}

// "中文" and "café" in each encoding.
const std::string kUtf8 = "\xe4\xb8\xad\xe6\x96\x87 caf\xc3\xa9";
const std::string kGbk = "\xd6\xd0\xce\xc4 caf\xa8\xa6";
// The UTF-8 byte order mark. It is dropped when the text is converted, but kept when charset and
// code page are both UTF-8, as the bytes then pass unchanged.
const std::string kBom = "\xef\xbb\xbf";

// The strings above must stay defined before this table, since initialisation within a file
// follows the order of definition. Bytes are kept as they are when the charset is empty,
// unsupported, not ASCII, null or fails to read; S_FALSE still counts as an answer, unlike in
// InterfaceCast. What cannot be decoded becomes '?' under 936 but U+FFFD, the bytes EF BF BD,
// under UTF-8. With UTF-16LE named, 3C 00 2D 4E is two characters, and the zero in second place
// does not end the text.
const CharsetCase kCharsetCases[] = {
    // A Chinese system.
    {"Gbk_SameNameFromMshtml", 936, u"gb2312", kGbk, kGbk},
    {"Gbk_SameNameFromChromium", 936, u"GBK", kGbk, kGbk},
    {"Gbk_FromUtf8", 936, u"utf-8", kUtf8, kGbk},
    {"Gbk_FromUtf8DropsTheMark", 936, u"UTF-8", kBom + kUtf8, kGbk},
    {"Gbk_FromUtf8LackingCharacters", 936, u"utf-8", "\xc5\x91 \xf0\x9f\x98\x80 \xe2\x82\xac", "? ? \x80"},
    {"Gbk_FromWindows1252", 936, u"windows-1252", "caf\xe9 \x80", "caf\xa8\xa6 \x80"},
    {"Gbk_FromUtf8BrokenBytes", 936, u"utf-8", "a\xff\xc3", "a??"},
    {"Gbk_UnknownCharsetKeepsBytes", 936, u"", kUtf8, kUtf8},
    {"Gbk_UnsupportedNameKeepsBytes", 936, u"x-no-such-charset", kUtf8, kUtf8},
    {"Gbk_NonAsciiNameKeepsBytes", 936, u"utf-8\u00e9", kUtf8, kUtf8},
    {"Gbk_CharsetFailsKeepsBytes", 936, u"utf-8", kUtf8, kUtf8, Outcome::Fail},
    {"Gbk_CharsetNullKeepsBytes", 936, u"utf-8", kUtf8, kUtf8, Outcome::Empty},
    {"Gbk_CharsetSFalseStillNamesIt", 936, u"utf-8", kUtf8, kGbk, Outcome::SFalse},
    // A Western system.
    {"Cp1252_SameName", 1252, u"windows-1252", "caf\xe9 \x80", "caf\xe9 \x80"},
    {"Cp1252_Latin1IsTheSame", 1252, u"iso-8859-1", "caf\xe9 \x80", "caf\xe9 \x80"},
    {"Cp1252_FromGbk", 1252, u"gb2312", kGbk, "?? caf\xe9"},
    {"Cp1252_FromUtf8DropsTheMark", 1252, u"utf-8", kBom + "caf\xc3\xa9 \xe2\x82\xac", "caf\xe9 \x80"},
    {"Cp1252_UnknownCharsetKeepsBytes", 1252, u"", kGbk, kGbk},
    {"Cp1252_CharsetFailsKeepsBytes", 1252, u"gb2312", kGbk, kGbk, Outcome::Fail},
    // A UTF-8 system.
    {"Utf8_SameNameKeepsTheMark", CP_UTF8, u"UTF-8", kBom + kUtf8, kBom + kUtf8},
    {"Utf8_FromGbk", CP_UTF8, u"GBK", kGbk, kUtf8},
    {"Utf8_FromBig5", CP_UTF8, u"big5", "\xa4\xa4\xa4\xe5", "\xe4\xb8\xad\xe6\x96\x87"},
    {"Utf8_FromShiftJis", CP_UTF8, u"Shift_JIS", "\x93\xfa\x96\x7b", "\xe6\x97\xa5\xe6\x9c\xac"},
    {"Utf8_FromGbkBrokenAtTheEnd", CP_UTF8, u"gbk", "a\xd6", "a\xef\xbf\xbd"},
    {"Utf8_FromGbkEndsAtTheFirstZero", CP_UTF8, u"GBK", std::string("\xd6\xd0\0\xce\xc4", 5), "\xe4\xb8\xad"},
    {"Utf8_UnknownCharsetKeepsBytes", CP_UTF8, u"", kGbk, kGbk},
    {"Utf8_UnsupportedNameKeepsBytes", CP_UTF8, u"x-mac-klingon", kGbk, kGbk},
    {"Utf8_CharsetFailsKeepsBytes", CP_UTF8, u"GBK", kGbk, kGbk, Outcome::Fail},
    // UTF-16, whose zero bytes are inside its characters.
    {"Utf16_ByCharsetWithoutMark", CP_UTF8, u"UTF-16LE", std::string("<\0\x2d\x4e", 4), "<\xe4\xb8\xad"},
    {"Utf16_BigEndianDropsItsMark", 936, u"unicodeFFFE", std::string("\xfe\xff\x4e\x2d\0<", 6), "\xd6\xd0<"},
    {"Utf16_MarkOutweighsTheCharset", CP_UTF8, u"gb2312", std::string("\xff\xfe<\0", 4), "<"},
};

INSTANTIATE_TEST_SUITE_P(Charsets, SavedSourceCharsets, ::testing::ValuesIn(kCharsetCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SavedSource, NoPageFailsTheViewAndAllocatesNothing) {
  BrowserScene scene;
  std::string text = "kept";
  EXPECT_ANY_THROW(GetPageSavedSource("No such window", text));
  // The lookup comes before anything else, so neither the text nor the allocator is touched.
  EXPECT_EQ(text, "kept");
  EXPECT_TRUE(scene.desktop.allocs.empty());
}

struct SavedFailure {
  const char* name;
  std::function<void(BrowserScene&)> arrange;
  // Whether an allocation was attempted: a refused one is recorded as well, hence true for
  // BufferRefused.
  bool allocated;
};

// The test list names a case, not its bytes.
void PrintTo(const SavedFailure& c, std::ostream* os) { *os << c.name; }

class SavedSourceFailures : public ::testing::TestWithParam<SavedFailure> {};

TEST_P(SavedSourceFailures, RaiseAndLeaveTheText) {
  BrowserScene scene;
  scene.page.document->saved = "<html></html>";
  GetParam().arrange(scene);
  std::string text = "kept";
  ExpectReleases([&] { EXPECT_ANY_THROW(GetPageSavedSource(scene.title, text)); });
  // The text is set only once the whole source is in hand. The view of root elements differs: it
  // clears its text first and keeps partial results.
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(scene.desktop.allocs.size(), GetParam().allocated ? 1u : 0u);
}

// The rows follow the order of the steps. The persistence interface is queried before the buffer
// is allocated, so its two failures leave no allocation, while a failing Save comes after it.
const SavedFailure kSavedFailures[] = {
    {"NoPersistence",
     [](BrowserScene& s) { s.page.document->Set("QueryInterface:IPersistStreamInit", Outcome::Fail); },
     false},
    {"PersistenceEmpty",
     [](BrowserScene& s) { s.page.document->Set("QueryInterface:IPersistStreamInit", Outcome::Empty); },
     false},
    {"BufferRefused", [](BrowserScene& s) { s.desktop.allocFails = true; }, true},
    {"SaveFails", [](BrowserScene& s) { s.page.document->Set("Save", Outcome::Fail); }, true},
};

INSTANTIATE_TEST_SUITE_P(Failures, SavedSourceFailures, ::testing::ValuesIn(kSavedFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SavedSource, RefusedBufferCarriesTheLastError) {
  BrowserScene scene;
  scene.desktop.allocFails = true;
  std::string text;
  // Caught by hand because the error code inside the exception is checked too. It has to be the
  // last error of the refused allocation, not a later one.
  try {
    GetPageSavedSource(scene.title, text);
    FAIL() << "no exception";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
  }
}

}  // namespace
