// The "txt" and "src1" views: the body of the page and of every frame, with
// separator blocks between them.
#include <functional>
#include <ostream>

#include "ie/IeKz.h"
#include "platform/MessagePump.h"
#include "platform/Ole.h"
#include "unit/Support.h"

namespace {

// Builds pages from fake documents, walks them with CollectDocumentText and
// CollectDocumentBodyHtml, and compares the gathered bytes with a layout spelled out from S. A
// document with a body contributes S and then the body; a frame puts one more S ahead of what its
// document contributes, so two blocks stand between two neighbouring bodies. The fixture's message
// pump counts visited frame indexes in g_pumps, which its constructor sets back to zero. The last
// tests leave the fixture's plain walks for cancelled calls and for the producers that find the
// page by window title.
const std::string S = kSeparatorBlock;

int g_pumps = 0;
void CountingPump() { ++g_pumps; }

class FrameWalk : public ::testing::Test {
 protected:
  // The pump is process-wide state, so it is installed here and taken out in the destructor;
  // otherwise a later test would go on counting here.
  FrameWalk() {
    g_pumps = 0;
    SetMessagePump(&CountingPump);
  }
  ~FrameWalk() override {
    SetMessagePump(nullptr);
    // Some cases make a page and its frame refer to each other, a cycle that reference counting
    // alone cannot free, so the links are cut after the test.
    FakeObject::UnlinkAll();
  }

