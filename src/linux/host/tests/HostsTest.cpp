// The socket directory, host listing, and the browser host itself with a fake
// browser behind it, so routing can be checked message by message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "DevTools.h"
#include "Framing.h"
#include "TestSupport.h"
#include "linux/host/Hosts.h"

namespace hosts {
namespace {

using json = nlohmann::json;
using devtools::Connection;
using devtools::Reply;
using devtools::test::Eventually;
using devtools::test::ProcessAlive;
using devtools::test::ScopedEnv;
using devtools::test::ScratchDir;

// The address is zeroed and at most its size less one is copied, so the path ends in a NUL and a
// longer one is cut. The caller owns the returned descriptor; on failure it is closed here and -1
// returned. Nothing needs to accept: the kernel completes a connect to a listening socket by
// itself.
int Listen(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(SocketDirectory, CreatedPrivateWhenMissing) {
  ScratchDir scratch;
  ScopedEnv runtime("XDG_RUNTIME_DIR", scratch.path());
  // The umask is process-wide, so it is put back before the first assertion that could leave the
  // test.
  mode_t old = umask(0);  // even a permissive umask must not widen it
  std::string error;
  std::string dir = SocketDirectory(&error);
  umask(old);
  ASSERT_EQ(dir, scratch.path() + "/tarnwick") << error;
  struct stat st {};
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits, so the mode must be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(SocketDirectory(&error), dir);  // and accepted as it is the next time
}

TEST(SocketDirectory, FallsBackToTmpWithoutAnAbsoluteRuntimeDir) {
  std::string expected = "/tmp/tarnwick-" + std::to_string(geteuid());
  const std::string relative = "relative/dir";
  // The cast gives the null pointer the same type as &relative. Without it the braced list would
  // have no single element type and the loop would not compile.
  for (const std::string* value : {static_cast<const std::string*>(nullptr), &relative}) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", value);
    std::string error;
    std::string dir = SocketDirectory(&error);
    // The shared fallback may have been left unsafe by someone else; then the error names it.
    EXPECT_TRUE(dir == expected || error.rfind(expected, 0) == 0) << dir << " / " << error;
  }
}

// The socket directory and the browser's profile are refused alike when
// others could reach into them, and nothing is started on them.
TEST(PrivateDirectories, UnsafeOnesAreRefused) {
  // make gets the directory to spoil and the scratch folder around it. expected is what follows
  // the directory and a colon in the error.
  struct Case {
    const char* what;
    std::function<void(const std::string& dir, const std::string& scratch)> make;
    std::string expected;
  };
  // The modes are set with chmod after mkdir because mkdir's mode is narrowed by the umask, while
  // chmod's is taken as it is.
  const std::vector<Case> cases = {
      {"open to all", [](auto& d, auto&) { mkdir(d.c_str(), 0700), chmod(d.c_str(), 0755); },
       "mode 0755 is open to others"},
      {"open to the group", [](auto& d, auto&) { mkdir(d.c_str(), 0700), chmod(d.c_str(), 0770); },
       "mode 0770 is open to others"},
      {"searchable by others", [](auto& d, auto&) { mkdir(d.c_str(), 0700), chmod(d.c_str(), 0701); },
       "mode 0701 is open to others"},
      {"a symbolic link to a good directory",
       [](auto& d, auto& s) {
         mkdir((s + "/real").c_str(), 0700);
         ASSERT_EQ(symlink((s + "/real").c_str(), d.c_str()), 0);
       },
       "is a symbolic link"},
      {"a dangling symbolic link", [](auto& d, auto&) { ASSERT_EQ(symlink("/nonexistent/x", d.c_str()), 0); },
       "is a symbolic link"},
      {"a plain file", [](auto& d, auto&) { std::ofstream(d) << "x"; }, "is not a directory"},
  };
  // The socket directory, and the browser's profile under the data folder.
  struct Place {
    const char* under;
    // Both checks have this signature, so one table of bad directories serves for both.
    std::string (*check)(std::string*);
  };
  for (const Place& place :
       {Place{"/tarnwick", SocketDirectory}, Place{"/tarnwick/browser", ProfileDirectory}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(place.under) + ": " + c.what);
      ScratchDir scratch, other;
      // The folder under test gets the scratch path, and the other variable points at a folder
      // with nothing wrong in it, so the error expected below can be about dir alone.
      const bool socket = place.check == SocketDirectory;
      ScopedEnv runtime("XDG_RUNTIME_DIR", socket ? scratch.path() : other.path());
      ScopedEnv data("XDG_DATA_HOME", socket ? other.path() : scratch.path());
      ScopedEnv host("TARNWICK_BROWSER_HOST", std::string(TARNWICK_TEST_HOST));
      ScopedEnv browser("TARNWICK_BROWSER", std::string(TARNWICK_TEST_FAKE_BROWSER));
      std::string dir = scratch.path() + place.under;
      // The profile lies one level deeper, and make creates a single level. The parent is made
      // private so that it is not what gets refused.
      if (!socket) mkdir((scratch.path() + "/tarnwick").c_str(), 0700);
      c.make(dir, scratch.path());
      std::string error;
      EXPECT_EQ(place.check(&error), "");
      EXPECT_EQ(error, dir + ": " + c.expected);
      // Hosts are listed from the socket directory, so a bad profile folder is no reason for the
      // listing to fail.
      if (socket) {
        std::string listError;
        EXPECT_TRUE(ListHosts(&listError).empty());
        EXPECT_EQ(listError, error);
      }
      // No browser is started on a folder that is not safe.
      Opened opened;
      std::string openError;
      EXPECT_FALSE(OpenBrowserWindow("http://127.0.0.1/", &opened, &openError));
      // The reason has to come through the opening unchanged, directory and all.
      EXPECT_EQ(openError, error);
    }
  }
}

TEST(ProfileDirectory, UnderHomeWithoutAnAbsoluteDataFolder) {
  const std::string relative = "relative/dir";
  for (const std::string* value : {static_cast<const std::string*>(nullptr), &relative}) {
    ScratchDir home;
    ScopedEnv homeVariable("HOME", home.path());
    ScopedEnv data("XDG_DATA_HOME", value);
    // With no umask to help, the private modes checked below must come from ProfileDirectory
    // itself.
    mode_t old = umask(0);
    std::string error;
    std::string dir = ProfileDirectory(&error);
    umask(old);
    ASSERT_EQ(dir, home.path() + "/.local/share/tarnwick/browser") << error;
    // Every folder it made is private, the profile most of all.
    for (const char* made :
         {"/.local", "/.local/share", "/.local/share/tarnwick", "/.local/share/tarnwick/browser"}) {
      struct stat st {};
      ASSERT_EQ(lstat((home.path() + made).c_str(), &st), 0) << made;
      EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
    }
    // The second call meets folders that exist and must accept them.
    EXPECT_EQ(ProfileDirectory(&error), dir);
  }
}

TEST(SocketDirectory, RefusesADirectoryOfAnotherOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  ScratchDir scratch;
  ScopedEnv runtime("XDG_RUNTIME_DIR", scratch.path());
  std::string dir = scratch.path() + "/tarnwick";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // The mode stays 0700, so the owner is the one thing left to object to.
  ASSERT_EQ(chown(dir.c_str(), 12345, 12345), 0);
  std::string error;
  EXPECT_EQ(SocketDirectory(&error), "");
  EXPECT_EQ(error, dir + ": owned by uid 12345");
}

TEST(ListHosts, KeepsLiveSocketsAndRemovesStaleOnes) {
  ScratchDir scratch;
  ScopedEnv runtime("XDG_RUNTIME_DIR", scratch.path());
  std::string error;
  std::string dir = SocketDirectory(&error);
  ASSERT_FALSE(dir.empty()) << error;
  // A name made of a number and .sock, with a listener behind it, is what counts as a host. The
  // number is read as the browser's pid.
  int live = Listen(dir + "/111.sock");
  ASSERT_GE(live, 0);
  int stale = Listen(dir + "/222.sock");
  // Closing a listener does not unlink its path, so a connect to it is now refused.
  close(stale);  // its socket file stays behind, as after a killed host
  // This one listens but its name is no pid, so it is neither listed nor removed.
  int other = Listen(dir + "/abc.sock");
  // The name fits but this is a plain file. The sweep must leave alone what is not a socket.
  std::ofstream(dir + "/333.sock") << "not a socket";
  std::ofstream(dir + "/444.txt") << "x";

  auto hosts = ListHosts(&error);
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].browserPid, 111);
  // The host's pid is that of the process listening on the socket, here the test itself, and not
  // the 111 of the name.
  EXPECT_EQ(hosts[0].hostPid, getpid());
  EXPECT_EQ(hosts[0].socketPath, dir + "/111.sock");
  EXPECT_NE(access((dir + "/222.sock").c_str(), F_OK), 0);
  for (const char* kept : {"/111.sock", "/abc.sock", "/333.sock", "/444.txt"})
    EXPECT_EQ(access((dir + kept).c_str(), F_OK), 0) << kept;
  close(live);
  close(other);

  std::string openError;
  EXPECT_EQ(Connection::Open(dir + "/222.sock", &openError), nullptr);
  EXPECT_NE(openError.find("222.sock"), std::string::npos);
  // A socket address on Linux holds 108 bytes of path, so 200 do not fit. Open has to fail rather
  // than connect to a shortened path.
  EXPECT_EQ(Connection::Open(std::string(200, 'x'), &openError), nullptr);
}

