#include "Hosts.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Choice.h"
#include "DevTools.h"
#include "Framing.h"

namespace hosts {

namespace {

bool Fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// How long a host may take to say it serves: Chromium's says at once,
// Firefox's once Firefox has granted it the session, 5-10 s after its start
// and more on a loaded machine (its own bounds add up to 125 s).
constexpr int kHostStartSeconds = 130;

bool IsExecutable(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

// A name made only of digits followed by suffix: the browser pid it stands for, or 0.
int BrowserPidOf(const char* name, const std::string& suffix) {
  const char* dot = std::strchr(name, '.');
  if (!dot || dot == name || suffix != dot || dot - name > 9) return 0;
  int pid = 0;
  for (const char* p = name; p < dot; ++p) {
    if (*p < '0' || *p > '9') return 0;
    pid = pid * 10 + (*p - '0');
  }
  return pid;
}

std::string HostExecutable() {
  if (const char* forced = getenv("TARNWICK_BROWSER_HOST"); forced && *forced) return forced;
  // Beside the program in the build tree; installed, in the private program
  // folder, found from the program's real path so that a moved or copied
  // installation still finds its own host and not another one.
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    const std::string path(self, static_cast<size_t>(n));
    const std::string dir = path.substr(0, path.rfind('/') + 1);
    for (const std::string& candidate :
         {dir + "tarnwick-browser-host", dir + TARNWICK_HOST_FROM_BIN "/tarnwick-browser-host"})
      if (IsExecutable(candidate)) return candidate;
  }
  if (const char* paths = getenv("PATH")) {
    std::string list = paths;
    for (size_t start = 0; start <= list.size();) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      std::string dir = list.substr(start, end - start);
      if (!dir.empty() && IsExecutable(dir + "/tarnwick-browser-host")) return dir + "/tarnwick-browser-host";
      start = end + 1;
    }
  }
  return {};
}

}  // namespace

namespace {

// dir as a directory of ours alone: created 0700 when missing, then refused
// unless it is a real directory (lstat: a planted symbolic link must not
// redirect us), owned by us and closed to everyone else.
std::string PrivateDirectory(const std::string& dir, std::string* error) {
  uid_t uid = geteuid();
  if (mkdir(dir.c_str(), 0700) == 0) {
    chmod(dir.c_str(), 0700);  // exactly 0700, whatever the umask
  } else if (errno != EEXIST) {
    Fail(error, dir + ": cannot create: " + strerror(errno));
    return {};
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    Fail(error, dir + ": " + strerror(errno));
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    Fail(error, dir + ": is a symbolic link");
    return {};
  }
  if (!S_ISDIR(st.st_mode)) {
    Fail(error, dir + ": is not a directory");
    return {};
  }
  if (st.st_uid != uid) {
    Fail(error, dir + ": owned by uid " + std::to_string(st.st_uid));
    return {};
  }
  if (st.st_mode & 077) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    Fail(error, dir + ": mode " + mode + " is open to others");
    return {};
  }
  return dir;
}

// Creates the missing folders of an absolute path, 0700 as the XDG base
// directory rules ask; folders already there are left as they are.
void MakeParents(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0700);
}

}  // namespace

std::string SocketDirectory(std::string* error) {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return PrivateDirectory(std::string(runtime) + "/tarnwick", error);
  return PrivateDirectory("/tmp/tarnwick-" + std::to_string(geteuid()), error);
}

std::string ProfileDirectory(std::string* error) { return ProfileDirectory(error, "browser"); }

std::string ProfileDirectory(std::string* error, const std::string& name) {
  std::string data;
  if (const char* xdg = getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    data = xdg;
  } else {
    const char* home = getenv("HOME");
    if (!home || home[0] != '/') {
      const passwd* user = getpwuid(geteuid());
      home = user && user->pw_dir && user->pw_dir[0] == '/' ? user->pw_dir : nullptr;
    }
    if (!home) {
      Fail(error, "no home folder for the browser profile (set HOME or XDG_DATA_HOME)");
      return {};
    }
    data = std::string(home) + "/.local/share";
  }
  while (data.size() > 1 && data.back() == '/') data.pop_back();
  std::string profile = data + "/tarnwick/" + name;
  MakeParents(profile);
  return PrivateDirectory(profile, error);
}

std::vector<Host> ListHosts(std::string* error, const std::string& suffix) {
  std::vector<Host> hosts;
  std::string dir = SocketDirectory(error);
  if (dir.empty()) return hosts;
  DIR* listing = opendir(dir.c_str());
  if (!listing) {
    Fail(error, dir + ": " + strerror(errno));
    return hosts;
  }
  while (dirent* entry = readdir(listing)) {
    int browserPid = BrowserPidOf(entry->d_name, suffix);
    if (browserPid <= 0) continue;
    std::string path = dir + "/" + entry->d_name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
        path.size() >= sizeof(sockaddr_un::sun_path))
      continue;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      unsigned uid = 0;
      int hostPid = 0;
      if (devtools::PeerCredentials(fd, &uid, &hostPid) && uid == geteuid())
        hosts.push_back(Host{browserPid, hostPid, path});
    } else if (errno == ECONNREFUSED || errno == ENOENT) {
      unlink(path.c_str());  // nobody listens: its host died without cleaning up
    }
    close(fd);
  }
  closedir(listing);
  std::sort(hosts.begin(), hosts.end(),
            [](const Host& a, const Host& b) { return a.browserPid < b.browserPid; });
  return hosts;
}

