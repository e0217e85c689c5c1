// The "src2" view: the page's source as the document saves itself.
#include "ie/IeKz.h"
#include "platform/Ole.h"
#include "unit/Support.h"

namespace {

constexpr std::size_t kBuffer = 16 * 1024 * 1024;

// The forms are built when their test runs: the large ones would otherwise
// cost every start of the test program.
struct SavedCase {
  const char* name;
  std::function<std::string()> saved;
  std::function<std::string()> expected;  // the saved form itself when empty
};

std::string Utf16WithBom(const std::u16string& s) {
  std::string bytes = "\xff\xfe";
  for (char16_t c : s) {
    bytes += char(c & 0xff);
    bytes += char(c >> 8);
  }
  return bytes;
}

std::function<std::string()> Bytes(std::string s) {
  return [s] { return s; };
}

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
  EXPECT_TRUE(text == expected);
  ASSERT_EQ(scene.desktop.allocs.size(), 1u);
  EXPECT_EQ(scene.desktop.allocs[0].first, 0x40u);
  EXPECT_EQ(scene.desktop.allocs[0].second, kBuffer);
  EXPECT_EQ(scene.page.document->clearDirtyArgs, std::vector<BOOL>{FALSE});
  EXPECT_TRUE(scene.page.document->dirty) << "the modified state is left as it was";
}

INSTANTIATE_TEST_SUITE_P(Forms, SavedSourceTable, ::testing::ValuesIn(kSavedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SavedSource, Utf16FormConvertsToTheCodePage) {
  BrowserScene scene;
  scene.page.document->saved = Utf16WithBom(u"\u4e2d\U0001F600x");
  PinAnsiCodePage(936);
  std::string text;
  GetPageSavedSource(scene.title, text);
  EXPECT_EQ(text, "\xd6\xd0?x");
}

TEST(SavedSource, NoPageLeavesTheTextAndAllocatesNothing) {
  BrowserScene scene;
  std::string text = "kept";
  GetPageSavedSource("No such window", text);
  EXPECT_EQ(text, "kept");
  EXPECT_TRUE(scene.desktop.allocs.empty());
}

struct SavedFailure {
  const char* name;
  std::function<void(BrowserScene&)> arrange;
  bool allocated;
};

class SavedSourceFailures : public ::testing::TestWithParam<SavedFailure> {};

TEST_P(SavedSourceFailures, RaiseAndLeaveTheText) {
  BrowserScene scene;
  scene.page.document->saved = "<html></html>";
  GetParam().arrange(scene);
  std::string text = "kept";
  ExpectReleases([&] { EXPECT_ANY_THROW(GetPageSavedSource(scene.title, text)); });
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(scene.desktop.allocs.size(), GetParam().allocated ? 1u : 0u);
}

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
  try {
    GetPageSavedSource(scene.title, text);
    FAIL() << "no exception";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
  }
}

}  // namespace