// Hosts started through LaunchHost with the fake browser behind them, in a
// socket directory and a data folder of their own.
class HostEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", scratch_.path());
    data_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", scratch_.path() + "/data");
    hostExe_ = std::make_unique<ScopedEnv>("TARNWICK_BROWSER_HOST", std::string(TARNWICK_TEST_HOST));
    browser_ = std::make_unique<ScopedEnv>("TARNWICK_BROWSER", std::string(TARNWICK_TEST_FAKE_BROWSER));
  }
  // Each host is told to stop, and both it and its browser must be gone before the scratch folder
  // is removed. With no host listed this does nothing, so a test may call it between its own cases
  // and the framework can still call it at the end.
  void TearDown() override {
    std::string error;
    for (const auto& host : ListHosts(&error)) {
      kill(host.hostPid, SIGTERM);
      EXPECT_TRUE(Eventually([&] { return !ProcessAlive(host.hostPid) && !ProcessAlive(host.browserPid); }));
    }
  }
  // Expects exactly one host afterwards, so it is for tests with no other live host in their
  // socket directory. On failure it returns pids of 0, which callers must not signal: kill with
  // pid 0 reaches the caller's own group.
  Host Launch() {
    std::string error;
    EXPECT_TRUE(LaunchHost("http://127.0.0.1:9/start", &error)) << error;
    auto hosts = ListHosts(&error);
    EXPECT_EQ(hosts.size(), 1u) << error;
    return hosts.empty() ? Host{0, 0, ""} : hosts[0];
  }
  // A failed connection is recorded but does not stop the test, and the caller then holds a null
  // pointer.
  std::unique_ptr<Connection> Connect(const Host& host) {
    std::string error;
    auto connection = Connection::Open(host.socketPath, &error);
    EXPECT_TRUE(connection) << error;
    return connection;
  }
  // Spells the path out instead of asking ProfileDirectory, so the tests have something
  // independent to compare with.
  std::string Profile() const { return scratch_.path() + "/data/tarnwick/browser"; }

  // Declared before the variables, so it is destroyed after them: the environment stops pointing
  // at the folder before the folder goes.
  ScratchDir scratch_;
  std::unique_ptr<ScopedEnv> runtime_, data_, hostExe_, browser_;
};

