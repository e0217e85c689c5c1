// The live desktop against a real Chromium: lookup, the four views through
// tarnwick-capture, hostile and hung pages, a browser that dies mid-capture,
// and the window's first cycle.
#include <gtest/gtest.h>
#include <iconv.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <fstream>
#include <sstream>
#include <thread>

#include "LiveSupport.h"
#include "ie/IeKz.h"
#include "linux/LiveDesktop.h"
#include "platform/Ansi.h"
#include "platform/Ole.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using Clock = std::chrono::steady_clock;
using livetest::Result;
using livetest::Run;

const std::string kSep = "\r\n*" + std::string(74, '-') + "*\r\n";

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
  server.Add("/lone.html", Doc("<p id=\"t\"></p><script>document.getElementById('t').textContent = "
                               "'a\\ud800b\\udc00c\\ud83d\\ude00d';</script>",
                               "Lone"));
  // A page whose capture takes a while: plenty of text to move.
  std::string big;
  for (int i = 0; i < 40000; ++i) big += "<p>line " + std::to_string(i) + " of a long page</p>";
  server.Add("/big.html", Doc(big, "Big"));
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

class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_desktop) GTEST_SKIP() << "no live desktop: needs Xvfb, openbox and chromium";
  }
};

// ---- Windows and lookup

TEST_F(Live, WindowsTitlesAndTheBrowserChain) {
  const std::string title = Open(g_server->Url("/frames.html"));
  ASSERT_EQ(title, "Frames - Chromium");
  ScopedDesktop scoped;
  live::LiveDesktop& desktop = scoped.desktop;

  const HWND browser = desktop.FindWindowA(nullptr, title.c_str());
  ASSERT_TRUE(browser);
  char text[256];
  EXPECT_EQ(desktop.GetWindowTextA(browser, text, 255), int(title.size()));
  EXPECT_EQ(std::string(text), title);
  EXPECT_EQ(desktop.FindWindowA(nullptr, "Frames - Chromiu"), nullptr);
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
  // "Order: A,B - Chromium": the page's own account of window.frames.
  const std::string order = title.substr(7, title.rfind(" - ") - 7);
  const std::string first = order.substr(0, order.find(',')), second = order.substr(order.find(',') + 1);
  std::printf("[ note     ] window.frames order: %s (document order: Frame three,Frame two)\n",
              order.c_str());
  const std::string txt = View(title, "txt");
  EXPECT_EQ(txt.substr(txt.size() - (4 * kSep.size() + first.size() + second.size())),
            kSep + kSep + first + kSep + kSep + second);
}

TEST_F(Live, FramesetBodyIsTheFrameset) {
  const std::string title = Open(g_server->Url("/frameset.html"));
  ASSERT_EQ(title, "Frameset - Chromium");
  const std::string port = std::to_string(g_server->Port());
  EXPECT_EQ(View(title, "txt"),
            title + "\r\n" + kSep + kSep + (kSep + "Frame two") + kSep + (kSep + "Cross two"));
  EXPECT_EQ(View(title, "src1"),
            title + "\r\n" + kSep + "<frame src=\"/f2.html\"><frame src=\"http://localhost:" + port +
                "/x2.html\">" + kSep + (kSep + "<p>Frame two</p>") + kSep + (kSep + "<p>Cross two</p>"));
}

TEST_F(Live, GbkPageSavesItsServedBytes) {
  const std::string title = Open(g_server->Url("/gbk.html"));
  ASSERT_EQ(title, "中文页面 - Chromium");
  const std::string served = ToGbk(Doc("<p>你好，世界</p>", "中文页面", "<meta charset=\"gbk\">"));
  EXPECT_EQ(View(title, "src2"), served);
  EXPECT_EQ(View(title, "txt"), title + "\r\n" + kSep + "你好，世界");
  EXPECT_EQ(View(title, "src3"), Doc("<p>你好，世界</p>", "中文页面", "<meta charset=\"gbk\">"));

  // In code page 936 the views are GBK too, the title included.
  ScopedDesktop scoped;
  live::LiveDesktop& desktop = scoped.desktop;
  const HWND window = desktop.FindWindowA(nullptr, title.c_str());
  PinAnsiCodePage(936);
  const std::string gbkTitle = GetWindowTitle(window);
  std::string text;
  GetPageText(gbkTitle, text);
  PinAnsiCodePage(0);
  EXPECT_EQ(gbkTitle, ToGbk(title));
  EXPECT_EQ(text, kSep + ToGbk("你好，世界"));
}

