// The live desktop against a real browser (Chromium or Firefox): lookup, the four views through
// tarnwick-capture, hostile and hung pages, a browser or its host that dies
// mid-capture, unsafe socket directories, awkward and shared titles, and the
// window: its first cycle, a host lost between cycles, a close mid-cycle.
#include <gtest/gtest.h>
#include <iconv.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <clocale>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "LiveSupport.h"
#include "ie/IeKz.h"
#include "linux/LiveDesktop.h"
#include "linux/host/Hosts.h"
#include "platform/Ansi.h"
#include "platform/Ole.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using Clock = std::chrono::steady_clock;
using livetest::Eventually;
using livetest::ProcessAlive;
using livetest::Result;
using livetest::Run;
using livetest::Slurp;
using livetest::WindowsTitled;

const std::string kSep = "\r\n*" + std::string(74, '-') + "*\r\n";
const char kServedAsIs[] =
    "<!DOCTYPE html>\n<HTML><HEAD><TITLE>Served as is</TITLE></HEAD>\n<BODY><P>Upper case, an open "
    "P\n</BODY></HTML>\n";

livetest::Desktop* g_desktop = nullptr;
livetest::PageServer* g_server = nullptr;

std::string Doc(const std::string& body, const std::string& title = "", const std::string& head = "") {
  return "<html><head>" + head + (title.empty() ? "" : "<title>" + title + "</title>") + "</head><body>" +
         body + "</body></html>";
}

std::string ToGbk(const std::string& utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  std::string out(utf8.size() * 2, '\0');
  char* in = const_cast<char*>(utf8.data());
  char* o = out.data();
  std::size_t inLeft = utf8.size(), outLeft = out.size();
  iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

// Titles by name: left to right for contrast, then ones the browser wraps in
// direction marks in its window title.
const std::vector<std::pair<std::string, std::string>>& DirectionTitles() {
  static const std::vector<std::pair<std::string, std::string>> titles = {
      {"LeftToRight", "Plain title"},
      {"Arabic", "\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645"},
      {"Hebrew", "\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd"},
      {"Mixed", "Hello \u0645\u0631\u062d\u0628\u0627 world"},
      {"HebrewFirst", "\u05e9\u05dc\u05d5\u05dd world 2"},
  };
  return titles;
}

// The pages every test may use; a frame body is "<p>TEXT</p>" so that its
// outer text is TEXT and its inner markup is what was served.
std::map<std::string, std::string> Bodies(int serverPort = 0) {
  const std::string port = std::to_string(serverPort ? serverPort : g_server->Port());
  return {
      {"/frames.html", "<p>Top text</p><iframe src=\"/f1.html\"></iframe><iframe src=\"http://localhost:" +
                           port + "/x1.html\"></iframe>"},
      {"/f1.html", "<p>Frame one</p><iframe src=\"/f2.html\"></iframe>"},
      {"/f2.html", "<p>Frame two</p>"},
      {"/f3.html", "<p>Frame three</p>"},
      {"/x1.html", "<p>Cross one</p><iframe src=\"http://127.0.0.1:" + port + "/f2.html\"></iframe>"},
      {"/x2.html", "<p>Cross two</p>"},
  };
}

void AddPages(livetest::PageServer& server) {
  for (const auto& [path, body] : Bodies(server.Port()))
    server.Add(path, (path == "/frames.html" ? "<!DOCTYPE html>" : "") +
                         Doc(body, path == "/frames.html" ? "Frames" : ""));
  const std::string port = std::to_string(server.Port());
  // A frame added by script ahead of a parsed one: window.frames keeps the
  // order in which frames were attached. The page names that order in its title.
  server.Add(
      "/order.html",
      Doc("<p>Order</p><iframe src=\"/f2.html\"></iframe><script>"
          "const x = document.createElement('iframe'); x.src = '/f3.html';"
          "document.body.insertBefore(x, document.body.firstChild);"
          "addEventListener('load', () => { document.title = 'Order: ' + Array.from({length: frames.length},"
          " (_, i) => frames[i].document.body.textContent).join(','); });</script>"));
  server.Add("/frameset.html",
             "<html><head><title>Frameset</title></head><frameset cols=\"50%,50%\"><frame src=\"/f2.html\">"
             "<frame src=\"http://localhost:" +
                 port + "/x2.html\"></frameset></html>");
  server.Add("/gbk.html", ToGbk(Doc("<p>你好，世界</p>", "中文页面", "<meta charset=\"gbk\">")), "text/html");
  server.Add("/notitle.html", Doc("<p>No title</p>"));
  // Served in a form no serialiser gives back, and kept by the browser (a
  // page it does not keep is saved as its document).
  server.Add("/served.html", kServedAsIs, "text/html", true);
  // Two sites, each page with a frame of the other.
  server.Add("/xs-a.html",
             Doc("<p>Site A</p><iframe src=\"http://localhost:" + port + "/f2.html\"></iframe>", "XS A"));
  server.Add("/xs-b.html",
             Doc("<p>Site B</p><iframe src=\"http://127.0.0.1:" + port + "/f3.html\"></iframe>", "XS B"));
  server.Add(
      "/hostile.html",
      Doc("<p>Real text</p><script>"
          "const fake = () => 'FAKE';"
          "for (const p of ['outerText', 'innerText', 'innerHTML', 'outerHTML', 'tagName', 'textContent']) {"
          "  Object.defineProperty(Element.prototype, p, {get: fake, configurable: true});"
          "  Object.defineProperty(HTMLElement.prototype, p, {get: fake, configurable: true}); }"
          "Object.defineProperty(Document.prototype, 'body', {get: () => null});"
          "document.getElementsByTagName = () => []; document.querySelectorAll = () => [];"
          "Array.prototype.map = function() { return ['FAKE']; }; Array.from = () => [];"
          "</script>",
          "Hostile"));
  server.Add("/spin.html", Doc("<p>Spin</p><script>addEventListener('load', () => setTimeout(() => { for "
                               "(;;) {} }, 1500));</script>",
                               "Spinner"));
  // A cross-site frame, in a process of its own, that spins between two
  // frames that answer.
  server.Add("/spin-frame.html",
             Doc("<p>Spinning frame</p><iframe src=\"/f2.html\"></iframe><iframe src=\"http://localhost:" +
                     port + "/x-spin.html\"></iframe><iframe src=\"/f3.html\"></iframe>",
                 "Spinning frame"));
  server.Add("/x-spin.html", Doc("<p>Spin</p><script>addEventListener('load', () => setTimeout(() => { for "
                                 "(;;) {} }, 1500));</script>"));
  // Its frame changes while it is read again and again: the frame element is
  // replaced, then the new one goes to another site.
  server.Add("/swap.html",
             Doc("<p>Swap</p><iframe src=\"/f2.html\"></iframe><script>"
                 "setTimeout(() => { document.querySelector('iframe').remove();"
                 " const g = document.createElement('iframe'); g.src = '/f3.html'; "
                 "document.body.appendChild(g); }, 2500);"
                 "setTimeout(() => { document.querySelector('iframe').src = 'http://localhost:" +
                     port + "/x2.html'; }, 5000);</script>",
                 "Swap"));
  // Titles in either direction, the browser's window marking the right-to-left ones.
  for (const auto& [name, title] : DirectionTitles())
    server.Add("/dir-" + name + ".html", Doc("<p>Page " + name + "</p>", title, "<meta charset=\"utf-8\">"));
  // A title that scrolls every 100 ms over a text that changes every second.
  server.Add("/ticker.html", Doc("<p>Ticker body</p><p id=\"n\">0</p><script>let t = 'News of the hour +++ ';"
                                 "setInterval(() => { t = t.slice(1) + t[0]; document.title = t; }, 100);"
                                 "setInterval(() => { n.textContent = +n.textContent + 1; }, 1000);</script>",
                                 "News of the hour +++ "));
  // Large, with a dialog on the test's command; and a cross-site frame that opens one.
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += "<p>Line " + std::to_string(i) + " of the large dialog page</p>";
  server.Add("/dialog.html", Doc(lines, "Dialog page"));
  server.Add("/dialog-frame.html",
             Doc("<p>Outer text</p><iframe src=\"http://localhost:" + port + "/x-dialog.html\"></iframe>",
                 "Dialog frame page"));
  server.Add("/x-dialog.html",
             Doc("<p>Framed</p><script>addEventListener('message', () => confirm('Sure?'));</script>"));
  server.Add("/changing.html",
             Doc("<p id=\"a\">Text</p><template id=\"t\"><b>Inside</b></template>", "Changing"));
  server.Add("/long-lone.html", Doc("<p id=\"t\"></p>", "Long lone"));
  server.Add("/lone.html", Doc("<p id=\"t\"></p><script>document.getElementById('t').textContent = "
                               "'a\\ud800b\\udc00c\\ud83d\\ude00d';</script>",
                               "Lone"));
  // A page whose capture takes a while: plenty of text to move.
  std::string big;
  for (int i = 0; i < 40000; ++i) big += "<p>line " + std::to_string(i) + " of a long page</p>";
  server.Add("/big.html", Doc(big, "Big"));

  // The hostile cases: each page has a title no other test uses, since the
  // lookup takes the first window that bears a title.
  server.Add("/killed-between.html",
             Doc("<p>Killed between</p><iframe src=\"/f2.html\"></iframe>", "Killed between"));
  server.Add("/killed-during.html", Doc(big + big + big + big + big + big, "Killed during"));
  server.Add("/killed-window.html",
             Doc("<p>Killed window</p><iframe src=\"/f2.html\"></iframe>", "Killed window"));
  server.Add("/private.html", Doc("<p>Private</p>", "Private"));
  server.Add("/long-ascii.html", Doc("<p>Long page</p>", "Long " + std::string(295, 'x')));
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "长";  // 300 bytes in UTF-8
  server.Add("/long-wide.html", Doc("<p>Long page</p>", wide, "<meta charset=\"utf-8\">"));
  // Blink collapses the white space of a title, whether a script or the markup gives it.
  server.Add("/quotes-script.html", Doc("<p>Quoted</p><script>document.title = 'Say \"hi\" - "
                                        "it\\'s\\na\\r\\nline\\tbreak  \\\\ <&>';</script>",
                                        "placeholder"));
  server.Add("/quotes-markup.html", Doc("<p>Quoted</p>", "\n  \"Two\"\r\n  'lines'\n"));
  for (const char* twin : {"a", "b", "c"})
    server.Add(std::string("/twin-") + twin + ".html", Doc(std::string("<p>Twin ") + twin + "</p>", "Twin"));
  // A cycle long enough to be closed in the middle: its frame walks pump
  // messages between frames.
  std::string frames;
  for (int i = 0; i < 12; ++i)
    frames += "<iframe src=\"/slow-frame.html?" + std::to_string(i) + "\"></iframe>";
  server.Add("/slow-frames.html", Doc("<p>Slow frames</p>" + frames, "Slow frames"));
  server.Add("/slow-frame.html", Doc(big.substr(0, big.size() / 4)));
}

std::string Capture(const char* program, const std::vector<std::string>& args, Result* result = nullptr) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  Result r = Run(argv, 60000, {"LC_ALL=C.UTF-8"});
  if (result) *result = r;
  return r.out;
}