class HostTest : public HostEnv, public ::testing::WithParamInterface<const char*> {
 protected:
  // The base sets the folders and programs first. The pipe's variable must be in place before
  // Launch, because a process gets its environment when it starts.
  void SetUp() override {
    HostEnv::SetUp();
    pipe_ = std::make_unique<ScopedEnv>("TARNWICK_DEVTOOLS_PIPE", std::string(GetParam()));
  }
  std::unique_ptr<ScopedEnv> pipe_;
};

TEST_P(HostTest, StartsTheBrowserWithItsPipeAndAPrivateProfile) {
  Host host = Launch();
  ASSERT_GT(host.hostPid, 0);
  // The socket is named after the browser's pid, not the host's.
  EXPECT_EQ(host.socketPath, scratch_.path() + "/tarnwick/" + std::to_string(host.browserPid) + ".sock");
  auto c = Connect(host);
  // The fake reports the arguments and pid it really got, and the answer itself shows that
  // requests and replies pass through host and pipe.
  Reply r = c->Call("Fake.argv", {}, {}, 5000);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.result["pid"], host.browserPid);
  std::vector<std::string> argv = r.result["argv"];
  std::string profile = Profile();
  std::string pipe =
      std::string(GetParam()) == "cbor" ? "--remote-debugging-pipe=cbor" : "--remote-debugging-pipe";
  // Compared whole and in order, so a flag added, dropped or moved in the launcher has to be
  // changed here too.
  std::vector<std::string> expected = {TARNWICK_TEST_FAKE_BROWSER,   pipe,
                                       "--user-data-dir=" + profile, "--no-first-run",
                                       "--no-default-browser-check", "--disable-background-networking",
                                       "--disable-component-update", "--disable-sync",
                                       "--start-maximized",          "--ozone-platform=x11"};
  if (geteuid() == 0) expected.push_back("--no-sandbox");
  // The page comes last, after the flag that root alone gets.
  expected.push_back("http://127.0.0.1:9/start");
  EXPECT_EQ(argv, expected);
  for (const auto& arg : argv) EXPECT_EQ(arg.find("remote-debugging-port"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(lstat(profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The host is detached from us: another session, not our child.
  EXPECT_NE(getsid(host.hostPid), getsid(0));
  // waitpid gives -1 because the host is not among the test's children. It would give 0 for a
  // child still running.
  EXPECT_EQ(waitpid(host.hostPid, nullptr, WNOHANG), -1);
}

TEST_P(HostTest, ClientsWithTheSameIdsGetTheirOwnReplies) {
  Host host = Launch();
  auto a = Connect(host);
  auto b = Connect(host);
  // 3 << 20 is 3,145,728 bytes, far more than one read or write on a socket can be counted on to
  // move, so the host must put the reply together from pieces.
  int bigA = a->Send("Fake.big", {{"size", 3 << 20}});
  int idB = b->Send("Echo", {{"from", "b"}});
  int idA = a->Send("Echo", {{"from", "a"}});
  int silentB = b->Send("Fake.silent");
  int failB = b->Send("Fake.fail");
  // Equal ids are the point of the test: the host has to tell the clients apart by something other
  // than the id they sent.
  EXPECT_EQ(bigA, idB);  // both connections count from the same start
  Reply rb = b->Wait(idB, 5000);
  ASSERT_TRUE(rb.ok) << rb.error;
  EXPECT_EQ(rb.result["params"]["from"], "b");
  // The fake answers in the order it reads, so the big reply comes before this one and a has to
  // keep it aside for the later Wait.
  Reply ra = a->Wait(idA, 5000);
  ASSERT_TRUE(ra.ok) << ra.error;
  EXPECT_EQ(ra.result["params"]["from"], "a");
  Reply big = a->Wait(bigA, 5000);
  ASSERT_TRUE(big.ok) << big.error;
  EXPECT_EQ(big.result["value"].get_ref<const std::string&>().size(), 3u << 20);
  // No reply will come, so this wait runs its full length and is kept to 50 ms.
  EXPECT_EQ(b->Wait(silentB, 50).error, "timeout");
  EXPECT_EQ(b->Wait(failB, 5000).error, "it failed");
}

TEST_P(HostTest, EventsFollowTheirSessions) {
  Host host = Launch();
  auto a = Connect(host);
  auto b = Connect(host);
  std::vector<json> seenA, seenB;
  a->SetEventHandler([&](const json& e) { seenA.push_back(e); });
  b->SetEventHandler([&](const json& e) { seenB.push_back(e); });
  // The fake numbers sessions in order, so a gets S1 here and b gets S2 below.
  Reply attached = a->Call("Target.attachToTarget", {{"targetId", "T1"}, {"flatten", true}}, {}, 5000);
  ASSERT_TRUE(attached.ok);
  std::string session = attached.result["sessionId"];
  ASSERT_TRUE(b->Call("Target.attachToTarget", {{"targetId", "T1"}, {"flatten", true}}, {}, 5000).ok);

  // b sends these requests, yet most of the events are not for b: who caused an event must not
  // decide who receives it. The reply follows the event out of the fake, so the events leave in
  // the order written here.
  auto emit = [&](const json& event) { ASSERT_TRUE(b->Call("Fake.emit", {{"event", event}}, {}, 5000).ok); };
  emit({{"method", "Page.loadEventFired"}, {"params", json::object()}, {"sessionId", session}});
  // With no sessionId this belongs to the browser as a whole, and both clients get it.
  emit({{"method", "Target.targetCreated"}, {"params", {{"targetInfo", {{"targetId", "T2"}}}}}});
  // A child session auto-attached under a's session belongs to a.
  emit({{"method", "Target.attachedToTarget"},
        {"params", {{"sessionId", "C1"}, {"targetInfo", {{"targetId", "F1"}}}}},
        {"sessionId", session}});
  // Reaches a because the attach event before it tied C1 to a's session.
  emit({{"method", "Runtime.executionContextCreated"}, {"params", json::object()}, {"sessionId", "C1"}});
  emit({{"method", "Target.detachedFromTarget"}, {"params", {{"sessionId", "C1"}}}, {"sessionId", session}});
  // C1 was detached just before, so this event has no owner left and is dropped.
  emit({{"method", "Runtime.consoleAPICalled"}, {"params", json::object()}, {"sessionId", "C1"}});
  // No client has attached to S99, so this is dropped as well.
  emit({{"method", "Page.frameNavigated"}, {"params", json::object()}, {"sessionId", "S99"}});
  // b took in its events while waiting for its replies. a has been idle since attaching and has to
  // read its own now.
  a->Pump(100);

  auto methods = [](const std::vector<json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["method"]);
    return out;
  };
  // Five of the seven events: the two after the detach are missing.
  EXPECT_EQ(methods(seenA), (std::vector<std::string>{
                                "Page.loadEventFired", "Target.targetCreated", "Target.attachedToTarget",
                                "Runtime.executionContextCreated", "Target.detachedFromTarget"}));
  EXPECT_EQ(methods(seenB), std::vector<std::string>{"Target.targetCreated"});
  ASSERT_FALSE(seenA.empty());
  EXPECT_EQ(seenA[0]["sessionId"], session);  // events pass through unchanged
}

TEST_P(HostTest, AutoAttachedSessionsGoToTheClientThatAskedForThem) {
  Host host = Launch();
  auto a = Connect(host);
  auto b = Connect(host);
  std::vector<std::string> seenA, seenB;
  a->SetEventHandler([&](const json& e) {
    seenA.push_back(e.value("sessionId", "-") + " " + e["method"].get<std::string>());
  });
  b->SetEventHandler([&](const json& e) {
    seenB.push_back(e.value("sessionId", "-") + " " + e["method"].get<std::string>());
  });
  // This request is what makes a the owner of sessions that the browser attaches by itself later.
  ASSERT_TRUE(a->Call("Target.setAutoAttach",
                      {{"autoAttach", true}, {"waitForDebuggerOnStart", false}, {"flatten", true}}, {}, 5000)
                  .ok);
  // The attach event carries no sessionId of its own, only the new P1 in its params. It must still
  // go to a alone, unlike the targetCreated event of the test above, which went to both.
  ASSERT_TRUE(b->Call("Fake.emit",
                      {{"event", {{"method", "Target.attachedToTarget"}, {"params", {{"sessionId", "P1"}}}}}},
                      {}, 5000)
                  .ok);
  ASSERT_TRUE(
      b->Call(
           "Fake.emit",
           {{"event", {{"method", "Page.lifecycleEvent"}, {"params", json::object()}, {"sessionId", "P1"}}}},
           {}, 5000)
          .ok);
  a->Pump(100);
  // The dash stands for an event without a sessionId.
  EXPECT_EQ(seenA, (std::vector<std::string>{"- Target.attachedToTarget", "P1 Page.lifecycleEvent"}));
  EXPECT_TRUE(seenB.empty());
}

TEST_P(HostTest, AClientLeavingDetachesOnlyWhatWasItsAlone) {
  Host host = Launch();
  auto a = Connect(host);
  auto b = Connect(host);
  Reply own = a->Call("Target.attachToTarget", {{"targetId", "T1"}}, {}, 5000);
  ASSERT_TRUE(own.ok);
  // No attach comes before these calls. Using a session id in a request is enough to count as its
  // user, and after the next line there are two.
  ASSERT_TRUE(a->Call("Echo", {}, "SHARED", 5000).ok);
  ASSERT_TRUE(b->Call("Echo", {}, "SHARED", 5000).ok);
  ASSERT_TRUE(a->Call("Target.setAutoAttach", {{"autoAttach", true}}, {}, 5000).ok);
  int pending = a->Send("Fake.big", {{"size", 1 << 20}});  // its reply arrives after a is gone
  (void)pending;
  a.reset();

  json log;
  // The host notices a's departure in its own time, so the log is asked for again until the detach
  // shows.
  ASSERT_TRUE(Eventually([&] {
    Reply r = b->Call("Fake.log", {}, {}, 5000);
    log = r.result["methods"];
    return r.ok && std::count(log.begin(), log.end(), "Target.detachFromTarget") > 0;
  }));
  // The host detached a's own session and turned auto-attach off, and kept the shared one.
  std::vector<std::string> methods = log;
  // One detach, for the session a attached to. A second would mean that SHARED was taken from b.
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "Target.detachFromTarget"), 1);
  // One call is a's own, and the other is the host's turning it off. The log is the one that first
  // showed a detach, so the host's call has to be in it by then.
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "Target.setAutoAttach"), 2);
  EXPECT_TRUE(b->Call("Echo", {}, "SHARED", 5000).ok);
  EXPECT_TRUE(ProcessAlive(host.browserPid));
}

