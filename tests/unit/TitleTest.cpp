// Titles as the window reads them: in the ANSI code page, where a character
// the code page lacks reads as '?', and cut to 254 bytes, never inside a
// character. The page is found again by the title as read.
#include "app/ViewTable.h"
#include "ie/IeKz.h"
#include "unit/Support.h"

namespace {

struct CodePage {
  const char* name;
  UINT id;
};
constexpr CodePage kCodePages[] = {{"Cp936", 936}, {"Cp1252", 1252}, {"Utf8", CP_UTF8}};
void PrintTo(const CodePage& c, std::ostream* os) { *os << c.name; }

std::string CaseName(const char* title, const CodePage& codePage) {
  return std::string(title) + "Under" + codePage.name;
}

// Looks the title read from the scene's window up, with a decoy after it
// whose real name is the title as read: FindWindowA, comparing real names,
// would come to the decoy, which shows no page.
void ExpectFoundByTheTitleRead(BrowserScene& scene, const std::string& read) {
  scene.desktop.AddTopLevel(AnsiToWide(read));
  ExpectReleases([&] {
    ComPtr<IDispatch> located;
    FindBrowserByTitle(read, located);
    EXPECT_EQ(located.Get(), static_cast<IDispatch*>(static_cast<IWebBrowser2*>(scene.page.app.Get())));
    EXPECT_EQ(ProduceTabText(kViewTable[0], read), read + "\r\n" + kSeparatorBlock + "page") << "txt";
  });
}

struct OutsideCase {
  const char* name;
  BrowserScene::Layout layout;
  std::string title;              // UTF-8
  std::string read936, read1252;  // as GetWindowTextA reads it
};

const OutsideCase kOutsideCases[] = {
    {"ChineseWithDash", BrowserScene::Tabbed, "东京 — 新闻", "\xb6\xab\xbe\xa9 \xa1\xaa \xd0\xc2\xce\xc5",
     "?? \x97 ??"},
    {"AccentEmojiChinese", BrowserScene::Classic, "Café ☕ 日本", "Caf\xa8\xa6 ? \xc8\xd5\xb1\xbe",
     "Caf\xe9 ? ??"},
    {"EdgeSuffixWithZeroWidthSpace", BrowserScene::Hosted, "Café - Profile 1 - Microsoft\u200b Edge",
     "Caf\xa8\xa6 - Profile 1 - Microsoft? Edge", "Caf\xe9 - Profile 1 - Microsoft? Edge"},
};

void PrintTo(const OutsideCase& c, std::ostream* os) { *os << c.name; }

class TitleOutsideCodePage : public ::testing::TestWithParam<std::tuple<OutsideCase, CodePage>> {};

TEST_P(TitleOutsideCodePage, IsReadInTheCodePageAndFoundAgain) {
  const auto& [c, codePage] = GetParam();
  BrowserScene scene(c.layout, c.title, MakeDocument(u"page"));
  PinAnsiCodePage(codePage.id);
  const std::string read = GetWindowTitle(scene.top);
  EXPECT_EQ(read, codePage.id == 936 ? c.read936 : codePage.id == 1252 ? c.read1252 : c.title);
  ExpectFoundByTheTitleRead(scene, read);
}

INSTANTIATE_TEST_SUITE_P(Titles, TitleOutsideCodePage,
                         ::testing::Combine(::testing::ValuesIn(kOutsideCases),
                                            ::testing::ValuesIn(kCodePages)),
                         [](const auto& info) {
                           return CaseName(std::get<0>(info.param).name, std::get<1>(info.param));
                         });

struct LongCase {
  const char* name;
  std::string title;                        // UTF-8
  std::size_t kept936, kept1252, keptUtf8;  // bytes of the title as read
};

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const LongCase kLongCases[] = {
    {"Ascii", Repeat("x", 300), 254, 254, 254},
    // 2 bytes a character in 936, 3 in UTF-8; all '?' in 1252.
    {"Chinese", Repeat("长", 150) + " - Chromium", 254, 161, 252},
    {"ChineseAfterAnOddByte", "a" + Repeat("长", 150), 253, 151, 253},
    {"Accented", Repeat("é", 300), 254, 254, 254},
    // A surrogate pair is one character: 4 bytes in UTF-8, one '?' elsewhere.
    {"Emoji", "a" + Repeat("😀", 100), 101, 101, 253},
};

void PrintTo(const LongCase& c, std::ostream* os) { *os << c.name; }

class LongTitle : public ::testing::TestWithParam<std::tuple<LongCase, CodePage>> {};

TEST_P(LongTitle, IsCutWholeCharactersAndFoundByTheCutTitle) {
  const auto& [c, codePage] = GetParam();
  BrowserScene scene(BrowserScene::Tabbed, c.title, MakeDocument(u"page"));
  PinAnsiCodePage(codePage.id);
  const std::size_t kept = codePage.id == 936 ? c.kept936 : codePage.id == 1252 ? c.kept1252 : c.keptUtf8;
  PinAnsiCodePage(CP_UTF8);
  const WideString name = AnsiToWide(c.title);
  PinAnsiCodePage(codePage.id);
  const std::string read = GetWindowTitle(scene.top);
  EXPECT_EQ(read, WideToAnsi(name).substr(0, kept));
  ExpectFoundByTheTitleRead(scene, read);
}

INSTANTIATE_TEST_SUITE_P(Titles, LongTitle,
                         ::testing::Combine(::testing::ValuesIn(kLongCases), ::testing::ValuesIn(kCodePages)),
                         [](const auto& info) {
                           return CaseName(std::get<0>(info.param).name, std::get<1>(info.param));
                         });

}  // namespace
