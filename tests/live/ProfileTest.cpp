// The user's one browser: its profile is kept from one run to the next, every
// window program and open uses the browser already running, and what a killed
// host or browser leaves behind is recovered, while a browser that the user
// started by hand on the profile is said in one line. Each test has its own
// XDG_RUNTIME_DIR and XDG_DATA_HOME.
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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LiveSupport.h"
#include "linux/X11.h"
#include "linux/host/Hosts.h"
#include "linux/pages/devtools/DevTools.h"

namespace {

using Clock = std::chrono::steady_clock;
using livetest::Eventually;
using livetest::ProcessAlive;
using livetest::Result;

livetest::Desktop* g_desktop = nullptr;
livetest::PageServer* g_server = nullptr;

std::string Doc(const std::string& title, const std::string& script = "") {
  return "<html><head><meta charset=\"utf-8\"><title>" + title + "</title>" +
         (script.empty() ? "" : "<script>" + script + "</script>") + "</head><body><p>" + title +
         "</p></body></html>";
}

void AddPages(livetest::PageServer& server) {
  // The cookie lives a day: kept on disk, not only for the browser's session.
  server.Add("/set-cookie.html", Doc("Setting",
                                     "document.cookie = 'login=kept; max-age=86400; path=/';"
                                     " document.title = 'Set ' + document.cookie;"));
  server.Add("/show-cookie.html",
             Doc("Showing", "document.title = 'Cookie ' + (document.cookie || 'none');"));
  for (const char* name : {"shared", "first", "second", "third", "after"})
    server.Add(std::string("/") + name + ".html", Doc(std::string("Page ") + name));
}

std::vector<hosts::Host> Hosts() {
  std::string error;
  return hosts::ListHosts(&error);
}

// The pids of the top-level windows shown on the display (not the browser's
// hidden leader window).
std::multiset<int> WindowPids() {
  auto x = live::X11::Open();
  std::multiset<int> pids;
  for (live::XWindow window : x->TopLevels())
    if (x->Viewable(window)) pids.insert(x->Pid(window));
  return pids;
}

int BrowserPidOf(const std::string& title) {
  const auto windows = livetest::WindowsTitled(title);
  return windows.empty() ? 0 : live::X11::Open()->Pid(windows.front());
}

// The browser as a user would start it by hand, outside Tarnwick.
std::string BrowserProgram() {
  if (access("/usr/lib/chromium/chromium", X_OK) == 0) return "/usr/lib/chromium/chromium";
  for (const char* name : {"chromium", "google-chrome", "microsoft-edge", "brave-browser"})
    if (livetest::HaveProgram(name)) return name;
  return {};
}

class Profile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_desktop) GTEST_SKIP() << "no live desktop: needs Xvfb, openbox and chromium";
    char scratch[] = "/tmp/tarnwick-profile-XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    scratch_ = scratch;
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME"})
      if (const char* value = getenv(name)) saved_.emplace_back(name, value);
    mkdir((scratch_ + "/run").c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", (scratch_ + "/run").c_str(), 1);
    setenv("XDG_DATA_HOME", (scratch_ + "/data").c_str(), 1);
    profile_ = scratch_ + "/data/tarnwick/browser";
  }
  void TearDown() override {
    if (scratch_.empty()) return;
    for (int pid : programs_) livetest::Kill(pid);
    for (const hosts::Host& host : Hosts()) {
      kill(host.hostPid, SIGKILL);
      Eventually([&] { return !ProcessAlive(host.browserPid); }, 10000);
    }
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    livetest::Run({"rm", "-rf", scratch_});
  }

  // tarnwick-capture --open url: the title it prints, or empty.
  std::string Open(const std::string& path, Result* result = nullptr) {
    Result r = livetest::Run({TARNWICK_CAPTURE, "--open", g_server->Url(path)}, 60000, {"LC_ALL=C.UTF-8"});
    std::string title = r.out;
    while (!title.empty() && title.back() == '\n') title.pop_back();
    if (result)
      *result = r;
    else
      EXPECT_EQ(r.status, 0) << r.err;
    return title;
  }

  std::string scratch_, profile_;
  std::vector<std::pair<std::string, std::string>> saved_;
  std::vector<int> programs_;
};

