// The "src3" view: the markup of every element whose tag name reads HTML.
#include <ostream>

#include "ie/IeKz.h"
#include "platform/Ole.h"
#include "unit/Support.h"

namespace {

// Runs GetPageRootHtml over a fake page and compares the text it gathers. Elements builds the
// page's collection from pairs of tag name and outer markup, and RootHtml runs the view while
// checking that references are released. Together the tests pin down the path: the text is
// cleared, the collection is walked by index, matching elements add their markup in the ANSI code
// page, and the first failure raises with the text gathered so far left in place. The code page is
// shared state, which the destructor of BrowserScene resets.
ComPtr<FakeElementCollection> Elements(
    std::initializer_list<std::pair<std::u16string, std::u16string>> tags) {
  auto all = Make<FakeElementCollection>();
  for (const auto& [tag, html] : tags) all->Add(Make<FakeElement>(tag, html));
  return all;
}

std::string RootHtml(BrowserScene& scene) {
  // Starts with text in place, so an expected result without it proves that the view replaces what
  // it was given.
  std::string text = "earlier content";
  ExpectReleases([&] { GetPageRootHtml(scene.title, text); });
  return text;
}

struct TagCase {
  const char* name;
  std::u16string tag;
  bool matches;
};

// The test list names a case, not its bytes.
void PrintTo(const TagCase& c, std::ostream* os) { *os << c.name; }

class RootTagTable : public ::testing::TestWithParam<TagCase> {};

TEST_P(RootTagTable, MatchesHtmlInAnyAsciiCase) {
  BrowserScene scene;
  // The P element comes first and has markup of its own, which would show up in the result if the
  // tag test let it through.
  scene.page.document->all = Elements({{u"P", u"<p></p>"}, {GetParam().tag, u"<root/>"}});
  EXPECT_EQ(RootHtml(scene), GetParam().matches ? "<root/>" : "");
}

// The whole name has to match: HTM is one character short, HTML5 and XHTML one too long at either
// end, and a leading space is not trimmed.
INSTANTIATE_TEST_SUITE_P(
    Tags, RootTagTable,
    ::testing::Values(TagCase{"Upper", u"HTML", true}, TagCase{"Lower", u"html", true},
                      TagCase{"Capitalised", u"Html", true}, TagCase{"Alternating", u"hTmL", true},
                      TagCase{"WithASuffix", u"HTML5", false}, TagCase{"Shortened", u"HTM", false},
                      TagCase{"WithAPrefix", u"XHTML", false}, TagCase{"WithALeadingSpace", u" HTML", false},
                      TagCase{"Empty", u"", false}, TagCase{"DottedCapitalI", u"\u0130TML", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RootHtml, EveryMatchIsAppendedWithoutSeparatorAndTheScanGoesOn) {
  BrowserScene scene;
  scene.page.document->all = Elements({{u"HTML", u"<html>a</html>"},
                                       {u"HEAD", u""},
                                       {u"BODY", u""},
                                       {u"P", u""},
                                       {u"DIV", u""},
                                       {u"html", u"<html>\u4e2d</html>"},
                                       {u"SPAN", u""},
                                       {u"HTML", u""}});
  // The second match holds U+4E2D, which UTF-8 writes as E4 B8 AD.
  PinAnsiCodePage(CP_UTF8);
  EXPECT_EQ(RootHtml(scene), "<html>a</html><html>\xe4\xb8\xad</html>");
  auto& args = scene.page.document->all->itemArgs;
  // Stops the test on a wrong count. Each call should pass the position first and a zero second,
  // both as VT_I4, with positions running from 0 to 7.
  ASSERT_EQ(args.size(), 8u) << "every position is visited once";
  for (std::size_t i = 0; i < args.size(); ++i) {
    EXPECT_EQ(args[i].first.vt, VT_I4);
    EXPECT_EQ(args[i].first.lVal, LONG(i));
    EXPECT_EQ(args[i].second.vt, VT_I4);
    EXPECT_EQ(args[i].second.lVal, 0);
  }
  int outerReads = 0;
  for (auto& item : scene.page.document->all->items)
    outerReads += static_cast<FakeElement*>(static_cast<IHTMLElement*>(item.Get()))->Calls("get_outerHTML");
  // The three are positions 0, 5 and 7. The last has empty markup, which is still read but adds
  // nothing to the text.
  EXPECT_EQ(outerReads, 3) << "outer markup is read for matches only";
}

TEST(RootHtml, MarkupOutsideTheCodePageBecomesQuestionMarks) {
  BrowserScene scene;
  scene.page.document->all = Elements({{u"HTML", u"<html>\u4e2d\u00e9\u0416</html>"}});
  // The page in force when the view runs decides the bytes, so one scene serves both runs. In 1252
  // only the middle character exists, as E9; in 936 all three do, at two bytes each.
  PinAnsiCodePage(1252);
  EXPECT_EQ(RootHtml(scene), "<html>?\xe9?</html>");
  PinAnsiCodePage(936);
  EXPECT_EQ(RootHtml(scene), "<html>\xd6\xd0\xa8\xa6\xa7\xa8</html>");
}

TEST(RootHtml, EarlierMatchesSurviveLaterMatchesAcrossCodePages) {
  // Widening and narrowing the gathered text at each match must not change it.
  BrowserScene scene;
  // The text grows from four bytes to six to seven. Its first three characters take two bytes each
  // in 936, so handling them as single bytes would spoil them at the next match.
  scene.page.document->all = Elements({{u"HTML", u"\u4e2d\u6587"}, {u"HTML", u"\u00e9"}, {u"HTML", u"x"}});
  PinAnsiCodePage(936);
  EXPECT_EQ(RootHtml(scene), "\xd6\xd0\xce\xc4\xa8\xa6x");
}

TEST(RootHtml, EmptyCountsNeverFetchAnItem) {
  for (LONG count : {0, -1}) {
    BrowserScene scene;
    scene.page.document->all = Elements({{u"HTML", u"<html/>"}});
    // Overrides the count while the collection still holds a matching element, so a view that
    // ignored the count would return its markup. The count is signed, and a negative one has to
    // act like zero.
    scene.page.document->all->length = count;
    EXPECT_EQ(RootHtml(scene), "");
    EXPECT_TRUE(scene.page.document->all->itemArgs.empty());
  }
}

TEST(RootHtml, NoPageFailsTheView) {
  BrowserScene scene;
  std::string text = "old";
  // The scene does have a window with a page; only the title differs, so it is the lookup that
  // fails.
  EXPECT_ANY_THROW(GetPageRootHtml("No such window", text));
}

struct RootFailure {
  const char* name;
  std::function<void(FakeElementCollection&)> arrange;
  std::string textAfter;  // what the text holds when the view raises
};

// The test list names a case, not its bytes.
void PrintTo(const RootFailure& c, std::ostream* os) { *os << c.name; }

class RootHtmlFailures : public ::testing::TestWithParam<RootFailure> {};

// Item i must still be a FakeElement, as static_cast checks nothing. It does not hold for item 2
// once ItemIsNoElement has replaced it.
FakeElement* ElementAt(FakeElementCollection& all, std::size_t i) {
  return static_cast<FakeElement*>(static_cast<IHTMLElement*>(all.items[i].Get()));
}

// Positions refer to the five elements built in the test. Item 2 lies between the matches at 0 and
// 3, so a failure there leaves "<one/>"; a failure reading the markup of item 3 leaves the same,
// with no part of that match. The first two rows fail before any item is read and leave "", not
// "old", because the text is cleared first.
const RootFailure kRootFailures[] = {
    {"CollectionUnreadable", [](FakeElementCollection&) {}, ""},
    {"CountUnreadable", [](FakeElementCollection& a) { a.Set("get_length", Outcome::Fail); }, ""},
    {"ItemFails", [](FakeElementCollection& a) { a.itemOutcomes[2] = Outcome::Fail; }, "<one/>"},
    {"ItemEmpty", [](FakeElementCollection& a) { a.itemOutcomes[2] = Outcome::Empty; }, "<one/>"},
    {"ItemIsNoElement", [](FakeElementCollection& a) { a.items[2] = Make<FakeDispatch>(); }, "<one/>"},
    {"ElementCastSFalse",
     [](FakeElementCollection& a) { ElementAt(a, 2)->Set("QueryInterface:IHTMLElement", Outcome::SFalse); },
     "<one/>"},
    {"TagNameUnreadable",
     [](FakeElementCollection& a) { ElementAt(a, 2)->Set("get_tagName", Outcome::Fail); }, "<one/>"},
    {"SecondMatchMarkupUnreadable",
     [](FakeElementCollection& a) { ElementAt(a, 3)->Set("get_outerHTML", Outcome::Fail); }, "<one/>"},
};

TEST_P(RootHtmlFailures, RaiseAfterReleasingEverything) {
  BrowserScene scene;
  scene.page.document->all = Elements(
      {{u"HTML", u"<one/>"}, {u"P", u""}, {u"DIV", u""}, {u"HTML", u"<two/>"}, {u"HTML", u"<three/>"}});
  // An arrange function receives only the collection, while this failure belongs to the document
  // that hands it out, so it is set here.
  if (std::string(GetParam().name) == "CollectionUnreadable")
    scene.page.document->Set("get_all", Outcome::Fail);
  GetParam().arrange(*scene.page.document->all);
  std::string text = "old";
  // The exception is caught inside the lambda. If it left ExpectReleases, the comparison of
  // reference counts would be skipped.
  ExpectReleases([&] { EXPECT_ANY_THROW(GetPageRootHtml(scene.title, text)); });
  EXPECT_EQ(text, GetParam().textAfter);
}

INSTANTIATE_TEST_SUITE_P(Failures, RootHtmlFailures, ::testing::ValuesIn(kRootFailures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
