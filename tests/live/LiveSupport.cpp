/*
 * Starts and stops child processes and builds the surroundings that the live tests run in: a
 * private X display with a window manager, a web server on the loopback address, and a scratch
 * folder. SuiteEnvironment::SetUp puts these together and hands the desktop and server to the
 * suite through its pointers; when something is missing it prints why and returns before setting
 * them. The environment variables are set before the programs that need them are spawned, because
 * a child gets a copy of the environment as it is at that moment. TearDown takes everything down
 * again, browsers before the display they are drawn on.
 */
#include "LiveSupport.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "linux/X11.h"
#include "linux/host/Hosts.h"
#include "linux/pages/devtools/DevTools.h"

extern char** environ;

namespace livetest {

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Builds the null-terminated array that the spawn call expects. The pointers lead into the given
// strings, which must outlive the array and stay unmodified.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Names are compared up to the '=', so an extra "LC_ALL=C" replaces an inherited LC_ALL. The old
// entry is dropped rather than followed by a second one, since a lookup usually takes the first
// match.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra)
      if (x.substr(0, x.find('=')) == name) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The child reads nothing, as its stdin is /dev/null. A negative out or err leaves that stream
// shared with the suite. Returns -1 if the spawn fails; otherwise the caller has to reap the pid,
// through WaitFor() or Kill().
int SpawnWith(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The copy made by dup2 loses the close-on-exec flag while the original keeps it, so the child
  // starts with the copy alone.
  posix_spawn_file_actions_adddup2(&actions, null, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
  std::vector<std::string> args = argv, envs = Environment(env);
  pid_t pid = 0;
  // The pointer arrays are temporaries that live until the call returns, and the strings behind
  // them are held by args and envs.
  const int rc =
      posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, Pointers(args).data(), Pointers(envs).data());
  posix_spawn_file_actions_destroy(&actions);
  close(null);
  return rc == 0 ? pid : -1;
}

}  // namespace

int Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int pid = SpawnWith(argv, env, null, null);
  close(null);
  return pid;
}

// Reaps the child and returns its exit status. A timeout, a failed waitpid and a death by signal
// all return -1; *signal is nonzero for the last and is not written for the first two.
int WaitFor(int pid, int timeoutMs, int* signal) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (signal) *signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Tested after waitpid, so a timeout of 0 still looks once without sleeping. A negative result
    // means there is no such child to wait for, for instance because it was reaped already.
    if (done < 0 || Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Kill(int pid) {
  // kill() takes 0 as the whole process group and -1 as every process it may signal, so a pid from
  // a failed or cleared spawn must stop here.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (WaitFor(pid, 3000) == -1) {
    kill(pid, SIGKILL);
    WaitFor(pid, 3000);
  }
}

