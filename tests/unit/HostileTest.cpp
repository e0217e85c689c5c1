// Hostile pages on the doubles: sizes far past the ordinary, and texts
// holding what texts should not.
#include <ostream>

#include "app/Unit1.h"
#include "ie/IeKz.h"
#include "platform/MessagePump.h"
#include "unit/Support.h"

namespace {

// Runs the page producers against scenes with very many frames, deep nesting, huge bodies and odd
// characters, and checks sizes or exact bytes. The tests build a document, put it behind a titled
// window in a BrowserScene and call the producer by that title, so lookup and gathering are
// exercised together. The Hostile fixture resets the pump counter kept here and pins the code page
// to UTF-8, which makes the expected lengths and bytes fixed. The title tests at the end use a
// fixture of their own.
int g_pumps = 0;

struct Hostile : ::testing::Test {
  Hostile() {
    g_pumps = 0;
    SetMessagePump([] { ++g_pumps; });
    PinAnsiCodePage(CP_UTF8);
  }
  ~Hostile() override { SetMessagePump(nullptr); }
};

TEST_F(Hostile, AThousandFrames) {
  auto page = MakeDocument(u"P");
  for (int i = 0; i < 1000; ++i) AddFrame(*page, MakeDocument(u"f"));
  BrowserScene scene(BrowserScene::Tabbed, "Many frames", page);
  std::string text;
  ExpectReleases([&] { GetPageText(scene.title, text); });
  // The page gives 80 + 1 bytes and a frame 80 + 80 + 1, so the total is 161,081.
  EXPECT_EQ(text.size(), 81u + 1000u * 161u);
  EXPECT_EQ(g_pumps, 1000);
}

TEST_F(Hostile, FiftyNestedFramesAreWalkedWhole) {
  auto page = MakeDocument(u"0");
  FakeDocument* at = page.Get();
  // With the page on top this makes 51 levels, so kMaxFrameDepth cannot go below 51 without
  // cutting this page short. The size comes to 81 + 50 * 161 = 8,131 bytes.
  for (int i = 0; i < 50; ++i) {
    auto next = MakeDocument(u"x");
    AddFrame(*at, next);
    at = next.Get();
  }
  BrowserScene scene(BrowserScene::Tabbed, "Deep", page);
  std::string text;
  GetPageText(scene.title, text);
  EXPECT_EQ(text.size(), 81u + 50u * 161u);
  EXPECT_EQ(g_pumps, 50);
}

TEST_F(Hostile, FiftyMegabyteBody) {
  // This is 52,428,800 characters, each a single byte in UTF-8, so the text is exactly that plus
  // the 80-byte block.
  const std::size_t n = 50u << 20;
  BrowserScene scene(BrowserScene::Tabbed, "Big", MakeDocument(std::u16string(n, u'a')));
  std::string text;
  GetPageText(scene.title, text);
  EXPECT_EQ(text.size(), 80u + n);
}

TEST_F(Hostile, TwoHundredThousandElements) {
  auto doc = MakeDocument(u"");
  doc->all = Make<FakeElementCollection>();
  // A single element, at index 123,456, is the root, and its tag is in lower case, so the match
  // must ignore case.
  for (int i = 0; i < 200'000; ++i)
    doc->all->Add(Make<FakeElement>(i == 123'456 ? u"html" : u"DIV", i == 123'456 ? u"<html/>" : u"<div/>"));
  BrowserScene scene(BrowserScene::Tabbed, "Elements", doc);
  std::string text;
  GetPageRootHtml(scene.title, text);
  EXPECT_EQ(text, "<html/>");
  // There are as many item calls as elements, so the scan runs on to the end after it has met the
  // root.
  EXPECT_EQ(doc->all->itemArgs.size(), 200'000u);
}

TEST_F(Hostile, LoneSurrogatesAndNulsInEveryText) {
  // The literal is split because a hex escape would swallow the following "b" as one more digit.
  // The length 6 is given since the text holds a NUL: a, lone high surrogate, b, NUL, c, lone low
  // surrogate.
  const std::u16string odd(
      u"a\xd800"
      u"b\0c\xdfff",
      6);
  auto doc = MakeDocument(odd, odd);
  doc->all = Make<FakeElementCollection>();
  doc->all->Add(Make<FakeElement>(u"HTML", odd));
  doc->all->Add(Make<FakeElement>(std::u16string(u"HTML\0", 5), u"not root"));
  // The saved bytes open with the UTF-16 little-endian byte order mark, then hold a, a lone
  // surrogate and b. The mark does not reach the result, and the surrogate becomes one question
  // mark.
  doc->saved = "\xff\xfe" + std::string(
                                "a\0\x00\xd8"
                                "b\0",
                                6);
  BrowserScene scene(BrowserScene::Tabbed, "Odd", doc);
  const std::string converted("a?b\0c?", 6);
  std::string txt, src1, src2, src3;
  GetPageText(scene.title, txt);
  GetPageBodyHtml(scene.title, src1);
  GetPageSavedSource(scene.title, src2);
  GetPageRootHtml(scene.title, src3);
  EXPECT_EQ(txt, kSeparatorBlock + converted);
  EXPECT_EQ(src1, kSeparatorBlock + converted);
  EXPECT_EQ(src2, "a?b");
  EXPECT_EQ(src3, converted) << "a NUL in a tag name is no match";
}

struct TitleCase {
  const char* name;
  std::string title;
};

// The test list names a case, not its bytes.
void PrintTo(const TitleCase& c, std::ostream* os) { *os << c.name; }

class HostileTitles : public ::testing::TestWithParam<TitleCase> {};

TEST_P(HostileTitles, AreLookedUpAsTheyStand) {
  BrowserScene scene(BrowserScene::Tabbed, GetParam().title, MakeDocument(u"found"));
  // A decoy that differs by one trailing space; it has no page, so matching it in place of the
  // real window would leave the lookup empty-handed.
  scene.desktop.AddTopLevel(GetParam().title + " ");
  std::string text;
  // The title is read back from the window first, so both the reading and the search must keep
  // line breaks, quotes and percent signs as they are.
  GetPageText(GetWindowTitle(scene.top), text);
  EXPECT_EQ(text, kSeparatorBlock + "found");
}

INSTANTIATE_TEST_SUITE_P(Titles, HostileTitles,
                         ::testing::Values(TitleCase{"Quotes", "\"quoted\" 'title' `x`"},
                                           TitleCase{"LineBreaks", "line one\r\nline two\n"},
                                           TitleCase{"Wildcards", "* ? % %s %n"},
                                           TitleCase{"NonAscii", "\xe4\xb8\xad\xe6\x96\x87"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
