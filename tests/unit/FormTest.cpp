// The window: its description, start-up, the start/stop toggle and the
// capture cycle, on the virtual clock.
#include <ostream>

#include "app/Unit1.h"
#include "ie/IeKz.h"
#include "platform/MessagePump.h"
#include "unit/Support.h"
#include "vcl/virtual/VirtualVcl.h"

namespace {

using virtual_vcl::Now;
using virtual_vcl::RunFor;

// Each test starts at virtual time 0 with the form created and its first tick due at 3000 ms. Time
// passes only when a test calls RunFor, Busy or Run, so the limits can be checked to the
// millisecond.
class Form : public ::testing::Test {
 protected:
  // The form is created in the body, when the scene already exists, because its creation launches
  // the browser through the fake desktop.
  Form() : scene(BrowserScene::Tabbed, "Example Page", Page()), units(argc, argv) {
    Application->Initialize();
    Application->CreateForm(Form1);
  }
  ~Form() override { Form1 = nullptr; }

  // Each source has its own text, so a tab filled from the wrong one shows up in a comparison. The
  // frame window is kept alive by the page's frames collection alone.
  static ComPtr<FakeDocument> Page() {
    auto page = MakeDocument(u"page text", u"<p>page text</p>");
    AddFrame(*page, MakeDocument(u"frame text", u"<p>frame text</p>"));
    page->all = Make<FakeElementCollection>();
    page->all->Add(Make<FakeElement>(u"HTML", u"<html>root</html>"));
    page->saved = "<html>saved</html>";
    return page;
  }

  // Counts cycles begun, not finished: the foreground window is asked for once, as a cycle's first
  // step, so a nested cycle counts as well.
  int Cycles() const { return scene.desktop.foregroundCalls; }
  void Click() {
    virtual_vcl::PostClick(*Form1->Button1);
    // Pumping here means the toggle has already happened when Click returns.
    Application->ProcessMessages();
  }
  void SetMemos(const std::string& text) {
    for (TMemo* m : {Form1->Memo4, Form1->Memo5, Form1->Memo6, Form1->Memo7}) m->SetText(text);
  }
  // Runs fn once, at the first call of this name on the fake.
  static void Once(FakeObject& fake, const std::string& call, std::function<void()> fn) {
    fake.onCall = [call, fn = std::move(fn), done = false](const std::string& c) mutable {
      if (c == call && !done) {
        // Set before fn runs, because fn may pump messages and lead to the same call on the same
        // fake, which must not run it again.
        done = true;
        fn();
      }
    };
  }