  // The text starts out filled so that a walk that appended, or left the old value standing, would
  // show up. Even a null document has to turn it into an empty string, as the NoDocument case
  // expects.
  static std::string Text(FakeDocument* doc) {
    std::string text = "earlier content";
    ExpectReleases([&] { CollectDocumentText(doc, text); });
    return text;
  }
  static std::string Html(FakeDocument* doc) {
    std::string text = "earlier content";
    ExpectReleases([&] { CollectDocumentBodyHtml(doc, text); });
    return text;
  }
};

TEST_F(FrameWalk, PageWithoutFramesIsTheSeparatorBlockAndItsText) {
  auto page = MakeDocument(u"Hello, world", u"<p>Hello, world</p>");
  EXPECT_EQ(Text(page.Get()), S + "Hello, world");
  // The block is 80 bytes, a line of 76 characters with a CR LF before and after it, and "Hello,
  // world" adds 12.
  EXPECT_EQ(Text(page.Get()).size(), 80u + 12u);
  EXPECT_EQ(Html(page.Get()), S + "<p>Hello, world</p>");
  EXPECT_EQ(g_pumps, 0);

  // A body that is readable but has no text still gets its block, so the view is 80 bytes and not
  // empty.
  auto empty = MakeDocument(u"");
  EXPECT_EQ(Text(empty.Get()), S);
}

TEST_F(FrameWalk, WorkedLayoutOfAFrameInsideAFrame) {
  auto page = MakeDocument(u"page body", u"<b>page</b>");
  auto frame = MakeDocument(u"frame body", u"<i>frame</i>");
  auto inner = MakeDocument(u"inner frame body", u"<u>inner</u>");
  AddFrame(*page, frame);
  // The inner document hangs below the frame and not below the page, yet the output shows no
  // nesting: it is flat, with the same two blocks before the inner body as before the outer one.
  AddFrame(*frame, inner);

  const std::string line = "*--------------------------------------------------------------------------*";
  const std::string title = "Title";
  // What tab "txt" shows, line by line, with the cycle's title line ahead.
  const std::string expected = title + "\r\n" + "\r\n" + line + "\r\n" + "page body" + "\r\n" + line +
                               "\r\n" + "\r\n" + line + "\r\n" + "frame body" + "\r\n" + line + "\r\n" +
                               "\r\n" + line + "\r\n" + "inner frame body";
  EXPECT_EQ(title + "\r\n" + Text(page.Get()), expected);
  EXPECT_EQ(Html(page.Get()), S + "<b>page</b>" + S + S + "<i>frame</i>" + S + S + "<u>inner</u>");
}

// One row of the walk table: a page to build, the text it must give and the pump calls it must
// cost.
struct WalkCase {
  const char* name;
  // A function and not a finished page, so that the fakes are created inside the running test,
  // after the fixture is set up.
  std::function<ComPtr<FakeDocument>()> build;
  std::string expected;  // of "txt"; bodies "P", "F0", "F1", ...
  // Counts frame indexes visited, including those whose entry turns out to be unusable.
  int pumps;
};

// The test list names a case, not its bytes.
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

ComPtr<FakeDocument> PageWithFrames(int n) {
  auto page = MakeDocument(u"P", u"<P>");
  for (int i = 0; i < n; ++i) {
    // The index becomes a single character after '0', so n may be at most 10 if the names are to
    // stay digits. Index 1 gives the text "F1" and the markup "<F1>".
    const std::u16string body = u"F" + std::u16string(1, char16_t(u'0' + i));
    AddFrame(*page, MakeDocument(body, u"<" + body + u">"));
  }
  return page;
}

// These rows are built at start-up from S, so S has to stay above them in the file. Wherever a
// page's own body is unreadable its leading S is missing as well, which is why such rows begin
// with the two blocks of the first frame.
const WalkCase kWalkCases[] = {
    {"TwoFramesGiveFiveBlocks", [] { return PageWithFrames(2); }, S + "P" + S + S + "F0" + S + S + "F1", 2},
    {"UnreadableBodyStillWalksFrames",
     [] {
       auto p = PageWithFrames(1);
       p->Set("get_body", Outcome::Fail);
       return p;
     },
     S + S + "F0", 1},
    {"EmptyBodyElement",
     [] {
       auto p = PageWithFrames(1);
       // The call succeeds but there is no body element; the walk treats that like a failed call
       // and goes on to the frames.
       p->Set("get_body", Outcome::Empty);
       return p;
     },
     S + S + "F0", 1},
    {"UnreadableBodyText",
     [] {
       auto p = PageWithFrames(1);
       // Both getters are set because the table test walks the same page twice, once for the text
       // and once for the markup.
       p->body->Set("get_outerText", Outcome::Fail);
       p->body->Set("get_innerHTML", Outcome::Fail);
       return p;
     },
     S + S + "F0", 1},
    {"NullBodyTextIsEmpty",
     [] {
       auto p = PageWithFrames(0);
       // A successful call that yields a null string counts as an empty body and keeps its block,
       // unlike the failed call in the row above.
       p->body->Set("get_outerText", Outcome::Empty);
       p->body->Set("get_innerHTML", Outcome::Empty);
       return p;
     },
     S, 0},
    {"FailedEntryLeavesNoGapMark",
     [] {
       auto p = MakeDocument(u"P", u"<P>");
       AddFrame(*p, MakeDocument(u"F0", u"<F0>"));
       // Index 1 fails, so it adds no block of its own: F2 follows F0 with the usual two. The pump
       // still runs for it, which makes 3.
       AddFrame(*p, MakeDocument(u"F1", u"<F1>"), Outcome::Fail);
       AddFrame(*p, MakeDocument(u"F2", u"<F2>"));
       return p;
     },
     S + "P" + S + S + "F0" + S + S + "F2", 3},
    {"EntryHoldsNoDispatch",
     [] {
       auto p = PageWithFrames(1);
       // Two ways for an entry to hold no object, a variant of type VT_EMPTY and an empty answer;
       // both are passed over without a block.
       p->frames->Add({}, Outcome::Ok, VT_EMPTY);
       p->frames->Add({}, Outcome::Empty);
       return p;
     },
     S + "P" + S + S + "F0", 3},
    {"EntryRefusesWindow",
     [] {
       auto p = PageWithFrames(1);
       p->frames->Add(Make<FakeDispatch>());
       auto w = AddFrame(*p, MakeDocument(u"X"));
       // S_FALSE from the cast to a window counts as a refusal here, although it is formally a
       // success code.
       w->Set("QueryInterface:IHTMLWindow2", Outcome::SFalse);
       return p;
     },
     S + "P" + S + S + "F0", 3},
    {"WindowDocumentUnreadable",
     [] {
       auto p = PageWithFrames(0);
       // A window whose document cannot be read is dropped before its frame block is written, so
       // nothing follows "P".
       AddFrame(*p, MakeDocument(u"X"))->Set("get_document", Outcome::Fail);
       return p;
     },
     S + "P", 1},
    {"FrameOfNoneIsTheBlockAlone",
     [] {
       auto p = PageWithFrames(0);
       // Here the window answers, but with no document. The frame block is written and nothing
       // comes after it, in contrast to the failing call in the row above.
       AddFrame(*p, {});
       return p;
     },
     S + "P" + S, 1},
    {"FrameWithNothingReadableIsTheBlockAlone",
     [] {
       auto p = PageWithFrames(0);
       auto f = MakeDocument(u"X");
       f->Set("get_body", Outcome::Fail);
       f->Set("get_frames", Outcome::Fail);
       AddFrame(*p, f);
       return p;
     },
     S + "P" + S, 1},
    {"FramesUnreadable",
     [] {
       auto p = PageWithFrames(2);
       // Losing the frame collection costs the frames but not the page's own body, and no index is
       // visited, so there is no pump call.
       p->Set("get_frames", Outcome::Fail);
       return p;
     },
     S + "P", 0},
    {"FramesEmpty",
     [] {
       auto p = PageWithFrames(2);
       p->Set("get_frames", Outcome::Empty);
       return p;
     },
     S + "P", 0},
    {"CountUnreadable",
     [] {
       auto p = PageWithFrames(2);
       p->frames->Set("get_length", Outcome::Fail);
       return p;
     },
     S + "P", 0},
    {"CountZero",
     [] {
       auto p = PageWithFrames(2);
       // Two entries are still present; the reported length decides, not what the collection
       // holds.
       p->frames->length = 0;
       return p;
     },
     S + "P", 0},
    {"CountNegative",
     [] {
       auto p = PageWithFrames(2);
       // The length is signed, so a negative one has to mean no frames and must not turn into a
       // huge unsigned count.
       p->frames->length = -3;
       return p;
     },
     S + "P", 0},
    {"CountBeyondEntriesSkipsTheMissing",
     [] {
       auto p = PageWithFrames(1);
       // Indexes 1 and 2 have no entry behind them. They are asked for and pumped, giving 3, but
       // leave nothing in the text.
       p->frames->length = 3;
       return p;
     },
     S + "P" + S + S + "F0", 3},
    {"PumpsOncePerFrameIndexAtEveryLevel",
     [] {
       // Three frames, the second holding two: five indexes in all.
       auto p = PageWithFrames(3);
       // The entry is stored as a plain dispatch pointer, so the cast goes back through
       // IHTMLWindow2 to reach the fake window and its document. The expected text has G0 and G1
       // before F2: a frame's own frames are finished before its next sibling starts.
       auto f1 = static_cast<FakeWindow*>(static_cast<IHTMLWindow2*>(p->frames->entries[1].dispatch.Get()));
       auto* doc1 = static_cast<FakeDocument*>(f1->document.Get());
       AddFrame(*doc1, MakeDocument(u"G0", u"<G0>"));
       AddFrame(*doc1, MakeDocument(u"G1", u"<G1>"));
       return p;
     },
     S + "P" + S + S + "F0" + S + S + "F1" + S + S + "G0" + S + S + "G1" + S + S + "F2", 5},
    {"FrameLeadingBackToItsPageIsNotWalkedAgain",
     [] {
       auto p = PageWithFrames(1);
       // The page is its own second frame. It gets its frame block, then the walk stops there
       // because the page is already being walked; otherwise the recursion would repeat until the
       // depth bound.
       AddFrame(*p, p);
       return p;
     },
     S + "P" + S + S + "F0" + S, 2},
    {"FramesLeadingBackAcrossLevels",
     [] {
       auto p = PageWithFrames(0);
       auto f = MakeDocument(u"F", u"<F>");
       AddFrame(*p, f);
       // The way back leads over two levels, so comparing a document with its direct parent would
       // not be enough to notice it.
       AddFrame(*f, p);
       return p;
     },
     S + "P" + S + S + "F" + S, 2},
    {"SameDocumentTwiceSideBySideIsWalkedTwice",
     [] {
       auto p = PageWithFrames(0);
       auto f = MakeDocument(u"F", u"<F>");
       AddFrame(*p, f);
       // The first visit is over when the second begins, so a repeat guard may look at the
       // documents on the current path alone, not at those seen before.
       AddFrame(*p, f);
       return p;
     },
     S + "P" + S + S + "F" + S + S + "F", 2},
    {"NoDocument", [] { return ComPtr<FakeDocument>(); }, "", 0},
};

class FrameWalkTable : public FrameWalk, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(FrameWalkTable, GathersTheReadablePartsInIndexOrder) {
  const WalkCase& c = GetParam();
  auto page = c.build();
  EXPECT_EQ(Text(page.Get()), c.expected);
  // Checked before the markup walk below, which would add its own pump calls to the count.
  EXPECT_EQ(g_pumps, c.pumps);

