// The host and client against a real Chromium on a private Xvfb display, with
// pages served on 127.0.0.1 by a small server in this process. Skipped, with
// the reason, where there is no browser or no Xvfb.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "DevTools.h"
#include "TestSupport.h"
#include "linux/host/Hosts.h"
#include "tests/LiveBasics.h"

namespace devtools {
namespace {

using hosts::Host;
using hosts::LaunchHost;
using hosts::ListHosts;

using json = nlohmann::json;
using test::Eventually;
using test::ProcessAlive;
using test::ScratchDir;

// The served page and the checks share this constant: PageTarget takes a target as loaded only
// when it reports this title, and several tests compare document.title with it.
const char kTitle[] = "Tarnwick live page";

// Every path gives the same page; one under /spin makes it spin.
std::optional<PageServer::Page> LivePage(const std::string& path) {
  std::string body = std::string("<html><head><title>") + kTitle + "</title></head><body><p>Hello</p>";
  // The loop starts 200 ms after the script runs, which leaves the title time to reach the target
  // list before the page stops responding; PageTarget waits for that title on this page too.
  if (path.rfind("/spin", 0) == 0) body += "<script>setTimeout(() => { for (;;) {} }, 200)</script>";
  return PageServer::Page{"text/html", body + "</body></html>"};
}

// The tests share one display, one scratch directory and one page server, all held in static
// members. Each test starts a host of its own, and a host that its test does not kill keeps
// running until TearDownTestSuite, so later tests must expect to find older hosts listed.
class LiveTest : public ::testing::Test {
 protected:
  // A reason left in skip_ makes SetUp skip each test. The early returns rely on that, because
  // they leave scratch_ and server_ null and the tests use both without checking.
  static void SetUpTestSuite() {
    skip_.clear();
    bool browser = access("/usr/lib/chromium/chromium", X_OK) == 0;
    for (const char* name :
         {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "microsoft-edge"})
      browser = browser || OnPath(name);
    if (!browser) {
      skip_ = "no Chromium-family browser on PATH";
      return;
    }
    if (!OnPath("Xvfb")) {
      skip_ = "no Xvfb on PATH";
      return;
    }
    // xvfb_ is set even when no display number comes back, so the teardown can still end that
    // process.
    const std::string display = StartXvfb(&xvfb_);
    if (display.empty()) {
      skip_ = "Xvfb did not start";
      return;
    }
    setenv("DISPLAY", (":" + display).c_str(), 1);
    scratch_ = new ScratchDir;
    // A private runtime directory keeps hosts from outside this run off the list that ListHosts
    // gives; the first test counts on that.
    setenv("XDG_RUNTIME_DIR", scratch_->path().c_str(), 1);
    setenv("TARNWICK_BROWSER_HOST", TARNWICK_TEST_HOST, 1);
    unsetenv("TARNWICK_BROWSER");
    server_ = new PageServer(LivePage);
  }

  static void TearDownTestSuite() {
    std::string error;
    for (const auto& host : ListHosts(&error)) {
      kill(host.hostPid, SIGTERM);
      // The browser still uses the display and a profile under scratch_, so wait for it to go
      // before both are taken away below.
      Eventually([&] { return !ProcessAlive(host.browserPid); });
    }
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      // Xvfb is a direct child and has to be reaped here, unlike the browsers above, whose end can
      // only be polled for.
      waitpid(xvfb_, nullptr, 0);
      xvfb_ = -1;
    }
    // Both pointers are still null when the setup stopped early, and deleting null does nothing.
    delete server_;
    server_ = nullptr;
    delete scratch_;
    scratch_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  // Each browser gets a profile of its own: these tests keep several at once.
  static std::string NewProfileHome() {
    // The counter makes the paths differ: the first call gives data1/tarnwick/browser under the
    // scratch directory, the second data2/tarnwick/browser. The call also changes XDG_DATA_HOME
    // for the whole process, so it has to come before the launch it is meant for.
    static int made = 0;
    std::string home = scratch_->path() + "/data" + std::to_string(++made);
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    return home + "/tarnwick/browser";
  }

