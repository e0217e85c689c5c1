// The window program on pages whose views are large: one paragraph of 2 MB
// with no line break, the same at 200 KB, and 10 MB of short lines. Its
// stall probe reports, for each cycle, the longest stretch in which its event
// loop handled nothing, during the cycle and after it while the tabs take the
// texts in. The figures are printed, not judged here: the machine's load
// decides too much of them. What is checked is that the tabs hold the views
// whole, as tarnwick-capture gives them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LiveSupport.h"
#include "linux/X11.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with the headers above.
#include <X11/Xlib.h>

namespace {

using Clock = std::chrono::steady_clock;
using livetest::Slurp;

livetest::Desktop* g_desktop = nullptr;
livetest::PageServer* g_server = nullptr;

// Line breaks as LF: the memo gives CR LF back for the breaks it was given.
std::string Lf(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

std::string Doc(const std::string& body, const std::string& title) {
  return "<html><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body>" + body +
         "</body></html>";
}

// Words of several scripts, separated by spaces, a line break every lineWords words (0: none).
std::string Words(std::size_t bytes, int lineWords) {
  static const char* const words[] = {"lorem",
                                      "ipsum",
                                      "\xce\xb4\xce\xbf\xce\xbb\xce\xbf\xcf\x81",
                                      "\xe4\xb8\xad\xe6\x96\x87",
                                      "amet",
                                      "\xf0\x9f\x98\x80",
                                      "consectetur"};
  std::string text;
  text.reserve(bytes + 32);
  for (int i = 1; text.size() < bytes; ++i) {
    text += words[i % 7];
    text += lineWords && i % lineWords == 0 ? "<br>\n" : " ";
  }
  return text;
}

livetest::Result CaptureRun(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TARNWICK_CAPTURE};
  argv.insert(argv.end(), args.begin(), args.end());
  return livetest::Run(argv, 120000, {"LC_ALL=C.UTF-8"});
}

// Opens a browser on url as the window does; the title of its window.
std::string Open(const std::string& url) {
  const livetest::Result r = CaptureRun({"--open", url});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string title = r.out;
  while (!title.empty() && title.back() == '\n') title.pop_back();
  return title;
}

live::XWindow WindowTitled(live::X11& x, const std::string& title, int pid = 0) {
  for (live::XWindow window : x.TopLevels()) {
    std::string name;
    if (x.Name(window, &name) && name == title && (!pid || x.Pid(window) == pid)) return window;
  }
  return 0;
}

struct Stall {
  long long cycleMs = -1, in = 0, after = 0;
};

struct StallRun {
  int status = -1;
  std::vector<Stall> stalls;
  std::vector<std::string> fronts;  // the title each cycle met in front
  std::map<std::string, std::string> tabs;
};

// Runs the window capturing, title's browser kept in front, until cycles
// cycles have ended and the tabs had settleMs to take the last one in.
StallRun RunWindow(const std::string& title, int cycles, int settleMs) {
  StallRun run;
  char dir[] = "/tmp/tarnwick-stall-XXXXXX";
  if (!mkdtemp(dir)) return run;
  const std::string out = dir;
  std::ofstream(out + "/lsan") << "leak:libdbus-1.so\n";
  const int pid =
      livetest::Spawn({TARNWICK_PROBE}, {"TARNWICK_BROWSER=/nonexistent", "TARNWICK_PROBE_DIR=" + out,
                                         "TARNWICK_PROBE_MS=600000", "TARNWICK_PROBE_START=1",
                                         "LC_ALL=C.UTF-8", "LSAN_OPTIONS=suppressions=" + out + "/lsan"});
  auto x = live::X11::Open();
  const live::XWindow browser = WindowTitled(*x, title);
  const auto ended = [&] {
    long long first = -1, all = -1, done = 0;
    std::istringstream(Slurp(out + "/progress")) >> first >> all >> done;
    return done;
  };
  // The window takes the front when it appears: the browser's goes back there.
  const auto deadline = Clock::now() + std::chrono::minutes(5);
  int status = -1;
  while (status == -1 && ended() < cycles && Clock::now() < deadline) {
    if (x->Foreground() != browser)
      livetest::Run({"xdotool", "windowactivate", std::to_string(browser)}, 5000);
    status = livetest::WaitFor(pid, 50);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
  if (status == -1) {
    if (const live::XWindow window = WindowTitled(*x, "TarnwickV1.0", pid)) livetest::CloseWindow(window);
    status = livetest::WaitFor(pid, 120000);
    if (status == -1) livetest::Kill(pid);
  }
  run.status = status;
  std::istringstream stalls(Slurp(out + "/stalls"));
  for (Stall s; stalls >> s.cycleMs >> s.in >> s.after;) run.stalls.push_back(s);
  std::istringstream fronts(Slurp(out + "/fronts"));
  for (std::string line; std::getline(fronts, line);) run.fronts.push_back(line);
  for (const char* view : {"txt", "src1", "src2", "src3"}) run.tabs[view] = Slurp(out + "/" + view);
  livetest::Run({"rm", "-rf", out});
  return run;
}

class WindowStall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_desktop) GTEST_SKIP() << "no live desktop: needs Xvfb, openbox, xdotool and chromium";
  }
};

