// One long-running capture while a user browses: a `tarnwick-capture --watch`
// is started once, the browser is driven through navigations, tabs, windows,
// crashes and restarts, and after each event the next whole cycle begun once
// the page settled must give, view for view and byte for byte, what a fresh
// `tarnwick-capture --all` of the same page gives.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LiveSupport.h"
#include "linux/X11.h"
#include "linux/devtools/DevTools.h"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using livetest::Slurp;
using livetest::WindowsTitled;

const char* const kViews[] = {"txt", "src1", "src2", "src3"};

livetest::Desktop* g_desktop = nullptr;
livetest::PageServer* g_server = nullptr;

// Served in a form the browser's serialiser does not give back: the source
// as served and the live document's markup are told apart.
std::string Doc(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html>\n<HTML><head><title>" + title + "</title></head><body>" + body + "</body></HTML>\n";
}

std::string Frame(const std::string& src) { return "<iframe src=\"" + src + "\"></iframe>"; }

// Pages on two sites: 127.0.0.1 and localhost, each with frames from both.
void AddPages(livetest::PageServer& page) {
  // As most sites serve them: kept in the back/forward cache.
  struct {
    livetest::PageServer& server;
    void Add(const std::string& path, std::string body) {
      server.Add(path, std::move(body), "text/html", true);
    }
    std::string Url(const std::string& path) const { return server.Url(path); }
    std::string OtherSite(const std::string& path) const { return server.OtherSite(path); }
  } server{page};
  const std::string other = server.OtherSite("");
  const std::string here = server.Url("");
  server.Add("/b/a.html",
             Doc("Browse A", "<p>Page A</p>" + Frame("/b/f1.html") + Frame(other + "/b/x1.html")));
  server.Add("/b/a2.html", Doc("Browse A", "<p>Another page A</p>" + Frame("/b/f2.html")));
  server.Add("/b/b.html",
             Doc("Browse B", "<p>Page B</p>" + Frame(here + "/b/f1.html") + Frame("/b/f2.html")));
  server.Add("/b/c.html", Doc("Browse C", "<p>Page C</p>" + Frame("/b/f2.html")));
  server.Add("/b/nav.html", Doc("Browse Nav", "<p>Leaving</p>" + Frame(other + "/b/x1.html") +
                                                  "<script>setTimeout(() => location.href = '" + other +
                                                  "/b/b.html', 1000)</script>"));
  server.Add("/b/f1.html", Doc("F1", "<p>Frame one</p>" + Frame("/b/f2.html")));
  server.Add("/b/f2.html", Doc("F2", "<p>Frame two</p>"));
  server.Add("/b/x1.html", Doc("X1", "<p>Cross one</p>" + Frame("/b/f2.html")));
}

using livetest::ReadViews;
using livetest::Views;

// Where two texts first differ, with a little of each around it.
std::string Difference(const std::string& view, const std::string& got, const std::string& want) {
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const std::size_t from = at > 40 ? at - 40 : 0;
  return view + " differs at byte " + std::to_string(at) + " (long-running " + std::to_string(got.size()) +
         " bytes, fresh " + std::to_string(want.size()) + "):\n  long-running: ..." + got.substr(from, 120) +
         "\n  fresh:        ..." + want.substr(from, 120);
}

// The test's own hand on the browser, over its host, as a user's hand or a
// page's script would move it.
class Hand {
 public:
  explicit Hand(int browserPid) {
    std::string error;
    for (const devtools::Host& host : devtools::ListHosts(&error))
      if (host.browserPid == browserPid) connection_ = devtools::Connection::Open(host.socketPath, &error);
  }
  bool Ready() const { return connection_ && connection_->Alive(); }