  // What Memo4 shows for Page: the title line, a separator and the body text, then two separators
  // before the frame's text. A further frame adds two separators and its own text.
  const std::string txt =
      "Example Page\r\n" + kSeparatorBlock + "page text" + kSeparatorBlock + kSeparatorBlock + "frame text";
  int argc = 1;
  char arg0[14] = "tarnwick-unit";
  char* argv[2] = {arg0, nullptr};
  // Members are built in the order declared, so the scene comes before units and is destroyed
  // after it, and the desktop outlasts the application objects that use it.
  BrowserScene scene;
  TVclUnits units;
};

TEST_F(Form, DescriptionLaysOutTheWindow) {
  TForm1& f = *Form1;
  EXPECT_EQ(f.Caption(), u"TarnwickV1.0");
  EXPECT_EQ(f.BorderStyle(), bsDialog);
  EXPECT_EQ(f.FormStyle(), fsStayOnTop) << "set by FormCreate";
  struct Bounds {
    TControl* control;
    int left, top, width, height;
    TWinControl* parent;
  };
  // Positions are relative to the parent. The two panels fill the form's height, 265 + 65 = 330,
  // the page control leaves a one-pixel border inside Panel1, and the button is centred: (442 -
  // 105) / 2 gives 168.
  const Bounds bounds[] = {
      {&f, 359, 222, 442, 330, nullptr},          {f.Panel1, 0, 0, 442, 265, &f},
      {f.PageControl1, 1, 1, 440, 263, f.Panel1}, {f.Memo4, 0, 0, 432, 235, f.TabSheet1},
      {f.Memo5, 0, 0, 432, 235, f.TabSheet2},     {f.Memo6, 0, 0, 432, 235, f.TabSheet3},
      {f.Memo7, 0, 0, 432, 235, f.TabSheet4},     {f.Panel2, 0, 265, 442, 65, &f},
      {f.Button1, 168, 16, 105, 41, f.Panel2},
  };
  for (const Bounds& b : bounds) {
    EXPECT_EQ(b.control->Left(), b.left);
    EXPECT_EQ(b.control->Top(), b.top);
    EXPECT_EQ(b.control->Width(), b.width);
    EXPECT_EQ(b.control->Height(), b.height);
    EXPECT_EQ(b.control->Parent(), b.parent);
  }
  const std::vector<TTabSheet*> pages = {f.TabSheet1, f.TabSheet2, f.TabSheet3, f.TabSheet4};
  EXPECT_EQ(f.PageControl1->Pages(), pages);
  EXPECT_EQ(f.TabSheet1->Caption(), u"txt");
  EXPECT_EQ(f.TabSheet2->Caption(), u"src1");
  EXPECT_EQ(f.TabSheet3->Caption(), u"src2");
  EXPECT_EQ(f.TabSheet4->Caption(), u"src3");
  EXPECT_EQ(f.PageControl1->ActivePage(), f.TabSheet2);
  for (TMemo* m : {f.Memo4, f.Memo5, f.Memo6, f.Memo7}) {
    EXPECT_EQ(m->Text(), "");
    EXPECT_EQ(m->ScrollBars(), ssVertical) << "given by FormCreate";
  }
  EXPECT_EQ(f.Button1->Caption(), u"开始获取");
  EXPECT_EQ(f.Timer1->Interval(), 3000u);
  EXPECT_TRUE(f.Timer1->Enabled());
}

TEST_F(Form, CreationLaunchesTheBrowserOnTheStartPage) {
  ASSERT_EQ(scene.desktop.shellCalls.size(), 1u);
  const auto& call = scene.desktop.shellCalls[0];
  EXPECT_EQ(call.owner, Form1->Handle());
  EXPECT_EQ(call.verb, "open");
  EXPECT_EQ(call.file, "IExplore.EXE");
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(call.parameters.rfind("http://", 0), 0u);
  EXPECT_NE(call.parameters.find('?'), std::string::npos) << "the referral code";
  EXPECT_TRUE(call.directoryNull);
  EXPECT_EQ(call.show, SW_SHOWMAXIMIZED);
}

TEST_F(Form, WithoutAClickExactlyOneCycleRunsAtThreeSeconds) {
  RunFor(2999);
  EXPECT_EQ(Cycles(), 0);
  RunFor(1);
  EXPECT_EQ(Cycles(), 1);
  EXPECT_EQ(Form1->Memo4->Text(), txt);
  EXPECT_EQ(Form1->Memo5->Text(), "Example Page\r\n" + kSeparatorBlock + "<p>page text</p>" +
                                      kSeparatorBlock + kSeparatorBlock + "<p>frame text</p>");
  EXPECT_EQ(Form1->Memo6->Text(), "<html>saved</html>");
  EXPECT_EQ(Form1->Memo7->Text(), "<html>root</html>");
  EXPECT_EQ(scene.desktop.sends.size(), 5u) << "the gate and each of the four views look the page up";
  // Long enough for twenty more ticks, so a timer left running after the start-up cycle would
  // show.
  RunFor(60000);
  EXPECT_EQ(Cycles(), 1);
  EXPECT_EQ(Form1->Button1->Caption(), kStartCaption);
  EXPECT_FALSE(Form1->Timer1->Enabled());
  EXPECT_EQ(Form1->PageControl1->ActivePage(), Form1->TabSheet2) << "the cycle does not change the front tab";
}

TEST_F(Form, ClickBeforeTheFirstTickKeepsItsDeadline) {
  RunFor(1000);
  // The timer is already running, so the click must not restart it: the tick stays due at 3000,
  // not 4000. The next one is due at 6000.
  Click();
  EXPECT_EQ(Form1->Button1->Caption(), kStopCaption);
  RunFor(1999);
  EXPECT_EQ(Cycles(), 0);
  RunFor(1);
  EXPECT_EQ(Cycles(), 1);
  RunFor(2999);
  EXPECT_EQ(Cycles(), 1);
  RunFor(1);
  EXPECT_EQ(Cycles(), 2) << "capturing goes on every 3000 ms";
}

TEST_F(Form, TwoClicksBeforeTheFirstTickGiveNoCycle) {
  RunFor(500);
  Click();
  // The second click switches the timer off, and the pending start-up tick goes with it.
  Click();
  RunFor(100000);
  EXPECT_EQ(Cycles(), 0);
  EXPECT_EQ(Form1->Button1->Caption(), kStartCaption);
}

TEST_F(Form, ClickWhileIdleGivesItsFirstCycleThreeSecondsLater) {
  RunFor(5000);
  ASSERT_EQ(Cycles(), 1);
  // The start-up cycle ran at 3000 and left the timer off, so this click at 5000 arms it afresh
  // and the cycle is due at 8000.
  Click();
  RunFor(2999);
  EXPECT_EQ(Cycles(), 1);
  RunFor(1);
  EXPECT_EQ(Cycles(), 2);
}

TEST_F(Form, NextCycleComesThreeSecondsAfterASlowCycleEnds) {
  Click();
  scene.desktop.onForeground = [] { virtual_vcl::Busy(700); };
  RunFor(3000);
  ASSERT_EQ(Cycles(), 1);
  // The cycle begins at 3000 and takes 700 ms. The interval is counted from its end, so the next
  // tick is due at 3700 + 3000 = 6700, not at 6000.
  EXPECT_EQ(Now(), 3700u);
  EXPECT_EQ(virtual_vcl::Deadline(*Form1->Timer1), 6700u);
  RunFor(2999);
  EXPECT_EQ(Cycles(), 1);
  RunFor(1);
  EXPECT_EQ(Cycles(), 2);
}

TEST_F(Form, StoppingClickDuringACycleLetsItFinish) {
  Click();
  scene.desktop.onForeground = [] { virtual_vcl::PostClick(*Form1->Button1); };
  RunFor(3000);
  EXPECT_EQ(Cycles(), 1);
  EXPECT_EQ(Form1->Button1->Caption(), kStartCaption);
  EXPECT_EQ(Form1->Memo7->Text(), "<html>root</html>") << "the cycle filled its remaining tabs";
  RunFor(100000);
  EXPECT_EQ(Cycles(), 1);
}

TEST_F(Form, StartingClickInACycleCanRunANestedCycle) {
  // The start-up cycle: a click arrives at its first pump, and the walk then
  // takes 3000 ms before its next pump, where the tick runs a whole cycle.
  scene.desktop.onForeground = [] {
    // Only the outer cycle may post a click. The nested one begins at 6000, and a second click
    // from it would stop the capturing that this test expects to go on.
    if (Now() == 3000) virtual_vcl::PostClick(*Form1->Button1);
  };
  auto* frame = static_cast<FakeDocument*>(
      static_cast<FakeWindow*>(
          static_cast<IHTMLWindow2*>(scene.page.document->frames->entries[0].dispatch.Get()))
          ->document.Get());
  // Gives the outer walk something more to read after the delay, so the final text shows whether
  // it survived the nested cycle.
  AddFrame(*scene.page.document, MakeDocument(u"second frame"));
  Once(*frame, "get_body", [] { virtual_vcl::Busy(3000); });

  RunFor(3000);
  // The click at 3000 makes a tick due at 6000, the moment the slow read ends. The nested cycle
  // takes no time and arms the next tick for 9000.
  EXPECT_EQ(Cycles(), 2);
  EXPECT_EQ(virtual_vcl::TicksDelivered(*Form1->Timer1), 2);
  EXPECT_EQ(Form1->Button1->Caption(), kStopCaption);
  EXPECT_TRUE(Form1->Timer1->Enabled());
  EXPECT_EQ(virtual_vcl::Deadline(*Form1->Timer1), 9000u)
      << "armed by the nested cycle; the outer one changes nothing";
  EXPECT_EQ(Form1->Memo4->Text(), txt + kSeparatorBlock + kSeparatorBlock + "second frame")
      << "the outer walk went on undisturbed";
}

TEST_F(Form, TickWhileAReadWaitsIsDroppedNotNested) {
  // As above, but the 3000 ms pass inside a read that waits for the page and
  // keeps the window answering meanwhile: the click is taken, the tick that
  // comes meanwhile is not (its handler is the one waiting).
  scene.desktop.onForeground = [] {
    if (Now() == 3000) virtual_vcl::PostClick(*Form1->Button1);
  };
  // The order matters: the first pump delivers a click still waiting, the delay makes the timer's
  // tick due, and the second pump offers that tick while the handler is still busy.
  Once(*scene.page.document, "get_all", [] {
    ProcessMessagesWhileWaiting();
    virtual_vcl::Busy(3000);
    ProcessMessagesWhileWaiting();
  });

  RunFor(3000);
  EXPECT_EQ(Cycles(), 1);
  EXPECT_EQ(Form1->Button1->Caption(), kStopCaption) << "the click was taken during the wait";
  EXPECT_EQ(Form1->Memo7->Text(), "<html>root</html>");
  RunFor(3000);
  EXPECT_EQ(Cycles(), 2) << "capturing goes on from the end of the cycle";
}

TEST_F(Form, ProducerThatRaisesLeavesItsTab) {
  // The marker text tells a tab that was left alone from one that was cleared.
  SetMemos("before");
  scene.page.document->Set("QueryInterface:IPersistStreamInit", Outcome::Fail);
  RunFor(3000);
  EXPECT_EQ(Form1->Memo4->Text(), txt);
  EXPECT_EQ(Form1->Memo6->Text(), "before");
  EXPECT_EQ(Form1->Memo7->Text(), "<html>root</html>");
}

TEST_F(Form, CancelledCallEndsTheCycleAndTheNextOneCaptures) {
  Click();
  SetMemos("before");
  // The body can be read before this frame fails, yet Memo4 must keep its old text: a tab is
  // written only from a finished walk.
  scene.page.document->frames->entries[0].outcome = Outcome::Cancelled;
  ExpectReleases([&] { RunFor(3000); });
  EXPECT_EQ(Cycles(), 1);
  for (TMemo* m : {Form1->Memo4, Form1->Memo5, Form1->Memo6, Form1->Memo7}) EXPECT_EQ(m->Text(), "before");
  EXPECT_EQ(scene.page.document->Calls("Save"), 0) << "no view is asked for after the cancelled call";
  scene.page.document->frames->entries[0].outcome = Outcome::Ok;
  RunFor(3000);
  EXPECT_EQ(Cycles(), 2);
  EXPECT_EQ(Form1->Memo4->Text(), txt);
}

TEST_F(Form, EmptyViewsShowTheTitleLineAlone) {
  // A document that really has no body, no frames, saves nothing and has no root.
  scene.page.document->Set("get_body", Outcome::Empty);
  // A missing body is set as Empty, a success with nothing in it, and leads to the title line
  // alone. A failing get_body is another matter and keeps the tab, as the BodyUnreadable case
  // checks.
  scene.page.document->Set("get_frames", Outcome::Fail);
  scene.page.document->saved = "";
  scene.page.document->all->items.clear();
  SetMemos("before");
  RunFor(3000);
  EXPECT_EQ(Form1->Memo4->Text(), "Example Page\r\n");
  EXPECT_EQ(Form1->Memo5->Text(), "Example Page\r\n");
  EXPECT_EQ(Form1->Memo6->Text(), "");
  EXPECT_EQ(Form1->Memo7->Text(), "");
}

// A page that the views cannot read is never shown as an empty page.
struct UnreadCase {
  const char* name;
  // Runs after the form is created and before the first tick, so it affects the cycle but not the
  // start-up.
  std::function<void(BrowserScene&)> arrange;
  const char* kept;  // the tabs that keep their text, by memo: 4 5 6 7
};

// GoogleTest finds this through the argument's namespace, so it must stay in the same one as
// UnreadCase.
void PrintTo(const UnreadCase& c, std::ostream* os) { *os << c.name; }

class FormUnreadPage : public Form, public ::testing::WithParamInterface<UnreadCase> {};

TEST_P(FormUnreadPage, ViewsThatCannotReadThePageKeepTheirTabs) {
  GetParam().arrange(scene);
  SetMemos("before");
  RunFor(3000);
  ASSERT_EQ(Cycles(), 1);
  const std::string kept = GetParam().kept;
  const std::pair<TMemo*, std::string> tabs[] = {
      {Form1->Memo4, txt},
      {Form1->Memo5, "Example Page\r\n" + kSeparatorBlock + "<p>page text</p>" + kSeparatorBlock +
                         kSeparatorBlock + "<p>frame text</p>"},
      {Form1->Memo6, "<html>saved</html>"},
      {Form1->Memo7, "<html>root</html>"}};
  for (int i = 0; i < 4; ++i) {
    // Turns the index into the memo's digit: i = 2 gives '6'. With kept "45", Memo4 and Memo5 must
    // still read "before" while Memo6 and Memo7 show the page.
    const bool keeps = kept.find(char('4' + i)) != std::string::npos;
    EXPECT_EQ(tabs[i].first->Text(), keeps ? "before" : tabs[i].second) << "Memo" << 4 + i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormUnreadPage,
    ::testing::Values(
        // The window's title changed after the cycle found the page: every
        // producer's own lookup finds nothing.
        UnreadCase{"PageGoneAfterTheGate",
                   [](BrowserScene& s) {
                     // The hook runs before the query is answered, so the query itself still
                     // succeeds and only later lookups by title miss the page.
                     s.page.app->onCall = [&s](const std::string& call) {
                       if (call == "QueryInterface:IWebBrowser2") s.desktop.SetName(s.top, "Renamed");
                     };
                   },
                   "4567"},
        UnreadCase{"DocumentUnreadable",
                   [](BrowserScene& s) { s.page.app->Set("get_Document", Outcome::Fail); }, "4567"},
        // The page stopped answering while its body was read (a dialog, a
        // time-out): its frames are not shown in its place.
        UnreadCase{"BodyUnreadable", [](BrowserScene& s) { s.page.document->Set("get_body", Outcome::Fail); },
                   "45"},
        UnreadCase{"BodyTextUnreadable",
                   [](BrowserScene& s) {
                     // Both texts must fail, since Memo4 is filled from the outer text and Memo5
                     // from the inner markup.
                     s.page.document->body->Set("get_outerText", Outcome::Fail);
                     s.page.document->body->Set("get_innerHTML", Outcome::Fail);
                   },
                   "45"}),
    [](const auto& info) { return std::string(info.param.name); });

struct NoPageCase {
  const char* name;
  std::function<void(BrowserScene&)> arrange;
};

// The test list names a case, not its bytes.
void PrintTo(const NoPageCase& c, std::ostream* os) { *os << c.name; }

class FormNoPage : public Form, public ::testing::WithParamInterface<NoPageCase> {};

TEST_P(FormNoPage, NoTabChangesAndCapturingGoesOn) {
  GetParam().arrange(scene);
  // Without this click the start-up cycle would be the last, and the second count below could not
  // be reached.
  Click();
  SetMemos("typed by the user");
  RunFor(3000);
  EXPECT_EQ(Cycles(), 1);
  for (TMemo* m : {Form1->Memo4, Form1->Memo5, Form1->Memo6, Form1->Memo7})
    EXPECT_EQ(m->Text(), "typed by the user");
  EXPECT_TRUE(Form1->Timer1->Enabled()) << "the caption test runs however the cycle ended";
  RunFor(3000);
  EXPECT_EQ(Cycles(), 2);
}

// The cases end the cycle at different points: no window in front, a window with the form's own
// caption, an object that is no browser, and a lookup that raises.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormNoPage,
    ::testing::Values(
        NoPageCase{"NoForegroundWindow", [](BrowserScene& s) { s.desktop.SetForeground(nullptr); }},
        NoPageCase{"OwnWindowInFront",
                   [](BrowserScene& s) { s.desktop.SetForeground(s.desktop.AddTopLevel("TarnwickV1.0")); }},
        NoPageCase{"LocatedObjectIsNoWebBrowser",
                   [](BrowserScene& s) { s.page.app->Set("QueryInterface:IWebBrowser2", Outcome::Fail); }},
        NoPageCase{"LookupRaisesInside",
                   [](BrowserScene& s) { s.page.tab->Set("get_Parent", Outcome::Fail); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Form, CaptionsToggleWhateverTheCodePage) {
  for (UINT codePage : {936u, 1252u, UINT(CP_UTF8)}) {
    PinAnsiCodePage(codePage);
    Click();
    EXPECT_EQ(Form1->Button1->Caption(), u"停止获取");
    EXPECT_TRUE(Form1->Timer1->Enabled());
    Click();
    EXPECT_EQ(Form1->Button1->Caption(), u"开始获取");
    EXPECT_FALSE(Form1->Timer1->Enabled());
  }
  PinAnsiCodePage(0);
}

TEST_F(Form, ClosingDuringACycleEndsTheProgramAfterIt) {
  scene.desktop.onForeground = [] { virtual_vcl::PostClose(*Form1); };
  // Run itself must carry the clock to the first tick, whose cycle posts the close, and it returns
  // only once the form has closed.
  Application->Run();
  EXPECT_TRUE(virtual_vcl::IsClosed(*Form1));
  EXPECT_EQ(Cycles(), 1);
  EXPECT_EQ(Form1->Memo7->Text(), "<html>root</html>") << "the cycle ran to its end";
}

}  // namespace
