// One long-running capture while a user browses: a `tarnwick-capture --watch`
// is started once, the browser is driven through navigations, tabs, windows,
// crashes and restarts, and after each event the next whole cycle begun once
// the page settled must give, view for view and byte for byte, what a fresh
// `tarnwick-capture --all` of the same page gives.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LiveSupport.h"
#include "linux/X11.h"
#include "linux/host/Hosts.h"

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

// At most the last limit bytes of a text, from a line's start.
std::string Tail(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  const std::size_t from = text.find('\n', text.size() - limit);
  return from == std::string::npos ? text.substr(text.size() - limit) : text.substr(from + 1);
}

const livetest::Browser& B() { return livetest::SuiteBrowser(); }

// A port on 127.0.0.1 that refuses connections while this lives: bound, not
// listening (Firefox will not even try the well-known low ports).
class RefusedPort {
 public:
  RefusedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~RefusedPort() { close(fd_); }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1, port_ = 0;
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
    if (!g_server) GTEST_SKIP() << "no live desktop: needs Xvfb, openbox and " << B().name;
  }

  std::string OpenBrowser(const std::string& url) {
    const livetest::Result r = livetest::Run({TARNWICK_CAPTURE, "--open", url}, 60000, {"LC_ALL=C.UTF-8"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string title = r.out;
    while (!title.empty() && title.back() == '\n') title.pop_back();
    const auto windows = WindowsTitled(title);
    if (windows.empty()) return {};
    browserPid_ = live::X11::Open()->Pid(windows.front());
    hand_ = B().HandOn(browserPid_);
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
      const auto windows = WindowsTitled(B().Titled(title));
      if (title.empty() || windows.empty() || (!expected.empty() && title != expected)) continue;
      if (live::X11::Open()->Foreground() != windows.front())
        livetest::Run({"xdotool", "windowactivate", "--sync", std::to_string(windows.front())}, 5000);
      // Settled: two fresh captures alike.
      if (!Fresh(B().Titled(title), &now)) continue;
      if (now == last && windowTitle == B().Titled(title)) return windowTitle;
      last = now;
      windowTitle = B().Titled(title);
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

  // The pointer moved over the middle of an element (an expression in the
  // page; it may be in a frame of the page's site), scrolled into view first
  // as a user would bring it there.
  bool PointAt(const std::string& target, const std::string& element) {
    const json at = hand_->Value(target, "(() => { const e = " + element + R"(;
      e.scrollIntoView({block: 'nearest'});
      const r = e.getBoundingClientRect();
      let x = r.left + r.width / 2, y = r.top + r.height / 2;
      for (let w = e.ownerDocument.defaultView; w.frameElement; w = w.parent) {
        const f = w.frameElement.getBoundingClientRect();
        x += f.left + w.frameElement.clientLeft;
        y += f.top + w.frameElement.clientTop;
      }
      return [Math.round(screenX + outerWidth - innerWidth + x), Math.round(screenY + outerHeight - innerHeight + y)];
    })())");
    if (!at.is_array()) return false;
    return livetest::Run({"xdotool", "mousemove", "--sync", std::to_string(at[0].get<int>()),
                          std::to_string(at[1].get<int>())},
                         5000)
               .status == 0;
  }
  void Click(const std::string& target, const std::string& element) {
    ASSERT_TRUE(PointAt(target, element)) << "nothing to click: " << element;
    livetest::Run({"xdotool", "click", "1"}, 5000);
  }

  int browserPid_ = 0, shots_ = 0;
  std::unique_ptr<livetest::Hand> hand_;
  std::unique_ptr<livetest::Watch> watch_;
};