// A cookie set in one run is read in the next, after the user closed the
// browser, which took its host with it.
TEST_F(Profile, ACookieOutlivesTheBrowser) {
  ASSERT_EQ(Open("/set-cookie.html"), "Set login=kept - Chromium");
  const int browserPid = BrowserPidOf("Set login=kept - Chromium");
  ASSERT_GT(browserPid, 0);
  const std::vector<hosts::Host> hosts = Hosts();
  ASSERT_EQ(hosts.size(), 1u);
  for (live::XWindow window : livetest::WindowsTitled("Set login=kept - Chromium"))
    livetest::CloseWindow(window);
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(browserPid) && !ProcessAlive(hosts[0].hostPid); }, 30000))
      << "closing the browser's window left the browser or its host running";
  EXPECT_TRUE(Hosts().empty());
  struct stat st {};
  ASSERT_EQ(lstat(profile_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const std::string title = Open("/show-cookie.html");
  EXPECT_EQ(title, "Cookie login=kept - Chromium");
  EXPECT_NE(BrowserPidOf(title), browserPid) << "not a browser started again";
}

// Two window programs and an open: the first starts the browser, the others
// ask it for windows of their own. One host, and every browser window on the
// display is the one browser's.
TEST_F(Profile, EveryWindowProgramAndOpenUsesTheOneBrowser) {
  const std::multiset<int> before = WindowPids();
  auto browserWindows = [&](int pid) { return WindowPids().count(pid); };
  programs_.push_back(livetest::Spawn({TARNWICK_WINDOW}, {"LC_ALL=C.UTF-8"}));
  ASSERT_TRUE(
      Eventually([&] { return Hosts().size() == 1 && browserWindows(Hosts()[0].browserPid) > 0; }, 30000))
      << "the first window program started no browser";
  const hosts::Host host = Hosts()[0];
  const std::size_t first = browserWindows(host.browserPid);

  programs_.push_back(livetest::Spawn({TARNWICK_WINDOW}, {"LC_ALL=C.UTF-8"}));
  EXPECT_TRUE(Eventually([&] { return browserWindows(host.browserPid) == first + 1; }, 30000))
      << "the second window program opened no window in the browser";

  const std::string title = Open("/shared.html");
  EXPECT_EQ(title, "Page shared - Chromium");
  EXPECT_EQ(BrowserPidOf(title), host.browserPid);
  EXPECT_EQ(browserWindows(host.browserPid), first + 2);

  const std::vector<hosts::Host> hosts = Hosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].hostPid, host.hostPid);
  // Every named window that appeared is the browser's or a window program's.
  const std::set<int> owners = {host.browserPid, programs_[0], programs_[1]};
  for (int pid : WindowPids())
    EXPECT_TRUE(before.count(pid) || owners.count(pid)) << "a window of another process: " << pid;
  // And the page opened is captured from it, in front.
  const std::string text = livetest::Run({TARNWICK_CAPTURE, "--title", title}, 30000, {"LC_ALL=C.UTF-8"}).out;
  EXPECT_NE(text.find("Page shared"), std::string::npos) << text;
}

// What killed hosts and browsers leave behind is recovered by the next open;
// a browser started by hand on the profile is said in one line, at once.
TEST_F(Profile, LeftoversAreRecoveredAndAHandStartedBrowserIsSaid) {
  {
    SCOPED_TRACE("a host killed: its socket is left");
    ASSERT_EQ(Open("/first.html"), "Page first - Chromium");
    const hosts::Host host = Hosts().at(0);
    kill(host.hostPid, SIGKILL);
    ASSERT_TRUE(Eventually([&] { return !ProcessAlive(host.browserPid); }, 30000));
    EXPECT_EQ(access(host.socketPath.c_str(), F_OK), 0) << "no socket was left to recover";
    EXPECT_EQ(Open("/second.html"), "Page second - Chromium");
    EXPECT_NE(access(host.socketPath.c_str(), F_OK), 0);
    ASSERT_EQ(Hosts().size(), 1u);
    EXPECT_NE(Hosts()[0].browserPid, host.browserPid);
  }
  {
    SCOPED_TRACE("a host and its browser killed: the socket and the profile's lock are left");
    const hosts::Host host = Hosts().at(0);
    kill(host.browserPid, SIGSTOP);  // so it cannot close in order once its pipe goes
    kill(host.hostPid, SIGKILL);
    ASSERT_TRUE(Eventually([&] { return !ProcessAlive(host.hostPid); }, 10000));
    kill(host.browserPid, SIGKILL);
    ASSERT_TRUE(Eventually([&] { return !ProcessAlive(host.browserPid); }, 10000));
    char lock[256] = {};
    ASSERT_GT(readlink((profile_ + "/SingletonLock").c_str(), lock, sizeof lock - 1), 0);
    EXPECT_NE(std::string(lock).find("-" + std::to_string(host.browserPid)), std::string::npos) << lock;
    EXPECT_EQ(Open("/third.html"), "Page third - Chromium");
    ASSERT_EQ(Hosts().size(), 1u);
    const hosts::Host now = Hosts()[0];
    kill(now.hostPid, SIGKILL);
    ASSERT_TRUE(Eventually([&] { return !ProcessAlive(now.browserPid); }, 30000));
  }
  {
    SCOPED_TRACE("the browser started by hand on the profile");
    const std::string program = BrowserProgram();
    ASSERT_FALSE(program.empty());
    std::vector<std::string> argv = {program, "--user-data-dir=" + profile_, "--no-first-run",
                                     "--no-default-browser-check", "--disable-background-networking"};
    if (geteuid() == 0) argv.push_back("--no-sandbox");
    argv.push_back("about:blank");
    const int byHand = livetest::Spawn(argv);
    programs_.push_back(byHand);
    ASSERT_TRUE(Eventually(
        [&] {
          char lock[256] = {};
          return readlink((profile_ + "/SingletonLock").c_str(), lock, sizeof lock - 1) > 0 &&
                 std::string(lock).find("-" + std::to_string(byHand)) != std::string::npos;
        },
        30000))
        << "the browser started by hand took no lock";
    Result r;
    Open("/after.html", &r);
    EXPECT_FALSE(r.killed) << "the open hung";
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.err, "tarnwick-capture: " + profile_ + " is in use by a browser (pid " +
                         std::to_string(byHand) + ") that Tarnwick did not start: close it and try again\n");
    EXPECT_TRUE(Hosts().empty());
    EXPECT_TRUE(ProcessAlive(byHand)) << "the user's browser was disturbed";
    std::printf("[ measure  ] profile in use: said after %.2f s\n", r.seconds);

    // Killed, it leaves a lock of a real browser behind: recovered too.
    kill(byHand, SIGKILL);
    livetest::WaitFor(byHand, 10000);
    programs_.pop_back();
    EXPECT_EQ(Open("/after.html"), "Page after - Chromium");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(
      new livetest::SuiteEnvironment("profile tests", &g_desktop, &g_server, AddPages));
  return RUN_ALL_TESTS();
}