bool LaunchHost(const std::string& url, std::string* error, int* browserPid) {
  std::string dirError;
  if (SocketDirectory(&dirError).empty()) return Fail(error, dirError);
  std::string host = HostExecutable();
  if (host.empty()) return Fail(error, "tarnwick-browser-host not found");

  // The host reports "ok ..." or "error: ..." on this pipe once the browser runs.
  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) return Fail(error, std::string("pipe: ") + strerror(errno));
  std::string statusFd = "3";
  std::vector<char*> argv = {host.data(), const_cast<char*>("--status-fd"), statusFd.data(),
                             const_cast<char*>(url.c_str()), nullptr};

  pid_t child = fork();
  if (child < 0) {
    int err = errno;
    close(status[0]);
    close(status[1]);
    return Fail(error, std::string("fork: ") + strerror(err));
  }
  if (child == 0) {
    // Only async-signal-safe calls from here: the caller may have threads.
    setsid();
    pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    int report = fcntl(status[1], F_DUPFD, 10);
    if (report < 0 || dup2(report, 3) < 0) _exit(127);
    close_range(4, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &dfl, nullptr);
    execv(host.c_str(), argv.data());
    _exit(127);
  }
  close(status[1]);
  int childStatus = 0;
  while (waitpid(child, &childStatus, 0) < 0 && errno == EINTR) {
  }

  std::string said;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kHostStartSeconds);
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      close(status[0]);
      return Fail(error, "the browser host did not start in time");
    }
    pollfd p{status[0], POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[512];
    ssize_t n = read(status[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buffer, static_cast<size_t>(n));
    if (said.find('\n') != std::string::npos) break;
  }
  close(status[0]);
  said = said.substr(0, said.find('\n'));
  // "ok BROWSER-PID SOCKET"
  if (said.rfind("ok", 0) == 0) {
    if (browserPid) *browserPid = std::atoi(said.c_str() + 2);
    return true;
  }
  if (said.rfind("error: ", 0) == 0) return Fail(error, said.substr(7));
  return Fail(error, said.empty() ? "the browser host exited at start" : said);
}

LaunchLock::LaunchLock(const std::string& dir, std::string* error) {
  fd_ = open((dir + "/launch.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    Fail(error, dir + "/launch.lock: " + strerror(errno));
    return;
  }
  // Longer than a host takes to start, so a wait ends with the running browser.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kHostStartSeconds + 10);
  while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > deadline) {
      Fail(error, "another Tarnwick is still starting the browser");
      close(fd_);
      fd_ = -1;
      return;
    }
    poll(nullptr, 0, 50);
  }
}

LaunchLock::~LaunchLock() {
  if (fd_ >= 0) close(fd_);
}

namespace {

enum class Asked { kOpened, kUnreachable, kRefused };

// A new window of host's browser on url, brought to the front and maximised
// as a new browser's first window is.
Asked NewWindow(const Host& host, const std::string& url, std::string* targetId, std::string* error) {
  std::string ignored;
  auto connection = devtools::Connection::Open(host.socketPath, &ignored);
  if (!connection) return Asked::kUnreachable;
  constexpr int kTimeoutMs = 10000;
  devtools::Reply created =
      connection->Call("Target.createTarget", {{"url", url}, {"newWindow", true}}, {}, kTimeoutMs);
  if (!created.ok) {
    // A browser that is closing refuses new windows ("Failed to open a new
    // tab"): once it and its host are gone, a new one is started.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (connection->Alive() && std::chrono::steady_clock::now() < deadline) connection->Pump(100);
    if (!connection->Alive()) return Asked::kUnreachable;
    Fail(error, "the browser did not open a window: " + created.error);
    return Asked::kRefused;
  }
  *targetId = created.result.value("targetId", "");
  connection->Call("Target.activateTarget", {{"targetId", *targetId}}, {}, kTimeoutMs);
  devtools::Reply window =
      connection->Call("Browser.getWindowForTarget", {{"targetId", *targetId}}, {}, kTimeoutMs);
  if (window.ok && window.result.contains("windowId"))
    connection->Call("Browser.setWindowBounds",
                     {{"windowId", window.result["windowId"]}, {"bounds", {{"windowState", "maximized"}}}},
                     {}, kTimeoutMs);
  return Asked::kOpened;
}

}  // namespace

bool OpenBrowserWindow(const std::string& url, Opened* opened, std::string* error) {
  std::string dir = SocketDirectory(error);
  if (dir.empty()) return false;
  // A browser named outright that is not there is a setting to mend, said
  // whether or not another browser runs. Firefox's windows are its own
  // host's to open (bidi::host::OpenFirefoxWindow).
  if (const char* forced = getenv("TARNWICK_BROWSER"); forced && *forced) {
    browser::Choice chosen = browser::ChooseForThisProcess();
    if (!chosen.ok) return Fail(error, chosen.error);
    if (chosen.kind == browser::Kind::kFirefox)
      return Fail(error, "TARNWICK_BROWSER: " + chosen.path + " is Firefox, not of the Chromium family");
  }
  LaunchLock lock(dir, error);
  if (!lock.Held()) return false;
  std::string listError;
  for (const Host& host : ListHosts(&listError)) {
    std::string targetId;
    switch (NewWindow(host, url, &targetId, error)) {
      case Asked::kOpened:
        *opened = Opened{host, targetId};
        return true;
      case Asked::kRefused:
        return false;
      case Asked::kUnreachable:
        break;  // gone since it was listed: the next, or a new one
    }
  }
  int browserPid = 0;
  if (!LaunchHost(url, error, &browserPid)) return false;
  for (const Host& host : ListHosts(error))
    if (host.browserPid == browserPid) {
      *opened = Opened{host, {}};
      return true;
    }
  return Fail(error, "the browser host exited at start");
}

}  // namespace hosts