TEST_F(Browsing, OneWatchFollowsEveryNavigation) {
  const std::string a = g_server->Url("/b/a.html"), b = g_server->OtherSite("/b/b.html"),
                    c = g_server->Url("/b/c.html");
  ASSERT_EQ(OpenBrowser(a), B().Titled("Browse A"));
  ASSERT_TRUE(hand_->Ready());
  std::string tab = hand_->TabWithUrl(a);
  ASSERT_FALSE(tab.empty());
  watch_ = std::make_unique<livetest::Watch>(TARNWICK_CAPTURE);
  const RefusedPort refused;

  using Step = std::function<void()>;
  auto script = [&](const std::string& js) { return [&, js] { EXPECT_TRUE(hand_->Script(tab, js)) << js; }; };
  auto go = [&](const std::string& url) {
    return [&, url] { EXPECT_TRUE(hand_->Navigate(tab, url)) << hand_->error; };
  };
  auto type = [&](const std::string& keys, const std::string& url) {
    return [&, keys, url] {
      const std::size_t tabs = hand_->Tabs().size();
      livetest::Run({"xdotool", "key", "--clearmodifiers", keys}, 5000);
      // A new tab takes keys only once it is there; on a loaded machine
      // that can be seconds.
      if (keys == "ctrl+t") livetest::Eventually([&] { return hand_->Tabs().size() > tabs; }, 10000);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      // Keys typed before the address bar has focus are lost (once, the
      // scheme's: the rest went to the address bar as a file's name): typed
      // again, as a user would, each time after a longer wait for the focus.
      for (int attempt = 0; attempt < 4 && hand_->TabWithUrl(url).empty(); ++attempt) {
        livetest::Run({"xdotool", "key", "--clearmodifiers", "ctrl+l"}, 5000);
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + 400 * attempt));
        livetest::Run({"xdotool", "type", "--delay", "5", url}, 20000);
        // Without what the address bar would complete it to.
        livetest::Run({"xdotool", "key", "Delete", "Return"}, 5000);
        // The tab typed into is the one that now shows the address.
        livetest::Eventually([&] { return !hand_->TabWithUrl(url).empty(); }, 10000);
      }
      // A prerendered page may take the tab's place once it shows.
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      tab = hand_->TabWithUrl(url);
    };
  };
  const std::string frameJs =
      "document.body.appendChild(Object.assign(document.createElement('iframe'), {src: '";
  struct Row {
    Row(const char* event, Step step, std::string title = {}, std::string served = {}, std::string only = {})
        : event(event),
          step(std::move(step)),
          title(std::move(title)),
          served(std::move(served)),
          only(std::move(only)) {}
    const char* event;
    Step step;
    std::string title;   // the tab's title once the event is over, when it takes a while
    std::string served;  // src2 expected instead of the fresh capture's
    std::string only;    // why the row is Chromium's alone, when it is
  };
  const std::vector<Row> rows = {
      {"the first page", [] {}},
      {"navigation on the same site", go(c), "Browse C"},
      {"navigation to another site (from a page with a frame of that site)", go(b), "Browse B"},
      {"back, from the back/forward cache", [&] { EXPECT_TRUE(hand_->History(tab, -1)); }, "Browse C"},
      {"forward", [&] { EXPECT_TRUE(hand_->History(tab, 1)); }, "Browse B"},
      {"reload", [&] { EXPECT_TRUE(hand_->Reload(tab)); }, "Browse B"},
      // Whether the browser calls a navigation to an error page done or failed, it shows the page.
      {"to the browser's error page (connection refused)", [&] { hand_->Navigate(tab, refused.Url()); },
       B().ErrorPageTitle()},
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
         // Firefox takes its own pages only from the address bar.
         if (!hand_->Navigate(tab, B().OwnPage())) type("Escape", B().OwnPage())();
         std::this_thread::sleep_for(std::chrono::milliseconds(1000));
         type("Escape", a)();
       },
       "Browse A"},
      {"a new tab (Ctrl+T) with a page with frames typed into it", type("ctrl+t", b), "Browse B"},
      {"back to the first tab",
       [&] {
         tab = hand_->TabWithUrl(a);
         EXPECT_TRUE(hand_->Activate(tab));
       },
       "Browse A"},
      {"a second window with its own page", [&] { tab = hand_->NewWindow(c); }, "Browse C"},
      {"two windows with one title", go(g_server->Url("/b/a2.html")), "Browse A"},
      {"a window closed while capturing",
       [&] {
         EXPECT_TRUE(hand_->Close(tab));
         tab = hand_->TabWithUrl(a);
       },
       "Browse A"},
      {"an incognito window with a page with frames", [&] { tab = hand_->NewWindow(b, true); }, "Browse B"},
      {"the page's renderer killed, then the page reloaded",
       [&] {
         hand_->Crash(tab);
         EXPECT_TRUE(watch_->Pass(2));
         EXPECT_TRUE(hand_->Reload(tab));
       },
       "Browse B",
       {},
       "Chromium's Page.crash; Firefox has no command that kills a tab's process"},
  };
  for (const Row& row : rows) {
    if (!row.only.empty() && B().firefox()) {
      std::printf("[ skipped  ] %s: %s\n", row.event, row.only.c_str());
      continue;
    }
    row.step();
    Check(row.event, tab, row.title, row.served);
  }

  // The browser closed by the user: the watch goes on, its files as they
  // were. While the browser closes its windows one by one, another of them
  // may be in front and captured: the files are taken once it is gone.
  hand_->CloseBrowser();
  hand_.reset();
  EXPECT_TRUE(livetest::Eventually([&] { return !livetest::ProcessAlive(browserPid_); }, 30000))
      << "the browser did not end";
  ASSERT_TRUE(watch_->Pass(1)) << "the watch stopped when the browser closed";
  const Views before = watch_->Read();
  EXPECT_TRUE(watch_->Pass(3)) << "the watch stopped when the browser closed";
  EXPECT_TRUE(watch_->Read() == before) << "the views changed with no browser";
  // A browser started again is captured again.
  ASSERT_EQ(OpenBrowser(c), B().Titled("Browse C"));
  Check("a browser started again", hand_->TabWithUrl(c));

  EXPECT_EQ(watch_->Stop(), 0) << "the watch ends with status 0 on SIGINT";
  hand_->CloseBrowser();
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
  ASSERT_EQ(OpenBrowser(g_server->Url(page)), B().Titled("Reuse"));
  ASSERT_TRUE(hand_->Ready());
  const std::string tab = hand_->TabWithUrl(g_server->Url(page));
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
      EXPECT_TRUE(hand_->Reload(tab));
    } else {
      EXPECT_TRUE(hand_->Script(tab, row.script)) << row.script;
    }
    Check(row.change, tab, "Reuse");
    if (row.holds) {
      EXPECT_NE(watch_->Read().at("src1").find(row.holds), std::string::npos) << row.change;
    }
  }
  EXPECT_EQ(watch_->Stop(), 0);
  hand_->CloseBrowser();
}