TEST_P(HostTest, BrowserExitEndsTheHostAndKeepsTheProfile) {
  Host host = Launch();
  std::ofstream(Profile() + "/kept") << "a login";
  auto c = Connect(host);
  // Left unanswered on purpose, so that it is still open when the browser goes.
  int pending = c->Send("Fake.silent");
  c->Send("Fake.exit");
  // The wait has to end because the connection closed. An answer of "timeout" after the full
  // minute would mean the host had left the client hanging.
  EXPECT_EQ(c->Wait(pending, 60000).error, "closed");
  EXPECT_FALSE(c->Alive());
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(host.hostPid); }));
  // A host that ends in order removes its socket itself, before ListHosts has a chance to sweep
  // it.
  EXPECT_NE(access(host.socketPath.c_str(), F_OK), 0);
  EXPECT_EQ(access((Profile() + "/kept").c_str(), F_OK), 0) << "the profile went with its browser";
  std::string error;
  EXPECT_TRUE(ListHosts(&error).empty());
}

TEST_P(HostTest, AKilledHostTakesTheBrowserWithItAndLeavesAStaleSocket) {
  Host host = Launch();
  auto c = Connect(host);
  int pending = c->Send("Fake.silent");
  // SIGKILL gives the host no chance to clean up. The browser goes because its pipe closes with
  // the host, and the fake exits when it can read no more.
  kill(host.hostPid, SIGKILL);
  EXPECT_EQ(c->Wait(pending, 60000).error, "closed");
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(host.browserPid); }));
  std::string error;
  // The listing is what removes the stale socket, so it has to run before the check below.
  EXPECT_TRUE(ListHosts(&error).empty());
  EXPECT_NE(access(host.socketPath.c_str(), F_OK), 0);  // removed as stale
  // The next host sweeps temporary profiles that hosts of earlier versions left.
  const std::string old = scratch_.path() + "/tarnwick/profile-" + std::to_string(host.hostPid);
  ASSERT_EQ(mkdir(old.c_str(), 0700), 0);
  Host next = Launch();
  EXPECT_NE(access(old.c_str(), F_OK), 0);
  EXPECT_TRUE(Connect(next)->Call("Echo", {}, {}, 5000).ok);
}

