// Page access with a real Firefox, reached through its host as our programs
// reach it; pages served on 127.0.0.1 and, for frames of another site, on
// localhost. Skipped, with the reason, where there is no firefox-esr or no
// Xvfb. One host and Firefox for the suite: a start takes 5-10 s.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "Bidi.h"
#include "DevTools.h"
#include "FirefoxHost.h"
#include "PageAccess.h"
#include "Values.h"
#include "tests/LiveBasics.h"

namespace bidi {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 20000;  // a loaded machine can be slow to load a page

// Pages by path; the server answers on 127.0.0.1, which localhost reaches too.
class Pages {
 public:
  // The callback locks mutex_ because the server may ask for a page while a case is adding one.
  // The page is copied into the result before the lock is released, so a later Add cannot change
  // it in the caller's hands. A path that was never added gives nullopt.
  Pages()
      : server_([this](const std::string& path) -> std::optional<PageServer::Page> {
          std::lock_guard<std::mutex> lock(mutex_);
          auto found = pages_.find(path);
          if (found == pages_.end()) return std::nullopt;
          return found->second;
        }) {}
  void Add(const std::string& path, std::string body, std::string type = "text/html; charset=utf-8") {
    std::lock_guard<std::mutex> lock(mutex_);
    // Adding a path again replaces its page. The map lasts for the whole suite, so a page added by
    // one case is still there for the next ones.
    pages_[path] = PageServer::Page{std::move(type), std::move(body)};
  }
  std::string Url(const std::string& path) const { return server_.Url(path); }
  // The same page from another site: localhost is not 127.0.0.1's site.
  std::string OtherSite(const std::string& path) const {
    std::string url = Url(path);
    return "http://localhost" + url.substr(url.find(':', 5));
  }

 private:
  std::mutex mutex_;
  std::map<std::string, PageServer::Page> pages_;
  // Declared last, so that it is built after mutex_ and pages_ and destroyed before them: its
  // callback uses both.
  PageServer server_;
};

// The suite shares one scratch folder, page server, host and Firefox, held in the static members.
// Each case gets a connection and a PageAccess of its own in SetUp, and TearDown closes the tabs
// it opened. A case must therefore leave the start page's tab usable, since the same Firefox
// serves the next case.
class PagesLiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = FirefoxDisplay(&xvfb_, &skip_);
    if (display_.empty()) return;
    // A writable array and not a literal, because mkdtemp puts the real name over the X's.
    char templ[] = "/tmp/tarnwick-ffpages-XXXXXX";
    if (!mkdtemp(templ)) return;
    scratch_ = templ;
    // Mode 0700 is what a runtime directory must have under the XDG rules: its user alone may
    // enter it.
    mkdir((scratch_ + "/run").c_str(), 0700);
    // The environment has to be complete before LaunchHost below, since processes started from
    // here inherit it as it is at that moment. It also keeps the profile and sockets under
    // scratch_ and away from those of the user running the tests.
    setenv("DISPLAY", (":" + display_).c_str(), 1);
    setenv("HOME", scratch_.c_str(), 1);
    setenv("XDG_DATA_HOME", (scratch_ + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (scratch_ + "/run").c_str(), 1);
    setenv("TARNWICK_BROWSER", "firefox-esr", 1);
    setenv("TARNWICK_BROWSER_HOST", TARNWICK_TEST_HOST, 1);
    pages_ = new Pages();
    // Added before the launch, because Firefox opens this page as it starts.
    pages_->Add("/start", "<title>Start</title><p>start</p>");
    std::string error;
    // The error is kept instead of asserted here, so that SetUp can fail each case with the
    // reason. An empty launchError_ stands for a launch that went well, and browserPid_ then names
    // the Firefox whose socket SetUp reaches.
    if (!hosts::LaunchHost(pages_->Url("/start"), &error, &browserPid_)) launchError_ = error;
  }

