// From a window title to the browser object and page document behind it.
#include <functional>

#include "ie/IeKz.h"
#include "platform/Ole.h"
#include "unit/Support.h"

namespace {

struct LookupCase {
  const char* name;
  BrowserScene::Layout layout;
  std::function<void(BrowserScene&)> arrange;
  bool located;       // FindBrowserByTitle gives an object
  bool document;      // GetPageDocument gives the page document
  std::size_t sends;  // messages sent by one FindBrowserByTitle
};

class LookupTable : public ::testing::TestWithParam<LookupCase> {};

const LookupCase kLookupCases[] = {
    {"TabbedLayout", BrowserScene::Tabbed, nullptr, true, true, 1},
    {"ClassicLayout", BrowserScene::Classic, nullptr, true, true, 1},
    {"NoWindowBearsTheTitle", BrowserScene::Tabbed,
     [](BrowserScene& s) { s.desktop.SetName(s.top, "Other"); }, false, false, 0},
    {"WindowWithoutBrowserChildren", BrowserScene::Tabbed,
     [](BrowserScene& s) {
       s.desktop.SetName(s.top, "Old");
       s.desktop.AddTopLevel(s.title);
     },
     false, false, 0},
    {"TabbedChainEndsEarlyClassicReachesPage", BrowserScene::Classic,
     [](BrowserScene& s) {
       s.desktop.AddChain(s.top, {"Frame Tab", "TabWindowClass"});
     },
     true, true, 1},
    {"TabbedServerHangsClassicAnswers", BrowserScene::Classic,
     [](BrowserScene& s) {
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
};

TEST_P(LookupTable, FindsWhatTheLayoutLeadsTo) {
  const LookupCase& c = GetParam();
  BrowserScene scene(c.layout);
  if (c.arrange) c.arrange(scene);

  ExpectReleases([&] {
    ComPtr<IDispatch> located;
    FindBrowserByTitle(scene.title, located);
    EXPECT_EQ(bool(located), c.located);
    if (located) {
      EXPECT_EQ(located.Get(), static_cast<IDispatch*>(static_cast<IWebBrowser2*>(scene.page.app.Get())));
    }
  });
  EXPECT_EQ(scene.desktop.sends.size(), c.sends);
  for (const auto& send : scene.desktop.sends) {
    EXPECT_EQ(send.message, FakeDesktop::kHtmlGetObject);
    EXPECT_EQ(send.wParam, 0u);
    EXPECT_EQ(send.lParam, 0);
    EXPECT_EQ(send.flags, UINT(SMTO_ABORTIFHUNG));
    EXPECT_EQ(send.timeout, 1000u);
  }
  EXPECT_EQ(scene.desktop.loads, scene.desktop.frees) << "Oleacc.dll left loaded";
  EXPECT_EQ(scene.desktop.findWindowNullNames, 0);

  ExpectReleases([&] {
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
  scene.desktop.Serve(secondServer, scene.page.document.Get(), FakeDesktop::Server::Hangs);

  ComPtr<IDispatch> located;
  FindBrowserByTitle(scene.title, located);
  EXPECT_TRUE(located) << "the classic chain reaches the page";
  EXPECT_EQ(scene.desktop.blockedMs, 0u) << "the second tab was tried";
  const std::vector<std::string> classes = {"Frame Tab", "TabWindowClass", "Shell DocObject View",
                                            "Shell DocObject View", "Internet Explorer_Server"};
  ASSERT_EQ(scene.desktop.findWindowExCalls.size(), classes.size());
  for (std::size_t i = 0; i < classes.size(); ++i)
    EXPECT_EQ(scene.desktop.findWindowExCalls[i].second, classes[i]);
}

TEST(Lookup, HungServerCostsOneTimeOutPerMessageSent) {
  BrowserScene scene(BrowserScene::Tabbed);
  scene.desktop.SetServerMode(scene.server, FakeDesktop::Server::Hangs);
  HWND classic = scene.desktop.AddChain(scene.top, {"Shell DocObject View", "Internet Explorer_Server"});
  scene.desktop.Serve(classic, scene.page.document.Get(), FakeDesktop::Server::Hangs);

  ComPtr<IDispatch> located;
  FindBrowserByTitle(scene.title, located);
  EXPECT_FALSE(located);
  EXPECT_EQ(scene.desktop.sends.size(), 2u);
  EXPECT_EQ(scene.desktop.blockedMs, 2000u);
}

TEST(Lookup, EmptyTitleIsAnEmptyNameNeverAWildcard) {
  BrowserScene scene(BrowserScene::Tabbed, "");
  scene.desktop.AddTopLevel("Somebody else");
  ComPtr<IDispatch> located;
  FindBrowserByTitle("", located);
  EXPECT_TRUE(located);
  EXPECT_EQ(scene.desktop.findWindowNullNames, 0);
  ASSERT_FALSE(scene.desktop.findWindowNames.empty());
  EXPECT_EQ(scene.desktop.findWindowNames.front(), "");
}

TEST(Lookup, TitleIsCutTo254BytesAndTheCutTitleIsLookedUp) {
  const std::string longName(300, 'x');
  BrowserScene scene(BrowserScene::Tabbed, std::string(254, 'x'));
  HWND longWindow = scene.desktop.AddTopLevel(longName);
  EXPECT_EQ(GetWindowTitle(longWindow), std::string(254, 'x'));
  EXPECT_EQ(GetWindowTitle(scene.top), std::string(254, 'x'));
  EXPECT_EQ(GetWindowTitle(nullptr), "");

  ComPtr<IDispatch> located;
  FindBrowserByTitle(GetWindowTitle(longWindow), located);
  EXPECT_TRUE(located) << "the window whose whole name is the cut title";
}

TEST(Lookup, EveryLookupIsWhole) {
  BrowserScene scene;
  for (int i = 0; i < 3; ++i) GetPageDocument(scene.title);
  EXPECT_EQ(scene.desktop.loads, 3);
  EXPECT_EQ(scene.desktop.frees, 3);
  EXPECT_EQ(scene.desktop.registers, 3);
  EXPECT_EQ(scene.desktop.sends.size(), 3u);
}

TEST(Lookup, ServerWindowRefusesWhenGetBrowserRaises) {
  BrowserScene scene;
  scene.page.document->Set("get_parentWindow", Outcome::Fail);
  ExpectReleases([&] {
    ComPtr<IWebBrowser2> browser;
    EXPECT_THROW(GetBrowserFromServerWindow(scene.server, browser), EOleError);
    EXPECT_FALSE(browser);
  });
  EXPECT_EQ(scene.desktop.loads, scene.desktop.frees);
}

}  // namespace