TEST_F(Live, PageWithoutTitleIsFoundByItsAddress) {
  const std::string title = Open(g_server->Url("/notitle.html"));
  EXPECT_EQ(title, "127.0.0.1:" + std::to_string(g_server->Port()) + "/notitle.html - Chromium");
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

TEST_F(Live, LoneSurrogatesReachTheDocumentModelIntact) {
  const std::string title = Open(g_server->Url("/lone.html"));
  ScopedDesktop scoped;
  const ComPtr<IHTMLDocument2> document = GetPageDocument(title);
  ASSERT_TRUE(document);
  ComPtr<IHTMLElement> body;
  ASSERT_EQ(document->get_body(body.Put()), S_OK);
  BStr text;
  ASSERT_EQ(body->get_outerText(text.Put()), S_OK);
  EXPECT_EQ(std::u16string(text.Data(), text.Length()),
            u"a\xD800"
            u"b\xDC00"
            u"c\U0001F600d");
}

// ---- Failures

TEST_F(Live, SpinningPageIsGivenUpOn) {
  const std::string title = Open(g_server->Url("/spin.html"));
  ASSERT_EQ(title, "Spinner - Chromium");
  const int browserPid = BrowserPidOf(title);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the page's script now spins
  for (const char* view : {"txt", "src2"}) {
    Result r;
    View(title, view, &r);
    EXPECT_FALSE(r.killed) << "capture hung";
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("no browser page"), std::string::npos) << r.err;
    std::printf("[ measure  ] spinning page: %s gave up after %.2f s\n", view, r.seconds);
  }
  // The lookup itself: one message, which fails.
  ScopedDesktop scoped;
  const auto start = Clock::now();
  EXPECT_FALSE(GetPageDocument(title));
  std::printf("[ measure  ] spinning page: lookup gave up after %.2f s\n",
              std::chrono::duration<double>(Clock::now() - start).count());
  kill(browserPid, SIGKILL);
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
  kill(browserPid, SIGKILL);
  int signal = 0;
  const int status = livetest::WaitFor(capture, 30000, &signal);
  EXPECT_EQ(signal, 0);
  EXPECT_TRUE(status == 0 || status == 1) << status;

  ComPtr<IHTMLElement> body;
  EXPECT_TRUE(FAILED(document->get_body(body.Put())));
  ComPtr<IDispatch> item;
  OleVariant position(0), zero(0);
  ASSERT_EQ(all->item(position.Get(), zero.Get(), item.Put()),
            S_OK);  // its tag name came with the collection
  const ComPtr<IHTMLElement> element = InterfaceCast<IHTMLElement>(item.Get());
  BStr markup;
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

// ---- The window

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Lf(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

// What the window program reported after running with title's browser in front.
struct WindowRun {
  int status = -1;
  long long firstFilled = -1, allFilled = -1;  // ms after start
  std::map<std::string, std::string> tabs;
};

WindowRun RunWindow(const std::string& title) {
  WindowRun run;
  auto x = live::X11::Open();
  live::LiveDesktop desktop(live::X11::Open());
  const HWND browser = desktop.FindWindowA(nullptr, title.c_str());
  if (!browser) return run;
  const std::string id = std::to_string(reinterpret_cast<std::uintptr_t>(browser));
  char dir[] = "/tmp/tarnwick-probe-XXXXXX";
  if (!mkdtemp(dir)) return run;
  // Under the leak checker, the desktop bus library that Qt loads on X11
  // keeps a buffer to the end; nothing of ours is let off.
  std::ofstream(std::string(dir) + "/lsan") << "leak:libdbus-1.so\n";
  const int probe = livetest::Spawn(
      {TARNWICK_PROBE}, {"TARNWICK_PROBE_DIR=" + std::string(dir), "TARNWICK_PROBE_MS=12000",
                         "LC_ALL=C.UTF-8", "LSAN_OPTIONS=suppressions=" + std::string(dir) + "/lsan"});
  // The window takes the focus when it appears, and so does the browser it
  // starts on its start page: keep ours in front until the window reports.
  for (int i = 0; probe > 0 && i < 300 && run.status == -1; ++i) {
    if (x->Foreground() != reinterpret_cast<std::uintptr_t>(browser))
      livetest::Run({"xdotool", "windowactivate", id}, 5000);
    run.status = livetest::WaitFor(probe, 100);
  }
  if (probe > 0 && run.status == -1) livetest::Kill(probe);
  std::istringstream times(Slurp(std::string(dir) + "/times"));
  times >> run.firstFilled >> run.allFilled;
  for (const char* view : {"txt", "src1", "src2", "src3"})
    run.tabs[view] = Slurp(std::string(dir) + "/" + view);
  livetest::Run({"rm", "-rf", dir});
  return run;
}

TEST_F(Live, WindowFirstCycleFillsTheFourTabs) {
  const std::string title = Open(g_server->Url("/frames.html"));
  const WindowRun run = RunWindow(title);
  ASSERT_EQ(run.status, 0);
  std::printf("[ measure  ] window: first tab filled %lld ms, all four %lld ms after start\n",
              run.firstFilled, run.allFilled);
  // Filled by the start-up cycle: not before its 3000 ms.
  EXPECT_GE(run.firstFilled, 2900);
  EXPECT_GE(run.allFilled, run.firstFilled);
  // The memo gives its line breaks back as CR LF.
  for (const char* view : {"txt", "src1", "src2", "src3"})
    EXPECT_EQ(Lf(run.tabs.at(view)), Lf(View(title, view))) << view;
}

// ---- Measurement (run by hand: --gtest_also_run_disabled_tests)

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

class LiveEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* program : {"Xvfb", "openbox", "xdotool"})
      if (!livetest::HaveProgram(program)) {
        std::printf("live tests skipped: %s is not installed\n", program);
        return;
      }
    bool browser = false;
    for (const char* name :
         {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "microsoft-edge"})
      browser = browser || livetest::HaveProgram(name);
    if (!browser) {
      std::printf("live tests skipped: no Chromium-family browser on PATH\n");
      return;
    }
    std::string error;
    desktop_ = std::make_unique<livetest::Desktop>();
    if (!desktop_->Start(&error)) {
      std::printf("live tests skipped: %s\n", error.c_str());
      desktop_.reset();
      return;
    }
    server_ = std::make_unique<livetest::PageServer>();
    AddPages(*server_);
    g_desktop = desktop_.get();
    g_server = server_.get();
  }
  void TearDown() override {
    g_desktop = nullptr;
    g_server = nullptr;
    if (desktop_) desktop_->Stop();
    server_.reset();
  }

 private:
  std::unique_ptr<livetest::Desktop> desktop_;
  std::unique_ptr<livetest::PageServer> server_;
};

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new LiveEnvironment);
  return RUN_ALL_TESTS();
}