struct Page {
  const char* name;
  const char* path;
  std::string body;
};

class WindowStallOnPage : public WindowStall, public ::testing::WithParamInterface<int> {};

const std::vector<Page>& Pages() {
  static const std::vector<Page> pages = {
      {"LongLine2MB", "/long-line-2mb.html", "<p>" + Words(2'000'000, 0) + "</p>"},
      {"LongLine200KB", "/long-line-200kb.html", "<p>" + Words(200'000, 0) + "</p>"},
      {"Lines10MB", "/lines-10mb.html", "<p>" + Words(10'000'000, 12) + "</p>"},
  };
  return pages;
}

std::string PageName(const ::testing::TestParamInfo<int>& info) {
  return Pages()[std::size_t(info.param)].name;
}

// Three cycles: the first may meet the window's own, which takes the front
// once when it appears; the later ones show the cost of every cycle after.
TEST_P(WindowStallOnPage, TabsHoldTheViewsWholeAndTheProbeReportsTheStalls) {
  const Page& page = Pages()[std::size_t(GetParam())];
#ifdef TARNWICK_SANITIZED
  // Reading ten megabytes under the sanitizers outlasts the page's time-outs;
  // the smaller pages take the same paths.
  if (page.body.size() > 5'000'000) GTEST_SKIP() << "too large for the sanitizer build";
#endif
  g_server->Add(page.path, Doc(page.body, page.name));
  const std::string title = Open(g_server->Url(page.path));
  ASSERT_FALSE(title.empty());
  const StallRun run = RunWindow(title, 3, 4000);
  ASSERT_EQ(run.status, 0);
  ASSERT_GE(run.stalls.size(), 3u) << "fewer cycles than asked for";
  for (std::size_t i = 0; i < run.stalls.size(); ++i) {
    const Stall& s = run.stalls[i];
    std::printf(
        "[ measure  ] %s: cycle %zu (%s): %lld ms; longest gap in the event loop %lld ms in it, %lld ms "
        "after it\n",
        page.name, i + 1, i < run.fronts.size() ? run.fronts[i].substr(0, 40).c_str() : "?", s.cycleMs, s.in,
        s.after);
  }
  // A tab holds its view whole, or nothing from the page when no cycle could
  // read that view (a producer that raised, a lookup that timed out while the
  // page was busy): the window's part is not to lose or mangle what it got.
  int whole = 0;
  for (const char* view : {"txt", "src1", "src2", "src3"}) {
    // The window's last cycle may still keep the renderer busy after the
    // window closed (ten megabytes of text take it seconds): a page that does
    // not answer within the lookup's second is asked again.
    livetest::Result capture;
    for (int attempt = 0; attempt < 10; ++attempt) {
      capture = CaptureRun({"--title", title, "--view", view});
      if (capture.status != 1 || capture.err.find("page not answering") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    ASSERT_EQ(capture.status, 0) << view << ": " << capture.err;
    const std::string expected = Lf(capture.out);
    const std::string shown = Lf(run.tabs.at(view));
    ASSERT_GT(expected.size(), 150'000u) << view;
    if (shown.empty() || shown == title + "\n") {
      std::printf("[ measure  ] %s: no cycle read view %s\n", page.name, view);
      continue;
    }
    whole += shown == expected;
    EXPECT_TRUE(shown == expected) << view << ": " << shown.size() << " bytes in the tab, " << expected.size()
                                   << " in the view";
  }
  EXPECT_GT(whole, 0) << "no view reached the window";
}

INSTANTIATE_TEST_SUITE_P(Pages, WindowStallOnPage, ::testing::Range(0, 3), PageName);

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(
      new livetest::SuiteEnvironment("window stall tests", &g_desktop, &g_server));
  return RUN_ALL_TESTS();
}