std::string View(const std::string& title, const std::string& view, Result* result = nullptr) {
  return Capture(TARNWICK_CAPTURE, {"--title", title, "--view", view}, result);
}

// Opens a browser on path the way the window does; the title of its window.
std::string Open(const std::string& url) {
  Result r;
  std::string out = Capture(TARNWICK_CAPTURE, {"--open", url}, &r);
  EXPECT_EQ(r.status, 0) << r.err;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

int BrowserPidOf(const std::string& title) {
  live::LiveDesktop desktop(live::X11::Open());
  HWND window = desktop.FindWindowA(nullptr, title.c_str());
  return window ? desktop.Display()->Pid(reinterpret_cast<std::uintptr_t>(window)) : 0;
}

// Ends a browser found by its window; none when none was found (a kill of pid
// 0 would end this suite's own process group).
void KillBrowser(int pid) {
  if (pid > 0) kill(pid, SIGKILL);
}

// Waits until a window's title starts with prefix; its whole title.
std::string WaitForTitle(const std::string& prefix) {
  auto x = live::X11::Open();
  for (int i = 0; i < 200; ++i) {
    for (live::XWindow window : x->TopLevels()) {
      std::string name;
      if (x->Name(window, &name) && name.compare(0, prefix.size(), prefix) == 0) return name;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

// The live desktop as the program installs it, for this scope.
struct ScopedDesktop {
  live::LiveDesktop desktop{live::X11::Open()};
  ScopedDesktop() { SetDesktop(&desktop); }
  ~ScopedDesktop() { SetDesktop(nullptr); }
};

const livetest::Browser& B() { return livetest::SuiteBrowser(); }

// The host that serves browserPid, in the socket directory this process sees.
hosts::Host HostOf(int browserPid) { return B().HostOf(browserPid); }

// The test's hand on one page of the browser that shows the window titled so.
class PageHand {
 public:
  PageHand(const std::string& title, const std::string& tabTitle) : hand_(B().HandOn(BrowserPidOf(title))) {
    if (!hand_->Ready()) return;
    for (const livetest::Hand::Tab& tab : hand_->Tabs())
      if (hand_->TitleOf(tab.id) == tabTitle) {
        tab_ = tab.id;
        return;
      }
  }
  bool Ready() const { return !tab_.empty(); }
  bool Script(const std::string& script) { return hand_->Script(tab_, script); }
  // Answers the dialog open in the page or one of its frames.
  bool CloseDialog() { return hand_->CloseDialog(tab_); }
  livetest::Hand& Hand() { return *hand_; }

 private:
  std::unique_ptr<livetest::Hand> hand_;
  std::string tab_;
};

// Runs a script in the main world of the page that the window titled so shows.
bool PageScript(const std::string& title, const std::string& script) {
  PageHand hand(title, B().TabTitle(title));
  return hand.Ready() && hand.Script(script);
}

// Makes a window the active one, as a click on it would.
void Activate(std::uintptr_t window) {
  livetest::Run({"xdotool", "windowactivate", "--sync", std::to_string(window)}, 5000);
}

// Sets an environment variable of this process, and so of the programs it runs, for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string Lf(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

// What the window program reported when it ended.
struct WindowRun {
  int status = -1, signal = 0;
  long long firstFilled = -1, allFilled = -1;  // ms after start
  int cycles = -1;                             // cycles that ended
  int filledAtClose = -1, cyclesAtClose = -1;  // when a close came: tabs holding text, cycles ended
  std::map<std::string, std::string> tabs;
  std::vector<std::string> fronts;  // the title each cycle read from the window in front
};

// The window program with its probe, a browser window kept in front of it.
class WindowSession {
 public:
  WindowSession(const std::string& browserTitle, int reportAfterMs, std::vector<std::string> env = {}) {
    const std::vector<live::XWindow> browsers = WindowsTitled(browserTitle);
    if (browsers.empty() || !mkdtemp(dir_)) return;
    browser_ = browsers.front();
    // Under the leak checker, the desktop bus library that Qt loads on X11
    // keeps a buffer to the end; nothing of ours is let off.
    std::ofstream(std::string(dir_) + "/lsan") << "leak:libdbus-1.so\n";
    // No browser of its own on its start page: its window would take the
    // front when it appears, whenever that is.
    env.insert(env.end(), {"TARNWICK_BROWSER=/nonexistent", "TARNWICK_PROBE_DIR=" + std::string(dir_),
                           "TARNWICK_PROBE_MS=" + std::to_string(reportAfterMs), "LC_ALL=C.UTF-8",
                           "LSAN_OPTIONS=suppressions=" + std::string(dir_) + "/lsan"});
    pid_ = livetest::Spawn({TARNWICK_PROBE}, env);
  }
  ~WindowSession() {
    if (pid_ > 0) livetest::Kill(pid_);
    if (browser_) livetest::Run({"rm", "-rf", dir_});
  }
  bool Started() const { return pid_ > 0; }

  // The window takes the focus when it appears: keeps ours in front until
  // done() holds, the program ends or limitMs pass. True when done() held.
  bool Until(const std::function<bool()>& done, int limitMs) {
    auto x = live::X11::Open();
    const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    while (pid_ > 0 && status_ == -1 && Clock::now() < deadline) {
      if (done()) return true;
      if (x->Foreground() != browser_)
        livetest::Run({"xdotool", "windowactivate", std::to_string(browser_)}, 5000);
      status_ = livetest::WaitFor(pid_, 20, &signal_);
      if (status_ != -1 || signal_) pid_ = -pid_;  // ended: nothing left to kill
    }
    return done();
  }
  // The probe's progress: first filled and all filled (ms after start, or -1), and cycles ended.
  std::array<long long, 3> Progress() const {
    std::array<long long, 3> p{-1, -1, 0};
    std::istringstream(Slurp(std::string(dir_) + "/progress")) >> p[0] >> p[1] >> p[2];
    return p;
  }
  // Asks the window to close, as the window manager does for its close box.
  bool Close() {
    if (pid_ <= 0) return false;
    auto x = live::X11::Open();
    bool sent = false;
    for (live::XWindow window : x->TopLevels()) {
      std::string name;
      if (x->Pid(window) == pid_ && x->Name(window, &name) && name == "TarnwickV1.0")
        sent = livetest::CloseWindow(window) || sent;
    }
    return sent;
  }
  // Waits at most limitMs for the program to end (then ends it); what it reported.
  WindowRun Finish(int limitMs) {
    WindowRun run;
    if (pid_ > 0) {
      status_ = livetest::WaitFor(pid_, limitMs, &signal_);
      if (status_ == -1 && !signal_) livetest::Kill(pid_);
      pid_ = -pid_;
    }
    run.status = status_;
    run.signal = signal_;
    std::istringstream times(Slurp(std::string(dir_) + "/times"));
    times >> run.firstFilled >> run.allFilled >> run.cycles >> run.filledAtClose >> run.cyclesAtClose;
    for (const char* view : {"txt", "src1", "src2", "src3"})
      run.tabs[view] = Slurp(std::string(dir_) + "/" + view);
    std::istringstream fronts(Slurp(std::string(dir_) + "/fronts"));
    for (std::string line; std::getline(fronts, line);) run.fronts.push_back(line);
    return run;
  }

 private:
  char dir_[32] = "/tmp/tarnwick-probe-XXXXXX";
  live::XWindow browser_ = 0;
  int pid_ = 0, status_ = -1, signal_ = 0;
};

// The program's own window takes the front when it appears (and a browser it
// opened on its start page would): a start-up cycle at that moment meets a
// window other than ours. Tests of the start-up cycle skip such a run; what
// it met is the reason given.
std::optional<std::string> MetAnotherWindow(const WindowRun& run, const std::string& ours) {
  if (run.fronts.empty() || run.fronts.front().rfind(ours, 0) == 0) return std::nullopt;
  return "the start-up cycle met \"" + run.fronts.front() + "\" in front";
}

// Runs the window for 12 s with title's browser in front.
WindowRun RunWindow(const std::string& title) {
  WindowSession window(title, 12000);
  if (!window.Started()) return {};
  window.Until([] { return false; }, 40000);
  return window.Finish(5000);
}

class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_desktop) GTEST_SKIP() << "no live desktop: needs Xvfb, openbox and " << B().name;
  }
};

// ---- Windows and lookup

TEST_F(Live, WindowsTitlesAndTheBrowserChain) {
  const std::string title = Open(g_server->Url("/frames.html"));
  ASSERT_EQ(title, B().Titled("Frames"));
  ScopedDesktop scoped;
  live::LiveDesktop& desktop = scoped.desktop;

  const HWND browser = desktop.FindWindowA(nullptr, title.c_str());
  ASSERT_TRUE(browser);
  char text[256];
  EXPECT_EQ(desktop.GetWindowTextA(browser, text, 255), int(title.size()));
  EXPECT_EQ(std::string(text), title);
  EXPECT_EQ(desktop.FindWindowA(nullptr, title.substr(0, title.size() - 1).c_str()), nullptr);
  EXPECT_EQ(desktop.FindWindowA(nullptr, "No such window"), nullptr);

  // A window of our own with a long multi-byte name and no browser behind it.
  Display* x = XOpenDisplay(nullptr);
  const std::unique_ptr<Display, int (*)(Display*)> closeDisplay(x, XCloseDisplay);
  const Window own = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 50, 50, 0, 0, 0);
  std::string longName;
  for (int i = 0; i < 100; ++i) longName += "中";  // 300 bytes in UTF-8
  XChangeProperty(x, own, XInternAtom(x, "_NET_WM_NAME", False), XInternAtom(x, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(longName.data()),
                  int(longName.size()));
  XMapWindow(x, own);
  XSync(x, False);
  // The window manager takes it over in its own time.
  HWND ownHandle = nullptr;
  for (int i = 0; i < 100 && !ownHandle; ++i) {
    ownHandle = desktop.FindWindowA(nullptr, longName.c_str());
    if (!ownHandle) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(ownHandle);
  // Cut to 254 bytes at most, never inside a character: 84 characters.
  EXPECT_EQ(GetWindowTitle(ownHandle), longName.substr(0, 252));
  EXPECT_EQ(desktop.FindWindowExA(ownHandle, nullptr, "Frame Tab", nullptr), nullptr);
  ComPtr<IDispatch> located;
  FindBrowserByTitle(longName.substr(0, 252), located);
  EXPECT_FALSE(located);

  // The tabbed chain, one child of each class, under the browser window only.
  HWND window = browser;
  for (const char* windowClass :
       {"Frame Tab", "TabWindowClass", "Shell DocObject View", "Internet Explorer_Server"}) {
    EXPECT_EQ(desktop.FindWindowExA(window, nullptr, "Some Other Class", nullptr), nullptr);
    window = desktop.FindWindowExA(window, nullptr, windowClass, nullptr);
    ASSERT_TRUE(window) << windowClass;
    EXPECT_EQ(desktop.FindWindowExA(window == browser ? nullptr : window, window, windowClass, nullptr),
              nullptr);
  }
  EXPECT_EQ(desktop.FindWindowExA(browser, nullptr, "Shell DocObject View", nullptr), nullptr);
  EXPECT_EQ(desktop.RegisterWindowMessageA("WM_HTML_GETOBJECT"),
            desktop.RegisterWindowMessageA("wm_html_getobject"));

  // The message finds the page, and its result gives the document once.
  const UINT message = desktop.RegisterWindowMessageA("WM_HTML_GETOBJECT");
  DWORD_PTR result = 0;
  ASSERT_TRUE(desktop.SendMessageTimeoutA(window, message, 0, 0, SMTO_ABORTIFHUNG, 1000, &result));
  ComPtr<IHTMLDocument2> document;
  EXPECT_EQ(desktop.ObjectFromLresult(LRESULT(result), IID_IHTMLDocument2, 0, document.PutVoid()), S_OK);
  EXPECT_TRUE(document);
  ComPtr<IHTMLDocument2> again;
  EXPECT_NE(desktop.ObjectFromLresult(LRESULT(result), IID_IHTMLDocument2, 0, again.PutVoid()), S_OK);

  // Found again by title, through the whole lookup.
  located.Reset();
  FindBrowserByTitle(title, located);
  ASSERT_TRUE(located);
  ComPtr<IWebBrowser2> webBrowser;
  EXPECT_EQ(located->QueryInterface(IID_IWebBrowser2, webBrowser.PutVoid()), S_OK);

  XDestroyWindow(x, own);
}

// What the desktop asks the X server is kept between lookups: a window
// renamed, one that comes and one that goes are seen at the next look all
// the same (the server's news reaches us a moment after it is made).
TEST_F(Live, WindowAnswersFollowTheServersNews) {
  ScopedDesktop scoped;
  live::LiveDesktop& desktop = scoped.desktop;
  Display* x = XOpenDisplay(nullptr);
  ASSERT_TRUE(x);
  const std::unique_ptr<Display, int (*)(Display*)> closeDisplay(x, XCloseDisplay);
  const auto name = [&](Window window, const std::string& text) {
    XChangeProperty(x, window, XInternAtom(x, "_NET_WM_NAME", False), XInternAtom(x, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    XSync(x, False);
  };
  // Within a second, as the window manager and the news take their time.
  const auto soon = [](const std::function<bool()>& met) {
    for (int i = 0; i < 100; ++i) {
      if (met()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  const auto titleOf = [&](HWND window) {
    char text[256];
    desktop.GetWindowTextA(window, text, 255);
    return std::string(text);
  };

  const Window own = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 50, 50, 0, 0, 0);
  name(own, "Kept first");
  XMapWindow(x, own);
  XSync(x, False);
  HWND found = nullptr;
  ASSERT_TRUE(soon([&] { return (found = desktop.FindWindowA(nullptr, "Kept first")) != nullptr; }));
  EXPECT_EQ(titleOf(found), "Kept first");
  EXPECT_EQ(titleOf(found), "Kept first");

  name(own, "Kept second");
  EXPECT_TRUE(soon([&] { return titleOf(found) == "Kept second"; })) << "the new name was not seen";
  EXPECT_EQ(desktop.FindWindowA(nullptr, "Kept second"), found);
  EXPECT_EQ(desktop.FindWindowA(nullptr, "Kept first"), nullptr);

  // Another window comes, found among the window manager's; the first goes.
  const Window other = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 50, 50, 0, 0, 0);
  name(other, "Kept other");
  XMapWindow(x, other);
  XSync(x, False);
  EXPECT_TRUE(soon([&] { return desktop.FindWindowA(nullptr, "Kept other") != nullptr; }));
  XDestroyWindow(x, own);
  XSync(x, False);
  EXPECT_TRUE(soon([&] { return desktop.FindWindowA(nullptr, "Kept second") == nullptr; }))
      << "a window gone is still found";
  EXPECT_TRUE(desktop.FindWindowA(nullptr, "Kept other"));
  XDestroyWindow(x, other);
}

// ---- Views, byte for byte where the layout fixes the bytes

TEST_F(Live, NestedAndCrossSiteFramesInEveryView) {
  const std::string title = Open(g_server->Url("/frames.html"));
  auto b = Bodies();
  // Frame one holds frame two; the cross-site frame holds a 127.0.0.1 frame.
  const std::string txt = kSep + "Top text" + kSep + (kSep + "Frame one" + kSep + (kSep + "Frame two")) +
                          kSep + (kSep + "Cross one" + kSep + (kSep + "Frame two"));
  const std::string src1 = kSep + b["/frames.html"] + kSep +
                           (kSep + b["/f1.html"] + kSep + (kSep + b["/f2.html"])) + kSep +
                           (kSep + b["/x1.html"] + kSep + (kSep + b["/f2.html"]));
  const std::string served = "<!DOCTYPE html>" + Doc(b["/frames.html"], "Frames");
  Result r;
  EXPECT_EQ(View(title, "txt", &r), title + "\r\n" + txt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(View(title, "src1"), title + "\r\n" + src1);
  EXPECT_EQ(View(title, "src2"), served);
  EXPECT_EQ(View(title, "src3"), Doc(b["/frames.html"], "Frames"));

  // One cycle into four files gives the same texts.
  char dir[] = "/tmp/tarnwick-all-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  Capture(TARNWICK_CAPTURE, {"--title", title, "--all", dir}, &r);
  EXPECT_EQ(r.status, 0) << r.err;
  auto read = [&](const char* tab) {
    std::ifstream in(std::string(dir) + "/" + tab, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove((std::string(dir) + "/" + tab).c_str());
    return text;
  };
  EXPECT_EQ(read("txt"), title + "\r\n" + txt);
  EXPECT_EQ(read("src1"), title + "\r\n" + src1);
  EXPECT_EQ(read("src2"), served);
  EXPECT_EQ(read("src3"), Doc(b["/frames.html"], "Frames"));
  rmdir(dir);
}

TEST_F(Live, FramesComeInTheOrderOfWindowFrames) {
  Open(g_server->Url("/order.html"));
  const std::string title = WaitForTitle("Order: ");
  ASSERT_FALSE(title.empty());
  // "Order: A,B": the page's own account of window.frames.
  const std::string order = B().TabTitle(title).substr(7);
  const std::string first = order.substr(0, order.find(',')), second = order.substr(order.find(',') + 1);
  std::printf("[ note     ] window.frames order: %s (document order: Frame three,Frame two)\n",
              order.c_str());
  const std::string txt = View(title, "txt");
  EXPECT_EQ(txt.substr(txt.size() - (4 * kSep.size() + first.size() + second.size())),
            kSep + kSep + first + kSep + kSep + second);
}

TEST_F(Live, FramesetBodyIsTheFrameset) {
  const std::string title = Open(g_server->Url("/frameset.html"));
  ASSERT_EQ(title, B().Titled("Frameset"));
  const std::string port = std::to_string(g_server->Port());
  EXPECT_EQ(View(title, "txt"),
            title + "\r\n" + kSep + kSep + (kSep + "Frame two") + kSep + (kSep + "Cross two"));
  EXPECT_EQ(View(title, "src1"),
            title + "\r\n" + kSep + "<frame src=\"/f2.html\"><frame src=\"http://localhost:" + port +
                "/x2.html\">" + kSep + (kSep + "<p>Frame two</p>") + kSep + (kSep + "<p>Cross two</p>"));
}

// The saved source is the page as the server sent it, not the document made of it.
TEST_F(Live, SavedSourceIsTheServedBytes) {
  // Opened in a browser that runs: Firefox's own start page loads before the
  // host can collect what serves it, and is saved as its document.
  Open(g_server->Url("/f2.html"));
  const std::string title = Open(g_server->Url("/served.html"));
  ASSERT_EQ(title, B().Titled("Served as is"));
  Result r;
  EXPECT_EQ(View(title, "src2", &r), kServedAsIs);
  EXPECT_EQ(r.status, 0) << r.err;
  // The document's markup is another text: the two are told apart.
  EXPECT_NE(View(title, "src3"), kServedAsIs);
}

TEST_F(Live, GbkPageSavesItsServedBytes) {
  const std::string title = Open(g_server->Url("/gbk.html"));
  ASSERT_EQ(title, B().Titled("中文页面"));
  // Saved in GBK, shown in the code page: UTF-8 here.
  const std::string page = Doc("<p>你好，世界</p>", "中文页面", "<meta charset=\"gbk\">");
  EXPECT_EQ(View(title, "src2"), page);
  EXPECT_EQ(View(title, "txt"), title + "\r\n" + kSep + "你好，世界");
  EXPECT_EQ(View(title, "src3"), Doc("<p>你好，世界</p>", "中文页面", "<meta charset=\"gbk\">"));

  // In code page 936 the views are GBK too, the title included.
  ScopedDesktop scoped;
  live::LiveDesktop& desktop = scoped.desktop;
  const HWND window = desktop.FindWindowA(nullptr, title.c_str());
  PinAnsiCodePage(936);
  const std::string gbkTitle = GetWindowTitle(window);
  std::string text, saved;
  GetPageText(gbkTitle, text);
  GetPageSavedSource(gbkTitle, saved);
  PinAnsiCodePage(0);
  EXPECT_EQ(saved, ToGbk(page)) << "the served GBK bytes as they are";
  EXPECT_EQ(gbkTitle, ToGbk(title));
  EXPECT_EQ(text, kSep + ToGbk("你好，世界"));
}

// A browser closed and started again is another process: the link to the
// closed one's host goes at the next lookup, and with it the views it kept.
TEST_F(Live, ABrowserStartedAgainLeavesNoLinkBehind) {
  const std::string title = Open(g_server->Url("/frames.html"));
  ScopedDesktop scoped;
  std::string text;
  GetPageText(title, text);
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(scoped.desktop.Links(), 1u);

  const int browserPid = BrowserPidOf(title);
  const hosts::Host host = HostOf(browserPid);
  KillBrowser(browserPid);
  ASSERT_TRUE(Eventually([&] { return !ProcessAlive(host.hostPid); }, 30000));
  const std::string again = Open(g_server->Url("/frames.html"));
  ASSERT_NE(BrowserPidOf(again), browserPid);
  GetPageText(again, text);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(scoped.desktop.Links(), 1u);
}

TEST_F(Live, PageWithoutTitleIsFoundByItsAddress) {
  const std::string title = Open(g_server->Url("/notitle.html"));
  EXPECT_EQ(title, B().Untitled(g_server->Url("/notitle.html")));
  EXPECT_EQ(View(title, "txt"), title + "\r\n" + kSep + "No title");
  EXPECT_EQ(View(title, "src3"), Doc("<p>No title</p>"));
}

TEST_F(Live, PageScriptsCannotFakeWhatIsRead) {
  const std::string title = Open(g_server->Url("/hostile.html"));
  EXPECT_EQ(View(title, "txt"), title + "\r\n" + kSep + "Real text");
  const std::string src1 = View(title, "src1");
  const std::string head = title + "\r\n" + kSep + "<p>Real text</p><script>";
  EXPECT_EQ(src1.substr(0, head.size()), head);
  const std::string src3 = View(title, "src3");
  EXPECT_EQ(src3.substr(0, 34), "<html><head><title>Hostile</title>");
  EXPECT_EQ(src3.find("FAKE'"), src3.find("FAKE"));  // only the script's own text
  EXPECT_EQ(src1.find("FAKE\r"), std::string::npos);
}

// The body's outerText as the document model gives it, unit for unit.
std::optional<std::u16string> BodyText(const ComPtr<IHTMLDocument2>& document) {
  ComPtr<IHTMLElement> body;
  BStr text;
  if (document->get_body(body.Put()) != S_OK || body->get_outerText(text.Put()) != S_OK) return std::nullopt;
  return std::u16string(text.Data(), text.Length());
}

TEST_F(Live, LoneSurrogatesReachTheDocumentModelIntact) {
  const std::string title = Open(g_server->Url("/lone.html"));
  ScopedDesktop scoped;
  const ComPtr<IHTMLDocument2> document = GetPageDocument(title);
  ASSERT_TRUE(document);
  const auto text = BodyText(document);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            u"a\xD800"
            u"b\xDC00"
            u"c\U0001F600d");
}

// Text longer than 256 Ki units crosses in slices of 64 Ki, as many asked for
// as the last read had: pairs at a slice's edge stay whole, lone surrogates anywhere stay
// as they are, and a text that shrinks or grows between reads is read whole.
TEST_F(Live, LongTextWithSurrogatesCrossesWhole) {
  const std::string title = Open(g_server->Url("/long-lone.html"));
  ScopedDesktop scoped;
  // Each text as a script builds it and as the document model must give it.
  struct Case {
    const char* name;
    std::string script;
    std::u16string expected;
  };
  const std::u16string pair = u"\U0001F600";
  const std::vector<Case> cases = {
      {"pairs across the first and third edges, lone surrogates between and after",
       "'x'.repeat(65535) + '\\ud83d\\ude00' + 'y'.repeat(100000) + '\\ud800' + 'z'.repeat(31069) + "
       "'\\ud83d\\ude00' + 'w'.repeat(100000) + '\\udc00'",
       std::u16string(65535, u'x') + pair + std::u16string(100000, u'y') + u"\xD800" +
           std::u16string(31069, u'z') + pair + std::u16string(100000, u'w') + u"\xDC00"},
      {"the same again, its slices asked for at once", "", {}},
      {"shorter than a slice", "'short \\ud800 text'", u"short \xD800 text"},
      {"whole, though longer than a slice", "'u'.repeat(200000) + '\\ud800'",
       std::u16string(200000, u'u') + u"\xD800"},
      {"seven slices", "'v'.repeat(400000) + '\\udfff'", std::u16string(400000, u'v') + u"\xDFFF"},
      {"five slices, after seven", "'w'.repeat(262145)", std::u16string(262145, u'w')},
  };

  std::u16string last;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.script.empty()) {
      ASSERT_TRUE(PageScript(title, "document.getElementById('t').textContent = " + c.script));
      last = c.expected;
    }
    const ComPtr<IHTMLDocument2> document = GetPageDocument(title);
    ASSERT_TRUE(document);
    const auto text = BodyText(document);
    ASSERT_TRUE(text);
    const std::u16string& got = *text;
    EXPECT_EQ(got.size(), last.size());
    EXPECT_TRUE(got == last) << "first difference at "
                             << std::mismatch(got.begin(), got.end(), last.begin(), last.end()).first -
                                    got.begin();
    // The root element's markup, which comes with the element list, holds it too.
    ComPtr<IHTMLElementCollection> all;
    ASSERT_EQ(document->get_all(all.Put()), S_OK);
    ComPtr<IDispatch> item;
    OleVariant first(0), zero(0);
    ASSERT_EQ(all->item(first.Get(), zero.Get(), item.Put()), S_OK);
    BStr markup;
    ASSERT_EQ(InterfaceCast<IHTMLElement>(item.Get())->get_outerHTML(markup.Put()), S_OK);
    const std::u16string root(markup.Data(), markup.Length());
    EXPECT_NE(root.find(u"<p id=\"t\">" + last + u"</p>"), std::u16string::npos);
  }
}

// ---- Failures

TEST_F(Live, SpinningPageIsGivenUpOn) {
  const std::string title = Open(g_server->Url("/spin.html"));
  ASSERT_EQ(title, B().Titled("Spinner"));
  const int browserPid = BrowserPidOf(title);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the page's script now spins
  for (const char* view : {"txt", "src2"}) {
    Result r;
    View(title, view, &r);
    EXPECT_FALSE(r.killed) << "capture hung";
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "tarnwick-capture: page not answering: \"" + title + "\"\n");
    std::printf("[ measure  ] spinning page: %s gave up after %.2f s\n", view, r.seconds);
  }
  // The lookup itself: one message, which fails.
  ScopedDesktop scoped;
  const auto start = Clock::now();
  EXPECT_FALSE(GetPageDocument(title));
  std::printf("[ measure  ] spinning page: lookup gave up after %.2f s\n",
              std::chrono::duration<double>(Clock::now() - start).count());
  KillBrowser(browserPid);
}

// The walk gives up on the spinning frame after its time-out and reads the
// rest; in the same cycle the next view does not wait for it again.
TEST_F(Live, SpinningCrossSiteFrameIsSkipped) {
  const std::string title = Open(g_server->Url("/spin-frame.html"));
  ASSERT_EQ(title, B().Titled("Spinning frame"));
  const int browserPid = BrowserPidOf(title);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the frame's script now spins
  char dir[] = "/tmp/tarnwick-spin-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  Result r;
  Capture(TARNWICK_CAPTURE, {"--title", title, "--all", dir}, &r);
  EXPECT_FALSE(r.killed) << "capture hung";
  EXPECT_EQ(r.status, 0) << r.err;
  std::printf("[ measure  ] spinning frame: one cycle took %.2f s\n", r.seconds);
  EXPECT_LT(r.seconds, 2.0 * live::kReadTimeoutMs / 1000);
  auto read = [&](const char* tab) {
    std::ifstream in(std::string(dir) + "/" + tab, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove((std::string(dir) + "/" + tab).c_str());
    return text;
  };
  auto b = Bodies();
  EXPECT_EQ(read("txt"), title + "\r\n" + kSep + "Spinning frame" + kSep + (kSep + "Frame two") + kSep +
                             (kSep + "Frame three"));
  EXPECT_EQ(read("src1"),
            title + "\r\n" + kSep +
                "<p>Spinning frame</p><iframe src=\"/f2.html\"></iframe><iframe src=\"http://localhost:" +
                std::to_string(g_server->Port()) +
                "/x-spin.html\"></iframe><iframe src=\"/f3.html\"></iframe>" + kSep + (kSep + b["/f2.html"]) +
                kSep + (kSep + b["/f3.html"]));
  for (const char* tab : {"src2", "src3"}) EXPECT_FALSE(read(tab).empty()) << tab;
  rmdir(dir);
  KillBrowser(browserPid);
}

// One process reads the page every 100 ms, as the window does every cycle,
// keeping what it learnt of the page's frames: each read gives the frames the
// page has at that moment, never a frame it had before.
TEST_F(Live, FramesThatChangeBetweenReadsAreReadAsTheyAre) {
  const std::string title = Open(g_server->Url("/swap.html"));
  const std::string body = title + "\r\n" + kSep + "Swap" + kSep + kSep;
  const std::vector<std::string> stages = {body + "Frame two", body + "Frame three", body + "Cross two"};
  ScopedDesktop scoped;
  std::size_t stage = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (stage + 1 < stages.size() && Clock::now() < deadline) {
    std::string text;
    GetPageText(title, text);
    text = title + "\r\n" + text;
    if (text != stages[stage]) {
      // Between two stages a frame may be loading, or gone for a moment.
      const std::string head = title + "\r\n" + kSep + "Swap";
      if (text == head || text == head + kSep || text == head + kSep + kSep) continue;
      ++stage;
      ASSERT_LT(stage, stages.size());
      EXPECT_EQ(text, stages[stage]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(stage, stages.size() - 1);
}

// A cycle's later views are asked for while its text is read; a change to the
// document between two views still reaches the later one.
TEST_F(Live, ChangesBetweenViewsReachTheLaterViews) {
  const std::string title = Open(g_server->Url("/changing.html"));
  ScopedDesktop scoped;
  struct Case {
    const char* name;
    std::string script, seen;     // TOKEN stands for a new word each time
    std::string seenInRoot = {};  // when the root markup shows it otherwise
  } cases[] = {
      {"element added", "document.body.appendChild(document.createElement('i')).id = 'TOKEN'",
       "<i id=\"TOKEN\"></i>"},
      {"attribute set", "document.getElementById('a').setAttribute('data-x', 'TOKEN')", "data-x=\"TOKEN\""},
      {"text changed", "document.getElementById('a').firstChild.data = 'TOKEN'", ">TOKEN</p>"},
      {"template content changed", "document.getElementById('t').content.firstChild.textContent = 'TOKEN'",
       "<b>TOKEN</b>"},
      // The body markup shows the new frame's own body as a section of its own.
      {"frame added",
       "new Promise((loaded) => { const f = document.createElement('iframe'); f.onload = loaded;"
       " f.srcdoc = '<p>TOKEN</p>'; document.body.appendChild(f); })",
       std::string(kSep) + "<p>TOKEN</p>", "srcdoc=\"&lt;p&gt;TOKEN&lt;/p&gt;\""},
  };
  auto with = [](std::string text, const std::string& token) {
    for (std::size_t at; (at = text.find("TOKEN")) != std::string::npos;) text.replace(at, 5, token);
    return text;
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text, body, root;
    // Between the text and the body markup.
    const std::string first = "w" + std::to_string(++n);
    GetPageText(title, text);
    ASSERT_TRUE(PageScript(title, with(c.script, first)));
    GetPageBodyHtml(title, body);
    EXPECT_NE(body.find(with(c.seen, first)), std::string::npos) << body;
    // Between the body markup and the root markup.
    const std::string second = "w" + std::to_string(++n);
    GetPageText(title, text);
    GetPageBodyHtml(title, body);
    ASSERT_TRUE(PageScript(title, with(c.script, second)));
    GetPageRootHtml(title, root);
    EXPECT_NE(root.find(with(c.seenInRoot.empty() ? c.seen : c.seenInRoot, second)), std::string::npos)
        << root;
  }
}

TEST_F(Live, BrowserKilledDuringCapture) {
  const std::string title = Open(g_server->Url("/big.html"));
  const int browserPid = BrowserPidOf(title);
  ASSERT_GT(browserPid, 0);

  // In process: objects obtained before the browser went answer with failures.
  ScopedDesktop scoped;
  const ComPtr<IHTMLDocument2> document = GetPageDocument(title);
  ASSERT_TRUE(document);
  ComPtr<IHTMLElementCollection> all;
  ASSERT_EQ(document->get_all(all.Put()), S_OK);

  // A capture under way when the browser dies ends by itself, without a crash.
  const int capture = livetest::Spawn({TARNWICK_CAPTURE, "--title", title, "--view", "src1"});
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  KillBrowser(browserPid);
  int signal = 0;
  const int status = livetest::WaitFor(capture, 30000, &signal);
  EXPECT_EQ(signal, 0);
  // Done before the kill, its page not found, or its view failed.
  EXPECT_TRUE(status == 0 || status == 1 || status == 3) << status;

  // The body is read where it is, so it is its read that fails.
  ComPtr<IHTMLElement> body;
  BStr text;
  EXPECT_TRUE(FAILED(document->get_body(body.Put())) || FAILED(body->get_outerText(text.Put())));
  // Tag names, and the root element's markup, came with the collection; the
  // markup of the head is read when asked for, and fails.
  ComPtr<IDispatch> item;
  OleVariant position(1), zero(0);
  ASSERT_EQ(all->item(position.Get(), zero.Get(), item.Put()), S_OK);
  const ComPtr<IHTMLElement> element = InterfaceCast<IHTMLElement>(item.Get());
  BStr tag, markup;
  ASSERT_EQ(element->get_tagName(tag.Put()), S_OK);
  EXPECT_EQ(std::u16string(tag.Data(), tag.Length()), u"HEAD");
  EXPECT_TRUE(FAILED(element->get_outerHTML(markup.Put())));

  // The next capture finds nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Result r;
  View(title, "txt", &r);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty());
}

TEST_F(Live, UsageErrors) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--view", "src9"}, {"--title"}, {"--bogus"}, {"--open", "http://x", "--view", "txt"}}) {
    Result r;
    Capture(TARNWICK_CAPTURE, args, &r);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_TRUE(r.out.empty());
  }
  Result r;
  View("No window has this title", "txt", &r);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

// The host holds the browser's pipe: once it is gone, a capture under way
// ends by itself and the next finds nothing, at once and with one line of
// reason; the browser goes with its host.
TEST_F(Live, HostKilledBetweenOrDuringCaptures) {
  if (B().firefox())
    GTEST_SKIP() << "the DevTools host's pipe to Chromium; the Firefox host has its own suite";
  // A fresh browser on path whose host is killed killAfterMs after a capture
  // started, or between two captures when it is negative. False when the
  // capture was done before the kill came (too quick to tell).
  auto attempt = [](const char* path, int killAfterMs) {
    const std::string title = Open(g_server->Url(path));
    const int browserPid = BrowserPidOf(title);
    const hosts::Host host = HostOf(browserPid);
    EXPECT_GT(host.hostPid, 0);
    if (host.hostPid <= 0) return true;
    Result r;
    bool during = true;
    if (killAfterMs < 0) {
      View(title, "txt", &r);
      EXPECT_EQ(r.status, 0) << r.err;
      kill(host.hostPid, SIGKILL);
    } else {
      std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs));
        kill(host.hostPid, SIGKILL);
      });
      const std::string out = View(title, "src1", &r);
      killer.join();
      EXPECT_FALSE(r.killed) << "capture hung";
      EXPECT_EQ(r.signal, 0);
      // Cut off after the lookup the view fails, and a tab would keep its
      // text; cut off before it, nothing is found.
      during = r.status != 0;
      if (r.status == 1) {
        EXPECT_EQ(r.err, "tarnwick-capture: no browser page found for the title \"" + title + "\"\n");
      } else if (r.status == 3) {
        EXPECT_EQ(r.err, "tarnwick-capture: view src1 failed\n");
        EXPECT_EQ(out, "") << "no text is not an empty page";
      } else {
        EXPECT_EQ(r.status, 0) << r.err;
      }
      std::printf("[ measure  ] host killed %d ms into a capture: status %d after %.2f s, %zu bytes%s\n",
                  killAfterMs, r.status, r.seconds, out.size(), during ? "" : " (done before the kill)");
    }
    // The browser's window may still be up; its host is not.
    View(title, "txt", &r);
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.err, "tarnwick-capture: no browser page found for the title \"" + title + "\"\n");
    EXPECT_LT(r.seconds, 10.0);
    EXPECT_TRUE(Eventually([&] { return !ProcessAlive(browserPid); }, 30000))
        << "the browser outlived its host";
    return during;
  };
  {
    SCOPED_TRACE("between captures");
    attempt("/killed-between.html", -1);
  }
  // Captures have grown quick: the kill comes sooner until one is cut off.
  SCOPED_TRACE("during a capture");
  bool cut = false;
  for (int ms : {400, 200, 100, 50})
    if ((cut = attempt("/killed-during.html", ms))) break;
  EXPECT_TRUE(cut) << "every capture was done before its host was killed";
}

