// The client against a real Firefox on a scratch profile under a private
// Xvfb display. Skipped, with the reason, where there is no firefox-esr or no
// Xvfb. One browser for the suite: it takes seconds to grant a session.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "Bidi.h"
#include "tests/LiveBasics.h"

namespace bidi {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kListenMs = 60000;  // a loaded machine can take long to start a browser
// Used both to build the page and as the expected answer. Its spaces make it depend on Percent.
const char kTitle[] = "Tarnwick live page";

// Escapes just the characters that would end or garble a data: URL here: a space becomes %20 and
// '#', which would start a fragment, %23. '%' itself becomes %25, so a URL that is already escaped
// would be escaped twice.
std::string Percent(const std::string& url) {
  std::string out;
  for (char c : url) {
    if (c == ' ' || c == '#' || c == '%' || c == '\'' || c == '"') {
      // Exactly room for '%', two hex digits and the terminating null.
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Polls every 20 ms instead of blocking, so that the caller can go on to SIGKILL. True means that
// the child has been reaped: its pid must not be waited for or signalled afterwards, as the system
// may reuse it.
bool Exited(pid_t pid, int limitMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  while (Clock::now() < deadline) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The browser, its display and its profile are static, so the tests share them and what one test
// does to the browser shows in the next. The tests therefore rely on running in the order they are
// written: the second expects a tab still at about:blank, and the last one ends the browser.
class LiveTest : public ::testing::Test {
 protected:
  // Nothing is asserted here. A step that fails returns early with port_ still 0, and SetUp then
  // reports it for the test, or skips the test if skip_ holds a reason.
  static void SetUpTestSuite() {
    skip_.clear();
    started_ = Clock::now();
    const std::string display = FirefoxDisplay(&xvfb_, &skip_);
    if (display.empty()) return;
    // Must be a writable array: mkdtemp replaces the six X's in place, and the result is the
    // directory's name.
    char templ[] = "/tmp/tarnwick-firefox-XXXXXX";
    if (!mkdtemp(templ)) return;
    profile_ = templ;

    int err[2];
    // Both ends close when the child execs. The copy that dup2 makes at descriptor 2 doesn't
    // inherit the flag, so the browser keeps just its stderr.
    if (pipe2(err, O_CLOEXEC) != 0) return;
    firefox_ = fork();
    if (firefox_ == 0) {
      // A group of its own: the browser and its content processes, and nothing else, are ended together.
      setpgid(0, 0);
      setenv("DISPLAY", (":" + display).c_str(), 1);
      // With its home in the scratch profile, what the browser writes under HOME goes when the
      // profile is removed.
      setenv("HOME", profile_.c_str(), 1);
      dup2(err[1], 2);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      // Port 0 lets the browser pick a free port, which is why the port has to be read from its
      // stderr.
      execlp("firefox-esr", "firefox-esr", "--profile", profile_.c_str(), "--no-remote",
             "--remote-debugging-port", "0", "about:blank", nullptr);
      // Reached when firefox-esr could not be run. _exit skips the exit handlers and the stdio
      // buffers that the child copied from the test process. The parent then reads end of file and
      // stops waiting.
      _exit(127);
    }
    // Done on both sides of the fork, since either process may run first: the group has to exist
    // before anything signals -firefox_. Once the child has called exec this call fails, but by
    // then the child has made the group itself.
    setpgid(firefox_, firefox_);
    // While this process held a write end, read would not report end of file after the browser
    // exits.
    close(err[1]);
    stderr_ = err[0];
    // Read stderr until the listening line, then keep draining it so a chatty browser never blocks on it.
    std::string line;
    auto deadline = Clock::now() + std::chrono::milliseconds(kListenMs);
    // The line buffer lives outside this loop because a read may stop in the middle of a line: the
    // start is kept until a later chunk brings the newline.
    while (port_ == 0 && Clock::now() < deadline) {
      pollfd p{stderr_, POLLIN, 0};
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      // Clamped at 0 because a negative timeout makes poll wait without limit. A timeout and an
      // error both end the wait with port_ at 0.
      if (poll(&p, 1, std::max(left, 0)) <= 0) break;
      char chunk[4096];
      ssize_t n = read(stderr_, chunk, sizeof chunk);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        Log(std::string(1, chunk[i]));
        if (chunk[i] != '\n') {
          line.push_back(chunk[i]);
          continue;
        }
        std::string error;
        int port = 0;
        // Lines that don't parse are passed over, as a browser prints other things first. The rest
        // of the chunk is still logged after the port is found, so the log has no gap.
        if (ParseListeningLine(line, &port, &error)) port_ = port;
        line.clear();
      }
    }
    listened_ = Clock::now();
    // Cleared before the thread starts: left true by an earlier teardown, it would end the new
    // thread at once.
    stopDrain_ = false;
    drain_ = std::thread([] {
      // Polled, so that a process that escaped the group and holds the pipe cannot keep it alive.
      char chunk[4096];
      while (!stopDrain_) {
        pollfd p{stderr_, POLLIN, 0};
        // The 100 ms limit is also the longest that the join in TearDownTestSuite waits on an idle
        // pipe.
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = read(stderr_, chunk, sizeof chunk);
        if (n <= 0) break;
        Log(std::string(chunk, n));
      }
    });
  }

  // Must bear being called twice: the last test calls it itself and gtest calls it again after the
  // suite. For that, the pids and the descriptor go back to -1 and the profile to empty, and a
  // joined thread is no longer joinable.
  static void TearDownTestSuite() {
    if (firefox_ > 0) {
      // A negative pid signals the whole group. Ten seconds are given for an orderly exit before
      // SIGKILL.
      kill(-firefox_, SIGTERM);
      if (!Exited(firefox_, 10000)) {
        kill(-firefox_, SIGKILL);
        waitpid(firefox_, nullptr, 0);
      }
      kill(-firefox_, SIGKILL);  // content processes that outlived it
      firefox_ = -1;
    }
    // The thread is stopped and joined before the descriptor is closed. The other way round it
    // could poll a number that has since been given to another file.
    stopDrain_ = true;
    if (drain_.joinable()) drain_.join();
    if (stderr_ >= 0) close(stderr_);
    stderr_ = -1;
    // The display goes after the browser, which would otherwise lose its X server while shutting
    // down.
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      if (!Exited(xvfb_, 10000)) {
        kill(xvfb_, SIGKILL);
        waitpid(xvfb_, nullptr, 0);
      }
      xvfb_ = -1;
    }
    // Firefox's crash helper leaves its group and goes a moment after it. This process, its
    // subreaper, reaps it: left to an init that never reaps, it would stay a zombie.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    // waitpid gives 0 while children are still running, a pid for one just reaped, and -1 when
    // none is left, which ends the loop before the deadline.
    for (pid_t p; (p = waitpid(-1, nullptr, WNOHANG)) >= 0 && Clock::now() < deadline;)
      if (p == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Removed last, when the processes that write to it have been waited for.
    if (!profile_.empty()) std::system(("rm -rf '" + profile_ + "'").c_str());
    profile_.clear();
  }

  // GTEST_SKIP returns from here, so a skipped test doesn't also fail on the port. The browser's
  // stderr goes into the failure message, as it usually says why no line came.
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_GT(port_, 0) << "no \"WebDriver BiDi listening\" line within " << kListenMs << " ms; stderr:\n"
                        << Logged();
  }

  // The drain thread appends while a test may be reading, so both sides take the lock.
  static void Log(const std::string& text) {
    std::lock_guard<std::mutex> lock(logMutex_);
    log_ += text;
  }
  // Returns a copy made under the lock; a reference would be read while the drain thread changes
  // the string.
  static std::string Logged() {
    std::lock_guard<std::mutex> lock(logMutex_);
    return log_;
  }

  // A function that returns a value can't use ASSERT, so this records the failure and the caller
  // must check the pointer before using it.
  static std::unique_ptr<Connection> Connect() {
    std::string error;
    auto connection = Connection::Open(port_, &error, 10000);
    EXPECT_TRUE(connection) << error;
    return connection;
  }

  static inline std::string skip_;
  static inline pid_t xvfb_ = -1;
  static inline pid_t firefox_ = -1;
  static inline int stderr_ = -1;
  // 0 means that no listening line has been read.
  static inline int port_ = 0;
  static inline std::string profile_;
  static inline std::thread drain_;
  static inline std::atomic<bool> stopDrain_;
  static inline std::mutex logMutex_;
  static inline std::string log_;
  static inline Clock::time_point started_, listened_;
};

TEST_F(LiveTest, TheProfileNamesThePortStderrDoes) {
  // The file comes a little after the line: read it until it is there.
  int port = 0;
  std::string error;
  auto deadline = Clock::now() + std::chrono::seconds(30);
  // After 30 s the loop gives up and the comparison below fails with the last error in its
  // message.
  while (!ReadServerFile(profile_, &port, &error) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(port, port_) << error;
  std::cout << "listening "
            << std::chrono::duration_cast<std::chrono::milliseconds>(listened_ - started_).count()
            << " ms after launch, on port " << port_ << "; the file there "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - listened_).count()
            << " ms after the line\n";
}

TEST_F(LiveTest, OneSessionDrivesThePage) {
  auto c = Connect();
  ASSERT_TRUE(c);
  {
    // The session lives in a scope of its own, so it is gone before the next client asks for one
    // below.
    Session session(*c);
    auto asked = Clock::now();
    Reply started = session.Start();
    ASSERT_TRUE(started.ok) << "session.new: " << started.error;
    std::cout << "session.new answered in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()
              << " ms\n";
    EXPECT_FALSE(session.id().empty());
    EXPECT_EQ(started.result["capabilities"].value("browserName", ""), "firefox");

    // While it is held, another client is refused.
    auto other = Connect();
    ASSERT_TRUE(other);
    {
      // The refused session is destroyed before the check that its connection is still open, so
      // that check covers the clean-up as well as the refusal.
      Session second(*other);
      Reply refused = second.Start(30000);
      EXPECT_FALSE(refused.ok);
      EXPECT_TRUE(HeldElsewhere(refused)) << refused.error;
      std::cout << "a second session.new: " << refused.error << "\n";
    }
    EXPECT_TRUE(other->Alive());

    Reply tree = c->Call("browsingContext.getTree", json::object(), 10000);
    ASSERT_TRUE(tree.ok) << "browsingContext.getTree: " << tree.error;
    ASSERT_FALSE(tree.result["contexts"].empty());
    const json top = tree.result["contexts"][0];
    const std::string context = top.value("context", "");
    EXPECT_TRUE(top["parent"].is_null());
    // Holds because no earlier test has navigated the tab.
    EXPECT_EQ(top.value("url", ""), "about:blank");

    // The page replaces document.title with a getter of its own, so the two evaluations below must
    // differ: one sees the title element and the other the getter's "redefined".
    Reply navigated = c->Call("browsingContext.navigate",
                              {{"context", context},
                               {"url", Percent(std::string("data:text/html,<title>") + kTitle +
                                               "</title><script>Object.defineProperty(document, 'title', "
                                               "{get: () => 'redefined'})</script>")},
                               {"wait", "complete"}},
                              30000);
    ASSERT_TRUE(navigated.ok) << "browsingContext.navigate: " << navigated.error;

    Reply title = c->Call("script.evaluate",
                          {{"expression", "document.title"},
                           {"target", {{"context", context}, {"sandbox", "tarnwick"}}},
                           {"awaitPromise", false}},
                          10000);
    ASSERT_TRUE(title.ok) << "script.evaluate: " << title.error;
    EXPECT_EQ(title.result["type"], "success");
    // The sandbox sees the real title, whatever the page made of it.
    EXPECT_EQ(title.result["result"], json({{"type", "string"}, {"value", kTitle}}));
    // The control for the check above: the same expression in the page's own realm proves that the
    // redefinition took effect. Without it, a page whose script had not run would pass too.
    Reply pageSide = c->Call(
        "script.evaluate",
        {{"expression", "document.title"}, {"target", {{"context", context}}}, {"awaitPromise", false}},
        10000);
    ASSERT_TRUE(pageSide.ok) << "script.evaluate: " << pageSide.error;
    EXPECT_EQ(pageSide.result["result"]["value"], "redefined");

    Reply gone = c->Call(
        "script.evaluate",
        {{"expression", "1"}, {"target", {{"context", "no-such-context"}}}, {"awaitPromise", false}}, 10000);
    // rfind from position 0 is a prefix test: the error code comes first and the browser's own
    // message may follow.
    EXPECT_EQ(gone.error.rfind("no such frame", 0), 0u) << gone.error;

    // A page's string with half a surrogate pair still comes back, with U+FFFD for the half.
    Reply lone = c->Call("script.evaluate",
                         {{"expression", "'a' + String.fromCharCode(0xD800) + 'b'"},
                          {"target", {{"context", context}, {"sandbox", "tarnwick"}}},
                          {"awaitPromise", false}},
                         10000);
    ASSERT_TRUE(lone.ok) << "script.evaluate: " << lone.error;
    EXPECT_EQ(lone.result["result"]["value"], "a\uFFFDb");

    Reply ended = session.End(10000);
    EXPECT_TRUE(ended.ok) << "session.end: " << ended.error;
    // Firefox closes the WebSocket once it has answered: a connection serves one session.
    EXPECT_FALSE(c->Pump(10000)) << "the connection still open 10 s after session.end";
  }
  // Ended, the session is free for the next client.
  auto next = Connect();
  ASSERT_TRUE(next);
  Session again(*next);
  Reply restarted = again.Start();
  EXPECT_TRUE(restarted.ok) << "session.new after session.end: " << restarted.error;
}

// The page's bytes from network.getData, for pages whose strings can be
// read two ways.
TEST_F(LiveTest, TheServedSourceIsTheBytesServed) {
  // "/mojibake" is the ambiguous one: C3 83 C2 A9 is valid UTF-8 for U+00C3 U+00A9, and those two
  // code points taken as bytes give C3 A9, which is valid UTF-8 again. "/broken" has an E9 before
  // a space, which is not UTF-8, next to a valid C3 A9. "/wide" has E4 B8 AD, U+4E2D, which
  // doesn't fit in one byte.
  const std::map<std::string, PageServer::Page> pages = {
      {"/utf8", {"text/html; charset=utf-8", "<title>t</title><p>caf\xc3\xa9</p>"}},
      {"/mojibake", {"text/html; charset=utf-8", "<title>t</title><p>\xc3\x83\xc2\xa9</p>"}},
      {"/broken", {"text/html; charset=utf-8", "<title>t</title><p>caf\xe9 \xc3\xa9</p>"}},
      {"/gbk", {"text/html; charset=gbk", "<title>t</title><p>\xd6\xd0\xce\xc4</p>"}},
      {"/wide", {"text/html; charset=utf-8", "<title>t</title><p>\xe4\xb8\xad caf\xc3\xa9</p>"}},
  };
  // Holds pages by reference, so the map has to be declared before the server and outlive it. A
  // path not in the map gives nullopt.
  PageServer server([&pages](const std::string& path) -> std::optional<PageServer::Page> {
    const auto page = pages.find(path);
    if (page == pages.end()) return std::nullopt;
    return page->second;
  });
  auto c = Connect();
  ASSERT_TRUE(c);
  Session session(*c);
  Reply started = session.Start();
  ASSERT_TRUE(started.ok) << "session.new: " << started.error;
  const std::string version = started.result["capabilities"].value("browserVersion", "");
  // atoi stops at the first character that isn't a digit, so "153.0" gives 153. A missing version
  // gives 0 and is skipped as well.
  if (std::atoi(version.c_str()) < 153)
    GTEST_SKIP() << "Firefox " << version << " keeps no response data (153 or later)";
  std::vector<json> completed;
  c->SetEventHandler([&](const json& e) {
    if (e["method"] == "network.responseCompleted") completed.push_back(e["params"]);
  });
  // The subscription and the collector both have to be in place before the first navigation, as
  // neither reaches back to responses that came earlier.
  Reply subscribed = c->Call("session.subscribe", {{"events", {"network.responseCompleted"}}}, 10000);
  ASSERT_TRUE(subscribed.ok) << "session.subscribe: " << subscribed.error;
  Reply collector = c->Call("network.addDataCollector",
                            {{"dataTypes", {"response"}}, {"maxEncodedDataSize", 10000000}}, 10000);
  ASSERT_TRUE(collector.ok) << "network.addDataCollector: " << collector.error;
  Reply tree = c->Call("browsingContext.getTree", json::object(), 10000);
  ASSERT_TRUE(tree.ok && !tree.result["contexts"].empty()) << "browsingContext.getTree: " << tree.error;
  const std::string context = tree.result["contexts"][0]["context"];

  for (const auto& [path, page] : pages) {
    SCOPED_TRACE(path);
    completed.clear();
    const std::string url = server.Url(path);
    Reply navigated = c->Call("browsingContext.navigate",
                              {{"context", context}, {"url", url}, {"wait", "complete"}}, 30000);
    ASSERT_TRUE(navigated.ok) << "browsingContext.navigate: " << navigated.error;
    json done;
    // Matches by navigation id, so that a response to another request is not taken for the
    // document's. The match is copied into done, which stays null until there is one.
    auto found = [&] {
      for (const auto& e : completed)
        if (e["navigation"] == navigated.result["navigation"]) done = e;
      return !done.is_null();
    };
    // The event can arrive while the navigate call is still waiting for its answer, so what has
    // been collected is looked at before waiting for more.
    if (!found()) c->Pump(10000, found);
    ASSERT_FALSE(done.is_null()) << "no network.responseCompleted for the navigation in 10 s";
    Reply data = c->Call("network.getData",
                         {{"dataType", "response"}, {"request", done["request"]["request"]}}, 10000);
    ASSERT_TRUE(data.ok) << "network.getData: " << data.error;
    Reply charset = c->Call("script.evaluate",
                            {{"expression", "document.characterSet"},
                             {"target", {{"context", context}, {"sandbox", "tarnwick"}}},
                             {"awaitPromise", false}},
                            10000);
    ASSERT_TRUE(charset.ok) << "script.evaluate: " << charset.error;
    const std::string value = data.result["bytes"]["value"];
    // The body size reported with the response is handed over too, since the text alone can stand
    // for more than one run of bytes.
    const size_t size = BodySize(done["response"]);
    std::string bytes, error;
    ASSERT_TRUE(
        ServedBytes(value, charset.result["result"]["value"].get<std::string>(), &bytes, &error, size))
        << error;
    // Compared byte for byte with what the server sent, so a page that merely looks the same when
    // decoded fails.
    EXPECT_EQ(bytes, page.body) << "characterSet " << charset.result["result"]["value"] << ", response "
                                << done["response"].dump();
  }
}

// Has to stay the last test: it takes down the browser that the suite shares.
TEST_F(LiveTest, ABrowserThatEndsClosesTheConnection) {
  auto c = Connect();
  ASSERT_TRUE(c);
  Session session(*c);
  ASSERT_TRUE(session.Start().ok);
  Reply tree = c->Call("browsingContext.getTree", json::object(), 10000);
  ASSERT_TRUE(tree.ok && !tree.result["contexts"].empty()) << "browsingContext.getTree: " << tree.error;
  // An answer that never comes: the wait ends because the browser went.
  int pending = c->Send("script.evaluate", {{"expression", "new Promise(() => {})"},
                                            {"target", {{"context", tree.result["contexts"][0]["context"]}}},
                                            {"awaitPromise", true}});
  // The timeout proves that the promise really stays open. Without it, the wait after the teardown
  // might end for another reason.
  ASSERT_EQ(c->Wait(pending, 200).error, "timeout");
  pending = c->Send("script.evaluate", {{"expression", "new Promise(() => {})"},
                                        {"target", {{"context", tree.result["contexts"][0]["context"]}}},
                                        {"awaitPromise", true}});
  // Copied because the teardown sets firefox_ to -1, and the check below would then ask about
  // process 1.
  const pid_t group = firefox_;
  TearDownTestSuite();
  // Nothing of the browser's is left: not it, nor any of its content processes.
  errno = 0;
  // Signal 0 delivers nothing and just asks whether the group has a member. A zombie still counts
  // as one, so ESRCH also shows that the group's processes were reaped.
  EXPECT_EQ(kill(-group, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // Far longer than needed: the closed connection should end the wait, and the error must say
  // "closed", not "timeout".
  Reply r = c->Wait(pending, 30000);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("closed", 0), 0u) << r.error;
  EXPECT_FALSE(c->Alive());
  std::cout << "whole run "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count()
            << " ms\n";
}

}  // namespace
}  // namespace bidi
