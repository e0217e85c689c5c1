// From a window title to the browser object and page document behind it.
#include <functional>

#include "ie/IeKz.h"
#include "platform/Ole.h"
#include "unit/Support.h"

namespace {

// Arranges fake desktops and checks which browser object a window title leads to, and at what cost
// in messages. A table row picks a layout, disturbs one thing in it and states how far the lookup
// still gets; the table test then runs FindBrowserByTitle and GetPageDocument on that scene. The
// tests after the table settle the order of the search: the tabbed chain, then the classic one,
// then the hosted search through the descendants. The fake desktop records messages, library loads
// and window searches, and those records are what the tests compare.
struct LookupCase {
  const char* name;
  BrowserScene::Layout layout;
  std::function<void(BrowserScene&)> arrange;
  bool located;       // FindBrowserByTitle gives an object
  bool document;      // GetPageDocument gives the page document
  std::size_t sends;  // messages sent by one FindBrowserByTitle
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class LookupTable : public ::testing::TestWithParam<LookupCase> {};

// The send count tells where a lookup stopped: 0 means before any server was asked, as when
// Oleacc.dll or its function is missing, and 1 means the answer, or a step after it, fell short.
// S_FALSE is judged step by step: it fails for ObjectFromLresult and for the service provider
// cast, while for QueryService and the IWebBrowser2 cast the lookup goes on with the object it
// got.
const LookupCase kLookupCases[] = {
    {"TabbedLayout", BrowserScene::Tabbed, nullptr, true, true, 1},
    {"ClassicLayout", BrowserScene::Classic, nullptr, true, true, 1},
    {"NoWindowBearsTheTitle", BrowserScene::Tabbed,
     [](BrowserScene& s) { s.desktop.SetName(s.top, "Other"); }, false, false, 0},
    {"WindowWithoutBrowserChildren", BrowserScene::Tabbed,
     [](BrowserScene& s) {
       // The browser window gives up the title to a new window without children, so the title is
       // found but no server is, and no message goes out.
       s.desktop.SetName(s.top, "Old");
       s.desktop.AddTopLevel(s.title);
     },
     false, false, 0},
    {"TabbedChainEndsEarlyClassicReachesPage", BrowserScene::Classic,
     [](BrowserScene& s) {
       // The tabbed chain gets two levels down and finds no document view there. That must not end
       // the lookup, and since no server was met, the classic chain's message is the only one.
       s.desktop.AddChain(s.top, {"Frame Tab", "TabWindowClass"});
     },
     true, true, 1},
    {"TabbedServerHangsClassicAnswers", BrowserScene::Classic,
     [](BrowserScene& s) {
       // Both chains end at a server. The tabbed one is asked first and times out, then the
       // classic one answers, which makes two messages.
       HWND hung = s.desktop.AddChain(
           s.top, {"Frame Tab", "TabWindowClass", "Shell DocObject View", "Internet Explorer_Server"});
       s.desktop.Serve(hung, s.page.document.Get(), FakeDesktop::Server::Hangs);
     },
     true, true, 2},
    {"ServerHangs", BrowserScene::Tabbed,
     [](BrowserScene& s) { s.desktop.SetServerMode(s.server, FakeDesktop::Server::Hangs); }, false, false, 1},
    {"ServerFails", BrowserScene::Tabbed,
     [](BrowserScene& s) { s.desktop.SetServerMode(s.server, FakeDesktop::Server::Fails); }, false, false, 1},
    {"OleaccDoesNotLoad", BrowserScene::Tabbed, [](BrowserScene& s) { s.desktop.oleaccLoads = false; }, false,
     false, 0},
    {"NoObjectFromLresult", BrowserScene::Tabbed,
     [](BrowserScene& s) { s.desktop.hasObjectFromLresult = false; }, false, false, 0},
    {"ObjectFromLresultSFalse", BrowserScene::Tabbed,
     [](BrowserScene& s) { s.desktop.objectFromLresultStatus = S_FALSE; }, false, false, 1},
    {"ObjectFromLresultFails", BrowserScene::Tabbed,
     [](BrowserScene& s) { s.desktop.objectFromLresultStatus = E_FAIL; }, false, false, 1},
    {"ParentWindowFails", BrowserScene::Tabbed,
     [](BrowserScene& s) { s.page.document->Set("get_parentWindow", Outcome::Fail); }, false, false, 1},
    {"ParentWindowEmpty", BrowserScene::Tabbed,
     [](BrowserScene& s) { s.page.document->Set("get_parentWindow", Outcome::Empty); }, false, false, 1},
    {"WindowRefusesServiceProvider", BrowserScene::Tabbed,
     [](BrowserScene& s) { s.page.window->Set("QueryInterface:IServiceProvider", Outcome::Fail); }, false,
     false, 1},
    {"ServiceProviderCastSFalse", BrowserScene::Tabbed,
     [](BrowserScene& s) { s.page.window->Set("QueryInterface:IServiceProvider", Outcome::SFalse); }, false,
     false, 1},
    {"QueryServiceStoresNothing", BrowserScene::Tabbed,
     [](BrowserScene& s) { s.page.window->Set("QueryService", Outcome::Empty); }, false, false, 1},
    {"QueryServiceStatusNotExamined", BrowserScene::Tabbed,
     [](BrowserScene& s) { s.page.window->Set("QueryService", Outcome::SFalse); }, true, true, 1},
    {"ParentFails", BrowserScene::Tabbed,
     [](BrowserScene& s) { s.page.tab->Set("get_Parent", Outcome::Fail); }, false, false, 1},
    {"ParentEmpty", BrowserScene::Tabbed,
     [](BrowserScene& s) { s.page.tab->Set("get_Parent", Outcome::Empty); }, false, false, 1},
    {"LocatedObjectIsNoWebBrowser", BrowserScene::Tabbed,
     [](BrowserScene& s) { s.page.app->Set("QueryInterface:IWebBrowser2", Outcome::Fail); }, true, false, 1},
    {"LocatedObjectCastSFalseStillCounts", BrowserScene::Tabbed,
     [](BrowserScene& s) { s.page.app->Set("QueryInterface:IWebBrowser2", Outcome::SFalse); }, true, true, 1},
    {"DocumentPropertyFails", BrowserScene::Tabbed,
     [](BrowserScene& s) { s.page.app->Set("get_Document", Outcome::Fail); }, true, false, 1},
    {"DocumentPropertyEmpty", BrowserScene::Tabbed,
     [](BrowserScene& s) { s.page.app->Set("get_Document", Outcome::Empty); }, true, false, 1},
    {"DocumentIsNotHtml", BrowserScene::Tabbed,
     [](BrowserScene& s) { s.page.app->document = Make<FakeDispatch>(); }, true, false, 1},
    {"ServerDocumentIsNotHtml", BrowserScene::Tabbed,
     [](BrowserScene& s) { s.page.document->Set("QueryInterface:IHTMLDocument2", Outcome::Fail); }, false,
     false, 1},
    {"SecondWindowWithTheTitleIsNeverTried", BrowserScene::Tabbed,
     [](BrowserScene& s) {
       // In front of the browser window, without browser children.
       s.desktop.Raise(s.desktop.AddTopLevel(s.title));
     },
     false, false, 0},
    {"WindowsCannotBeListed", BrowserScene::Tabbed,
     [](BrowserScene& s) { s.desktop.failing = {"EnumWindows"}; }, false, false, 0},
    {"HostedLayoutPassesOverTheBackgroundTab", BrowserScene::Hosted, nullptr, true, true, 1},
    {"HostedServerHidden", BrowserScene::Hosted,
     [](BrowserScene& s) { s.desktop.SetVisible(s.server, false); }, false, false, 0},
    {"HostedWindowWithoutServer", BrowserScene::Hosted,
     [](BrowserScene& s) {
       // The hosted search goes through the window's descendants by class name, and none of these
       // is a server window, so no message is sent.
       s.desktop.SetName(s.top, "Old");
       s.desktop.AddChain(s.desktop.AddTopLevel(s.title, "Chrome_WidgetWin_1"),
                          {"BrowserTabPane", "TabContent", "Chrome_RenderWidgetHostHWND"});
     },
     false, false, 0},
    {"HostedServerHangs", BrowserScene::Hosted,
     [](BrowserScene& s) { s.desktop.SetServerMode(s.server, FakeDesktop::Server::Hangs); }, false, false, 1},
    {"HostedParentFails", BrowserScene::Hosted,
     [](BrowserScene& s) { s.page.tab->Set("get_Parent", Outcome::Fail); }, false, false, 1},
    {"DescendantsCannotBeListed", BrowserScene::Hosted,
     [](BrowserScene& s) { s.desktop.failing = {"EnumChildWindows"}; }, false, false, 0},
    {"ClassNamesCannotBeRead", BrowserScene::Hosted,
     [](BrowserScene& s) { s.desktop.failing = {"GetClassNameA"}; }, false, false, 0},
    {"HostedServerUnderAChainLevel", BrowserScene::Hosted,
     [](BrowserScene& s) {
       // A level the tabbed chain stops at, with the page further down.
       s.desktop.SetName(s.top, "Old");
       // The tabbed chain finds "Frame Tab" but wants "TabWindowClass" below it and meets "Pane".
       // The hosted search is not tied to levels and still reaches the server, so one message is
       // enough.
       const HWND top = s.desktop.AddTopLevel(s.title, "Chrome_WidgetWin_1");
       s.desktop.Serve(s.desktop.AddChain(top, {"Frame Tab", "Pane", "Internet Explorer_Server"}),
                       s.page.document.Get());
     },
     true, true, 1},
};

TEST_P(LookupTable, FindsWhatTheLayoutLeadsTo) {
  const LookupCase& c = GetParam();
  BrowserScene scene(c.layout);
  // Rows that leave the scene as built have no function here, and calling an empty std::function
  // would throw.
  if (c.arrange) c.arrange(scene);

  ExpectReleases([&] {
    // Declared inside the lambda so that its reference is gone again before the releases are
    // counted.
    ComPtr<IDispatch> located;
    FindBrowserByTitle(scene.title, located);
    EXPECT_EQ(bool(located), c.located);
    if (located) {
      // Casting through IWebBrowser2 settles which IDispatch base is meant; an object with several
      // dispatch interfaces would otherwise have more than one such address.
      EXPECT_EQ(located.Get(), static_cast<IDispatch*>(static_cast<IWebBrowser2*>(scene.page.app.Get())));
    }
  });
  // Compared before GetPageDocument runs below, because that makes a lookup of its own and would
  // add to the sends.
  EXPECT_EQ(scene.desktop.sends.size(), c.sends);
  for (const auto& send : scene.desktop.sends) {
    EXPECT_EQ(send.message, FakeDesktop::kHtmlGetObject);
    EXPECT_EQ(send.wParam, 0u);
    EXPECT_EQ(send.lParam, 0);
    // The flag and the limit of 1000 ms keep a browser that does not answer from blocking the
    // caller without end; the hung-server tests reckon with this second per message.
    EXPECT_EQ(send.flags, UINT(SMTO_ABORTIFHUNG));
    EXPECT_EQ(send.timeout, 1000u);
  }
  EXPECT_EQ(scene.desktop.loads, scene.desktop.frees) << "Oleacc.dll left loaded";
  EXPECT_EQ(scene.desktop.findWindowNullNames, 0);

  ExpectReleases([&] {
    // When there is no document to give, the result is a null pointer and no exception; rows with
    // document set to false rely on that.
    const ComPtr<IHTMLDocument2> document = GetPageDocument(scene.title);
    EXPECT_EQ(bool(document), c.document);
    if (document) {
      EXPECT_EQ(document.Get(), static_cast<IHTMLDocument2*>(scene.page.document.Get()));
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Layouts, LookupTable, ::testing::ValuesIn(kLookupCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Lookup, WalksTheChainOneLevelAtATimeAndTakesOnlyTheFirstChild) {
  BrowserScene scene(BrowserScene::Classic);
  // A first tab whose chain stops short; the second tab would reach a page.
  HWND firstTab = scene.desktop.AddChild(scene.top, "Frame Tab");
  scene.desktop.AddChild(firstTab, "TabWindowClass");
  HWND secondServer = scene.desktop.AddChain(
      scene.top, {"Frame Tab", "TabWindowClass", "Shell DocObject View", "Internet Explorer_Server"});
  // The second tab's server is made to hang so that a visit to it would show as blocked time.
  scene.desktop.Serve(secondServer, scene.page.document.Get(), FakeDesktop::Server::Hangs);

  ComPtr<IDispatch> located;
  FindBrowserByTitle(scene.title, located);
  EXPECT_TRUE(located) << "the classic chain reaches the page";
  EXPECT_EQ(scene.desktop.blockedMs, 0u) << "the second tab was tried";
  // Three searches belong to the tabbed chain, the third of them in vain, and the last two to the
  // classic chain, which starts again from the top window.
  const std::vector<std::string> classes = {"Frame Tab", "TabWindowClass", "Shell DocObject View",
                                            "Shell DocObject View", "Internet Explorer_Server"};
  // ASSERT and not EXPECT, since the loop below indexes the recorded calls by the size of the
  // expected list.
  ASSERT_EQ(scene.desktop.findWindowExCalls.size(), classes.size());
  for (std::size_t i = 0; i < classes.size(); ++i)
    EXPECT_EQ(scene.desktop.findWindowExCalls[i].second, classes[i]);
}

// The hosted layout comes down to the tabbed chain's server too: a server
// that a chain has asked is not asked again.
TEST(Lookup, HungServerCostsOneTimeOutPerMessageSent) {
  BrowserScene scene(BrowserScene::Tabbed);
  scene.desktop.SetServerMode(scene.server, FakeDesktop::Server::Hangs);
  // The window now carries a complete tabbed chain and a complete classic one, each with its own
  // hanging server.
  HWND classic = scene.desktop.AddChain(scene.top, {"Shell DocObject View", "Internet Explorer_Server"});
  scene.desktop.Serve(classic, scene.page.document.Get(), FakeDesktop::Server::Hangs);

  ComPtr<IDispatch> located;
  FindBrowserByTitle(scene.title, located);
  EXPECT_FALSE(located);
  EXPECT_EQ(scene.desktop.sends.size(), 2u);
  // Two messages at 1000 ms each. The hosted search also meets these servers among the
  // descendants; asking the tabbed one again would raise the time to 3000.
  EXPECT_EQ(scene.desktop.blockedMs, 2000u);
}

TEST(Lookup, EmptyTitleIsAnEmptyNameNeverAWildcard) {
  BrowserScene scene(BrowserScene::Tabbed, "");
  FakePage other = MakePage();
  // The other browser is put in front. FindWindow takes a null name as any window, so an empty
  // title passed on as null would pick this one.
  scene.desktop.Raise(scene.AddBrowser(BrowserScene::Tabbed, "Somebody else", other));
  ComPtr<IDispatch> located;
  FindBrowserByTitle("", located);
  EXPECT_EQ(located.Get(), static_cast<IDispatch*>(static_cast<IWebBrowser2*>(scene.page.app.Get())));
  // States the rule directly: the empty title has to arrive as an empty string and not as a null
  // pointer.
  EXPECT_EQ(scene.desktop.findWindowNullNames, 0);
}

// Two top-level windows bear the title: the layouts look at the first in the
// system's order alone, tabbed and classic before hosted; a hosted page in
// front is the one shown.
TEST(Lookup, OfTwoWindowsWithOneTitleTheFirstIsExamined) {
  for (const auto layout : {BrowserScene::Tabbed, BrowserScene::Classic}) {
    for (const bool hostedInFront : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "layout " << layout << ", hosted in front " << hostedInFront);
      BrowserScene scene(layout);
      FakePage hosted = MakePage();
      const HWND edge = scene.AddBrowser(BrowserScene::Hosted, scene.title, hosted);
      // With the hosted window in front, the tabbed and classic chains look into it, find nothing
      // and do not move on to the second window; the hosted search then finds its page. Without
      // the raise, the scene's own window is first and its chain succeeds.
      if (hostedInFront) scene.desktop.Raise(edge);
      ComPtr<IDispatch> located;
      FindBrowserByTitle(scene.title, located);
      const FakePage& expected = hostedInFront ? hosted : scene.page;
      EXPECT_EQ(located.Get(), static_cast<IDispatch*>(static_cast<IWebBrowser2*>(expected.app.Get())));
      // One message in all four combinations, so the window that is not chosen is never asked.
      EXPECT_EQ(scene.desktop.sends.size(), 1u);
    }
  }
}

TEST(Lookup, HostedLayoutAloneTakesTheFirstVisibleServer) {
  BrowserScene scene(BrowserScene::Hosted);
  // A second visible server further on, showing another page.
  FakePage later = MakePage();
  // This server is visible too and would answer, so taking the later one, or asking both, would be
  // noticed in the pointer or in the send count.
  scene.desktop.Serve(scene.desktop.AddChain(scene.top, {"Pane", "Internet Explorer_Server"}),
                      later.document.Get());
  ExpectReleases([&] {
    ComPtr<IDispatch> located;
    // Called directly, without the tabbed and classic attempts ahead of it, to show that the
    // hosted search needs nothing from them.
    FindHostedBrowser(scene.title, located);
    EXPECT_EQ(located.Get(), static_cast<IDispatch*>(static_cast<IWebBrowser2*>(scene.page.app.Get())));
  });
  ASSERT_EQ(scene.desktop.sends.size(), 1u);
  EXPECT_EQ(scene.desktop.sends[0].window, scene.server);
  EXPECT_EQ(scene.desktop.loads, scene.desktop.frees);

  // The tabbed and classic layouts alone find nothing here.
  ComPtr<IDispatch> located;
  // Both calls share one pointer, so it stays null only if neither of them finds anything; the
  // send count below must not move either.
  FindTabbedBrowser(scene.title, located);
  FindClassicBrowser(scene.title, located);
  EXPECT_FALSE(located);
  EXPECT_EQ(scene.desktop.sends.size(), 1u);
}

// No title read is longer than 254 bytes: a longer one was given whole, and
// names the window whose whole name it is.
TEST(Lookup, TitleLongerThanAnyReadNamesItsWindowWhole) {
  const std::string longName(300, 'x');
  BrowserScene scene(BrowserScene::Tabbed, longName);
  // A window in front bears the first 254 bytes as its whole name and has no page. Cutting the
  // 300-byte title to that length would match this window and find no browser.
  scene.desktop.Raise(scene.desktop.AddTopLevel(longName.substr(0, 254)));
  ComPtr<IDispatch> located;
  FindBrowserByTitle(longName, located);
  EXPECT_TRUE(located);
}

TEST(Lookup, EveryLookupIsWhole) {
  BrowserScene scene;
  // Nothing is kept from one lookup to the next: three rounds load and free the library, register
  // the message and ask the server three times each.
  for (int i = 0; i < 3; ++i) GetPageDocument(scene.title);
  EXPECT_EQ(scene.desktop.loads, 3);
  EXPECT_EQ(scene.desktop.frees, 3);
  EXPECT_EQ(scene.desktop.registers, 3);
  EXPECT_EQ(scene.desktop.sends.size(), 3u);
}

// The same failure that makes FindBrowserByTitle come back empty raises EOleError here, because
// the caller names the server window itself.
TEST(Lookup, ServerWindowRefusesWhenGetBrowserRaises) {
  BrowserScene scene;
  scene.page.document->Set("get_parentWindow", Outcome::Fail);
  ExpectReleases([&] {
    ComPtr<IWebBrowser2> browser;
    EXPECT_THROW(GetBrowserFromServerWindow(scene.server, browser), EOleError);
    EXPECT_FALSE(browser);
  });
  // The library must be released on the way out through the exception too, not just on the normal
  // path.
  EXPECT_EQ(scene.desktop.loads, scene.desktop.frees);
}

}  // namespace