  // Starts a host and finds it among those already running.
  static Host Launch(const std::string& url) {
    NewProfileHome();
    std::string error;
    // LaunchHost does not say which host it started, so the new one is found by comparison: with
    // browser 500 listed before, and 500 and 620 after, the host of 620 is returned.
    std::vector<Host> before = ListHosts(&error);
    EXPECT_TRUE(LaunchHost(url, &error)) << error;
    for (const auto& host : ListHosts(&error)) {
      bool known = false;
      for (const auto& old : before) known |= old.browserPid == host.browserPid;
      if (!known) return host;
    }
    // ASSERT_ macros return without a value and so do not compile in a function that returns one;
    // the helpers here record a failure and return a fallback instead.
    ADD_FAILURE() << "the new host is not listed";
    return Host{0, 0, ""};
  }

  // Gives null, with a failure recorded, when the connection cannot be opened; callers must ASSERT
  // on the result before they use it.
  static std::unique_ptr<Connection> Connect(const Host& host) {
    std::string error;
    auto connection = Connection::Open(host.socketPath, &error);
    EXPECT_TRUE(connection) << error;
    return connection;
  }

  // The page target showing url once its title is there.
  static std::string PageTarget(Connection& c, const std::string& url) {
    // A failed call only means another try, since the browser may still be starting. The id stays
    // empty if no match turns up in time. The limit is checked between tries, so a last call of up
    // to 5 s can run past the 30 s.
    std::string id;
    Eventually(
        [&] {
          Reply r = c.Call("Target.getTargets", {}, {}, 5000);
          if (!r.ok) return false;
          for (const auto& t : r.result["targetInfos"])
            if (t["type"] == "page" && t["url"] == url && t["title"] == kTitle) id = t["targetId"];
          return !id.empty();
        },
        30000);  // a loaded machine can take long to start a browser
    return id;
  }

  // With flatten, the session's traffic shares this connection and is told apart by the session
  // id, which is why the id returned here is passed to later calls.
  static std::string Attach(Connection& c, const std::string& target) {
    Reply r = c.Call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, {}, 5000);
    EXPECT_TRUE(r.ok) << r.error;
    return r.ok ? r.result.value("sessionId", "") : "";
  }

  // Gives the expression's value, or the error text as a JSON string when the call fails. A call
  // that runs out of time therefore compares equal to "timeout". An undefined result has no value
  // and comes back as null.
  static json Evaluate(Connection& c, const std::string& session, const std::string& expression,
                       int timeoutMs) {
    Reply r =
        c.Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, session, timeoutMs);
    return r.ok ? r.result["result"].value("value", json()) : json(r.error);
  }

  static void CheckAnswers(const std::string& url);

  static inline std::string skip_;
  static inline pid_t xvfb_ = -1;
  static inline ScratchDir* scratch_ = nullptr;
  static inline PageServer* server_ = nullptr;
};