  // "src1" is the same walk over inner markup ("<P>" for "P"): same blocks, same order.
  const std::string html = Html(page.Get());
  auto strip = [](std::string s) {
    std::string out;
    for (char ch : s)
      if (ch != '<' && ch != '>') out += ch;
    return out;
  };
  // The separator block holds no angle brackets, so stripping them takes "<P>" to "P" and leaves
  // the blocks comparable.
  EXPECT_EQ(strip(html), strip(c.expected));
}

// The names become part of the test names, so GoogleTest needs them unique and without spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, FrameWalkTable, ::testing::ValuesIn(kWalkCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrameWalk, DeepFrameChainsEndAtTheDepthBound) {
  auto page = MakeDocument(u"0");
  FakeDocument* at = page.Get();
  // Twenty documents more than the bound, so the chain is certain to be cut off by the bound and
  // not by its own end.
  const std::size_t levels = kMaxFrameDepth + 20;
  for (std::size_t i = 1; i < levels; ++i) {
    auto next = MakeDocument(u"x");
    AddFrame(*at, next);
    // The raw pointer stays usable after next goes out of scope because the chain hanging from
    // page holds the document.
    at = next.Get();
  }
  const std::string text = Text(page.Get());
  // Each walked level adds its frame block and its body block.
  EXPECT_EQ(text.size(), 80 + 1 + (kMaxFrameDepth - 1) * (160 + 1) + 80);
}