  devtools::Reply Browser(const std::string& method, const json& params = json::object()) {
    return connection_->Call(method, params, {}, 10000);
  }
  devtools::Reply Page(const std::string& target, const std::string& method,
                       const json& params = json::object()) {
    return connection_->Call(method, params, Session(target), 10000);
  }
  std::vector<json> Pages() {
    std::vector<json> pages;
    const devtools::Reply targets = Browser("Target.getTargets");
    if (targets.ok)
      for (const json& info : targets.result["targetInfos"])
        // A page the browser prerenders as an address is typed is not a tab.
        if (info.value("type", "") == "page" && !info.contains("subtype")) pages.push_back(info);
    return pages;
  }
  std::string TitleOf(const std::string& target) {
    for (const json& info : Pages())
      if (info.value("targetId", "") == target) return info.value("title", "");
    return {};
  }
  std::string TargetWithUrl(const std::string& url) {
    for (const json& info : Pages())
      if (info.value("url", "") == url) return info.value("targetId", "");
    return {};
  }
  bool Script(const std::string& target, const std::string& script) {
    const devtools::Reply ran = Page(target, "Runtime.evaluate", {{"expression", script}});
    return ran.ok && !ran.result.contains("exceptionDetails");
  }
  bool Navigate(const std::string& target, const std::string& url) {
    return Page(target, "Page.navigate", {{"url", url}}).ok;
  }
  bool History(const std::string& target, int step) {
    const devtools::Reply history = Page(target, "Page.getNavigationHistory");
    if (!history.ok) return false;
    const int index = history.result.value("currentIndex", 0) + step;
    const json& entries = history.result["entries"];
    if (index < 0 || index >= int(entries.size())) return false;
    return Page(target, "Page.navigateToHistoryEntry", {{"entryId", entries[std::size_t(index)]["id"]}}).ok;
  }

 private:
  std::string Session(const std::string& target) {
    auto& session = sessions_[target];
    if (session.empty()) {
      const devtools::Reply attached =
          Browser("Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
      session = attached.ok ? attached.result.value("sessionId", "") : "";
    }
    return session;
  }

  std::unique_ptr<devtools::Connection> connection_;
  std::map<std::string, std::string> sessions_;
};

// A fresh process's capture of the window titled so.
bool Fresh(const std::string& windowTitle, Views* views) {
  char dir[] = "/tmp/tarnwick-fresh-XXXXXX";
  if (!mkdtemp(dir)) return false;
  const livetest::Result r =
      livetest::Run({TARNWICK_CAPTURE, "--title", windowTitle, "--all", dir}, 60000, {"LC_ALL=C.UTF-8"});
  *views = ReadViews(dir);
  livetest::Run({"rm", "-rf", dir});
  return r.status == 0;
}

class Browsing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_server) GTEST_SKIP() << "no live desktop: needs Xvfb, openbox and chromium";
  }

  std::string OpenBrowser(const std::string& url) {
    const livetest::Result r = livetest::Run({TARNWICK_CAPTURE, "--open", url}, 60000, {"LC_ALL=C.UTF-8"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string title = r.out;
    while (!title.empty() && title.back() == '\n') title.pop_back();
    const auto windows = WindowsTitled(title);
    if (windows.empty()) return {};
    browserPid_ = live::X11::Open()->Pid(windows.front());
    hand_ = std::make_unique<Hand>(browserPid_);
    return title;
  }

  // The page the front tab of a browser window shows settles under a title;
  // its window is brought to the front. The window's title, or empty.
  std::string Settle(const std::string& target, const std::string& expected) {
    std::string windowTitle;
    Views last, now;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const std::string title = hand_->TitleOf(target);
      const auto windows = WindowsTitled(title + " - Chromium");
      if (title.empty() || windows.empty() || (!expected.empty() && title != expected)) continue;
      if (live::X11::Open()->Foreground() != windows.front())
        livetest::Run({"xdotool", "windowactivate", "--sync", std::to_string(windows.front())}, 5000);
      // Settled: two fresh captures alike.
      if (!Fresh(title + " - Chromium", &now)) continue;
      if (now == last && windowTitle == title + " - Chromium") return windowTitle;
      last = now;
      windowTitle = title + " - Chromium";
    }
    return {};
  }

  // After an event: the page settles, a whole watch cycle begun after that
  // ends, and the watch's views equal a fresh capture's.
  void Check(const std::string& event, const std::string& target, const std::string& expected = {},
             const std::string& servedSource = {}) {
    SCOPED_TRACE(event);
    const std::string windowTitle = Settle(target, expected);
    std::printf("[ row      ] %s: \"%s\"\n", event.c_str(), windowTitle.c_str());
    if (windowTitle.empty())
      livetest::Run(
          {"import", "-window", "root", "/tmp/tarnwick-unsettled-" + std::to_string(++shots_) + ".png"});
    ASSERT_FALSE(windowTitle.empty())
        << event << ": the page did not settle (trace " << watch_->TracePath() << ")";
    ASSERT_TRUE(watch_->Pass(2)) << event << ": the watch made no cycles";
    const Views got = watch_->Read();
    Views want;
    ASSERT_TRUE(Fresh(windowTitle, &want)) << event << ": the fresh capture found no page";
    if (!servedSource.empty()) want["src2"] = servedSource;
    for (const char* view : kViews)
      EXPECT_TRUE(got.at(view) == want.at(view))
          << event << ": " << Difference(view, got.at(view), want.at(view));
    EXPECT_TRUE(watch_->Running()) << event << ": the watch ended";
  }

  int browserPid_ = 0, shots_ = 0;
  std::unique_ptr<Hand> hand_;
  std::unique_ptr<livetest::Watch> watch_;
};