TEST_F(LiveTest, AHostStartedByAProcessThatExitsServesThePage) {
  std::string url = server_->Url("/page");
  // Set before the fork, so that the child inherits XDG_DATA_HOME while this process keeps the
  // path for the checks at the end.
  const std::string profile = NewProfileHome();
  pid_t launcher = fork();
  if (launcher == 0) {
    std::string error;
    // _exit skips the exit handlers and static destructors the child inherited from the test
    // program; the status carries the result of LaunchHost to the parent.
    _exit(LaunchHost(url, &error) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(launcher, &status, 0), launcher);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::string error;
  auto hosts = ListHosts(&error);
  // Exactly one host holds only because this test is defined first and googletest runs tests in
  // that order by default; a test that launches a host must not be put above it.
  ASSERT_EQ(hosts.size(), 1u) << error;
  auto c = Connect(hosts[0]);
  ASSERT_TRUE(c);
  Reply version = c->Call("Browser.getVersion", {}, {}, 10000);
  ASSERT_TRUE(version.ok) << version.error;
  EXPECT_NE(version.result.value("product", "").find("Chrom"), std::string::npos);
  std::string target = PageTarget(*c, url);
  ASSERT_FALSE(target.empty());
  std::string session = Attach(*c, target);
  EXPECT_EQ(Evaluate(*c, session, "document.title", 5000), kTitle);
  EXPECT_TRUE(ProcessAlive(hosts[0].browserPid));
  // No TCP debugging port anywhere on its command line.
  EXPECT_EQ(access((profile + "/DevToolsActivePort").c_str(), F_OK), -1);
  // This file shows that the path really is the profile in use; without it, the missing port file
  // above would prove nothing.
  EXPECT_EQ(access((profile + "/Local State").c_str(), F_OK), 0) << "not the browser's profile";
}

TEST_F(LiveTest, TwoClientsAtOnce) {
  std::string url = server_->Url("/two");
  Host host = Launch(url);
  auto a = Connect(host);
  auto b = Connect(host);
  ASSERT_TRUE(a && b);
  std::string target = PageTarget(*a, url);
  ASSERT_FALSE(target.empty());
  std::string sa = Attach(*a, target), sb = Attach(*b, target);
  // Both clients attach to the same page, yet each must get a session of its own.
  EXPECT_NE(sa, sb);
  // Interleaved requests, waited for in the other order.
  int a1 = a->Send("Runtime.evaluate", {{"expression", "1 + 1"}, {"returnByValue", true}}, sa);
  int b1 = b->Send("Runtime.evaluate", {{"expression", "'b'.repeat(3)"}, {"returnByValue", true}}, sb);
  int a2 = a->Send("Target.getTargets");
  int b2 = b->Send("Browser.getVersion");
  // On each connection the later request is waited for first. The reply to a1 may arrive during
  // the wait for a2, so it must be kept until its own id is asked for.
  EXPECT_TRUE(b->Wait(b2, 5000).ok);
  EXPECT_TRUE(a->Wait(a2, 5000).ok);
  Reply rb = b->Wait(b1, 5000);
  Reply ra = a->Wait(a1, 5000);
  ASSERT_TRUE(ra.ok && rb.ok) << ra.error << rb.error;
  EXPECT_EQ(ra.result["result"]["value"], 2);
  EXPECT_EQ(rb.result["result"]["value"], "bbb");
  // One leaving disturbs neither the other nor the browser.
  a.reset();
  EXPECT_EQ(Evaluate(*b, sb, "document.title", 5000), kTitle);
  EXPECT_TRUE(ProcessAlive(host.browserPid));
}

TEST_F(LiveTest, AKilledBrowserFailsTheWaitAtOnce) {
  std::string url = server_->Url("/killed-browser");
  Host host = Launch(url);
  auto c = Connect(host);
  ASSERT_TRUE(c);
  std::string session = Attach(*c, PageTarget(*c, url));
  int never =
      c->Send("Runtime.evaluate", {{"expression", "new Promise(() => {})"}, {"awaitPromise", true}}, session);
  // The promise never settles, so no reply can come. This short wait proves that the request
  // really hangs before the browser is killed under the next one.
  ASSERT_EQ(c->Wait(never, 200).error, "timeout");
  int pending =
      c->Send("Runtime.evaluate", {{"expression", "new Promise(() => {})"}, {"awaitPromise", true}}, session);
  kill(host.browserPid, SIGKILL);
  // "closed", not "timeout": the wait ended because the host went, long before its limit.
  EXPECT_EQ(c->Wait(pending, 120000).error, "closed");
  EXPECT_FALSE(c->Alive());
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(host.hostPid); }));
  // Checked only after the host has gone, since it may remove its socket at any point up to its
  // exit.
  EXPECT_NE(access(host.socketPath.c_str(), F_OK), 0);
}

