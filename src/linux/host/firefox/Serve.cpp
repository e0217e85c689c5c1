// Starting Firefox for the host, and the host's life around the router.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "Bidi.h"
#include "DevTools.h"
#include "FirefoxHost.h"
#include "Framing.h"
#include "linux/host/Hosts.h"

namespace bidi::host {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Firefox listens about 1.4 s after it starts; a loaded machine takes longer.
constexpr int kListenMs = 45000;
// The most Firefox keeps of one response for a collector.
constexpr int kMaxCollected = 200000000;

int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Whether Firefox has exited, leaving it a zombie: until it is reaped its pid
// is nobody else's, so its group can still be ended without hitting another.
bool Exited(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Ends Firefox, SIGTERM first so it writes the profile out, and what it
// started that stayed in its group; then reaps it.
void EndFirefox(pid_t pid) {
  if (!Exited(pid)) {
    kill(pid, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!Exited(pid) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

int ConnectLoopback(int port, std::string* error) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = "127.0.0.1:" + std::to_string(port) + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The host's socket at path, bound 0600 and listening; -1 with *error when not.
int Listen(const std::string& path, ino_t* inode, std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    *error = path + ": path too long";
    return -1;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  unlink(path.c_str());  // a stale socket of an earlier browser with the same pid
  struct stat st {};
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      chmod(path.c_str(), 0600) != 0 || listen(listener, 64) != 0 || lstat(path.c_str(), &st) != 0) {
    *error = path + ": " + strerror(errno);
    if (listener >= 0) close(listener);
    return -1;
  }
  *inode = st.st_ino;
  return listener;
}

// A stop signal came (SIGCHLD is Firefox's, told apart by waitid).
bool Told(int signals) {
  signalfd_siginfo info;
  bool told = false;
  while (read(signals, &info, sizeof info) == sizeof info) told |= info.ssi_signo != SIGCHLD;
  return told;
}

}  // namespace

int Serve(const std::string& firefox, const std::string& url,
          const std::function<void(const std::string&)>& report) {
  auto fail = [&](const std::string& why) {
    report("error: " + why);
    return 1;
  };
  std::string error;
  std::string dir = hosts::SocketDirectory(&error);
  if (dir.empty()) return fail(error);
  std::string profile = hosts::ProfileDirectory(&error, "firefox");
  if (profile.empty()) return fail(error);
  if (!ClaimProfile(profile, &error)) return fail(error);
  // A file left by an earlier run names a port nobody listens on any more.
  const std::string serverFile = profile + "/WebDriverBiDiServer.json";
  if (unlink(serverFile.c_str()) != 0 && errno != ENOENT) return fail(serverFile + ": " + strerror(errno));

  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&watched, sig);
  sigprocmask(SIG_BLOCK, &watched, nullptr);
  int signals = signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  int err[2], execFailed[2];
  if (signals < 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(execFailed, O_CLOEXEC) != 0)
    return fail(std::string("cannot set up: ") + strerror(errno));

  // The remote agent listens on 127.0.0.1 only, on a port the system picks.
  std::vector<std::string> args = {firefox, "--profile", profile, "--no-remote", "--remote-debugging-port",
                                   "0",     url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t host = getpid();
  pid_t pid = fork();
  if (pid < 0) return fail(std::string("fork: ") + strerror(errno));
  if (pid == 0) {
    // Its own group, so that what it leaves behind is ended with it; and it
    // goes with the host, as Chromium does when its pipe closes.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != host) _exit(127);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err[1], 2);
    sigprocmask(SIG_UNBLOCK, &watched, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // Under Wayland too: only X11 windows are found and stacked.
    setenv("MOZ_ENABLE_WAYLAND", "0", 1);
    execv(firefox.c_str(), argv.data());
    int errorNumber = errno;
    ssize_t ignored = write(execFailed[1], &errorNumber, sizeof errorNumber);
    (void)ignored;
    _exit(127);
  }
  setpgid(pid, pid);
  close(err[1]);
  close(execFailed[1]);
  int execError = 0;
  ssize_t got;
  while ((got = read(execFailed[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
  }
  close(execFailed[0]);
  if (got == sizeof execError) {
    waitpid(pid, nullptr, 0);
    return fail(firefox + ": " + strerror(execError));
  }
  bool exited = false;
  auto stop = [&](const std::string& why) {
    EndFirefox(pid);
    return fail(why);
  };

  // The port: from the line on stderr, or the file in the profile.
  int port = 0;
  std::string line, lastLine;
  bool stderrOpen = true;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kListenMs);
  while (port == 0 && !exited) {
    if (Clock::now() >= deadline)
      return stop("Firefox did not listen within " + std::to_string(kListenMs / 1000) + " s");
    pollfd p[2] = {{stderrOpen ? err[0] : -1, POLLIN, 0}, {signals, POLLIN, 0}};
    if (poll(p, 2, std::min(MillisecondsLeft(deadline), 100)) < 0 && errno != EINTR) break;
    if (p[0].revents) {
      char chunk[4096];
      ssize_t n = read(err[0], chunk, sizeof chunk);
      stderrOpen = n != 0;  // closed: the file, or Firefox's exit, tells the rest
      for (ssize_t i = 0; i < n && port == 0; ++i) {
        if (chunk[i] != '\n') {
          if (line.size() < 4096) line.push_back(chunk[i]);
          continue;
        }
        if (!ParseListeningLine(line, &port, &error) && error != "not the listening line") return stop(error);
        if (!line.empty()) lastLine = line;
        line.clear();
      }
    }
    if (p[1].revents) {
      signalfd_siginfo info;
      while (read(signals, &info, sizeof info) == sizeof info)
        if (info.ssi_signo != SIGCHLD) return stop("stopped while Firefox started");
    }
    exited = Exited(pid);
    if (port == 0 && access(serverFile.c_str(), F_OK) == 0 && !ReadServerFile(profile, &port, &error)) {
      port = 0;  // still being written
    }
  }
  if (port == 0) {
    // Firefox on a profile in use shows a dialog and exits 0 without listening.
    return stop("Firefox exited without listening" + (lastLine.empty() ? std::string() : ": " + lastLine));
  }

  // Firefox goes on writing to stderr while it grants the session: read on,
  // or a full pipe would stop it before it answers.
  devtools::SetNonBlocking(err[0]);
  Router router;
  if (stderrOpen) router.DrainWhileWaiting(err[0]);
  int fd = ConnectLoopback(port, &error);
  if (fd < 0 || !router.Connect(fd, port, 10000, &error)) return stop("Firefox's remote agent: " + error);
  json session;
  if (!router.StartSession(kSessionStartMs, &error, &session)) {
    // Somebody reached the port first: not a browser we can call ours.
    return stop("Firefox refused the session: " + error);
  }
  // Firefox keeps a response's body only for a collector that was there
  // before the response came: the host's, added first, makes every page from
  // here on readable as served. The start page loaded before it; its readers
  // serialise the document instead. (Started on about:blank and sent to the
  // start page afterwards, Firefox left the keyboard's focus in its address
  // bar, where a user's first keys would go.) A Firefox before 153 has no
  // collectors.
  json collector, ignored;
  if (!router.Call("network.addDataCollector",
                   {{"dataTypes", {"response"}}, {"maxEncodedDataSize", kMaxCollected}}, 5000, &collector,
                   &error))
    std::fprintf(stderr, "tarnwick-browser-host: no data collector (%s): pages are read as serialised\n",
                 error.c_str());
  // And which response served each document, for programs that come later.
  json events = json::array();
  for (size_t i = 0; i < kPageEventCount; ++i) events.push_back(kPageEvents[i]);
  if (router.Call("session.subscribe", {{"events", std::move(events)}}, 5000, &ignored, &error))
    router.KeepPages();
  // The tabs there are already, known to the pages' state from here on.
  json tree;
  if (router.Call("browsingContext.getTree", json::object(), 5000, &tree, &error)) router.SeedPages(tree);
  // Maximised, as a first window of a browser is; a Firefox without the
  // command keeps the size it had.
  json windows;
  if (router.Call("browser.getClientWindows", json::object(), 5000, &windows, &error) &&
      windows.contains("clientWindows") && windows["clientWindows"].is_array())
    for (const json& window : windows["clientWindows"])
      if (window.contains("clientWindow"))
        router.Call("browser.setClientWindowState",
                    {{"clientWindow", window["clientWindow"]}, {"state", "maximized"}}, 5000, &ignored,
                    &error);

  // Told to stop while Firefox granted the session, which may take a minute:
  // not said to be ready.
  if (Told(signals)) {
    router.EndSession(2000);
    return stop("stopped while Firefox started");
  }
  if (Exited(pid)) return stop("Firefox exited as it started");

  std::string socketPath = dir + "/" + std::to_string(pid) + kSocketSuffix;
  ino_t inode = 0;
  int listener = Listen(socketPath, &inode, &error);
  if (listener < 0) return stop(error);
  report("ok " + std::to_string(pid) + " " + socketPath);

  // A socket removed from under the host (a cleaner of /tmp, the folder
  // deleted) is made again, else no program could reach this Firefox and
  // none could start another on its profile.
  int ticks = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  const itimerspec every{{5, 0}, {5, 0}};
  if (ticks >= 0) timerfd_settime(ticks, 0, &every, nullptr);
  // stderr is drained while serving, so a chatty Firefox never blocks on it.
  std::vector<int> waits = {signals, err[0], ticks};
  router.Run(listener, &waits, [&](int ready) {
    if (ready == err[0]) {
      char chunk[4096];
      ssize_t n;
      while ((n = read(err[0], chunk, sizeof chunk)) > 0) {
      }
      if (n == 0) waits[1] = -1;
      return false;
    }
    if (ready == ticks) {
      uint64_t count;
      if (read(ticks, &count, sizeof count) < 0) return false;
      struct stat st {};
      if (lstat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode) return false;
      std::string why;
      int fresh = hosts::SocketDirectory(&why).empty() ? -1 : Listen(socketPath, &inode, &why);
      if (fresh < 0) {
        std::fprintf(stderr, "tarnwick-browser-host: %s: the socket is gone, ending\n", why.c_str());
        return true;
      }
      close(listener);
      listener = fresh;
      router.Listen(fresh);
      return false;
    }
    bool told = Told(signals);
    exited = exited || Exited(pid);
    return told || exited;
  });
  if (ticks >= 0) close(ticks);
  unlink(socketPath.c_str());
  close(listener);
  router.CloseClients();
  // The browser is free again before it goes; a Firefox that is still there
  // goes with its host, as Chromium goes when its pipe closes.
  router.EndSession(exited ? 0 : 2000);
  EndFirefox(pid);
  close(err[0]);
  return 0;  // the profile is kept: logins and cookies outlive the browser
}

}  // namespace bidi::host