// The socket directory is checked at every use: a host that was reachable
// is refused once its directory is no longer private, and found again once
// it is. The directory is a scratch one, named by XDG_RUNTIME_DIR.
TEST_F(Live, UnsafeSocketDirectoryIsRefused) {
  char scratch[] = "/tmp/tarnwick-live-XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  const std::string dir = std::string(scratch) + "/tarnwick", moved = dir + "-real";
  const ScopedEnv runtime("XDG_RUNTIME_DIR", scratch);
  // A profile of its own too: the suite's is its own browser's.
  const ScopedEnv data("XDG_DATA_HOME", std::string(scratch) + "/data");
  const std::string title = Open(g_server->Url("/private.html"));
  ASSERT_EQ(title, B().Titled("Private"));
  const hosts::Host host = HostOf(BrowserPidOf(title));
  ASSERT_GT(host.hostPid, 0);
  EXPECT_EQ(host.socketPath.rfind(dir + "/", 0), 0u) << host.socketPath;
  Result r;
  View(title, "txt", &r);
  ASSERT_EQ(r.status, 0) << r.err;

  struct Case {
    const char* what;
    std::function<void()> make, undo;
    std::string reason;
  };
  const auto mode = [&](mode_t m) { return [&dir, m] { chmod(dir.c_str(), m); }; };
  std::vector<Case> cases = {
      {"open to others", mode(0755), mode(0700), "mode 0755 is open to others"},
      {"open to the group", mode(0770), mode(0700), "mode 0770 is open to others"},
      {"searchable by others", mode(0701), mode(0700), "mode 0701 is open to others"},
      {"a symbolic link to the real one",
       [&] { rename(dir.c_str(), moved.c_str()), (void)!symlink(moved.c_str(), dir.c_str()); },
       [&] { unlink(dir.c_str()), rename(moved.c_str(), dir.c_str()); }, "is a symbolic link"},
  };
  if (geteuid() == 0)
    cases.push_back({"owned by another user", [&] { (void)!chown(dir.c_str(), 12345, 12345); },
                     [&] { (void)!chown(dir.c_str(), geteuid(), getegid()); }, "owned by uid 12345"});
  else
    std::printf("[ note     ] a directory of another owner needs root; not tried\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    const std::string message = "tarnwick-capture: " + dir + ": " + c.reason + "\n";
    View(title, "txt", &r);
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.err, message);
    Capture(TARNWICK_CAPTURE, {"--open", g_server->Url("/private.html")}, &r);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.err, message);
    if (&c == &cases.front()) {
      // The window program says it too, where it cannot start its browser.
      r = livetest::Run({TARNWICK_WINDOW}, 6000);
      EXPECT_NE(r.err.find("tarnwick: " + dir + ": " + c.reason + "\n"), std::string::npos) << r.err;
    }
    c.undo();
    View(title, "txt", &r);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  kill(host.hostPid, SIGKILL);
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(host.browserPid); }, 30000));
  livetest::Run({"rm", "-rf", scratch});
}

