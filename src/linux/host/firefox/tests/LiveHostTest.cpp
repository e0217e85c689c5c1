// The host with a real Firefox: started through LaunchHost as the programs
// start it, on a kept profile in a scratch data folder, under a private Xvfb.
// Skipped, with the reason, where there is no firefox-esr or no Xvfb. Each
// case has a display, a profile and a socket folder of its own.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "Bidi.h"
#include "DevTools.h"
#include "FirefoxHost.h"
#include "linux/host/Hosts.h"
#include "tests/LiveBasics.h"

namespace bidi::host {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Polls, reaping what comes back to us (we are the subreaper), until the
// condition holds or limitMs pass.
bool Eventually(const std::function<bool()>& condition, int limitMs = 20000) {
  auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (condition()) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class LiveHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string display = FirefoxDisplay(&xvfb_, &skip_);
    if (display.empty()) return;
    char templ[] = "/tmp/tarnwick-ffhost-XXXXXX";
    if (!mkdtemp(templ)) return;
    scratch_ = templ;
    mkdir((scratch_ + "/run").c_str(), 0700);
    setenv("DISPLAY", (":" + display).c_str(), 1);
    setenv("HOME", scratch_.c_str(), 1);
    setenv("XDG_DATA_HOME", (scratch_ + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (scratch_ + "/run").c_str(), 1);
    setenv("TARNWICK_BROWSER", "firefox-esr", 1);
    setenv("TARNWICK_BROWSER_HOST", TARNWICK_TEST_HOST, 1);
  }

  static void TearDownTestSuite() {
    std::string error;
    for (const auto& host : ListFirefoxHosts(&error)) kill(host.hostPid, SIGTERM);
    Eventually([] { return ListFirefoxHosts(nullptr).empty(); });
    if (byHand_ > 0) kill(-byHand_, SIGKILL);
    if (xvfb_ > 0) kill(xvfb_, SIGTERM);
    // Firefox's crash helper leaves its group and goes a moment after it.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    for (pid_t p; (p = waitpid(-1, nullptr, WNOHANG)) >= 0 && Clock::now() < deadline;)
      if (p == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!scratch_.empty()) std::system(("rm -rf '" + scratch_ + "'").c_str());
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_FALSE(scratch_.empty());
    // A profile of its own also when the cases run in one process.
    data_ = scratch_ + "/data-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    setenv("XDG_DATA_HOME", data_.c_str(), 1);
  }

  static std::string Profile() { return data_ + "/tarnwick/firefox"; }
  // The profile as a host made it before.
  static void MakeProfile() {
    for (const char* dir : {"", "/tarnwick", "/tarnwick/firefox"})
      ASSERT_EQ(mkdir((data_ + dir).c_str(), 0700), 0) << dir;
  }

  // Starts a host as the programs do; its host's pid in *hostPid.
  static int Launch(pid_t* hostPid) {
    std::string error;
    int browserPid = 0;
    auto asked = Clock::now();
    EXPECT_TRUE(hosts::LaunchHost("about:blank", &error, &browserPid)) << error;
    std::cout << "the host said ok "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()
              << " ms after launch\n";
    for (const auto& host : ListFirefoxHosts(&error))
      if (host.browserPid == browserPid) *hostPid = host.hostPid;
    EXPECT_GT(*hostPid, 0) << "no socket for Firefox " << browserPid;
    return browserPid;
  }

  static std::unique_ptr<Connection> Client(int browserPid) {
    std::string error;
    auto connection = Reach(scratch_ + "/run/tarnwick/" + std::to_string(browserPid) + kSocketSuffix, &error);
    EXPECT_TRUE(connection) << error;
    return connection;
  }

  static inline std::string skip_, scratch_, data_;
  static inline pid_t xvfb_ = -1, byHand_ = -1;
};

TEST_F(LiveHostTest, HoldsTheSessionAndServesItToClients) {
  pid_t hostPid = 0;
  int firefox = Launch(&hostPid);
  ASSERT_GT(hostPid, 0);
  struct stat st {};
  ASSERT_EQ(lstat(Profile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::string socketPath = scratch_ + "/run/tarnwick/" + std::to_string(firefox) + kSocketSuffix;
  ASSERT_EQ(lstat(socketPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The DevTools side never takes Firefox's host for one of its own.
  std::string error;
  EXPECT_TRUE(hosts::ListHosts(&error).empty());
  // One Firefox per user: a second host is refused at once, and says whose it is.
  EXPECT_FALSE(hosts::LaunchHost("about:blank", &error));
  EXPECT_EQ(error, Profile() + " is in use by the Firefox (pid " + std::to_string(firefox) +
                       ") of another Tarnwick browser host (pid " + std::to_string(hostPid) + ")");

  // On 127.0.0.1, and held: another local program gets no session.
  int port = 0;
  ASSERT_TRUE(ReadServerFile(Profile(), &port, &error)) << error;
  {
    auto other = Connection::Open(port, &error, 5000);
    ASSERT_TRUE(other) << error;
    Session session(*other);
    Reply refused = session.Start(10000);
    EXPECT_TRUE(HeldElsewhere(refused)) << refused.error;
  }

  auto a = Client(firefox);
  auto b = Client(firefox);
  ASSERT_TRUE(a && b);
  // Both count their ids from 1; each gets its own answer.
  int idA = a->Send("browsingContext.getTree");
  int idB = b->Send("browser.getClientWindows");
  EXPECT_EQ(idA, idB);
  Reply tree = a->Wait(idA, 10000);
  Reply windows = b->Wait(idB, 10000);
  ASSERT_TRUE(tree.ok) << tree.error;
  ASSERT_TRUE(windows.ok) << windows.error;
  ASSERT_FALSE(tree.result["contexts"].empty());
  ASSERT_FALSE(windows.result["clientWindows"].empty());
  std::cout << "the window is " << windows.result["clientWindows"][0].value("state", "?") << "\n";
  const std::string context = tree.result["contexts"][0]["context"];

  // Events go to the client that subscribed, and to it alone.
  std::vector<std::string> seenA, seenB;
  a->SetEventHandler([&](const json& e) { seenA.push_back(e["method"]); });
  b->SetEventHandler([&](const json& e) { seenB.push_back(e["method"]); });
  Reply subscribed = a->Call("session.subscribe", {{"events", {"browsingContext.load"}}}, 10000);
  ASSERT_TRUE(subscribed.ok) << subscribed.error;
  Reply navigated = b->Call(
      "browsingContext.navigate",
      {{"context", context}, {"url", "data:text/html,<title>t</title>x"}, {"wait", "complete"}}, 20000);
  ASSERT_TRUE(navigated.ok) << navigated.error;
  a->Pump(10000, [&] { return !seenA.empty(); });
  b->Pump(200);
  EXPECT_EQ(seenA, std::vector<std::string>{"browsingContext.load"});
  EXPECT_TRUE(seenB.empty());

  // The session is the host's: a client can neither start one nor end it.
  EXPECT_EQ(b->Call("session.new", {{"capabilities", json::object()}}, 5000).code, "session not created");
  EXPECT_EQ(b->Call("session.end", json::object(), 5000).code, "unsupported operation");
  EXPECT_TRUE(b->Call("browsingContext.getTree", json::object(), 5000).ok);

  // Told to stop, the host ends the session and Firefox goes with it; the profile stays.
  kill(hostPid, SIGTERM);
  EXPECT_TRUE(Eventually([&] { return !Alive(hostPid) && !Alive(firefox); })) << "the host or Firefox stayed";
  EXPECT_FALSE(a->Pump(1000));
  EXPECT_NE(access(socketPath.c_str(), F_OK), 0);
  EXPECT_EQ(access(Profile().c_str(), F_OK), 0);
}

TEST_F(LiveHostTest, AStaleLockIsRecoveredAndAKilledHostTakesFirefoxWithIt) {
  // The lock a killed Firefox leaves: its link names a process that is gone.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  MakeProfile();
  const std::string link = Profile() + "/lock";
  ASSERT_EQ(symlink(("127.0.0.1:+" + std::to_string(gone)).c_str(), link.c_str()), 0);
  std::ofstream(Profile() + "/.parentlock");
  // And the port an earlier Firefox listened on, which nobody does now.
  std::ofstream(Profile() + "/WebDriverBiDiServer.json") << R"({"ws_host":"127.0.0.1","ws_port":1})";
  pid_t hostPid = 0;
  int firefox = Launch(&hostPid);
  ASSERT_GT(hostPid, 0);
  char target[256] = {};
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target).substr(std::string(target).find(":+")), ":+" + std::to_string(firefox));
  kill(hostPid, SIGKILL);
  EXPECT_TRUE(Eventually([&] { return !Alive(firefox); })) << "Firefox outlived its killed host";
}

// Two programs asking for the browser share one Firefox: the second gets a
// new window of it, as a second click on the browser's icon would.
TEST_F(LiveHostTest, ProgramsShareOneFirefox) {
  Opened first, second;
  std::string error;
  ASSERT_TRUE(OpenFirefoxWindow("about:blank", &first, &error)) << error;
  EXPECT_EQ(first.context, "");  // Firefox was started on it
  const std::string page = "data:text/html,<title>second</title>";
  ASSERT_TRUE(OpenFirefoxWindow(page, &second, &error)) << error;
  EXPECT_EQ(second.host.browserPid, first.host.browserPid);
  EXPECT_EQ(second.host.hostPid, first.host.hostPid);
  ASSERT_NE(second.context, "");
  auto c = Client(first.host.browserPid);
  ASSERT_TRUE(c);
  json contexts;
  EXPECT_TRUE(Eventually([&] {
    Reply tree = c->Call("browsingContext.getTree", {{"maxDepth", 0}}, 10000);
    contexts = tree.result["contexts"];
    for (const json& context : contexts)
      if (context["context"] == second.context && context["url"] == page) return contexts.size() == 2;
    return false;
  })) << contexts.dump();
  EXPECT_EQ(ListFirefoxHosts(&error).size(), 1u);
  kill(first.host.hostPid, SIGTERM);
  EXPECT_TRUE(Eventually([&] { return !Alive(first.host.hostPid) && !Alive(first.host.browserPid); }));
}

TEST_F(LiveHostTest, FirefoxClosingEndsTheHost) {
  pid_t hostPid = 0;
  int firefox = Launch(&hostPid);
  ASSERT_GT(hostPid, 0);
  auto c = Client(firefox);
  ASSERT_TRUE(c);
  c->Post("browser.close");
  EXPECT_TRUE(Eventually([&] { return !Alive(hostPid) && !Alive(firefox); })) << "the host or Firefox stayed";
  EXPECT_NE(access((scratch_ + "/run/tarnwick/" + std::to_string(firefox) + kSocketSuffix).c_str(), F_OK), 0);
}

// A socket folder removed from under a running host (a cleaner of /tmp) is
// made again: the Firefox stays reachable, and the next program finds it.
TEST_F(LiveHostTest, ASocketRemovedFromUnderTheHostComesBack) {
  pid_t hostPid = 0;
  int firefox = Launch(&hostPid);
  ASSERT_GT(hostPid, 0);
  const std::string socketPath = scratch_ + "/run/tarnwick/" + std::to_string(firefox) + kSocketSuffix;
  ASSERT_EQ(std::system(("rm -rf '" + scratch_ + "/run/tarnwick'").c_str()), 0);
  EXPECT_TRUE(Eventually([&] { return access(socketPath.c_str(), F_OK) == 0; }, 20000))
      << "the host did not make its socket again";
  struct stat st {};
  ASSERT_EQ(lstat((scratch_ + "/run/tarnwick").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  auto c = Client(firefox);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Call("browsingContext.getTree", json::object(), 10000).ok);
  kill(hostPid, SIGTERM);
  EXPECT_TRUE(Eventually([&] { return !Alive(hostPid) && !Alive(firefox); })) << "the host or Firefox stayed";
}

TEST_F(LiveHostTest, AProfileInUseByAFirefoxStartedByHandIsSaidAtOnce) {
  MakeProfile();
  byHand_ = fork();
  if (byHand_ == 0) {
    setpgid(0, 0);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execlp("firefox-esr", "firefox-esr", "--profile", Profile().c_str(), "--no-remote", "--headless",
           "about:blank", nullptr);
    _exit(127);
  }
  setpgid(byHand_, byHand_);
  // Its lock: the link names its pid.
  const std::string mine = ":+" + std::to_string(byHand_);
  ASSERT_TRUE(Eventually([&] {
    char target[256] = {};
    return readlink((Profile() + "/lock").c_str(), target, sizeof target - 1) > 0 &&
           std::string(target).find(mine) != std::string::npos;
  })) << "the Firefox started by hand did not lock the profile";
  // Firefox holds .parentlock too, which is what tells a live lock from a reused pid.
  int parent = open((Profile() + "/.parentlock").c_str(), O_RDWR | O_CLOEXEC);
  struct flock held {};
  held.l_type = F_WRLCK;
  EXPECT_TRUE(parent >= 0 && fcntl(parent, F_GETLK, &held) == 0 && held.l_type != F_UNLCK &&
              held.l_pid == byHand_);
  if (parent >= 0) close(parent);
  std::string error;
  auto asked = Clock::now();
  EXPECT_FALSE(hosts::LaunchHost("about:blank", &error));
  std::cout << "said in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count() << " ms\n";
  EXPECT_EQ(error, Profile() + " is in use by a Firefox (pid " + std::to_string(byHand_) +
                       ") that Tarnwick did not start: close it and try again");
  EXPECT_TRUE(ListFirefoxHosts(&error).empty());
  kill(-byHand_, SIGTERM);
  EXPECT_TRUE(Eventually([&] { return !Alive(byHand_); }));
  kill(-byHand_, SIGKILL);
  byHand_ = -1;
}

}  // namespace
}  // namespace bidi::host