TEST_F(LiveTest, AKilledHostTakesTheBrowserWithIt) {
  std::string url = server_->Url("/killed-host");
  Host host = Launch(url);
  auto c = Connect(host);
  ASSERT_TRUE(c);
  ASSERT_FALSE(PageTarget(*c, url).empty());
  // SIGKILL cannot be caught, so the host gets no chance to end its browser or remove its socket.
  // The browser must go all the same, and ListHosts must not report it from what is left behind.
  kill(host.hostPid, SIGKILL);
  EXPECT_EQ(c->Call("Target.getTargets", {}, {}, 120000).error, "closed");
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(host.browserPid); }));
  std::string error;
  for (const auto& h : ListHosts(&error)) EXPECT_NE(h.browserPid, host.browserPid);
}

TEST_F(LiveTest, ASpinningPageCostsOnlyItsTimeOut) {
  std::string url = server_->Url("/spin");
  Host host = Launch(url);
  auto c = Connect(host);
  ASSERT_TRUE(c);
  // Until the loop starts, evaluating "1" gives the number 1, so the polling below goes on until a
  // call comes back as "timeout".
  std::string session = Attach(*c, PageTarget(*c, url));
  // Once the page's script spins, reads of it give up at their time-out ...
  ASSERT_TRUE(Eventually([&] { return Evaluate(*c, session, "1", 300) == "timeout"; }));
  // ... while the browser itself still answers.
  EXPECT_TRUE(c->Call("Target.getTargets", {}, {}, 5000).ok);
  EXPECT_TRUE(c->Alive());
}

TEST_F(LiveTest, BothPipesGiveTheSameAnswers) {
  for (std::string mode : {"json", "cbor"}) {
    SCOPED_TRACE(mode);
    // Must be set before CheckAnswers launches its host; the old value returns at the end of each
    // round.
    test::ScopedEnv pipe("TARNWICK_DEVTOOLS_PIPE", mode);
    CheckAnswers(server_->Url("/" + mode));
  }
}

void LiveTest::CheckAnswers(const std::string& url) {
  Host host = Launch(url);
  auto c = Connect(host);
  ASSERT_TRUE(c);
  std::vector<std::string> events;
  c->SetEventHandler([&](const json& e) { events.push_back(e["method"]); });
  std::string target = PageTarget(*c, url);
  ASSERT_FALSE(target.empty());
  std::string session = Attach(*c, target);
  EXPECT_EQ(Evaluate(*c, session, "document.title", 5000), kTitle);
  // The doubled backslashes leave the escapes for the page's JavaScript to decode. The text covers
  // one to four bytes of UTF-8 per character: the surrogate pair d83d de00 is U+1F600 and must
  // come back as one character.
  EXPECT_EQ(Evaluate(*c, session, "'A\\u00e9\\u4e2d\\ud83d\\ude00' + 'x'.repeat(3)", 5000),
            "A\u00e9\u4e2d\U0001F600xxx");
  // 2 ** 40 is 1099511627776, too large for 32 bits, so a narrowed integer would show here.
  EXPECT_EQ(Evaluate(*c, session, "[1, -2, 2.5, 2 ** 40, true, null, {a: 'b'}]", 5000),
            json::parse(R"([1, -2, 2.5, 1099511627776, true, null, {"a": "b"}])"));
  EXPECT_TRUE(Evaluate(*c, session, "6 * 7", 5000).is_number_integer());  // whole numbers alike on both pipes
  Reply bad = c->Call("Runtime.evaluate", {{"expression", "1"}}, "no-such-session", 5000);
  EXPECT_FALSE(bad.ok);
  EXPECT_FALSE(bad.error.empty());
  // Page events are sent only after Page.enable, so it has to come before the reload.
  ASSERT_TRUE(c->Call("Page.enable", {}, session, 5000).ok);
  ASSERT_TRUE(c->Call("Page.reload", {}, session, 5000).ok);
  // The condition looks through every recorded event, so a load event handled before Pump starts
  // counts too.
  EXPECT_TRUE(
      c->Pump(15000, [&] { return std::count(events.begin(), events.end(), "Page.loadEventFired") > 0; }));
}

}  // namespace
}  // namespace devtools