// The window reads a title through a 255-byte buffer: a longer one is cut
// (never inside a character), and the page is found again by the cut title,
// whose line heads the text; named in full it is found too.
TEST_F(Live, OverlongTitleIsFoundByItsCutTitle) {
  struct Case {
    const char* path;
    std::string prefix;
    std::size_t kept;      // bytes of the window title left after the cut
    std::string tabTitle;  // the page's own, 300 bytes
  };
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "长";
  for (const Case& c : {Case{"/long-ascii.html", "Long xxx", 254, "Long " + std::string(295, 'x')},
                        Case{"/long-wide.html", "长长长", 252, wide}}) {
    SCOPED_TRACE(c.path);
    Open(g_server->Url(c.path));
    const std::string title = WaitForTitle(c.prefix);
    ASSERT_EQ(title, B().Titled(c.tabTitle));
    Result r;
    EXPECT_EQ(View(title, "txt", &r), title + "\r\n" + kSep + "Long page");
    EXPECT_EQ(r.status, 0) << r.err;

    Activate(WindowsTitled(title).at(0));
    EXPECT_EQ(Capture(TARNWICK_CAPTURE, {"--view", "txt"}, &r),
              title.substr(0, c.kept) + "\r\n" + kSep + "Long page");
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // The window shows it, and ends as usual.
  const std::string title = WaitForTitle("Long xxx");
  const WindowRun run = RunWindow(title);
  EXPECT_EQ(run.status, 0);
  ASSERT_FALSE(run.fronts.empty()) << "no cycle ran";
  if (const auto other = MetAnotherWindow(run, "Long xxx")) GTEST_SKIP() << *other;
  EXPECT_EQ(Lf(run.tabs.at("txt")), Lf(title.substr(0, 254) + "\r\n" + kSep + "Long page"));
}

// Quotes, a " - " of its own and line breaks in a title. The browser collapses
// the white space of a title before any window shows it; what the window
// shows finds the page, named or in front.
TEST_F(Live, TitleWithQuotesAndLineBreaksIsFound) {
  struct Case {
    const char* path;
    const char* prefix;
    std::string title;  // as the window shows it
  };
  for (const Case& c :
       {Case{"/quotes-script.html", "Say ", B().Titled("Say \"hi\" - it's a line break \\ <&>")},
        Case{"/quotes-markup.html", "\"Two\"", B().Titled("\"Two\" 'lines'")}}) {
    SCOPED_TRACE(c.path);
    Open(g_server->Url(c.path));
    const std::string title = WaitForTitle(c.prefix);
    EXPECT_EQ(title, c.title);
    Result r;
    const std::string expected = title + "\r\n" + kSep + "Quoted";
    EXPECT_EQ(View(title, "txt", &r), expected);
    EXPECT_EQ(r.status, 0) << r.err;
    Activate(WindowsTitled(title).at(0));
    EXPECT_EQ(Capture(TARNWICK_CAPTURE, {"--view", "txt"}, &r), expected);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // A window that keeps its line breaks is found by them, in process.
  ScopedDesktop scoped;
  Display* x = XOpenDisplay(nullptr);
  const std::unique_ptr<Display, int (*)(Display*)> closeDisplay(x, XCloseDisplay);
  const Window own = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 50, 50, 0, 0, 0);
  const std::string name = "\"Quoted\"\r\nsecond line\n - third";
  XChangeProperty(x, own, XInternAtom(x, "_NET_WM_NAME", False), XInternAtom(x, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(name.data()), int(name.size()));
  XMapWindow(x, own);
  XSync(x, False);
  HWND handle = nullptr;
  EXPECT_TRUE(Eventually([&] { return (handle = scoped.desktop.FindWindowA(nullptr, name.c_str())); }, 5000));
  EXPECT_EQ(GetWindowTitle(handle), name);
  ComPtr<IDispatch> located;
  FindBrowserByTitle(name, located);
  EXPECT_FALSE(located);
  XDestroyWindow(x, own);
}

// Windows with one title: the lookup takes the first it finds, the topmost;
// so whichever of them is in front gives its own page. Two opened the way
// the window opens them (the second a new window of the first's browser),
// then one the browser opens by itself.
TEST_F(Live, TwoWindowsWithOneTitle) {
  const std::string title = Open(g_server->Url("/twin-a.html"));
  ASSERT_EQ(title, B().Titled("Twin"));
  std::map<live::XWindow, std::string> pages;  // window: the text of its page
  auto added = [&](const std::string& text) {
    for (live::XWindow window : WindowsTitled(title))
      if (!pages.count(window)) pages[window] = text;
  };
  added("Twin a");
  ASSERT_EQ(Open(g_server->Url("/twin-b.html")), title);
  added("Twin b");
  ASSERT_EQ(pages.size(), 2u);

  const auto hand = B().HandOn(BrowserPidOf(title));
  ASSERT_TRUE(hand->Ready());
  ASSERT_FALSE(hand->NewWindow(g_server->Url("/twin-c.html")).empty());
  ASSERT_TRUE(Eventually([&] { return WindowsTitled(title).size() == 3; }, 15000));
  added("Twin c");

  for (const auto& [window, text] : pages) {
    SCOPED_TRACE(text);
    Activate(window);
    ASSERT_EQ(WindowsTitled(title).front(), window);
    Result r;
    EXPECT_EQ(Capture(TARNWICK_CAPTURE, {"--view", "txt"}, &r), title + "\r\n" + kSep + text);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(View(title, "txt", &r), title + "\r\n" + kSep + text);
  }
}

// ---- The window

TEST_F(Live, WindowFirstCycleFillsTheFourTabs) {
  const std::string title = Open(g_server->Url("/frames.html"));
  const WindowRun run = RunWindow(title);
  ASSERT_EQ(run.status, 0);
  std::printf("[ measure  ] window: first tab filled %lld ms, all four %lld ms after start\n",
              run.firstFilled, run.allFilled);
  ASSERT_FALSE(run.fronts.empty()) << "no cycle ran";
  if (const auto other = MetAnotherWindow(run, title)) GTEST_SKIP() << *other;
  // Filled by the start-up cycle: not before its 3000 ms.
  EXPECT_GE(run.firstFilled, 2900);
  EXPECT_GE(run.allFilled, run.firstFilled);
  // The memo gives its line breaks back as CR LF.
  for (const char* view : {"txt", "src1", "src2", "src3"})
    EXPECT_EQ(Lf(run.tabs.at(view)), Lf(View(title, view))) << view;
}

// The host dies between two cycles while its browser's window stays in
// front: the next cycles find nothing, the tabs keep what the last good
// cycle gave, and the window still answers its close box.
// The window program, running all along while its page goes to another
// site (the page's document moves to another process): its tabs then hold
// the new page, as a fresh capture reads it.
TEST_F(Live, WindowFollowsACrossSiteNavigation) {
  const std::string title = Open(g_server->Url("/xs-a.html"));
  ASSERT_EQ(title, B().Titled("XS A"));
  WindowSession window(title, 20000, {"TARNWICK_PROBE_START=1"});
  ASSERT_TRUE(window.Started());
  ASSERT_TRUE(window.Until([&] { return window.Progress()[2] >= 2; }, 30000))
      << "no cycles on the first page";
  ASSERT_TRUE(PageScript(title, "location.href = '" + g_server->OtherSite("/xs-b.html") + "'"));
  ASSERT_FALSE(WaitForTitle(B().Titled("XS B")).empty());
  window.Until([] { return false; }, 40000);
  const WindowRun run = window.Finish(5000);
  ASSERT_EQ(run.status, 0);
  ASSERT_FALSE(run.fronts.empty());
  EXPECT_EQ(run.fronts.back(), B().Titled("XS B"));
  for (const char* view : {"txt", "src1", "src2", "src3"})
    EXPECT_EQ(Lf(run.tabs.at(view)), Lf(View(B().Titled("XS B"), view))) << view;
  KillBrowser(BrowserPidOf(B().Titled("XS B")));
}

TEST_F(Live, WindowKeepsItsTabsWhenTheHostDies) {
  if (B().firefox()) GTEST_SKIP() << "a DevTools host killed under a stopped Chromium";
  const std::string title = Open(g_server->Url("/killed-window.html"));
  const int browserPid = BrowserPidOf(title);
  const hosts::Host host = HostOf(browserPid);
  ASSERT_GT(host.hostPid, 0);
  std::map<std::string, std::string> before;
  for (const char* view : {"txt", "src1", "src2", "src3"}) before[view] = Lf(View(title, view));

  WindowSession window(title, 120000, {"TARNWICK_PROBE_START=1"});
  ASSERT_TRUE(window.Started());
  // Two cycles: the first may have met the program's own window, which takes
  // the front once when it appears.
  ASSERT_TRUE(window.Until([&] { return window.Progress()[2] >= 2; }, 30000));
  // Stopped, the browser keeps its window up after its host is gone.
  kill(browserPid, SIGSTOP);
  kill(host.hostPid, SIGKILL);
  const long long killedAt = window.Progress()[2];
  EXPECT_TRUE(window.Until([&] { return window.Progress()[2] >= killedAt + 2; }, 30000));
  const auto closing = Clock::now();
  EXPECT_TRUE(window.Close());
  const WindowRun run = window.Finish(20000);
  const double closeSeconds = std::chrono::duration<double>(Clock::now() - closing).count();
  kill(browserPid, SIGCONT);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.signal, 0);
  EXPECT_GE(run.cycles, killedAt + 2);
  EXPECT_LT(closeSeconds, 10.0);
  std::printf("[ measure  ] host gone: %d cycles in all, closed after %.2f s\n", run.cycles, closeSeconds);
  for (const char* view : {"txt", "src1", "src2", "src3"})
    EXPECT_EQ(Lf(run.tabs.at(view)), before[view]) << view;
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(browserPid); }, 30000))
      << "the browser outlived its host";
}