TEST_F(FrameWalk, BodyTextConvertsOnceToTheCodePage) {
  // The page is kept in UTF-16 and converted anew by each walk, so one page serves all the code
  // pages. The emoji is a surrogate pair but becomes a single question mark where the code page
  // lacks it.
  auto page = MakeDocument(u"A\u4e2d\u6587\u20ac\U0001F600\xe9", u"");
  PinAnsiCodePage(936);
  // GBK: two bytes per Chinese character (and for é), the euro sign as 0x80, no emoji.
  EXPECT_EQ(Text(page.Get()), S + "A\xd6\xd0\xce\xc4\x80?\xa8\xa6");
  PinAnsiCodePage(1252);
  EXPECT_EQ(Text(page.Get()), S + "A??\x80?\xe9");
  PinAnsiCodePage(CP_UTF8);
  EXPECT_EQ(Text(page.Get()), S + "A\xe4\xb8\xad\xe6\x96\x87\xe2\x82\xac\xf0\x9f\x98\x80\xc3\xa9");
  PinAnsiCodePage(0);
}

TEST_F(FrameWalk, BodyTextPassesThroughUntouched) {
  // Mixed line ends, outer blanks and the tab have to survive, and the entity in the markup must
  // stay "&amp;" and not be decoded.
  auto page = MakeDocument(u"  line one\nline two\r\n\tend  ", u"<a href=\"x\">&amp;</a>");
  EXPECT_EQ(Text(page.Get()), S + "  line one\nline two\r\n\tend  ");
  EXPECT_EQ(Html(page.Get()), S + "<a href=\"x\">&amp;</a>");
}