// The page's side of a living row: timers that a row starts with every(),
// paused and resumed as one, in the page and, by message, in its frames.
const char kLivingHelpers[] = R"(
  const timers = [];
  let ticks = 0;
  function $(id) { return document.getElementById(id); }
  function every(ms, tick) {
    const t = {ms, tick: () => { ++ticks; tick(); }};
    t.id = setInterval(t.tick, ms);
    timers.push(t);
  }
  function toFrames(what) { for (let i = 0; i < frames.length; ++i) frames[i].postMessage(what, '*'); }
  function pause() { for (const t of timers) clearInterval(t.id); toFrames('pause'); }
  function resume() { for (const t of timers) t.id = setInterval(t.tick, t.ms); toFrames('resume'); }
  addEventListener('message', (e) => e.data === 'pause' ? pause() : e.data === 'resume' ? resume() : 0);
)";

std::string LivingDoc(const std::string& title, const std::string& body, const std::string& script = {}) {
  return "<!DOCTYPE html>\n<html><head><title>" + title +
         "</title><meta name=\"tick\" content=\"0\"><style id=\"hs\"></style><script>" + kLivingHelpers +
         "</script></head><body>" + body + (script.empty() ? "" : "<script>" + script + "</script>") +
         "</body></html>\n";
}

// Hashes of the views, so that a change between two cycles is told cheaply.
std::size_t HashOf(const Views& views) {
  std::size_t h = 0;
  for (const auto& [name, text] : views) h = h * 31 + std::hash<std::string>()(text);
  return h;
}