// A close that comes while a cycle walks the frames is taken between two
// frames; the cycle still completes, then the program ends with status 0.
TEST_F(Live, WindowClosedDuringACycleEndsAfterIt) {
  const std::string title = Open(g_server->Url("/slow-frames.html"));
  ASSERT_EQ(title, B().Titled("Slow frames"));
  WindowSession window(title, 120000);
  ASSERT_TRUE(window.Started());
  // The txt tab is filled: the cycle is in its next walk. (A start-up cycle
  // that met another window fills nothing and ends.)
  ASSERT_TRUE(window.Until([&] { return window.Progress()[0] >= 0 || window.Progress()[2] >= 1; }, 30000));
  EXPECT_TRUE(window.Close());
  const WindowRun run = window.Finish(30000);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.signal, 0);
  ASSERT_FALSE(run.fronts.empty()) << "no cycle ran";
  if (const auto other = MetAnotherWindow(run, title)) GTEST_SKIP() << *other;
  EXPECT_EQ(run.cyclesAtClose, 0) << "the close came after the cycle: the page is too quick to test this";
  EXPECT_EQ(run.cycles, 1);
  std::printf("[ measure  ] window closed with %d of 4 tabs filled; cycle %lld..%lld ms\n", run.filledAtClose,
              run.firstFilled, run.allFilled);
  for (const char* view : {"txt", "src1", "src2", "src3"})
    EXPECT_EQ(Lf(run.tabs.at(view)), Lf(View(title, view))) << view;
}