TEST_F(Browsing, OneWatchFollowsEveryNavigation) {
  const std::string a = g_server->Url("/b/a.html"), b = g_server->OtherSite("/b/b.html"),
                    c = g_server->Url("/b/c.html");
  ASSERT_EQ(OpenBrowser(a), "Browse A - Chromium");
  ASSERT_TRUE(hand_->Ready());
  std::string tab = hand_->TargetWithUrl(a);
  ASSERT_FALSE(tab.empty());
  watch_ = std::make_unique<livetest::Watch>(TARNWICK_CAPTURE);

  using Step = std::function<void()>;
  auto script = [&](const std::string& js) { return [&, js] { EXPECT_TRUE(hand_->Script(tab, js)) << js; }; };
  auto go = [&](const std::string& url) { return [&, url] { EXPECT_TRUE(hand_->Navigate(tab, url)); }; };
  auto type = [&](const std::string& keys, const std::string& url) {
    return [&, keys, url] {
      const std::size_t tabs = hand_->Pages().size();
      livetest::Run({"xdotool", "key", "--clearmodifiers", keys}, 5000);
      // A new tab takes keys only once it is there; on a loaded machine
      // that can be seconds.
      if (keys == "ctrl+t") livetest::Eventually([&] { return hand_->Pages().size() > tabs; }, 10000);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      // Keys typed before the address bar has focus are lost (once, the
      // scheme's: the rest went to the address bar as a file's name): typed
      // again, as a user would, each time after a longer wait for the focus.
      for (int attempt = 0; attempt < 4 && hand_->TargetWithUrl(url).empty(); ++attempt) {
        livetest::Run({"xdotool", "key", "--clearmodifiers", "ctrl+l"}, 5000);
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + 400 * attempt));
        livetest::Run({"xdotool", "type", "--delay", "5", url}, 20000);
        // Without what the address bar would complete it to.
        livetest::Run({"xdotool", "key", "Delete", "Return"}, 5000);
        // The tab typed into is the one that now shows the address.
        livetest::Eventually([&] { return !hand_->TargetWithUrl(url).empty(); }, 10000);
      }
      // A prerendered page may take the tab's place once it shows.
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      tab = hand_->TargetWithUrl(url);
    };
  };
  const std::string frameJs =
      "document.body.appendChild(Object.assign(document.createElement('iframe'), {src: '";
  struct Row {
    Row(const char* event, Step step, std::string title = {}, std::string served = {})
        : event(event), step(std::move(step)), title(std::move(title)), served(std::move(served)) {}
    const char* event;
    Step step;
    std::string title;   // the tab's title once the event is over, when it takes a while
    std::string served;  // src2 expected instead of the fresh capture's
  };
  const std::vector<Row> rows = {
      {"the first page", [] {}},
      {"navigation on the same site", go(c), "Browse C"},
      {"navigation to another site (from a page with a frame of that site)", go(b), "Browse B"},
      {"back, from the back/forward cache", [&] { EXPECT_TRUE(hand_->History(tab, -1)); }, "Browse C"},
      {"forward", [&] { EXPECT_TRUE(hand_->History(tab, 1)); }, "Browse B"},
      {"reload", [&] { EXPECT_TRUE(hand_->Page(tab, "Page.reload").ok); }, "Browse B"},
      {"to the browser's error page (connection refused)", go("http://127.0.0.1:1/"), "127.0.0.1"},
      {"from the error page to a page with frames", go(a), "Browse A"},
      {"a page that navigates itself by script to another site", go(g_server->Url("/b/nav.html")),
       "Browse B"},
      {"a frame of the same site added by script",
       script(frameJs + g_server->OtherSite("/b/f2.html") + "'}))")},
      {"a frame of another site added by script", script(frameJs + g_server->Url("/b/x1.html") + "'}))")},
      {"a frame removed by script", script("document.querySelector('iframe').remove()")},
      {"a frame navigated out of the page's process",
       script("document.querySelector('iframe').src = '" + g_server->Url("/b/c.html") + "'")},
      {"a frame navigated back into the page's process",
       script("document.querySelector('iframe').src = '" + g_server->OtherSite("/b/f1.html") + "'")},
      {"history.pushState with a new title",
       script("history.pushState({}, '', '/b/pushed.html'); document.title = 'Browse B pushed'"),
       "Browse B pushed",
       Doc("Browse B", "<p>Page B</p>" + Frame(g_server->Url("") + "/b/f1.html") + Frame("/b/f2.html"))},
      {"a browser page, then a page with frames typed into the tab",
       [&] {
         EXPECT_TRUE(hand_->Navigate(tab, "chrome://version"));
         std::this_thread::sleep_for(std::chrono::milliseconds(1000));
         type("Escape", a)();
       },
       "Browse A"},
      {"a new tab (Ctrl+T) with a page with frames typed into it", type("ctrl+t", b), "Browse B"},
      {"back to the first tab",
       [&] {
         tab = hand_->TargetWithUrl(a);
         EXPECT_TRUE(hand_->Browser("Target.activateTarget", {{"targetId", tab}}).ok);
       },
       "Browse A"},
      {"a second window with its own page",
       [&] {
         const auto made = hand_->Browser("Target.createTarget", {{"url", c}, {"newWindow", true}});
         tab = made.ok ? made.result.value("targetId", "") : "";
       },
       "Browse C"},
      {"two windows with one title", go(g_server->Url("/b/a2.html")), "Browse A"},
      {"a window closed while capturing",
       [&] {
         EXPECT_TRUE(hand_->Browser("Target.closeTarget", {{"targetId", tab}}).ok);
         tab = hand_->TargetWithUrl(a);
       },
       "Browse A"},
      {"an incognito window with a page with frames",
       [&] {
         const auto context = hand_->Browser("Target.createBrowserContext");
         const auto made = hand_->Browser(
             "Target.createTarget", {{"url", b},
                                     {"newWindow", true},
                                     {"browserContextId", context.result.value("browserContextId", "")}});
         tab = made.ok ? made.result.value("targetId", "") : "";
       },
       "Browse B"},
      {"the page's renderer killed, then the page reloaded",
       [&] {
         hand_->Page(tab, "Page.crash");
         EXPECT_TRUE(watch_->Pass(2));
         EXPECT_TRUE(hand_->Page(tab, "Page.reload").ok);
       },
       "Browse B"},
  };
  for (const Row& row : rows) {
    row.step();
    Check(row.event, tab, row.title, row.served);
  }

  // The browser closed by the user: the watch goes on, its files as they
  // were. While the browser closes its windows one by one, another of them
  // may be in front and captured: the files are taken once it is gone.
  hand_->Browser("Browser.close");
  hand_.reset();
  EXPECT_TRUE(livetest::Eventually([&] { return !livetest::ProcessAlive(browserPid_); }, 30000))
      << "the browser did not end";
  ASSERT_TRUE(watch_->Pass(1)) << "the watch stopped when the browser closed";
  const Views before = watch_->Read();
  EXPECT_TRUE(watch_->Pass(3)) << "the watch stopped when the browser closed";
  EXPECT_TRUE(watch_->Read() == before) << "the views changed with no browser";
  // A browser started again is captured again.
  ASSERT_EQ(OpenBrowser(c), "Browse C - Chromium");
  Check("a browser started again", hand_->TargetWithUrl(c));

  EXPECT_EQ(watch_->Stop(), 0) << "the watch ends with status 0 on SIGINT";
  hand_->Browser("Browser.close");
}

