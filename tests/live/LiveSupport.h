// What the live tests stand on: a private X server with a window manager,
// a page server on loopback, and child processes with a watchdog.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace livetest {

struct Result {
  int status = -1;      // exit status, or -1
  int signal = 0;       // the signal that ended it, or 0
  bool killed = false;  // the watchdog had to end it
  std::string out, err;
  double seconds = 0;
};

// Runs argv with extra environment entries, stdout and stderr captured; the
// process is killed when it has not ended after timeoutMs.
Result Run(const std::vector<std::string>& argv, int timeoutMs = 60000,
           const std::vector<std::string>& env = {});
// Starts argv in the background; returns its pid.
int Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
// Waits for pid at most timeoutMs; -1 when it is still running.
int WaitFor(int pid, int timeoutMs, int* signal = nullptr);
void Kill(int pid);

// Files served on 127.0.0.1, reachable as http://127.0.0.1:PORT and, for a
// second site, http://localhost:PORT.
class PageServer {
 public:
  PageServer();
  ~PageServer();
  // Served with "Cache-Control: no-store" unless cacheable (which lets the
  // browser keep the page in its back/forward cache).
  void Add(const std::string& path, std::string body, std::string contentType = "text/html",
           bool cacheable = false);
  // The files under dir on disk, each at prefix followed by its path under
  // dir, cacheable, typed by their extension.
  void AddDirectory(const std::string& prefix, const std::string& dir);
  int Port() const { return port_; }
  std::string Url(const std::string& path) const;        // on 127.0.0.1
  std::string OtherSite(const std::string& path) const;  // on localhost

 private:
  struct Impl;
  Impl* impl_;
  int port_ = 0;
};

// Xvfb on a free display with openbox on it; DISPLAY is set for this process
// and its children. Stopping it ends every browser that shows a window there.
class Desktop {
 public:
  bool Start(std::string* error);
  void Stop();
  const std::string& Display() const { return display_; }
  // Browsers (by pid) with a window on this display.
  std::vector<int> BrowsersHere();

 private:
  std::string display_;
  int xvfb_ = 0, openbox_ = 0;
};

bool HaveProgram(const std::string& name);
// A file's bytes; empty when it cannot be read.
std::string Slurp(const std::string& path);
// Top-level windows whose whole title is title, topmost first.
std::vector<unsigned long> WindowsTitled(const std::string& title);
// Asks a window to close, as the window manager does for its close box.
bool CloseWindow(unsigned long window);
// Alive and not a zombie: browsers and hosts are not our children.
bool ProcessAlive(int pid);
// Polls until the condition holds; the limit only keeps a broken build from hanging the suite.
bool Eventually(const std::function<bool()>& condition, int limitMs);

// The four views as files of a folder (tarnwick-capture --all, --watch), by tab.
using Views = std::map<std::string, std::string>;
Views ReadViews(const std::string& dir);

// tarnwick-capture --watch on the window in front, a cycle every intervalMs,
// its trace beside its folder.
class Watch {
 public:
  explicit Watch(const std::string& capture, int intervalMs = 300);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  std::string TracePath() const { return std::string(dir_) + ".trace"; }
  long long Cycles() const;
  Views Read() const { return ReadViews(dir_); }
  bool Running();
  // Ends it as a user's Ctrl+C does; its exit status.
  int Stop();
  // Waits for n cycles that begin from now to end.
  bool Pass(int n);

 private:
  char dir_[32] = "/tmp/tarnwick-watch-XXXXXX";
  int pid_ = 0;
};

// What a live suite stands on, set up once for the whole suite: the desktop,
// the page server with the suite's pages, and a scratch XDG_RUNTIME_DIR and
// XDG_DATA_HOME (so one browser profile) for the suite. Both stay null, and the suite's
// tests skip, when the machine lacks Xvfb, openbox, xdotool or a browser.
class SuiteEnvironment : public ::testing::Environment {
 public:
  SuiteEnvironment(std::string suite, Desktop** desktop, PageServer** server,
                   std::function<void(PageServer&)> addPages = {});
  void SetUp() override;
  void TearDown() override;

 private:
  std::string suite_;
  Desktop** desktopOut_;
  PageServer** serverOut_;
  std::function<void(PageServer&)> addPages_;
  std::unique_ptr<Desktop> desktop_;
  std::unique_ptr<PageServer> server_;
  std::string scratch_;  // the suite's XDG_RUNTIME_DIR and XDG_DATA_HOME
};

}  // namespace livetest