// ---- Measurement (run by hand: --gtest_also_run_disabled_tests)

// ---- What users tripped on

// The window shows a right-to-left title between direction marks that the
// page's title lacks; it is found all the same, and its title line reads as
// the window's title does.
TEST_F(Live, TitlesInEitherDirectionAreFound) {
  std::string mixed;
  for (const auto& [name, tabTitle] : DirectionTitles()) {
    SCOPED_TRACE(name);
    const std::string title = Open(g_server->Url("/dir-" + name + ".html"));
    ASSERT_FALSE(title.empty());
    if (name == "Mixed") mixed = title;
    if (B().MarksDirection())
      EXPECT_EQ(title == B().Titled(tabTitle), name == "LeftToRight")
          << "the window marks only right-to-left";
    else
      EXPECT_EQ(title, B().Titled(tabTitle));
    char dir[] = "/tmp/tarnwick-dir-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    Result r;
    Capture(TARNWICK_CAPTURE, {"--title", title, "--all", dir}, &r);
    EXPECT_EQ(r.status, 0) << r.err;
    const livetest::Views views = livetest::ReadViews(dir);
    livetest::Run({"rm", "-rf", dir});
    EXPECT_EQ(views.at("txt"), title + "\r\n" + kSep + "Page " + name);
    EXPECT_NE(views.at("src3").find("<title>" + tabTitle + "</title>"), std::string::npos);
  }
  // The window's first cycle, on the title that mixes both directions.
  const WindowRun run = RunWindow(mixed);
  ASSERT_EQ(run.status, 0);
  ASSERT_FALSE(run.fronts.empty()) << "no cycle ran";
  if (const auto other = MetAnotherWindow(run, mixed)) GTEST_SKIP() << *other;
  EXPECT_EQ(Lf(run.tabs.at("txt")), Lf(mixed + "\r\n" + kSep + "Page Mixed"));
}