// Pages that keep changing on timers while one watch reads them: each row
// runs under the watch for a while (its cycles read it mid-change), is
// paused, and the next whole cycle must be what a fresh capture reads of the
// paused page, byte for byte; then it runs on. Three times a row, each row on
// the page loaded anew.
TEST_F(Browsing, LivingPagesReadAsTheyChange) {
  const std::string page = "/l/living.html";
  g_server->Add(page, LivingDoc("Living", "<div id=\"stage\"></div>"));
  g_server->Add("/l/ad1.html", Doc("Ad one", "<p>First advert &amp; more</p>"));
  g_server->Add("/l/ad2.html", Doc("Ad two", "<p>Second advert</p>"));
  g_server->Add("/l/ad3.html", Doc("Ad three", "<p>Third advert, framed</p>" + Frame("/l/ad1.html")));
  // A frame of another site that changes itself.
  g_server->Add("/l/changing.html", LivingDoc("Changing", "<p id=\"f\">Frame 0</p><ul id=\"fl\"></ul>", R"(
    let n = 0;
    every(120, () => { $('f').firstChild.data = 'Frame ' + ++n; $('f').setAttribute('data-n', n); });
    every(250, () => { const l = $('fl'); l.append(Object.assign(document.createElement('li'), {textContent: 'F' + n}));
                       if (l.children.length > 6) l.firstElementChild.remove(); });
  )"));
  ASSERT_EQ(OpenBrowser(g_server->Url(page)), B().Titled("Living"));
  ASSERT_TRUE(hand_->Ready());
  std::string tab = hand_->TabWithUrl(g_server->Url(page));
  ASSERT_FALSE(tab.empty());
  watch_ = std::make_unique<livetest::Watch>(TARNWICK_CAPTURE, 150);

  const auto sleep = [](int ms) {
    return [ms] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  };
  // Real keys into the focused editable, a few a second, its window in front
  // first: the keys go where the desktop's focus is, which a run before may
  // have moved (Firefox then keeps the page's focus for when it comes back).
  const std::string living = B().Titled("Living");
  const auto typeKeys = [living](std::string text) {
    return [living, text] {
      if (const auto windows = WindowsTitled(living); !windows.empty())
        livetest::Run({"xdotool", "windowactivate", "--sync", std::to_string(windows.front())}, 5000);
      livetest::Run({"xdotool", "type", "--delay", "70", text}, 20000);
    };
  };
  const std::string other = g_server->OtherSite("");
  const struct {
    const char* name;
    std::string script;         // starts the row's living behaviour in the page
    std::function<void()> run;  // what goes on while the watch reads the page
  } rows[] = {
      {"a clock rewritten in place",
       "$('stage').innerHTML = '<p>Time <b id=\"clock\">0.0</b> s</p>'; const t = $('clock').firstChild; "
       "let n = 0; every(100, () => t.data = (++n / 10).toFixed(1));",
       sleep(2000)},
      {"an attribute set and one toggled",
       "$('stage').innerHTML = '<p id=\"a\" data-n=\"0\">Marked</p><p id=\"h\">Shown at times</p>'; let n = "
       "0; "
       "every(150, () => { $('a').setAttribute('data-n', ++n); $('h').toggleAttribute('hidden'); });",
       sleep(2000)},
      {"a class flipped on six hundred nodes",
       "$('stage').innerHTML = '<style>.on { text-transform: uppercase }</style>' + "
       "Array.from({length: 600}, (_, i) => '<span class=\"w\">word' + i + '</span> ').join(''); "
       "const words = $('stage').getElementsByClassName('w'); "
       "every(200, () => { for (const w of words) w.classList.toggle('on'); });",
       sleep(2000)},
      {"a carousel rotating its children",
       "$('stage').innerHTML = '<ul id=\"car\">' + Array.from({length: 8}, (_, i) => "
       "'<li>Slide ' + i + ' <img alt=\"slide ' + i + '\"></li>').join('') + '</ul>'; "
       "every(150, () => $('car').appendChild($('car').firstElementChild));",
       sleep(2000)},
      {"a list grown at its end",
       "$('stage').innerHTML = '<ol id=\"l\"></ol>'; let n = 0; "
       "every(100, () => $('l').append(Object.assign(document.createElement('li'), {textContent: 'Item ' + "
       "++n})));",
       sleep(2000)},
      {"a list grown at its start",
       "$('stage').innerHTML = '<ol id=\"l\"><li>Last</li></ol>'; let n = 0; "
       "every(100, () => $('l').prepend(Object.assign(document.createElement('li'), {textContent: 'Item ' + "
       "++n})));",
       sleep(2000)},
      {"a node removed and added elsewhere",
       "$('stage').innerHTML = '<div id=\"l\">Left: </div><div id=\"r\">Right: </div><em "
       "id=\"m\">moving</em>'; "
       "const m = $('m'); let n = 0; "
       "every(150, () => { if (m.isConnected) m.remove(); else (++n % 2 ? $('l') : $('r')).appendChild(m); "
       "});",
       sleep(2000)},
      {"a node removed, changed while detached and put back",
       "$('stage').innerHTML = '<p>Before</p><p id=\"d\" data-v=\"0\">Detached 0</p><p "
       "id=\"after\">After</p>'; "
       "const d = $('d'); let n = 0; every(100, () => { const phase = n++ % 3; "
       "if (phase === 0) d.remove(); "
       "else if (phase === 1) { d.firstChild.data = 'Detached ' + n; d.setAttribute('data-v', n); "
       "d.appendChild(document.createElement('i')).textContent = ' more'; } "
       "else $('after').before(d); });",
       sleep(2000)},
      {"a frame navigated every two seconds, across sites",
       "$('stage').innerHTML = '<p>Advert:</p><iframe id=\"ad\" src=\"/l/ad1.html\"></iframe>'; "
       "const ads = ['/l/ad1.html', '" +
           other + "/l/ad2.html', '" + other +
           "/l/ad3.html']; let n = 0; "
           "every(2000, () => $('ad').src = ads[++n % 3]);",
       sleep(4500)},
      {"a frame of another site changing its own document",
       "$('stage').innerHTML = '<p>Frame:</p><iframe src=\"" + other + "/l/changing.html\"></iframe>';",
       sleep(2000)},
      {"a contenteditable typed into with real keys",
       "$('stage').innerHTML = '<div id=\"ed\" contenteditable=\"true\">Typed: </div>'; const e = $('ed'); "
       "e.focus(); getSelection().collapse(e, e.childNodes.length);",
       typeKeys("a & b <c> \"q\" \u00e9\u00a0x  two  spaces\n")},
      {"a shadow root's content changed",
       "$('stage').innerHTML = '<div id=\"host\"><span>Light</span></div>'; "
       "const sh = $('host').attachShadow({mode: 'open'}); let n = 0; "
       // Its light child is rendered only while the shadow has a slot.
       "every(150, () => sh.innerHTML = '<b>Shadow ' + ++n + '</b>' + (n % 2 ? ' <slot></slot>' : ''));",
       sleep(2000)},
      {"a template's content changed",
       "$('stage').innerHTML = '<template id=\"t\"><p>Template 0</p></template><p>Beside a template</p>'; "
       "const p = $('t').content.firstChild; let n = 0; "
       "every(150, () => { p.firstChild.data = 'Template ' + ++n; p.setAttribute('data-n', n); });",
       sleep(2000)},
      {"rendered text changed only through a style rule",
       "$('stage').innerHTML = '<style></style><p id=\"sh\">Shown, then hidden</p><p id=\"up\">Case "
       "changes</p>'; "
       "const sheet = $('stage').firstChild.sheet; sheet.insertRule('#sh {}'); sheet.insertRule('#up {}'); "
       "let on = false; every(200, () => { on = !on; sheet.cssRules[0].style.display = on ? 'none' : ''; "
       "sheet.cssRules[1].style.textTransform = on ? 'uppercase' : ''; });",
       sleep(2000)},
      {"the head's meta and style changed",
       "$('stage').innerHTML = '<p id=\"x\">Styled from the head</p><p>Always here</p>'; "
       "const meta = document.querySelector('meta[name=tick]'); let n = 0; "
       "every(150, () => { meta.setAttribute('content', ++n); "
       "$('hs').textContent = '#x { color: rgb(' + n % 256 + ', 0, 0)' + (n % 2 ? '; display: none' : '') + "
       "' }'; });",
       sleep(2000)},
      {"the body's own attributes toggled",
       "$('stage').innerHTML = '<p>Body text</p>'; const b = document.body; let n = 0; "
       "every(150, () => { b.setAttribute('data-n', ++n); b.classList.toggle('odd'); "
       "if (n % 2) b.setAttribute('style', 'text-transform: uppercase'); else b.removeAttribute('style'); "
       "});",
       sleep(2000)},
      {"text nodes directly in the body rewritten",
       "$('stage').innerHTML = '<p>Between</p>'; const b = document.body; "
       "const first = b.insertBefore(document.createTextNode('Loose 0'), b.firstChild); "
       "b.appendChild(document.createTextNode(' tail')); let n = 0; "
       "every(100, () => { first.data = 'Loose ' + ++n; "
       "if (n % 3 === 0) b.appendChild(document.createTextNode(' t' + n)); if (n % 5 === 0) "
       "b.lastChild.remove(); });",
       sleep(2000)},
      {"comments directly in the body rewritten",
       "$('stage').innerHTML = '<p>Commented</p>'; const b = document.body; "
       "const c = b.insertBefore(document.createComment(' tick 0 '), b.firstChild); let n = 0; "
       "every(150, () => { c.data = ' tick ' + ++n + ' '; "
       "if (n % 2) b.appendChild(document.createComment('added ' + n)); else b.lastChild.remove(); });",
       sleep(2000)},
      {"characters that markup escapes, in text and attributes",
       "$('stage').innerHTML = '<p id=\"e\" title=\"\">x</p>'; const e = $('e'); "
       "const texts = ['a & b < c > d', 'non\\u00a0breaking\\u00a0space', "
       "'\"double\" \\'single\\' &amp; literal', '<not a tag> & </p>']; let n = 0; "
       "every(100, () => { const t = texts[++n % texts.length]; e.firstChild.data = t + ' ' + n; "
       "e.setAttribute('title', t + ' \"' + n + '\"'); e.setAttribute('data-q', n % 2 ? '<b>&' : \"it's\"); "
       "});",
       sleep(2000)},
      {"astral characters and emoji in changing text",
       "$('stage').innerHTML = '<p id=\"e\" title=\"\">x</p>'; const e = $('e'); "
       "const faces = ['\\u{1F600}', '\\u{1D11E} clef', '\\u{1F1EB}\\u{1F1F7} flag', "
       "'\\u{1F469}\\u200D\\u{1F4BB} joined', '\\u{20BB7} han']; let n = 0; "
       "every(100, () => { const t = faces[++n % faces.length]; e.firstChild.data = t + ' ' + n; "
       "e.setAttribute('title', t); });",
       sleep(2000)},
      // One text of 300,000 UTF-16 units, read in slices of 65,536: its pairs
      // repeat every 3 units, and 65,536 is 1 modulo 3, so of any three
      // slice edges in it one falls inside a pair. A cycle on it takes about
      // a second: it runs longer.
      {"a long text read in slices, emoji across their edges, clocks at both ends",
       "$('stage').innerHTML = '<p id=\"top\">Top 0</p><p>' + 'a\\u{1F600}'.repeat(100000) + "
       "'</p><p id=\"end\">End 0</p>'; let n = 0; "
       "every(100, () => { $('top').firstChild.data = 'Top ' + ++n; $('end').firstChild.data = 'End ' + n; "
       "});",
       sleep(8000)},
  };
  // TARNWICK_ROWS=text runs only the rows whose name holds it.
  const char* only = getenv("TARNWICK_ROWS");
  int index = 0;
  for (const auto& row : rows) {
    if (only && std::string(row.name).find(only) == std::string::npos) continue;
    SCOPED_TRACE(row.name);
    // The page anew for each row, under an address of its own.
    const std::string url = g_server->Url(page) + "?row=" + std::to_string(++index);
    ASSERT_TRUE(hand_->Navigate(tab, url));
    ASSERT_TRUE(livetest::Eventually(
        [&] {
          return hand_->Value(tab, "location.search + ' ' + document.readyState") ==
                 json("?row=" + std::to_string(index) + " complete");
        },
        20000))
        << row.name << ": the page did not load";
    ASSERT_TRUE(hand_->Script(tab, "{" + row.script + "}")) << row.name << ": " << row.script;
    // Laid out once before it is timed: a first layout of many emoji with
    // no font for them holds the page's thread (its timers too) for seconds.
    ASSERT_TRUE(livetest::Eventually(
        [&] { return hand_->Value(tab, "document.body.getBoundingClientRect().height > 0") == json(true); },
        60000))
        << row.name << ": the page was not laid out";
    long long cycles = 0;
    int changes = 0;
    for (int round = 1; round <= 3; ++round) {
      const int changesBefore = changes;
      // The watch's cycles while the page changes, and how many of them
      // found it changed since the cycle before.
      const long long from = watch_->Cycles();
      long long seen = from;
      std::size_t last = HashOf(watch_->Read());
      // Where this run's trace starts: the file holds every row's.
      std::error_code sized;
      const auto traced = std::filesystem::file_size(watch_->TracePath(), sized);
      const std::size_t traceFrom = sized ? 0 : std::size_t(traced);
      // The cycles begun after the page's timers first ticked in this run
      // (a page without timers of its own changes throughout): a busy
      // machine can hold a timer back for most of a run.
      const json ticksFrom = hand_->Value(tab, "timers.length ? ticks : null");
      bool ticked = ticksFrom.is_null();
      long long afterTick = 0;
      auto running = std::async(std::launch::async, row.run);
      while (running.wait_for(std::chrono::milliseconds(30)) != std::future_status::ready)
        if (const long long now = watch_->Cycles(); now != seen) {
          afterTick += ticked ? now - seen : 0;
          seen = now;
          const std::size_t hash = HashOf(watch_->Read());
          changes += hash != last;
          last = hash;
          ticked = ticked || hand_->Value(tab, "ticks") != ticksFrom;
        }
      cycles += watch_->Cycles() - from;
      // Else the row tests nothing: what changes is in no view. Two cycles,
      // since the first may have begun before the change.
      if (afterTick >= 2) {
        EXPECT_GT(changes, changesBefore)
            << row.name << ": run " << round << " showed no change in " << afterTick
            << " cycles after the page changed; the watch traced:\n"
            << Tail(Slurp(watch_->TracePath()).substr(traceFrom), 6000);
      } else {
        std::printf("[ living   ] %s, run %d: %lld cycles after the page changed, too few to tell\n",
                    row.name, round, afterTick);
      }
      ASSERT_TRUE(hand_->Pause(tab)) << row.name;
      Check(std::string(row.name) + ", paused after run " + std::to_string(round), tab, "Living");
      ASSERT_TRUE(hand_->Resume(tab)) << row.name;
    }
    std::printf("[ living   ] %s: %lld cycles while it changed, %d of them saw a change\n", row.name, cycles,
                changes);
  }
  EXPECT_EQ(watch_->Stop(), 0);
  hand_->CloseBrowser();
}

// Web applications from the npm registry (tests/live/apps, installed by
// scripts/setup), served on 127.0.0.1 and worked as their users work them:
// after each step, once the page settled, the watch's next whole cycle is
// what a fresh capture reads, byte for byte.
TEST_F(Browsing, ApplicationsWorkedByHand) {
  const std::string modules = TARNWICK_APPS "/node_modules";
  for (const char* file : {"/tinymce/tinymce.min.js", "/swagger-ui-dist/swagger-ui-bundle.js",
                           "/tabulator-tables/dist/js/tabulator.min.js"})
    if (Slurp(modules + file).empty())
      GTEST_SKIP() << "the web applications are not installed in " << TARNWICK_APPS
                   << ": scripts/setup installs them with npm ci, which needs the npm registry";
  g_server->AddDirectory("/npm", modules);
  const std::string head = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>";
  // An editor that edits in a frame of its own.
  g_server->Add("/apps/editor.html", head + R"(Editor</title>
<script src="/npm/tinymce/tinymce.min.js"></script></head>
<body><h1>Notes</h1><textarea id="ed"><p>Start here.</p></textarea>
<script>tinymce.init({selector: '#ed', license_key: 'gpl', promotion: false, branding: false,
  menubar: false, height: 360, plugins: 'lists', toolbar: 'bold italic bullist numlist'});</script>
</body></html>
)");
  // An API browser, rendering a description of our own.
  g_server->Add("/apps/api.html", head + R"(API</title>
<link rel="stylesheet" href="/npm/swagger-ui-dist/swagger-ui.css"></head>
<body><div id="api"></div><script src="/npm/swagger-ui-dist/swagger-ui-bundle.js"></script>
<script>SwaggerUIBundle({url: '/apps/openapi.json', dom_id: '#api', validatorUrl: null});</script>
</body></html>
)");
  g_server->Add("/apps/openapi.json", R"({"openapi": "3.0.3",
  "info": {"title": "Notes & <Tags>", "version": "1.0", "description": "Notes kept by \"users\", in caf\u00e9s."},
  "paths": {
    "/notes": {
      "get": {"summary": "List notes", "operationId": "listNotes",
        "parameters": [{"name": "tag", "in": "query", "description": "Only notes with this tag",
                        "schema": {"type": "string"}}],
        "responses": {"200": {"description": "The notes", "content": {"application/json":
          {"schema": {"type": "array", "items": {"$ref": "#/components/schemas/Note"}}}}}}},
      "post": {"summary": "Add a note", "operationId": "addNote",
        "requestBody": {"content": {"application/json": {"schema": {"$ref": "#/components/schemas/Note"}}}},
        "responses": {"201": {"description": "Added"}}}},
    "/notes/{id}": {
      "delete": {"summary": "Remove a note", "operationId": "removeNote",
        "parameters": [{"name": "id", "in": "path", "required": true, "schema": {"type": "integer"}}],
        "responses": {"204": {"description": "Removed"}}}}},
  "components": {"schemas": {"Note": {"type": "object", "required": ["text"], "properties": {
    "id": {"type": "integer", "example": 7},
    "text": {"type": "string", "example": "Milk & eggs <today>"},
    "tags": {"type": "array", "items": {"type": "string"}}}}}}}
)",
                "application/json");
  // A grid that draws only the rows in view, redrawn as it scrolls.
  g_server->Add("/apps/grid.html", head + R"(Grid</title>
<link rel="stylesheet" href="/npm/tabulator-tables/dist/css/tabulator.min.css"></head>
<body><h1>Orders</h1><div id="grid"></div><script src="/npm/tabulator-tables/dist/js/tabulator.min.js"></script>
<script>
const cities = ['Oslo', 'Lyon', 'Kraków', 'Zürich & Co', '<Nowhere>'];
const data = Array.from({length: 4000}, (_, i) =>
    ({id: i + 1, name: 'Order ' + (i + 1), city: cities[i % 5], amount: (i * 37) % 1000}));
new Tabulator('#grid', {data, height: 400, layout: 'fitColumns', columns: [
  {title: 'Id', field: 'id'}, {title: 'Name', field: 'name'},
  {title: 'City', field: 'city'}, {title: 'Amount', field: 'amount', sorter: 'number'}]});
</script></body></html>
)");

  ASSERT_EQ(OpenBrowser(g_server->Url("/b/c.html")), B().Titled("Browse C"));
  ASSERT_TRUE(hand_->Ready());
  const std::string tab = hand_->TabWithUrl(g_server->Url("/b/c.html"));
  ASSERT_FALSE(tab.empty());
  watch_ = std::make_unique<livetest::Watch>(TARNWICK_CAPTURE, 200);

  const auto keys = [](std::vector<std::string> names) {
    names.insert(names.begin(), {"xdotool", "key", "--delay", "80"});
    livetest::Run(names, 20000);
  };
  const auto type = [](const std::string& text) {
    livetest::Run({"xdotool", "type", "--delay", "60", text}, 30000);
  };
  const auto click = [&](const std::string& element) { return [&, element] { Click(tab, element); }; };
  using Steps = std::vector<std::pair<const char*, std::function<void()>>>;
  const std::string editorBody = "document.querySelector('iframe').contentDocument.body";
  const struct {
    const char* app;
    std::string page, title;
    Steps steps;
  } apps[] = {
      {"the editor",
       "/apps/editor.html",
       "Editor",
       {{"typed into with real keys",
         [&] {
           Click(tab, editorBody);
           keys({"ctrl+End"});
           // Of the first two presses of a key that xdotool maps anew for a
           // character, the browser takes one: é is pressed twice.
           type(" Typed & <kept> \"text\", caf");
           keys({"eacute"});
           type("\u00e9.\n");
         }},
        {"a word made bold with keys",
         [&] {
           type("Now ");
           keys({"ctrl+b"});
           type("bold words");
           keys({"ctrl+b"});
           type(" and plain.\n");
         }},
        {"a list made by typing", [&] { type("* first\nsecond\n\nAfter the list"); }},
        {"the last typing undone", [&] { keys({"ctrl+z"}); }}}},
      {"the API browser",
       "/apps/api.html",
       "API",
       {{"an operation expanded", click("document.querySelector('.opblock-summary-control')")},
        {"tried out, a parameter typed",
         [&] {
           Click(tab, "document.querySelector('.try-out__btn')");
           std::this_thread::sleep_for(std::chrono::milliseconds(500));
           Click(tab, "document.querySelector('.parameters input')");
           type("work & <home>");
         }},
        {"the request sent", click("document.querySelector('.btn.execute')")},
        {"a schema expanded", click("document.querySelector('.models .model-box-control')")}}},
      {"the grid",
       "/apps/grid.html",
       "Grid",
       {{"scrolled with the wheel",
         [&] {
           ASSERT_TRUE(PointAt(tab, "document.querySelector('.tabulator-tableholder')"));
           livetest::Run({"xdotool", "click", "--repeat", "20", "--delay", "60", "5"}, 20000);
         }},
        {"sorted by a click on a column's title",
         click("document.querySelector('.tabulator-col[tabulator-field=amount] .tabulator-col-title')")},
        {"paged down and to the end with keys",
         [&] {
           Click(tab, "document.querySelector('.tabulator-row .tabulator-cell')");
           keys({"Page_Down", "Page_Down", "Page_Down"});
           keys({"End"});
         }}}},
  };
  for (const auto& app : apps) {
    ASSERT_TRUE(hand_->Navigate(tab, g_server->Url(app.page)));
    Check(std::string(app.app) + ", loaded", tab, app.title);
    for (const auto& [step, act] : app.steps) {
      const long long cycles = watch_->Cycles();
      const Views before = watch_->Read();
      act();
      Check(std::string(app.app) + ", " + step, tab, app.title);
      std::printf("[ app      ] %s, %s: %lld cycles\n", app.app, step, watch_->Cycles() - cycles);
      // Else the step tests nothing: the keys or the click went elsewhere.
      EXPECT_FALSE(watch_->Read() == before) << app.app << ", " << step << ": the page did not change";
    }
  }
  EXPECT_EQ(watch_->Stop(), 0);
  hand_->CloseBrowser();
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
  ASSERT_EQ(OpenBrowser(g_server->Url("/b/c.html")), B().Titled("Browse C"));
  const livetest::Result full =
      livetest::Run({"sh", "-c", "exec \"$0\" --title \"$1\" --view src1 >/dev/full", TARNWICK_CAPTURE,
                     B().Titled("Browse C")},
                    20000, {"LC_ALL=C.UTF-8"});
  EXPECT_EQ(full.status, 4) << full.err;
  EXPECT_NE(full.err.find("cannot write standard output: No space left on device"), std::string::npos)
      << full.err;
  hand_->CloseBrowser();
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  livetest::ChooseBrowser(&argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(
      new livetest::SuiteEnvironment("browsing tests", &g_desktop, &g_server, AddPages));
  return RUN_ALL_TESTS();
}