// The views a long-running capture reads again are used again only while
// the page says they are the same: each change made between two cycles is in
// the next one, byte for byte with a fresh capture. The page is not stored by
// the browser, so its saved form is the serialised document, which is reused
// as markup is.
TEST_F(Browsing, ReuseNeverHidesAChange) {
  const std::string page = "/r/page.html";
  const auto body = [](const std::string& text) {
    return "<style></style><p id=\"t\">" + text + "</p><div id=\"host\">Light text</div>" +
           Frame("/r/frame.html") +
           "<div id=\"deep\"><section id=\"s\"><p id=\"one\">One</p><p>Two <b>bold</b></p></section>"
           "<pre id=\"pre\">\nLine</pre><textarea id=\"ta\">Area</textarea><svg id=\"svg\"><circle r=\"1\"/>"
           "</svg><script id=\"js\">var x = 1;</script></div>"
           // A custom element whose constructor leaves a trace in the page, a
           // line break with a child and an attribute name no script may set.
           "<p id=\"made\">0</p><script>customElements.define('x-count', class extends HTMLElement {"
           "constructor() { super(); const m = document.getElementById('made'); m.textContent = "
           "+m.textContent + 1; } });</script><x-count id=\"xc\"><i>in</i></x-count>"
           "<div id=\"br\"><br></div><p id=\"odd\" a\"b=\"1\">odd</p>";
  };
  g_server->Add(page, Doc("Reuse", body("Reused text")));
  g_server->Add("/r/frame.html",
                Doc("Reuse frame", "<p id=\"f\">Frame text</p><template>Template text</template>"));
  ASSERT_EQ(OpenBrowser(g_server->Url(page)), "Reuse - Chromium");
  ASSERT_TRUE(hand_->Ready());
  const std::string tab = hand_->TargetWithUrl(g_server->Url(page));
  ASSERT_FALSE(tab.empty());
  watch_ = std::make_unique<livetest::Watch>(TARNWICK_CAPTURE);
  Check("the page, read whole", tab, "Reuse");

  const struct {
    const char* change;
    std::string script;           // run in the page, or empty for a new document at the same address
    const char* holds = nullptr;  // what the page's markup must hold then
  } rows[] = {
      {"a text changed", "document.getElementById('t').firstChild.data = 'Changed text'"},
      {"an attribute set", "document.getElementById('t').setAttribute('title', 'now')"},
      {"a node moved",
       "document.body.insertBefore(document.getElementById('host'), document.getElementById('t'))"},
      {"a style rule hides a paragraph (no node changes)",
       "document.styleSheets[0].insertRule('#t { display: none }')"},
      {"a shadow root added",
       "document.getElementById('host').attachShadow({mode: 'open'}).innerHTML = '<b>Shadow</b>'"},
      {"the frame's document changed",
       "frames[0].document.getElementById('f').firstChild.data = 'Frame changed'"},
      {"a template's content changed",
       "frames[0].document.querySelector('template').content.firstChild.data = 'Template changed'"},
      // Deep in the tree, where a changed element is made again from its
      // children's markup kept from before.
      {"a text deep in the tree changed", "document.getElementById('one').firstChild.data = 'One changed'"},
      {"another text beside it changed", "document.querySelector('#s b').textContent = 'bolder'"},
      {"text directly in the body, with characters to escape",
       "document.body.appendChild(document.createTextNode('a & b < c > d \u00a0 \"q\" \U0001F600'))"},
      {"a comment directly in the body", "document.body.appendChild(document.createComment(' note & <b> '))"},
      {"an attribute with quotes, ampersands and angle brackets",
       "document.getElementById('s').setAttribute('data-x', '\"a\" & \\'b\\' <c>')"},
      {"a node changed while out of the document, then put back",
       "const s = document.getElementById('s'); s.remove(); s.querySelector('b').textContent = 'Changed "
       "outside'; document.getElementById('deep').prepend(s)"},
      {"a pre, a textarea, an SVG and a script beside a change",
       "document.getElementById('pre').append('\\nMore & more'); "
       "document.getElementById('ta').textContent = 'Area <changed> & more'; "
       "document.getElementById('svg').firstChild.setAttribute('r', '2'); "
       "document.getElementById('js').textContent = 'var y = \"<b>&\";'; "
       "document.getElementById('one').firstChild.data = 'One again'"},
      {"a custom element's child changed (its constructor must not run again)",
       "document.querySelector('#xc i').textContent = 'in, changed'", "<p id=\"made\">1</p>"},
      {"a line break given a child, a text beside it changed",
       "document.querySelector('#br br').append('child'); document.getElementById('br').append('beside')"},
      {"a text changed in an element with an attribute name no script may set",
       "document.getElementById('odd').firstChild.data = 'odd, changed'"},
      {"a text changed and changed back",
       "const p = document.querySelector('p'); const was = p.innerHTML; "
       "p.innerHTML = 'Gone'; setTimeout(() => p.innerHTML = was, 50)"},
      {"a template added to the page",
       "document.body.appendChild(document.createElement('template')).id = 'pt'"},
      {"the page's template content changed",
       "document.getElementById('pt').content.appendChild(document.createTextNode('Page template'))"},
      {"a new document at the same address", ""},
  };
  for (const auto& row : rows) {
    if (row.script.empty()) {
      g_server->Add(page, Doc("Reuse", body("Served again, otherwise")));
      EXPECT_TRUE(hand_->Page(tab, "Page.reload").ok);
    } else {
      EXPECT_TRUE(hand_->Script(tab, row.script)) << row.script;
    }
    Check(row.change, tab, "Reuse");
    if (row.holds) EXPECT_NE(watch_->Read().at("src1").find(row.holds), std::string::npos) << row.change;
  }
  EXPECT_EQ(watch_->Stop(), 0);
  hand_->Browser("Browser.close");
}