// An undocked DevTools window shows the browser's own interface, which is
// no page: a capture finds nothing there, and a watch with it in front
// changes no tab. A browser of its own opens DevTools beside every tab.
TEST_F(Live, TheBrowsersOwnToolsAreNoPage) {
  if (B().firefox()) GTEST_SKIP() << "Chromium's own DevTools window";
  char scratch[] = "/tmp/tarnwick-tools-XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  const std::string dir = scratch;
  for (const char* sub :
       {"/run", "/data", "/data/tarnwick", "/data/tarnwick/browser", "/data/tarnwick/browser/Default"})
    ASSERT_EQ(mkdir((dir + sub).c_str(), 0700), 0) << sub;
  std::ofstream(dir + "/data/tarnwick/browser/Default/Preferences")
      << R"({"devtools": {"preferences": {"currentDockState": "\"undocked\""}}})";
  std::ofstream(dir + "/browser") << "#!/bin/sh\nexec chromium --auto-open-devtools-for-tabs \"$@\"\n";
  ASSERT_EQ(chmod((dir + "/browser").c_str(), 0755), 0);
  int browserPid = 0;
  {
    ScopedEnv run("XDG_RUNTIME_DIR", dir + "/run"), data("XDG_DATA_HOME", dir + "/data"),
        browser("TARNWICK_BROWSER", dir + "/browser");
    const std::string title = Open(g_server->Url("/frames.html"));
    ASSERT_EQ(title, B().Titled("Frames"));
    browserPid = BrowserPidOf(title);
    const std::string tools = WaitForTitle("DevTools - ");
    ASSERT_FALSE(tools.empty()) << "no DevTools window opened";
    for (const char* view : {"txt", "src3"}) {
      Result r;
      EXPECT_EQ(View(tools, view, &r), "");
      EXPECT_EQ(r.status, 1) << view << ": " << r.err;
    }
    Activate(WindowsTitled(tools).front());
    livetest::Watch watch(TARNWICK_CAPTURE, 100);
    ASSERT_TRUE(watch.Pass(5));
    for (const auto& [tab, text] : watch.Read()) EXPECT_EQ(text, "") << tab;
    // The page's own window, in front, is read by the same watch.
    Activate(WindowsTitled(title).front());
    EXPECT_TRUE(
        Eventually([&] { return watch.Read().at("txt").find("Top text") != std::string::npos; }, 20000));
  }
  if (browserPid > 0) kill(browserPid, SIGKILL);
  livetest::Run({"rm", "-rf", dir});
}