TEST_P(HostTest, MalformedClientInputDoesNotDisturbTheHost) {
  Host host = Launch();
  auto good = Connect(host);
  // A bare socket is used because Connection would frame its messages properly.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, host.socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Four messages, each ended by a NUL: no JSON, an id without a method, a method without an id,
  // and an array. The write leaves out the NUL that the compiler adds at the end of the literal.
  static const char kJunk[] = "garbage\0{\"id\":5}\0{\"method\":\"NoId\"}\0[]\0";
  ASSERT_EQ(write(fd, kJunk, sizeof kJunk - 1), static_cast<ssize_t>(sizeof kJunk - 1));
  // Wraps the same socket, so the good request below has to be served after the junk on one
  // connection.
  auto bad = Connection::Adopt(fd);
  int after = bad->Send("Echo", {{"still", "here"}});
  Reply r = bad->Wait(after, 5000);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(bad->Wait(5, 0).error, "unknown id");  // the reply "invalid request" to id 5 was not asked for
  // Browser-side junk too.
  ASSERT_TRUE(good->Call("Fake.raw", {{"text", "{broken"}}, {}, 5000).ok);
  // Well formed, but no request has this id, so the host has no client to give the reply to.
  ASSERT_TRUE(good->Call("Fake.raw", {{"text", "{\"id\":999999,\"result\":{}}"}}, {}, 5000).ok);
  EXPECT_TRUE(good->Call("Echo", {}, {}, 5000).ok);
}