// A cancelled call means the browser stopped answering: the walk asks it
// nothing more, lets go of what it held, and the cancellation reaches the
// cycle, which ends there.
struct CancelCase {
  const char* name;
  std::function<void(FakeDocument&)> cancel;
  // Calls to the frame collection's item up to the cancelled one, with that one included.
  int framesAsked;
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class FrameWalkCancelled : public FrameWalk, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(FrameWalkCancelled, EndsTheWalkAndAsksNothingMore) {
  auto page = PageWithFrames(3);
  GetParam().cancel(*page);
  std::string text = "earlier content";
  // EXPECT_THROW stands inside the lambda, so the exception is caught there and the check of the
  // releases still runs after it.
  ExpectReleases([&] { EXPECT_THROW(CollectDocumentText(page.Get(), text), ECallCancelled); });
  // A cancelled walk must not hand over a part of the page: the caller's text is untouched, not
  // emptied.
  EXPECT_EQ(text, "earlier content");
  // With the second of three frames cancelled, indexes 0 and 1 are asked for and index 2 is not,
  // hence 2; a cancelled page body stops the walk before any frame.
  EXPECT_EQ(page->frames->Calls("item"), GetParam().framesAsked);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameWalkCancelled,
    ::testing::Values(
        CancelCase{"PageBody", [](FakeDocument& p) { p.Set("get_body", Outcome::Cancelled); }, 0},
        CancelCase{"PageBodyText", [](FakeDocument& p) { p.body->Set("get_outerText", Outcome::Cancelled); },
                   0},
        CancelCase{"SecondFrame", [](FakeDocument& p) { p.frames->entries[1].outcome = Outcome::Cancelled; },
                   2}),
    [](const auto& info) { return std::string(info.param.name); });

// The producers: lookup, then the walk; an earlier text never survives.
TEST(FrameViews, ProducersLookUpThePageAndReplaceTheText) {
  BrowserScene scene(BrowserScene::Tabbed, "Example", PageWithFrames(1));
  std::string txt = "old", src1 = "old";
  ExpectReleases([&] {
    GetPageText(scene.title, txt);
    GetPageBodyHtml(scene.title, src1);
  });
  EXPECT_EQ(txt, S + "P" + S + S + "F0");
  EXPECT_EQ(src1, S + "<P>" + S + S + "<F0>");
  EXPECT_EQ(scene.desktop.sends.size(), 2u) << "each producer looks the page up itself";

  // No page, or a page whose body cannot be read: the view fails and the
  // text stays as it was; a body that is really missing is an empty view.
  using Producer = void (*)(const std::string& title, std::string& text);
  for (Producer produce : {&GetPageText, &GetPageBodyHtml}) {
    std::string none = "old";
    EXPECT_ANY_THROW(produce("No such window", none));
    EXPECT_EQ(none, "old");
    // Here the producers differ from the bare walk, which carries on to the frames when the page's
    // body call fails. They raise, even though this page has a readable frame.
    scene.page.document->Set("get_body", Outcome::Fail);
    EXPECT_ANY_THROW(produce(scene.title, none));
    EXPECT_EQ(none, "old");
    scene.page.document->Set("get_body", Outcome::Empty);
    ExpectReleases([&] { produce(scene.title, none); });
    EXPECT_EQ(none, S + S + (produce == &GetPageText ? "F0" : "<F0>"));
    // The second producer works on the same scene, so the body must be readable again before its
    // turn.
    scene.page.document->Set("get_body", Outcome::Ok);
  }
}

}  // namespace
