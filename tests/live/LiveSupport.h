// What the live tests stand on: a private X server with a window manager,
// a page server on loopback, and child processes with a watchdog.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "linux/host/Hosts.h"

namespace livetest {

// The user's hand on the browser: what a user (or a page's own script) does
// to it, over the browser's own protocol through its host, never through our
// page access. Tabs are named by the protocol's id of their top-level page.
class Hand {
 public:
  struct Tab {
    std::string id, url;
  };
  virtual ~Hand() = default;
  virtual bool Ready() = 0;
  // The top-level pages of every window, the ones a user can see.
  virtual std::vector<Tab> Tabs() = 0;
  // The tab showing url; empty when none does.
  std::string TabWithUrl(const std::string& url);
  // The page's title as the page gives it; empty while it cannot be asked.
  virtual std::string TitleOf(const std::string& tab) = 0;
  virtual bool Navigate(const std::string& tab, const std::string& url) = 0;
  virtual bool Reload(const std::string& tab) = 0;
  // Back (-1) or forward (1) in the tab's history.
  virtual bool History(const std::string& tab, int step) = 0;
  // A new window (a private one: apart from the others' cookies and storage)
  // or a new tab of the front window, on url; the new tab, empty on failure.
  virtual std::string NewWindow(const std::string& url, bool apart = false) = 0;
  virtual std::string NewTab(const std::string& url) = 0;
  virtual bool Activate(const std::string& tab) = 0;
  virtual bool Close(const std::string& tab) = 0;
  virtual bool CloseBrowser() = 0;
  // A script in the page's own world, as the page's scripts run; a promise is waited for.
  virtual bool Script(const std::string& tab, const std::string& script) = 0;
  // What it gives, as JSON; null when it threw.
  virtual nlohmann::json Value(const std::string& tab, const std::string& script) = 0;
  // The page's living timers stopped and started again (its pause() and resume()).
  bool Pause(const std::string& tab) { return Script(tab, "pause()"); }
  bool Resume(const std::string& tab) { return Script(tab, "resume()"); }
  // Accepts the dialog open in the tab or one of its frames.
  virtual bool CloseDialog(const std::string& tab) = 0;
  // Ends the process that renders the tab; false where the browser has no such command.
  virtual bool Crash(const std::string& tab) = 0;
  // Why the last command that failed did, as the browser said it.
  std::string error;
};

// The browser a suite runs on.
struct Browser {
  enum class Kind { kChromium, kFirefox };
  Kind kind = Kind::kChromium;
  std::string name;     // "Chromium", "Firefox": for messages
  std::string program;  // TARNWICK_BROWSER for everything the suite starts; empty until found
  bool firefox() const { return kind == Kind::kFirefox; }
  // The window title of a tab whose page is titled so.
  std::string Titled(const std::string& tabTitle) const;
  // The window title of a page without a title, at url.
  std::string Untitled(const std::string& url) const;
  // The page's title in a window title of this browser; the whole title when it is not one.
  std::string TabTitle(const std::string& windowTitle) const;
  // The title of the page the browser shows for a refused connection.
  std::string ErrorPageTitle() const;
  // A page of the browser's own (no web page).
  std::string OwnPage() const;
  // Whether the window title wraps a right-to-left title in direction marks.
  bool MarksDirection() const { return !firefox(); }
  // The hosts of this browser kind, in the socket directory this process sees.
  std::vector<hosts::Host> Hosts() const;
  hosts::Host HostOf(int browserPid) const;
  // A hand on the browser whose process is browserPid; never null (not Ready when unreachable).
  std::unique_ptr<Hand> HandOn(int browserPid) const;
  // Found on PATH: program set; else why not, in a line.
  bool Find(std::string* why);
};

// The suite's browser: --browser=firefox (taken out of argv) or
// TARNWICK_SUITE_BROWSER=firefox, else Chromium.
Browser& SuiteBrowser();
void ChooseBrowser(int* argc, char** argv);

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
// XDG_DATA_HOME (so one browser profile) for the suite, and TARNWICK_BROWSER
// set to the suite's browser. Both stay null, and the suite's tests skip,
// when the machine lacks Xvfb, openbox, xdotool or the suite's browser.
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