// Collects both streams until each reaches its end, or kills the child once the timeout has
// passed. If the pipes or the process cannot be made, the default Result is returned.
Result Run(const std::vector<std::string>& argv, int timeoutMs, const std::vector<std::string>& env) {
  Result result;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
  const auto start = Clock::now();
  const int pid = SpawnWith(argv, env, out[1], err[1]);
  // The parent must drop its write ends, or the pipes would never report an end after the child
  // has closed its own.
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    return result;
  }
  const auto deadline = start + std::chrono::milliseconds(timeoutMs);
  // Both pipes are watched together: read one after the other, a child that filled the second pipe
  // would block while the first was still being waited on.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      result.killed = true;
      break;
    }
    // An interrupted poll is simply repeated, and the time left is worked out afresh on each
    // round, so interruptions do not extend the deadline.
    if (poll(fds, 2, int(left)) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hangup may come without POLLIN. The read that follows then returns 0, which is how the
      // end of the stream is noticed.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, std::size_t(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so the finished pipe drops out while the other keeps
        // its place.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  result.seconds = Since(start);
  // At most one of the two applies. After a timeout killed is set as well, which tells the suite's
  // own SIGKILL from a crash.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

bool HaveProgram(const std::string& name) {
  const char* path = getenv("PATH");
  std::string list = path ? path : "";
  // Runs while start <= size so that the last entry is tried too. For "/bin:/usr/bin", 13
  // characters long, start goes 0, 5 and then 14, which ends the loop.
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (access((list.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// ---- PageServer: one thread accepts, one thread per connection answers.

struct PageServer::Impl {
  int listener = -1;
  // A byte written to the second end wakes the poll in Accept(), which otherwise waits without a
  // time limit.
  int stopPipe[2] = {-1, -1};
  struct File {
    std::string type, body;
    bool cacheable = false;
  };
  std::map<std::string, File> files;               // by path
  std::map<std::string, std::string> directories;  // by prefix
  // Guards the maps above and the two lists below, since tests add pages while connections are
  // being answered.
  std::mutex mutex;
  std::vector<std::thread> workers;
  // Serve() shuts its connection down but never closes it. The descriptors stay open until the
  // destructor has joined the workers, so no number listed here can have been reused for something
  // else.
  std::vector<int> clients;
  std::thread acceptor;

  // Answers one request and ends the connection. The method and the headers are ignored; only the
  // path counts.
  void Serve(int fd) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      pollfd p{fd, POLLIN, 0};
      // The browser opens connections ahead of its requests and may leave
      // one idle for a while: an answer to no request would be taken as the
      // answer to the next one sent on it.
      if (poll(&p, 1, 120000) <= 0) break;
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, std::size_t(n));
    }
    // Silence, the 64 KiB limit or a connection closed early: without a complete header the
    // connection ends and no answer is sent.
    if (request.find("\r\n\r\n") == std::string::npos) {
      shutdown(fd, SHUT_RDWR);
      return;
    }
    std::string path;
    const std::size_t space = request.find(' ');
    // The path lies between the first two spaces: "GET /a?x=1 HTTP/1.1" gives "/a?x=1", and
    // cutting at the '?' leaves "/a".
    if (space != std::string::npos)
      path = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
    path = path.substr(0, path.find('?'));
    std::string response;
    std::unique_lock lock(mutex);
    // Pages added by path win over files of the same path in a directory.
    auto found = files.find(path);
    std::optional<File> fromDisk;
    if (found == files.end()) fromDisk = FromDirectory(path);
    if (found != files.end() || fromDisk) {
      const File& file = fromDisk ? *fromDisk : found->second;
      response = "HTTP/1.1 200 OK\r\nContent-Type: " + file.type +
                 (file.cacheable ? "" : "\r\nCache-Control: no-store") +
                 "\r\nContent-Length: " + std::to_string(file.body.size()) + "\r\nConnection: close\r\n\r\n" +
                 file.body;
    } else {
      response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    // Held until here because file may refer to an entry in the map. It is released before
    // sending, so a slow reader does not hold up other connections.
    lock.unlock();
    for (std::size_t sent = 0; sent < response.size();) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection that
      // the browser has closed into an error instead of a SIGPIPE that would end the suite.
      const ssize_t n = send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += std::size_t(n);
    }
    shutdown(fd, SHUT_WR);
  }

  // Called with the mutex held.
  std::optional<File> FromDirectory(const std::string& path) {
    // No way out of the folder.
    if (path.find("..") != std::string::npos) return std::nullopt;
    for (const auto& [prefix, dir] : directories) {
      // The added slash makes the prefix match whole path parts: "/app" serves "/app/x.js" but not
      // "/apple.js". A prefix must therefore be registered without a trailing slash.
      if (path.compare(0, prefix.size() + 1, prefix + "/") != 0) continue;
      const std::string file = dir + path.substr(prefix.size());
      struct stat st;
      // A missing file or a folder is passed over, so a later matching prefix can still supply the
      // path.
      if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      static const std::map<std::string, std::string> types = {
          {"html", "text/html"},       {"js", "text/javascript"},    {"mjs", "text/javascript"},
          {"css", "text/css"},         {"json", "application/json"}, {"svg", "image/svg+xml"},
          {"png", "image/png"},        {"woff", "font/woff"},        {"woff2", "font/woff2"},
          {"map", "application/json"}, {"txt", "text/plain"}};
      const std::size_t dot = file.rfind('.');
      const auto type = dot == std::string::npos ? types.end() : types.find(file.substr(dot + 1));
      // Read from disk on each request, so changed files are served as they now are. They are
      // marked cacheable, and no no-store header is sent for them.
      return File{type == types.end() ? "application/octet-stream" : type->second, Slurp(file), true};
    }
    return std::nullopt;
  }

  void Accept() {
    for (;;) {
      pollfd p[2] = {{listener, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      // Checked before the listener, so a stop wins over connections still waiting.
      if (p[1].revents) return;
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The destructor reads both lists only after joining this thread or under the mutex, so a
      // connection and its worker are recorded in one step.
      std::lock_guard lock(mutex);
      clients.push_back(fd);
      workers.emplace_back([this, fd] { Serve(fd); });
    }
  }
};

PageServer::PageServer() : impl_(new Impl) {
  impl_->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(impl_->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so the system picks a free one and getsockname below reads back which.
  // Bound to loopback, the server cannot be reached from other machines.
  bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(impl_->listener, 64);
  socklen_t size = sizeof address;
  getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  if (pipe2(impl_->stopPipe, O_CLOEXEC) != 0) return;
  // Started last, because Accept() uses both the listener and the stop pipe from its first round.
  impl_->acceptor = std::thread([this] { impl_->Accept(); });
}

// The acceptor is stopped first, so that no worker or client can be added while the rest is taken
// down.
PageServer::~PageServer() {
  if (impl_->acceptor.joinable()) {
    (void)!write(impl_->stopPipe[1], "x", 1);
    impl_->acceptor.join();
  }
  {
    std::lock_guard lock(impl_->mutex);
    // Wakes workers that are waiting for a request, which could otherwise hold up the joins for
    // two minutes.
    for (int fd : impl_->clients) shutdown(fd, SHUT_RDWR);
  }
  // Joined without the mutex: a worker may still need it to finish its answer, and holding it here
  // would deadlock.
  for (auto& worker : impl_->workers) worker.join();
  for (int fd : impl_->clients) close(fd);
  for (int fd : {impl_->listener, impl_->stopPipe[0], impl_->stopPipe[1]})
    if (fd >= 0) close(fd);
  delete impl_;
}

void PageServer::Add(const std::string& path, std::string body, std::string contentType, bool cacheable) {
  std::lock_guard lock(impl_->mutex);
  impl_->files[path] = {std::move(contentType), std::move(body), cacheable};
}

void PageServer::AddDirectory(const std::string& prefix, const std::string& dir) {
  std::lock_guard lock(impl_->mutex);
  impl_->directories[prefix] = dir;
}

std::string PageServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}
// The same server under another host name, which browsers treat as a different site from
// 127.0.0.1.
std::string PageServer::OtherSite(const std::string& path) const {
  return "http://localhost:" + std::to_string(port_) + path;
}

// ---- Desktop

bool Desktop::Start(std::string* error) {
  // The server takes a free display itself and says which: two suites (or
  // another program) starting at once never share one.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    *error = "no pipe for Xvfb";
    return false;
  }
  // With -displayfd 1 the server writes its display number to stdout, here the pipe. Its error
  // output stays on the suite's own.
  const int pid = SpawnWith({"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                            {}, ready[1], -1);
  // With the parent's copy closed, an Xvfb that dies early shows as the end of the pipe, and the
  // loop below stops without using up its 20 seconds.
  close(ready[1]);
  std::string number;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // Only the newline proves the number complete: a first read of "9" might be the start of "99\n",
  // which gives display ":99".
  while (pid > 0 && number.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{ready[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[32];
    const ssize_t n = read(ready[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, std::size_t(n));
  }
  close(ready[0]);
  const bool said = number.find('\n') != std::string::npos;
  const std::string display = ":" + number.substr(0, number.find('\n'));
  ::Display* x = said ? XOpenDisplay(display.c_str()) : nullptr;
  if (!x) {
    if (pid > 0) Kill(pid);
    *error = "no Xvfb could start";
    return false;
  }
  xvfb_ = pid;
  display_ = display;
  // Set for the whole suite: programs spawned from here on inherit it, and connections opened
  // without a display name use it.
  setenv("DISPLAY", display.c_str(), 1);
  openbox_ = Spawn({"openbox"});
  // The window manager is up once it names itself on the root window.
  const Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
  bool up = false;
  // Up to 200 looks, 50 ms apart, so about 10 seconds before giving up.
  for (int i = 0; i < 200 && !up; ++i) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, XA_WINDOW, &type, &format, &count,
                           &after, &data) == Success &&
        data && count == 1)
      up = true;
    if (data) XFree(data);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  XCloseDisplay(x);
  if (!up) {
    *error = "openbox did not start on " + display;
    // Both processes are recorded by now, so Stop() can end them and clear the display name.
    Stop();
    return false;
  }
  return true;
}

std::vector<int> Desktop::BrowsersHere() {
  std::vector<int> pids;
  auto x = live::X11::Open(display_.c_str());
  if (!x) return pids;
  std::string error;
  // Either kind: a suite's own tests may start the other.
  std::vector<hosts::Host> all = Browser{Browser::Kind::kChromium, "Chromium", ""}.Hosts();
  for (const hosts::Host& firefox : Browser{Browser::Kind::kFirefox, "Firefox", ""}.Hosts())
    all.push_back(firefox);
  // A host counts only if its browser owns a top-level window on this display, which keeps
  // browsers on other displays out of the kills in Stop(). The break adds the pid once however
  // many windows it has.
  for (const hosts::Host& host : all)
    for (const live::XWindow window : x->TopLevels())
      if (x->Pid(window) == host.browserPid) {
        pids.push_back(host.browserPid);
        break;
      }
  return pids;
}

// Browsers go first, as finding them needs the display to be up. They get half a second to leave
// by themselves, and those still showing a window are then killed. Clearing the members lets a
// second call do nothing.
void Desktop::Stop() {
  if (!display_.empty()) {
    for (int pid : BrowsersHere()) {
      kill(pid, SIGTERM);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int pid : BrowsersHere()) kill(pid, SIGKILL);
  }
  Kill(openbox_);
  Kill(xvfb_);
  openbox_ = xvfb_ = 0;
  display_.clear();
}

// A file that cannot be opened reads as empty, and callers cannot tell the two apart.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool ProcessAlive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The line reads "42 (name) S ...", and the name may itself hold spaces or brackets, so the
  // state is found after the last ')'. A missing process gives an empty line and counts as dead,
  // as does a zombie, state Z.
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The condition is tried at least once, even with a limit of 0, and once more after the final
// sleep. It runs on the calling thread, so a slow condition can overrun the limit.
bool Eventually(const std::function<bool()>& condition, int limitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::vector<unsigned long> WindowsTitled(const std::string& title) {
  auto x = live::X11::Open();
  std::vector<unsigned long> found;
  for (live::XWindow window : x->TopLevels()) {
    std::string name;
    if (x->Name(window, &name) && name == title) found.push_back(window);
  }
  return found;
}

// Asks the window to close as a window manager would, by a WM_DELETE_WINDOW message, so the
// program may still show a dialog or refuse. True means only that the message was sent.
bool CloseWindow(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
  // Closing the connection also flushes the queued event to the server.
  XCloseDisplay(display);
  return sent;
}

SuiteEnvironment::SuiteEnvironment(std::string suite, Desktop** desktop, PageServer** server,
                                   std::function<void(PageServer&)> addPages)
    : suite_(std::move(suite)), desktopOut_(desktop), serverOut_(server), addPages_(std::move(addPages)) {}

// Each early return leaves the suite's two pointers untouched, so tests have to check them before
// use.
void SuiteEnvironment::SetUp() {
  for (const char* program : {"Xvfb", "openbox", "xdotool"})
    if (!HaveProgram(program)) {
      std::printf("%s skipped: %s is not installed\n", suite_.c_str(), program);
      return;
    }
  std::string why;
  if (!SuiteBrowser().Find(&why)) {
    std::printf("%s on %s skipped: %s\n", suite_.c_str(), SuiteBrowser().name.c_str(), why.c_str());
    return;
  }
  // Every program the suite starts opens and reads this browser.
  setenv("TARNWICK_BROWSER", SuiteBrowser().program.c_str(), 1);
  // The suite's hosts and browser profile in a folder of its own: never the
  // user's profile, nor hosts that another suite or the user runs.
  char scratch[] = "/tmp/tarnwick-suite-XXXXXX";
  if (!mkdtemp(scratch)) {
    std::printf("%s skipped: no scratch folder\n", suite_.c_str());
    return;
  }
  scratch_ = scratch;
  // Hosts and profiles are looked up through these variables, so they must be set before the first
  // program is started.
  setenv("XDG_RUNTIME_DIR", (scratch_ + "/run").c_str(), 1);
  setenv("XDG_DATA_HOME", (scratch_ + "/data").c_str(), 1);
  mkdir((scratch_ + "/run").c_str(), 0700);
  std::string error;
  desktop_ = std::make_unique<Desktop>();
  if (!desktop_->Start(&error)) {
    std::printf("%s skipped: %s\n", suite_.c_str(), error.c_str());
    desktop_.reset();
    return;
  }
  server_ = std::make_unique<PageServer>();
  // Pages are added before the server is handed to the suite, so no test sees it half filled.
  if (addPages_) addPages_(*server_);
  *desktopOut_ = desktop_.get();
  *serverOut_ = server_.get();
}

void SuiteEnvironment::TearDown() {
  *desktopOut_ = nullptr;
  *serverOut_ = nullptr;
  // The desktop stops before the folder is removed, so the browsers are no longer writing to their
  // profile there. Each step copes with a SetUp() that ended early.
  if (desktop_) desktop_->Stop();
  server_.reset();
  if (!scratch_.empty()) Run({"rm", "-rf", scratch_});
}

Views ReadViews(const std::string& dir) {
  Views views;
  // A view whose file is missing still gets an entry, with empty text.
  for (const char* view : {"txt", "src1", "src2", "src3"}) views[view] = Slurp(dir + "/" + view);
  return views;
}

Watch::Watch(const std::string& capture, int intervalMs) {
  if (!mkdtemp(dir_)) return;
  // The values are passed as $0, $1 and $2, so the shell never parses them as code. exec replaces
  // the shell with the program, which makes pid_ the program's own and lets signals reach it
  // directly.
  pid_ = Spawn({"sh", "-c", "exec \"$0\" --watch \"$1\" --interval \"$2\" 2>\"$1.trace\"", capture, dir_,
                std::to_string(intervalMs)},
               {"LC_ALL=C.UTF-8", "TARNWICK_TRACE=1"});
}

Watch::~Watch() {
  if (pid_ > 0) Kill(pid_);
  Run({"rm", "-rf", dir_});
}

// Before the file is first written this gives 0, since the text is empty.
long long Watch::Cycles() const { return std::atoll(Slurp(std::string(dir_) + "/cycles").c_str()); }

bool Watch::Running() { return pid_ > 0 && WaitFor(pid_, 0) == -1; }

int Watch::Stop() {
  kill(pid_, SIGINT);
  const int status = WaitFor(pid_, 5000);
  // Cleared so that the destructor does not signal a pid that has been reaped and may belong to
  // another process.
  pid_ = 0;
  return status;
}

bool Watch::Pass(int n) {
  // One more than asked, because the cycle under way may have begun before the change being
  // tested. With 7 cycles done and n = 2 the target is 10: the eighth may be half over, but the
  // ninth and tenth are whole.
  const long long target = Cycles() + n + 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Cycles() < target) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace livetest