  static void TearDownTestSuite() {
    std::string error;
    for (const auto& host : host::ListFirefoxHosts(&error)) kill(host.hostPid, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(20);
    // Waits up to 20 s for the hosts to leave the list. Children that exit meanwhile are reaped on
    // the way, as an exited child stays a zombie until someone waits for it.
    while (!host::ListFirefoxHosts(nullptr).empty() && Clock::now() < deadline) {
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (xvfb_ > 0) kill(xvfb_, SIGTERM);
    // Firefox's crash helper leaves its group and goes a moment after it.
    deadline = Clock::now() + std::chrono::seconds(10);
    // waitpid gives a pid for a child just reaped, 0 while children remain but none has ended, and
    // -1 when there are none left. The loop sleeps on 0, goes straight on after a pid, and stops
    // on -1 or after 10 s.
    for (pid_t p; (p = waitpid(-1, nullptr, WNOHANG)) >= 0 && Clock::now() < deadline;)
      if (p == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The server goes only after the wait for the hosts, so pages can still be answered while
    // Firefox shuts down.
    delete pages_;
    pages_ = nullptr;
    if (!scratch_.empty()) std::system(("rm -rf '" + scratch_ + "'").c_str());
  }

  void SetUp() override {
    // The skip reason is tested first: without a display nothing was launched, and the checks
    // below would fail where the case should be skipped.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(launchError_.empty()) << "the host did not start: " << launchError_;
    std::string error;
    connection_ =
        host::Reach(scratch_ + "/run/tarnwick/" + std::to_string(browserPid_) + host::kSocketSuffix, &error);
    ASSERT_TRUE(connection_) << error;
    // PageAccess works on the connection it is given here, so connection_ must outlive it.
    // TearDown resets access_ first for that reason.
    access_ = std::make_unique<PageAccess>(*connection_);
    ASSERT_TRUE(access_->Start(kWaitMs, &error)) << error;
  }

  void TearDown() override {
    // googletest runs TearDown after a skipped or failed SetUp too, hence the check for a
    // connection. The replies are not looked at: a tab that is already gone must not fail the
    // case.
    for (const std::string& context : opened_)
      if (connection_) connection_->Call("browsingContext.close", {{"context", context}}, kWaitMs);
    access_.reset();
    connection_.reset();
  }

  // A new tab (or window) on url, loaded.
  std::string Open(const std::string& url, const char* type = "tab", json more = json::object()) {
    // Set last, so type wins over any "type" in more. The rest of more goes to Firefox as it is,
    // for instance referenceContext and background.
    more["type"] = type;
    Reply created = connection_->Call("browsingContext.create", more, kWaitMs);
    EXPECT_TRUE(created.ok) << "browsingContext.create: " << created.error;
    if (!created.ok) return {};
    const std::string context = created.result["context"];
    // Noted before the navigation, so TearDown closes the tab even if its page fails to load.
    opened_.push_back(context);
    Navigate(context, url);
    return context;
  }
  json Navigate(const std::string& context, const std::string& url) {
    // With wait "complete" the answer comes after the page's load event, so callers can read the
    // document right away. A failure is recorded with EXPECT and the case goes on with whatever
    // result there is.
    Reply navigated = connection_->Call("browsingContext.navigate",
                                        {{"context", context}, {"url", url}, {"wait", "complete"}}, kWaitMs);
    EXPECT_TRUE(navigated.ok) << "navigate to " << url << ": " << navigated.error;
    return navigated.result;
  }
  // Takes in events until condition holds; false when kWaitMs pass first.
  bool PumpUntil(const std::function<bool()>& condition) {
    // The condition is tested before the clock, so one that already holds succeeds without
    // pumping. The deadline is looked at only between rounds: a condition that itself makes calls,
    // such as a Read, can run past it.
    auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!condition()) {
      if (Clock::now() > deadline) return false;
      // Pumping takes the place of a sleep: the conditions look at state that changes as events
      // are taken in.
      access_->Pump(50);
    }
    return true;
  }
  CallResult Read(World* world, const std::string& function, const json& arguments = json::array()) {
    // The world is passed by pointer because the call fills in its realm. A World used again stays
    // with the document it first read and gives kWorldGone once that document is left; to read
    // what the tab shows now, callers make a new World{tab, {}}.
    return access_->Call(world, function, arguments, kWaitMs);
  }

  static inline std::string skip_, scratch_, display_, launchError_;
  static inline pid_t xvfb_ = -1;
  static inline int browserPid_ = 0;
  static inline Pages* pages_ = nullptr;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<PageAccess> access_;
  std::vector<std::string> opened_;
};

// The title of every Firefox window on the display, as the window manager sees it.
std::vector<std::string> WindowTitles() {
  std::vector<std::string> titles;
  // xdotool prints one window id per line. The ids are all collected before xprop is run on each,
  // and a failed popen gives an empty list, the same as no windows.
  FILE* ids = popen("xdotool search --onlyvisible --classname Navigator 2>/dev/null", "r");
  if (!ids) return titles;
  char line[256];
  std::vector<std::string> windows;
  while (fgets(line, sizeof line, ids)) windows.emplace_back(line, strcspn(line, "\n"));
  pclose(ids);
  for (const std::string& window : windows) {
    // The UTF-8 locale makes xprop print titles beyond ASCII as they are instead of escaping them,
    // so they can be compared with the UTF-8 strings in the test.
    FILE* name =
        popen(("LC_ALL=C.UTF-8 xprop -notype -id " + window + " _NET_WM_NAME 2>/dev/null").c_str(), "r");
    if (!name) continue;
    // Gathered over several reads, since a line longer than the 256-byte buffer arrives in pieces.
    std::string text;
    while (fgets(line, sizeof line, name)) text += line;
    pclose(name);
    // The title stands between the first and the last quote. In _NET_WM_NAME = "Beta" they are at
    // 15 and 20, so substr(16, 4) gives Beta. A window without the property has no quotes and is
    // left out.
    const size_t open = text.find('"'), close = text.rfind('"');
    if (open != std::string::npos && close > open) titles.push_back(text.substr(open + 1, close - open - 1));
  }
  return titles;
}

// Opens three windows and one background tab, waits until the window manager shows the three
// titles, then checks that FirefoxWindowTitle of a visible tab's title leads from each window
// title back to exactly one tab.
TEST_F(PagesLiveTest, FindsATabByItsWindowTitleAmongSeveral) {
  if (!OnPath("xdotool") || !OnPath("xprop")) GTEST_SKIP() << "no xdotool or xprop to read window titles";
  pages_->Add("/alpha", "<title>Alpha</title>a");
  pages_->Add("/beta", "<title>Beta \xe4\xb8\xad</title>b");
  pages_->Add("/gamma", "<title>Gamma</title>g");
  pages_->Add("/untitled", "<p>no title</p>");
  const std::string alpha = Open(pages_->Url("/alpha"), "window");
  // A background tab in Alpha's window: never the one its title shows.
  const std::string gamma =
      Open(pages_->Url("/gamma"), "tab", {{"referenceContext", alpha}, {"background", true}});
  const std::string beta = Open(pages_->Url("/beta"), "window");
  const std::string untitled = Open(pages_->Url("/untitled"), "window");
  const std::string alphaTitle = "Alpha \xe2\x80\x94 Mozilla Firefox";
  const std::string betaTitle = "Beta \xe4\xb8\xad \xe2\x80\x94 Mozilla Firefox";
  std::vector<std::string> titles;
  auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  // Looks at titles by reference, so it sees the fresh list after each round of the loop below.
  auto shown = [&](const std::string& title) { return std::count(titles.begin(), titles.end(), title) > 0; };
  // A window's title can change some time after its page has loaded, so it is polled every 100 ms.
  // The untitled page is expected to show the bare "Mozilla Firefox".
  while (!(shown(alphaTitle) && shown(betaTitle) && shown("Mozilla Firefox")) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    titles = WindowTitles();
  }
  ASSERT_TRUE(shown(alphaTitle) && shown(betaTitle) && shown("Mozilla Firefox"))
      << ::testing::PrintToString(titles);

  std::vector<Tab> tabs;
  std::string error;
  // What a look at the tabs costs (a figure, not a bound): the median of 11.
  std::vector<double> costs;
  for (int i = 0; i < 11; ++i) {
    const auto asked = Clock::now();
    ASSERT_TRUE(access_->Tabs(kWaitMs, &tabs, &error)) << error;
    costs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
  }
  std::vector<double> trees;
  for (int i = 0; i < 11; ++i) {
    const auto asked = Clock::now();
    ASSERT_TRUE(access_->Refresh(kWaitMs, &error)) << error;
    trees.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
  }
  // Sorted so that index 5, the middle of 11, is the median: one slow round does not move the
  // figure as it would a mean.
  std::sort(costs.begin(), costs.end());
  std::sort(trees.begin(), trees.end());
  std::cout << "Tabs() for " << tabs.size() << " tabs: median " << costs[5] << " ms, of which getTree alone "
            << trees[5] << " ms\n";
  std::map<std::string, Tab> byContext;
  for (const Tab& tab : tabs) {
    EXPECT_TRUE(tab.answered) << tab.context << ": " << tab.why;
    byContext[tab.context] = tab;
  }
  // Each window's title names the visible tab of that window, and no other.
  for (const std::string& title : titles) {
    std::vector<std::string> matches;
    for (const Tab& tab : tabs)
      if (tab.visible && FirefoxWindowTitle(tab.title) == title) matches.push_back(tab.context);
    SCOPED_TRACE(title);
    const std::map<std::string, std::string> expected = {
        {alphaTitle, alpha}, {betaTitle, beta}, {"Mozilla Firefox", untitled}};
    // Windows with other titles, such as one showing the suite's start page, are passed over. The
    // three expected ones must match one tab each; a second match would mean that a hidden tab
    // counted as visible.
    if (expected.count(title)) {
      EXPECT_EQ(matches, std::vector<std::string>{expected.at(title)});
    }
  }
  ASSERT_TRUE(byContext.count(gamma));
  EXPECT_EQ(byContext[gamma].title, "Gamma");
  EXPECT_FALSE(byContext[gamma].visible);
  EXPECT_EQ(byContext[gamma].clientWindow, byContext[alpha].clientWindow);
  EXPECT_NE(byContext[beta].clientWindow, byContext[alpha].clientWindow);
  EXPECT_EQ(byContext[beta].url, pages_->Url("/beta"));
}

// Asks the page for the windows of its iframes, turns each into a context id, and compares the ids
// with the children the state holds. Reading a different text in each frame then proves that the
// ids are not merely present but in the right order.
TEST_F(PagesLiveTest, EveryFrameIsMatchedToItsElementCrossSiteToo) {
  pages_->Add("/same", "<p>same site</p>");
  pages_->Add("/other", "<p>other site</p>");
  pages_->Add("/outer", "<p>outer</p><iframe src='" + pages_->OtherSite("/other") + "'></iframe>");
  pages_->Add("/framed", "<title>framed</title><iframe src='/same'></iframe><iframe src='" +
                             pages_->OtherSite("/other") + "'></iframe><iframe src='/outer'></iframe>");
  const std::string tab = Open(pages_->Url("/framed"));
  std::string error;
  ASSERT_TRUE(access_->Refresh(kWaitMs, &error)) << error;
  // A window returned from a script arrives as a reference that carries its context id, which
  // ContextOfWindow takes out. This works for a frame of another site too, whose document the page
  // itself could not read.
  const char kFrames[] = "() => Array.from(document.querySelectorAll('iframe'), f => f.contentWindow)";
  const char kText[] = "() => document.body.innerText.trim()";

  World top{tab, {}};
  CallResult frames = Read(&top, kFrames);
  ASSERT_TRUE(frames.ok()) << frames.error;
  ASSERT_TRUE(frames.value.is_array() && frames.value.size() == 3) << frames.value.dump();
  std::vector<std::string> ids;
  for (const json& window : frames.value) ids.push_back(ContextOfWindow(window));
  ASSERT_TRUE(access_->state().Find(tab));
  // Order counts here: querySelectorAll lists the iframes in document order, and the children must
  // stand in the same order.
  EXPECT_EQ(ids, access_->state().Find(tab)->children);
  const std::vector<std::string> texts = {"same site", "other site", "outer"};
  for (size_t i = 0; i < ids.size(); ++i) {
    World frame{ids[i], {}};
    CallResult text = Read(&frame, kText);
    ASSERT_TRUE(text.ok()) << ids[i] << ": " << text.error;
    EXPECT_EQ(text.value, texts[i]);
  }
  // A cross-site frame inside a same-site one.
  World outer{ids[2], {}};
  CallResult inner = Read(&outer, kFrames);
  ASSERT_TRUE(inner.ok()) << inner.error;
  ASSERT_EQ(inner.value.size(), 1u);
  const std::string innerId = ContextOfWindow(inner.value[0]);
  ASSERT_TRUE(access_->state().Find(ids[2]));
  EXPECT_EQ(access_->state().Find(ids[2])->children, std::vector<std::string>{innerId});
  World innerWorld{innerId, {}};
  EXPECT_EQ(Read(&innerWorld, kText).value, "other site");
}

// The page replaces the getters for title, innerText and outerHTML on the prototypes. A script in
// the page's own realm sees the false values, while Read and Tabs() must still give the real ones.
TEST_F(PagesLiveTest, APageScriptCannotFakeWhatTheSandboxReads) {
  pages_->Add("/faker",
              "<title>Real title</title><body><p>real text</p><script>"
              "Object.defineProperty(Document.prototype, 'title', {get() { return 'fake title'; }});"
              "Object.defineProperty(HTMLElement.prototype, 'innerText', {get() { return 'fake text'; }});"
              "Object.defineProperty(Element.prototype, 'outerHTML', {get() { return 'fake markup'; }});"
              "</script></body>");
  const std::string tab = Open(pages_->Url("/faker"));
  // The page's own realm is fooled: the fixture does what it says.
  Reply own =
      connection_->Call("script.evaluate",
                        {{"expression", "[document.title, document.body.innerText, document.body.outerHTML]"},
                         {"target", {{"context", tab}}},
                         {"awaitPromise", false}},
                        kWaitMs);
  ASSERT_TRUE(own.ok) << own.error;
  EXPECT_EQ(Plain(own.result["result"]), json({"fake title", "fake text", "fake markup"}));

  World world{tab, {}};
  CallResult read = Read(&world, "() => [document.title, document.body.innerText, document.body.outerHTML]");
  ASSERT_TRUE(read.ok()) << read.error;
  EXPECT_EQ(read.value[0], "Real title");
  EXPECT_EQ(read.value[1].get<std::string>().find("real text"), 0u) << read.value[1];
  // rfind with position 0 can match only at the start, so this is a prefix test. The body's markup
  // goes on after the paragraph with the script element, so equality would not hold.
  EXPECT_EQ(read.value[2].get<std::string>().rfind("<body><p>real text</p>", 0), 0u) << read.value[2];
  std::vector<Tab> tabs;
  std::string error;
  ASSERT_TRUE(access_->Tabs(kWaitMs, &tabs, &error)) << error;
  auto found = std::find_if(tabs.begin(), tabs.end(), [&](const Tab& t) { return t.context == tab; });
  ASSERT_NE(found, tabs.end());
  EXPECT_EQ(found->title, "Real title");
}

TEST_F(PagesLiveTest, ANavigationEndsTheReadsOfTheDocumentItLeaves) {
  pages_->Add("/p1", "<title>p1</title>one");
  pages_->Add("/p2", "<title>p2</title>two");
  const std::string tab = Open(pages_->Url("/p1"));
  World before{tab, {}};
  ASSERT_EQ(Read(&before, "() => document.title").value, "p1");
  // The read above filled in the realm. Without one, the read after the navigation would not be
  // tied to the old document.
  ASSERT_FALSE(before.realm.empty());

  // Same site: the sandbox's realm is new all the same, and the old one answers no more.
  Navigate(tab, pages_->Url("/p2"));
  CallResult stale = Read(&before, "() => document.title");
  EXPECT_EQ(stale.kind, CallResult::Kind::kWorldGone) << stale.error;
  World after{tab, {}};
  EXPECT_EQ(Read(&after, "() => document.title").value, "p2");
  EXPECT_NE(after.realm, before.realm);

  // A call that runs when its tab navigates is never answered by Firefox: it
  // ends as the document goes, by realm or by context alike.
  World byContext{tab, {}};
  // The world after already carries a realm from its read, byContext has none yet. The tab is on
  // /p2 at the start, so the first round goes to /p1 and the second back to /p2, and each is a
  // real change of document.
  for (World* world : {&after, &byContext}) {
    // The promise never settles, so nothing but the navigation can end the call before kWaitMs.
    PageAccess::Pending running = access_->Begin(world, "() => new Promise(() => {})");
    const std::string next = world == &after ? "/p1" : "/p2";
    // Posted without waiting for its answer, so that Finish is what takes in the events of the
    // navigation.
    connection_->Post("browsingContext.navigate",
                      {{"context", tab}, {"url", pages_->Url(next)}, {"wait", "none"}});
    CallResult ended = access_->Finish(&running, kWaitMs);
    EXPECT_EQ(ended.kind, CallResult::Kind::kWorldGone) << ended.error;
    // Lets the new page finish loading, so the next round begins its call in a settled document.
    PumpUntil([&] { return access_->state().Find(tab) && access_->state().Find(tab)->loaded; });
  }
}

TEST_F(PagesLiveTest, BackAndForwardBringFramesBackWithNewRealms) {
  pages_->Add("/child", "<p>child</p>");
  pages_->Add("/withframe", "<title>withframe</title><iframe src='/child'></iframe>");
  pages_->Add("/plain", "<title>plain</title>plain");
  const std::string tab = Open(pages_->Url("/withframe"));
  std::string error;
  ASSERT_TRUE(access_->Refresh(kWaitMs, &error)) << error;
  ASSERT_TRUE(access_->state().Find(tab));
  const std::vector<std::string> frames = access_->state().Find(tab)->children;
  ASSERT_EQ(frames.size(), 1u);
  World before{tab, {}}, frameBefore{frames[0], {}};
  // These reads are there to fill in the realms of the page and its frame, which are compared with
  // those after the return.
  ASSERT_TRUE(Read(&before, "() => 1").ok());
  ASSERT_TRUE(Read(&frameBefore, "() => 1").ok());

  Navigate(tab, pages_->Url("/plain"));
  Reply back =
      connection_->Call("browsingContext.traverseHistory", {{"context", tab}, {"delta", -1}}, kWaitMs);
  ASSERT_TRUE(back.ok) << back.error;
  World restored{tab, {}};
  // The restore may still be on its way when traverseHistory answers.
  ASSERT_TRUE(PumpUntil([&] {
    // A new World for each try: an earlier try may have read /plain and would stay tied to that
    // document.
    restored = World{tab, {}};
    CallResult title = Read(&restored, "() => document.title");
    return title.ok() && title.value == "withframe";
  }));
  ASSERT_TRUE(access_->Refresh(kWaitMs, &error)) << error;
  EXPECT_EQ(access_->state().Find(tab)->children, frames) << "the frame under its old id";
  EXPECT_NE(restored.realm, before.realm);
  // Coming back to the page does not revive the old sandbox: its context id is the same, but the
  // realm held from before stays gone.
  EXPECT_EQ(Read(&before, "() => 1").kind, CallResult::Kind::kWorldGone);
  World frameAfter{frames[0], {}};
  CallResult text = Read(&frameAfter, "() => document.body.innerText.trim()");
  EXPECT_EQ(text.value, "child") << text.error;
  EXPECT_NE(frameAfter.realm, frameBefore.realm);

  Reply forward =
      connection_->Call("browsingContext.traverseHistory", {{"context", tab}, {"delta", 1}}, kWaitMs);
  ASSERT_TRUE(forward.ok) << forward.error;
  EXPECT_TRUE(PumpUntil([&] {
    World world{tab, {}};
    return Read(&world, "() => document.title").value == "plain";
  }));
}

TEST_F(PagesLiveTest, TheServedSourceIsTheBytesServed) {
  // The second and third bodies are not valid UTF-8. Decoding them to text and encoding them again
  // as UTF-8 would change the bytes, so the comparison below catches a source that went through a
  // string.
  const std::vector<std::pair<std::string, PageServer::Page>> pages = {
      {"/utf8", {"text/html; charset=utf-8", "<title>t</title><p>caf\xc3\xa9 \xe4\xb8\xad</p>"}},
      {"/gbk", {"text/html; charset=gbk", "<title>t</title><p>\xd6\xd0\xce\xc4</p>"}},
      {"/latin1", {"text/html; charset=iso-8859-1", "<title>t</title><p>caf\xe9</p>"}},
  };
  for (const auto& [path, page] : pages) pages_->Add(path, page.body, page.contentType);
  pages_->Add("/inner", "<p>inner \xc3\xa9</p>");
  pages_->Add("/outerpage", "<title>o</title><iframe src='" + pages_->OtherSite("/inner") + "'></iframe>");
  std::string error;
  // The start page loaded before we came: its readers serialise the document.
  ASSERT_FALSE(access_->state().Tabs().empty());
  const std::string start = access_->state().Tabs().front();
  // This case's PageAccess was started after the page had loaded and so saw no response for it.
  // That must be told apart from a failure: kNoData is the sign for callers to fall back on the
  // document.
  EXPECT_EQ(access_->ServedSource(start, kWaitMs).kind, Source::Kind::kNoData);

  const std::string tab = Open("about:blank");
  for (const auto& [path, page] : pages) {
    SCOPED_TRACE(path);
    Navigate(tab, pages_->Url(path));
    ASSERT_TRUE(PumpUntil([&] { return access_->state().ResponseOf(tab) != nullptr; }));
    Source source = access_->ServedSource(tab, kWaitMs);
    ASSERT_EQ(source.kind, Source::Kind::kBytes) << source.error;
    EXPECT_EQ(source.bytes, page.body);
  }
  // A frame of another site has its own.
  Navigate(tab, pages_->Url("/outerpage"));
  // Brings the state's tree up to date, so that the frame's id can be taken from the tab's
  // children.
  ASSERT_TRUE(access_->Refresh(kWaitMs, &error)) << error;
  ASSERT_EQ(access_->state().Find(tab)->children.size(), 1u);
  const std::string frame = access_->state().Find(tab)->children[0];
  ASSERT_TRUE(PumpUntil([&] { return access_->state().ResponseOf(frame) != nullptr; }));
  Source inner = access_->ServedSource(frame, kWaitMs);
  ASSERT_EQ(inner.kind, Source::Kind::kBytes) << inner.error;
  EXPECT_EQ(inner.bytes, "<p>inner \xc3\xa9</p>");
}

TEST_F(PagesLiveTest, APageWithAPromptOpenIsGivenUpAtOnce) {
  pages_->Add("/asker", "<title>asker</title><iframe src='/askerframe'></iframe>");
  pages_->Add("/askerframe", "<p>frame</p>");
  const std::string tab = Open(pages_->Url("/asker"));
  std::string error;
  ASSERT_TRUE(access_->Refresh(kWaitMs, &error)) << error;
  ASSERT_EQ(access_->state().Find(tab)->children.size(), 1u);
  const std::string frame = access_->state().Find(tab)->children[0];
  // Asked for by a frame, in the page's own realm: the whole tab waits on it.
  connection_->Post("script.evaluate", {{"expression", "setTimeout(() => alert('wait'), 0)"},
                                        {"target", {{"context", frame}}},
                                        {"awaitPromise", false}});
  // Firefox would dismiss it at once unless the host's session leaves prompts to the user.
  ASSERT_TRUE(PumpUntil([&] { return access_->state().PromptOpen(tab); }))
      << "no prompt in " << kWaitMs << " ms";
  // Half a second more of events, to show that the prompt stays open and was not merely seen in
  // passing.
  access_->Pump(500);
  ASSERT_TRUE(access_->state().PromptOpen(tab)) << "the prompt was closed by Firefox";
  World world{tab, {}};
  CallResult held = Read(&world, "() => document.title");
  // kError and not kWorldGone: the document is still there. The same world answers again at the
  // end of this case, once the prompt is handled.
  EXPECT_EQ(held.kind, CallResult::Kind::kError);
  EXPECT_EQ(held.error, "a user prompt is open in the page");
  std::vector<Tab> tabs;
  ASSERT_TRUE(access_->Tabs(kWaitMs, &tabs, &error)) << error;
  auto found = std::find_if(tabs.begin(), tabs.end(), [&](const Tab& t) { return t.context == tab; });
  ASSERT_NE(found, tabs.end());
  EXPECT_FALSE(found->answered);

  Reply handled = connection_->Call("browsingContext.handleUserPrompt", {{"context", tab}}, kWaitMs);
  ASSERT_TRUE(handled.ok) << handled.error;
  ASSERT_TRUE(PumpUntil([&] { return !access_->state().PromptOpen(tab); }));
  EXPECT_EQ(Read(&world, "() => document.title").value, "asker");
}

// Firefox's web content processes (forked by its fork server, in its group).
std::vector<pid_t> ContentProcesses(pid_t browser) {
  std::vector<pid_t> found;
  // pgrep -g takes processes whose group id is the browser's pid, so Firefox must lead its own
  // group. -f matches the whole command line, and -- keeps the pattern's leading dash from being
  // read as an option.
  FILE* list =
      popen(("pgrep -g " + std::to_string(browser) + " -f -- '-contentproc -isForBrowser'").c_str(), "r");
  if (!list) return found;
  for (int pid; fscanf(list, "%d", &pid) == 1;) found.push_back(pid);
  pclose(list);
  return found;
}

TEST_F(PagesLiveTest, ACrashedTabIsGivenUpUntilItNavigates) {
  if (!OnPath("pgrep")) GTEST_SKIP() << "no pgrep to find Firefox's content processes";
  pages_->Add("/crashy", "<title>crashy</title>c");
  const std::string tab = Open(pages_->Url("/crashy"));
  World world{tab, {}};
  ASSERT_TRUE(Read(&world, "() => 1").ok());
  // Which process shows which tab is Firefox's to know: every page crashes.
  const std::vector<pid_t> content = ContentProcesses(browserPid_);
  ASSERT_FALSE(content.empty());
  for (pid_t pid : content) kill(pid, SIGKILL);
  ASSERT_TRUE(PumpUntil([&] { return access_->state().Find(tab) && access_->state().Find(tab)->crashed; }))
      << "no crash page in " << kWaitMs << " ms";
  // Neither the world from before the crash nor a new one may wait for a process that is dead:
  // both must say kWorldGone.
  EXPECT_EQ(Read(&world, "() => 1").kind, CallResult::Kind::kWorldGone);
  World fresh{tab, {}};
  EXPECT_EQ(Read(&fresh, "() => 1").kind, CallResult::Kind::kWorldGone);
  std::vector<Tab> tabs;
  std::string error;
  ASSERT_TRUE(access_->Tabs(kWaitMs, &tabs, &error)) << error;
  auto found = std::find_if(tabs.begin(), tabs.end(), [&](const Tab& t) { return t.context == tab; });
  ASSERT_NE(found, tabs.end()) << "a crashed tab is still a tab";
  EXPECT_EQ(found->why, "the tab crashed");

  // Navigated again, it is a page like any other; so is every other tab, for the cases after this one.
  for (const Tab& other : tabs)
    if (access_->state().Find(other.context) && access_->state().Find(other.context)->crashed)
      Navigate(other.context, other.context == tab ? pages_->Url("/crashy") : pages_->Url("/start"));
  World again{tab, {}};
  EXPECT_EQ(Read(&again, "() => document.title").value, "crashy");
}

TEST_F(PagesLiveTest, ThePreloadedNewTabIsNoTab) {
  if (!OnPath("xdotool")) GTEST_SKIP() << "no xdotool to open a tab as the user does";
  // A tab the user opens shows the new-tab page, and Firefox makes the next one ahead, hidden.
  const std::string window = Open("about:blank", "window");
  // The key press goes through the X server to the focused window, as a user's would; windowfocus
  // --sync waits for the focus before ctrl+t is sent. The exit status is not used: if no tab comes
  // of it, the search below finds nothing hidden and the case is skipped.
  std::system(
      "xdotool search --onlyvisible --classname Navigator windowfocus --sync key ctrl+t >/dev/null 2>&1");
  std::vector<Tab> tabs;
  std::string error;
  std::vector<std::string> hidden;
  PumpUntil([&] {
    // A failed Tabs() ends the wait at once, and the check of error after the loop reports it.
    if (!access_->Tabs(kWaitMs, &tabs, &error)) return true;
    hidden.clear();
    const auto listed = access_->state().Tabs();
    // Hidden contexts are those in TopLevel() but not in Tabs(). With a, b and h at top level and
    // a and b listed as tabs, h is the hidden one.
    for (const std::string& id : access_->state().TopLevel())
      if (std::find(listed.begin(), listed.end(), id) == listed.end()) hidden.push_back(id);
    return !hidden.empty();
  });
  ASSERT_TRUE(error.empty()) << error;
  // The tab the user opened is one; close it with the test's own.
  for (const Tab& tab : tabs)
    if (tab.url.rfind("about:newtab", 0) == 0 || tab.url.rfind("about:home", 0) == 0)
      opened_.push_back(tab.context);
  // Preloading is up to Firefox, so its absence skips the case and does not fail it.
  if (hidden.empty()) GTEST_SKIP() << "Firefox preloaded no new tab in " << kWaitMs << " ms";
  for (const std::string& id : hidden) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(access_->state().Find(id));
    EXPECT_FALSE(access_->state().Find(id)->tab);
    // The hidden context must be missing from the tabs PageAccess reports as well as from the
    // state's own list, since callers choose among the former.
    EXPECT_EQ(std::count_if(tabs.begin(), tabs.end(), [&](const Tab& t) { return t.context == id; }), 0);
    std::cout << "a hidden top-level context at " << access_->state().Find(id)->url << "\n";
  }
  (void)window;
}

}  // namespace
}  // namespace bidi