// What went wrong, in one line and a status of its own.
TEST_F(Browsing, CaptureSaysWhatWentWrong) {
  const std::string noDisplay = "DISPLAY=";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string says;
  } cases[] = {
      {"watch into a folder that is not there",
       {"--watch", "/nonexistent/dir"},
       {},
       1,
       "cannot write /nonexistent/dir"},
      {"no display", {"--view", "txt"}, {noDisplay}, 1, "no X display: DISPLAY is not set"},
      {"a display nobody serves",
       {"--view", "txt"},
       {"DISPLAY=:4242"},
       1,
       "no X display: cannot open \":4242\""},
      {"no window bears the title", {"--title", "No window has this title"}, {}, 1, "no browser page found"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {TARNWICK_CAPTURE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env = {"LC_ALL=C.UTF-8"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    const livetest::Result r = livetest::Run(argv, 10000, env);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << ": " << r.err;
  }
  // A page captured into a full disk.
  ASSERT_EQ(OpenBrowser(g_server->Url("/b/c.html")), "Browse C - Chromium");
  const livetest::Result full = livetest::Run(
      {"sh", "-c", "exec \"$0\" --title 'Browse C - Chromium' --view src1 >/dev/full", TARNWICK_CAPTURE},
      20000, {"LC_ALL=C.UTF-8"});
  EXPECT_EQ(full.status, 4) << full.err;
  EXPECT_NE(full.err.find("cannot write standard output: No space left on device"), std::string::npos)
      << full.err;
  hand_->Browser("Browser.close");
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(
      new livetest::SuiteEnvironment("browsing tests", &g_desktop, &g_server, AddPages));
  return RUN_ALL_TESTS();
}