// Tabs sampled while a long-running watch reads a page that cannot always be
// read: every sample holds the page (a view that failed keeps its last text),
// never the title line alone nor an empty view.
std::string EmptiedTab(const livetest::Views& views, const std::string& mark) {
  for (const auto& [tab, text] : views)
    if (!text.empty() && text.find(mark) == std::string::npos)
      return tab + " without the page: " + text.substr(0, 200);
  return {};
}

TEST_F(Live, ATitleThatScrollsNeverEmptiesTheTabs) {
  const std::string first = Open(g_server->Url("/ticker.html"));
  ASSERT_FALSE(first.empty());
  // Its window, whatever its title reads by now.
  auto x = live::X11::Open();
  live::XWindow ticker = 0;
  for (live::XWindow window : x->TopLevels()) {
    std::string name;
    if (x->Name(window, &name) && name.find("+++") != std::string::npos) ticker = window;
  }
  ASSERT_NE(ticker, 0u);
  Activate(ticker);
  livetest::Watch watch(TARNWICK_CAPTURE, 100);
  const auto filled = [&] {
    const livetest::Views views = watch.Read();
    return std::all_of(views.begin(), views.end(), [](const auto& view) { return !view.second.empty(); });
  };
  ASSERT_TRUE(Eventually(filled, 30000)) << "no cycle found the page";
  const long long from = watch.Cycles();
  const auto until = Clock::now() + std::chrono::seconds(8);
  int samples = 0;
  while (Clock::now() < until) {
    const livetest::Views views = watch.Read();
    ASSERT_EQ(EmptiedTab({{"txt", views.at("txt")}, {"src1", views.at("src1")}}, "Ticker body"), "");
    ASSERT_EQ(EmptiedTab({{"src2", views.at("src2")}, {"src3", views.at("src3")}}, "Ticker body"), "");
    for (const auto& [tab, text] : views) ASSERT_FALSE(text.empty()) << tab;
    ++samples;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("[ measure  ] scrolling title: %lld cycles, %d samples\n", watch.Cycles() - from, samples);
}

struct DialogCase {
  const char* name;
  const char* path;
  const char* tabTitle;
  const char* opener;  // the script, in the page, that opens the dialog
  const char* mark;    // text the markup views of the page hold
  // Whether the tabs stay exactly as they were: a dialog in a frame may open
  // while the walk is past the page and at that frame, which it then skips.
  bool whole;
};

void PrintTo(const DialogCase& c, std::ostream* os) { *os << c.name; }

class LiveDialog : public Live, public ::testing::WithParamInterface<DialogCase> {};

// A dialog opened while the window captures: the page is given up at once,
// cycle after cycle, the tabs keep what they had, and once the dialog is
// closed the next cycles read the page again.
TEST_P(LiveDialog, HoldsNoCycleAndEmptiesNoTab) {
  const DialogCase& c = GetParam();
  const std::string title = Open(g_server->Url(c.path));
  ASSERT_EQ(title, B().Titled(c.tabTitle));
  Activate(WindowsTitled(title).front());
  livetest::Watch watch(TARNWICK_CAPTURE, 300);
  ASSERT_TRUE(Eventually([&] { return !watch.Read().at("src3").empty(); }, 30000))
      << "no cycle found the page";
  ASSERT_TRUE(watch.Pass(1));
  const livetest::Views before = watch.Read();
  PageHand hand(title, c.tabTitle);
  ASSERT_TRUE(hand.Ready());
  ASSERT_TRUE(hand.Script(c.opener));
  // Opened in the middle of the cycles: some read while it opens.
  const long long from = watch.Cycles();
  const auto until = Clock::now() + std::chrono::seconds(6);
  while (Clock::now() < until) {
    const livetest::Views now = watch.Read();
    if (c.whole) {
      ASSERT_EQ(now, before) << "a tab changed while the dialog was open";
    }
    ASSERT_EQ(
        EmptiedTab({{"src1", now.at("src1")}, {"src2", now.at("src2")}, {"src3", now.at("src3")}}, c.mark),
        "");
    ASSERT_EQ(now.at("txt").find(c.tabTitle), 0u);
    ASSERT_GT(now.at("txt").size(), before.at("txt").size() / 2) << "the page's text went";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A read held by the dialog would wait out its 10 s time-out.
  EXPECT_GE(watch.Cycles() - from, 3) << "cycles waited on the dialog";
  std::printf("[ measure  ] %s: %lld cycles in 6 s with the dialog open\n", c.name, watch.Cycles() - from);
  ASSERT_TRUE(hand.CloseDialog()) << hand.Hand().error;
  ASSERT_TRUE(hand.Script("document.body.insertAdjacentHTML('beforeend', '<p>After the dialog</p>')"));
  EXPECT_TRUE(
      Eventually([&] { return watch.Read().at("txt").find("After the dialog") != std::string::npos; }, 20000))
      << "the next cycles did not read the page again";
  const livetest::Views after = watch.Read();
  EXPECT_NE(after.at("src1").find(c.mark), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Dialogs, LiveDialog,
    ::testing::Values(DialogCase{"AlertOnALargePage", "/dialog.html", "Dialog page",
                                 "setTimeout(() => alert('Stop'), 0)", "Line 19999", true},
                      DialogCase{"ConfirmInACrossSiteFrame", "/dialog-frame.html", "Dialog frame page",
                                 "setTimeout(() => frames[0].postMessage('', '*'), 0)", "Outer text", false}),
    [](const auto& info) { return std::string(info.param.name); });

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A page of about 10,000 elements and 1 MB holding 10 frames, half of them cross-site.
void AddLargePage(livetest::PageServer& server) {
  std::string body;
  for (int i = 0; i < 10; ++i) {
    const std::string path = "/large-frame" + std::to_string(i) + ".html";
    std::string frame;
    for (int j = 0; j < 50; ++j)
      frame += "<p>frame " + std::to_string(i) + " paragraph " + std::to_string(j) + "</p>";
    server.Add(path, Doc(frame));
    body += "<iframe src=\"" + (i % 2 ? server.OtherSite(path) : path) + "\"></iframe>";
  }
  for (int i = 0; body.size() < 1000000; ++i)
    body += "<div class=\"row\"><span>item " + std::to_string(i) +
            "</span> lorem ipsum dolor sit amet, consectetur "
            "adipiscing elit, sed do eiusmod tempor incididunt ut labore et dolore magna aliqua</div>";
  server.Add("/large.html", Doc(body, "Large"));
}

TEST_F(Live, DISABLED_MeasureCaptureOfALargePage) {
  AddLargePage(*g_server);
  const std::string title = Open(g_server->Url("/large.html"));
  ScopedDesktop scoped;
  {
    const ComPtr<IHTMLDocument2> document = GetPageDocument(title);
    ComPtr<IHTMLElementCollection> all;
    LONG count = 0;
    if (document && SUCCEEDED(document->get_all(all.Put()))) all->get_length(&count);
    std::printf("[ measure  ] large page: %ld elements\n", long(count));
  }
  for (const char* view : {"txt", "src1", "src2", "src3"}) {
    std::vector<double> runs;
    std::size_t bytes = 0;
    for (int i = 0; i < 5; ++i) {
      Result r;
      bytes = View(title, view, &r).size();
      runs.push_back(r.seconds);
    }
    std::printf("[ measure  ] tarnwick-capture --view %s: %.0f ms (median of 5), %zu bytes\n", view,
                Median(runs) * 1000, bytes);
  }
  // One cycle as the window runs it: the gate, then the four producers.
  std::vector<double> cycles;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    ComPtr<IDispatch> located;
    FindBrowserByTitle(title, located);
    ComPtr<IWebBrowser2> browser;
    ASSERT_TRUE(located && SUCCEEDED(located->QueryInterface(IID_IWebBrowser2, browser.PutVoid())));
    std::string texts[4];
    GetPageText(title, texts[0]);
    GetPageBodyHtml(title, texts[1]);
    GetPageSavedSource(title, texts[2]);
    GetPageRootHtml(title, texts[3]);
    cycles.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::printf("[ measure  ] one cycle in process: %.0f ms (median of 5)\n", Median(cycles) * 1000);
  const WindowRun run = RunWindow(title);
  std::printf("[ measure  ] window: first tab filled %lld ms, all four %lld ms after start\n",
              run.firstFilled, run.allFilled);
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  livetest::ChooseBrowser(&argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(
      new livetest::SuiteEnvironment("live tests", &g_desktop, &g_server, AddPages));
  return RUN_ALL_TESTS();
}