TEST_P(HostTest, RefusesAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Host host = Launch();
  // Let another user reach the socket at all, so that the host's own check is what stops it.
  std::string dir = scratch_.path() + "/tarnwick";
  // 0711 lets others pass through the folders without listing them, and 0666 on the socket lets
  // them connect. mkdtemp and the private socket directory would otherwise stop them first.
  chmod(scratch_.path().c_str(), 0711);
  chmod(dir.c_str(), 0711);
  chmod(host.socketPath.c_str(), 0666);
  // The child reports by exit status alone: 0 for cut off, 1 for a reply, 2 when it could not
  // change user and 3 when it could not connect.
  pid_t child = fork();
  if (child == 0) {
    // The group goes first, because after giving up root the process may no longer change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, host.socketPath.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(3);
    // sizeof counts the literal's closing NUL, which here ends the message.
    static const char kRequest[] = "{\"id\":1,\"method\":\"Fake.argv\",\"params\":{}}";
    // Without MSG_NOSIGNAL a closed connection could kill the child with SIGPIPE, and its exit
    // status would be lost.
    if (send(fd, kRequest, sizeof kRequest, MSG_NOSIGNAL) != sizeof kRequest) _exit(0);  // already cut off
    char buffer[64];
    _exit(read(fd, buffer, sizeof buffer) <= 0 ? 0 : 1);  // cut off, no reply
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The directory is made private again before the assertions that follow, because ListHosts in
  // TearDown refuses one that is open to others.
  chmod(dir.c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the other user got a reply; 3: could not even connect";
  EXPECT_TRUE(Connect(host)->Call("Echo", {}, {}, 5000).ok);
}

TEST_P(HostTest, LaunchReportsWhyItCannotStart) {
  std::string error;
  {
    // Each override lasts for its block, so the next block starts again from the fixture's values.
    ScopedEnv none("TARNWICK_BROWSER", std::string("/nonexistent/browser"));
    EXPECT_FALSE(LaunchHost("http://127.0.0.1/", &error));
    EXPECT_EQ(error, "TARNWICK_BROWSER: /nonexistent/browser is not a program");
  }
  {
    // With nothing named and an empty search path, the choice has no candidate left.
    ScopedEnv empty("PATH", std::string("/nonexistent"));
    ScopedEnv unset("TARNWICK_BROWSER", nullptr);
    EXPECT_FALSE(LaunchHost("http://127.0.0.1/", &error));
    EXPECT_EQ(error, "no browser found: install chromium or firefox-esr");
  }
  {
    ScopedEnv missing("TARNWICK_BROWSER_HOST", std::string("/nonexistent/host"));
    EXPECT_FALSE(LaunchHost("http://127.0.0.1/", &error));
    EXPECT_FALSE(error.empty());
  }
  // Anything that looks like an option is refused as the page, since it would otherwise reach the
  // browser's command line as a flag.
  EXPECT_FALSE(LaunchHost("--user-data-dir=/tmp/x", &error));
  EXPECT_NE(error.find("usage"), std::string::npos);
  EXPECT_TRUE(ListHosts(&error).empty());
}

// Firefox named outright starts no host of the Chromium family's.
TEST_F(HostEnv, FirefoxNamedOutrightIsNoChromium) {
  const std::string firefox = scratch_.path() + "/firefox-esr";
  // The script is runnable, so the refusal below is about its name and not about a missing
  // program.
  std::ofstream(firefox) << "#!/bin/sh\nexit 0\n";
  ASSERT_EQ(chmod(firefox.c_str(), 0755), 0);
  ScopedEnv named("TARNWICK_BROWSER", firefox);
  Opened opened;
  std::string error;
  EXPECT_FALSE(OpenBrowserWindow("http://127.0.0.1/", &opened, &error));
  EXPECT_EQ(error, "TARNWICK_BROWSER: " + firefox + " is Firefox, not of the Chromium family");
  EXPECT_TRUE(ListHosts(&error).empty());
}

// A process whose arguments are args, in the folder cwd; ended with the scope.
class Stand {
 public:
  Stand(const std::string& cwd, std::vector<std::string> args) {
    // Returns once the child runs its program: until then its command line
    // is ours, which no lock check may see (a busy machine shows it).
    int ran[2];
    if (pipe2(ran, O_CLOEXEC) != 0) ran[0] = ran[1] = -1;
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(127);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (ran[0] < 0) return;
    close(ran[1]);
    pollfd ends{ran[0], POLLIN, 0};
    if (pid_ > 0) poll(&ends, 1, 10000);  // the write end closes at exec or exit
    close(ran[0]);
  }
  ~Stand() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  int pid() const { return pid_; }

 private:
  int pid_;
};

// gethostname need not end a shortened name with a NUL. The zeroed buffer and the byte held back
// make sure that there is one.
std::string HostName() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// Chromium's lock on the profile, as it finds it at start: a stale one is
// taken over, a live browser on the profile that no host serves is said in
// one line and nothing is started.
TEST_F(HostEnv, TheProfileLockIsTakenOverOnlyWhenStale) {
  std::string error;
  // This call also creates the folder, so the locks can be laid in it before any host has run.
  const std::string profile = ProfileDirectory(&error);
  ASSERT_EQ(profile, Profile()) << error;
  const std::string data = scratch_.path() + "/data/tarnwick";
  // A shell that waits, with a browser's profile argument among its own (a
  // loop, so that the shell stays rather than becoming its one command).
  auto sleeper = [](const std::string& cwd, const std::string& arg) {
    // After -c and the script, sh becomes $0 and arg becomes $1. The script uses neither, but both
    // stand in the process's command line, where a browser's profile is looked for.
    return std::make_unique<Stand>(
        cwd, std::vector<std::string>{"/bin/sh", "-c", "while :; do sleep 1; done", "sh", arg});
  };
  struct Case {
    const char* what;
    std::function<std::string()> lock;  // sets the lock up; what it points to ("" for none)
    std::string refused;                // the line, with PID for the process's pid; empty: taken over
  };
  // Lives outside the cases so that the process a lock names is still running during LaunchHost.
  // The lock functions capture it by reference and replace it.
  std::unique_ptr<Stand> process;
  std::vector<Case> cases = {
      {"no lock", [] { return std::string(); }, ""},
      {"a dead process on this machine",
       [&] {
         // Started, noted and ended at once, which leaves a pid that existed a moment ago and now
         // belongs to a dead process.
         process = sleeper("/", "x");
         int pid = process->pid();
         process.reset();
         return HostName() + "-" + std::to_string(pid);
       },
       ""},
      {"a live process that is no browser of the profile",
       [&] { return HostName() + "-" + std::to_string(getpid()); }, ""},
      {"a browser on another profile",
       [&] {
         process = sleeper("/", "--user-data-dir=" + scratch_.path());
         return HostName() + "-" + std::to_string(process->pid());
       },
       ""},
      {"not a lock Chromium writes", [] { return std::string("garbage"); }, ""},
      {"a browser on the profile, started by hand",
       [&] {
         process = sleeper("/", "--user-data-dir=" + profile);
         return HostName() + "-" + std::to_string(process->pid());
       },
       profile + " is in use by a browser (pid PID) that Tarnwick did not start: close it and try again"},
      {"a browser on the profile, named from its own folder",
       [&] {
         // The argument is just "browser", which names the profile only when resolved against the
         // process's own folder, data. Comparing it as text with the full path would miss it.
         process = sleeper(data, "--user-data-dir=browser");
         return HostName() + "-" + std::to_string(process->pid());
       },
       profile + " is in use by a browser (pid PID) that Tarnwick did not start: close it and try again"},
      {"a browser on another machine", [] { return std::string("elsewhere.example-4242"); },
       profile + " is in use by a browser on elsewhere.example (if none runs there, remove " + profile +
           "/SingletonLock)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made here and not in the table, so that each process starts in its own case. The text is a
    // host name, a dash and a pid: elsewhere.example-4242 gives the machine elsewhere.example.
    const std::string target = c.lock();
    // A refused case leaves its links behind, and symlink fails on a name that exists, so each is
    // unlinked first.
    for (const char* name : {"/SingletonLock", "/SingletonSocket", "/SingletonCookie"}) {
      unlink((profile + name).c_str());
      if (!target.empty()) {
        // Wrapping one side in std::string compares the text; two bare pointers would compare
        // addresses.
        ASSERT_EQ(symlink(name == std::string("/SingletonLock") ? target.c_str() : "/tmp/gone",
                          (profile + name).c_str()),
                  0);
      }
    }
    std::string refused = c.refused;
    // Only some cases have a process, and the line of a browser on another machine has no PID to
    // replace.
    if (size_t at = refused.find("PID"); at != std::string::npos && process)
      refused.replace(at, 3, std::to_string(process->pid()));
    const bool started = LaunchHost("http://127.0.0.1:9/start", &error);
    if (refused.empty()) {
      EXPECT_TRUE(started) << error;
      // The stale lock is gone with its socket and cookie (the fake browser makes none).
      struct stat st {};
      // lstat looks at the link itself. These links point nowhere, so stat would call them missing
      // even if they were still there.
      for (const char* name : {"/SingletonLock", "/SingletonSocket", "/SingletonCookie"})
        EXPECT_NE(lstat((profile + name).c_str(), &st), 0) << name;
    } else {
      EXPECT_FALSE(started);
      EXPECT_EQ(error, refused);
      // A readable link shows that the refused launch left the lock for the browser that holds it.
      char kept[256] = {};
      EXPECT_GT(readlink((profile + "/SingletonLock").c_str(), kept, sizeof kept - 1), 0) << "lock removed";
    }
    EXPECT_EQ(ListHosts(&error).size(), refused.empty() ? 1u : 0u);
    TearDown();  // the next case starts with no host
    // Ended only now, because LaunchHost had to find it alive.
    process.reset();
  }
}

// A browser on the profile that a host serves is not taken over either: the
// host that would start a second one says whose it is.
TEST_F(HostEnv, ABrowserThatAHostServesKeepsItsProfile) {
  Host first = Launch();
  ASSERT_GT(first.hostPid, 0);
  // The fake browser writes no lock, so the test makes the one Chromium would. The pid in it is
  // alive and was started with this profile as an argument, which is what makes the lock count.
  ASSERT_EQ(symlink((HostName() + "-" + std::to_string(first.browserPid)).c_str(),
                    (Profile() + "/SingletonLock").c_str()),
            0);
  std::string error;
  // LaunchHost sets out to start a host of its own, while OpenBrowserWindow would have used the
  // running one.
  EXPECT_FALSE(LaunchHost("http://127.0.0.1:9/start", &error));
  EXPECT_EQ(error, Profile() + " is in use by the browser (pid " + std::to_string(first.browserPid) +
                       ") of another Tarnwick browser host (pid " + std::to_string(first.hostPid) + ")");
  EXPECT_TRUE(Connect(first)->Call("Echo", {}, {}, 5000).ok);
}

// One browser per user: the first open starts it, later ones ask it for a
// window; a host that is gone is replaced.
TEST_F(HostEnv, OpeningUsesTheRunningBrowser) {
  Opened first, second;
  std::string error;
  ASSERT_TRUE(OpenBrowserWindow("http://127.0.0.1:9/a", &first, &error)) << error;
  EXPECT_GT(first.host.hostPid, 0);
  EXPECT_EQ(first.targetId, "");  // started on the page
  ASSERT_TRUE(OpenBrowserWindow("http://127.0.0.1:9/b", &second, &error)) << error;
  EXPECT_EQ(second.host.browserPid, first.host.browserPid);
  // T1 is the first id the fake gives out, so the first opening asked for no target.
  EXPECT_EQ(second.targetId, "T1");
  Reply created = Connect(first.host)->Call("Fake.created", {}, {}, 5000);
  ASSERT_TRUE(created.ok);
  // The params are compared whole, so a further field in the request would fail here.
  EXPECT_EQ(created.result["params"], json({{"url", "http://127.0.0.1:9/b"}, {"newWindow", true}}));
  EXPECT_EQ(ListHosts(&error).size(), 1u);

  // Its host killed: the socket it left is passed over and a new browser started.
  kill(first.host.hostPid, SIGKILL);
  // The wait looks at the process and not at ListHosts, which would remove the stale socket that
  // the next opening is meant to meet.
  ASSERT_TRUE(Eventually([&] { return !ProcessAlive(first.host.browserPid); }));
  ASSERT_EQ(access(first.host.socketPath.c_str(), F_OK), 0);
  Opened third;
  ASSERT_TRUE(OpenBrowserWindow("http://127.0.0.1:9/c", &third, &error)) << error;
  EXPECT_NE(third.host.browserPid, first.host.browserPid);
  EXPECT_EQ(third.targetId, "");
  EXPECT_NE(access(first.host.socketPath.c_str(), F_OK), 0);
}

// A browser that is closing refuses the window: the open waits for it to go
// and starts another.
TEST_F(HostEnv, ABrowserThatIsClosingIsReplaced) {
  Opened first, second;
  std::string error;
  ASSERT_TRUE(OpenBrowserWindow("http://127.0.0.1:9/a", &first, &error)) << error;
  // From here on the fake refuses the next window and exits 300 ms later, so the opening below
  // meets a browser that still answers but will not serve.
  ASSERT_TRUE(Connect(first.host)->Call("Fake.closing", {}, {}, 5000).ok);
  ASSERT_TRUE(OpenBrowserWindow("http://127.0.0.1:9/b", &second, &error)) << error;
  EXPECT_NE(second.host.browserPid, first.host.browserPid);
  EXPECT_EQ(second.targetId, "");
  // Checked without waiting: the opening must not have returned before the old browser was gone.
  EXPECT_FALSE(ProcessAlive(first.host.browserPid));
}

// Two programs that open at the same moment get one browser between them.
TEST_F(HostEnv, OpeningsAtOnceStartOneBrowser) {
  // Each thread writes its own slot of these arrays, and they are read after the joins, so no lock
  // is needed.
  Opened opened[4];
  bool ok[4] = {};
  std::vector<std::thread> openers;
  for (int i = 0; i < 4; ++i)
    openers.emplace_back([&, i] {
      std::string error;
      ok[i] = OpenBrowserWindow("http://127.0.0.1:9/" + std::to_string(i), &opened[i], &error);
    });
  for (auto& t : openers) t.join();
  int started = 0;
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(ok[i]) << i;
    EXPECT_EQ(opened[i].host.browserPid, opened[0].host.browserPid) << i;
    // An empty targetId marks the opening that started the browser, and it adds 1. Of the four,
    // one starts it and three get a window in it.
    started += opened[i].targetId.empty();
  }
  EXPECT_EQ(started, 1);
  std::string error;
  EXPECT_EQ(ListHosts(&error).size(), 1u);
}

// The same behaviour whichever way the pipe speaks.
INSTANTIATE_TEST_SUITE_P(Pipe, HostTest, ::testing::Values("json", "cbor"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace hosts
