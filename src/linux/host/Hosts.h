// The browser hosts of this user, as our programs find, start and reach them:
// one host per browser, each on a socket of its own in a 0700 directory, and
// one browser per user shared by every Tarnwick program.
#pragma once

#include <string>
#include <vector>

namespace hosts {

struct Host {
  int browserPid;
  int hostPid;
  std::string socketPath;
};

// The per-user socket directory: created with mode 0700 if missing; owner and mode checked every
// time; empty with *error set ("owned by uid N", "mode 0755 is open to others", ...) when it is
// not safe.
std::string SocketDirectory(std::string* error);
// The browser's kept profile: $XDG_DATA_HOME/tarnwick/browser, else ~/.local/share/tarnwick/browser;
// created 0700 when missing and checked as the socket directory is. Firefox's is named "firefox".
std::string ProfileDirectory(std::string* error);
std::string ProfileDirectory(std::string* error, const std::string& name);
// Every live host in that directory (stale sockets are skipped and removed):
// sockets named PID.sock, or PID followed by another suffix (Firefox's hosts).
std::vector<Host> ListHosts(std::string* error, const std::string& suffix = ".sock");
// Starts a browser host on url, detached (it outlives the caller), its browser on the kept profile;
// returns false with *error when no browser is found, the profile is in use by a live browser, or
// the host cannot start. Does not wait for the page to load. The host is
// tarnwick-browser-host next to the running program (TARNWICK_BROWSER_HOST overrides), else on PATH.
// *browserPid, when given, is the started browser's pid.
bool LaunchHost(const std::string& url, std::string* error, int* browserPid = nullptr);

// Held while a window is asked for: two Tarnwicks started together find one
// browser, rather than both starting one; one lock for both kinds of browser.
class LaunchLock {
 public:
  LaunchLock(const std::string& socketDirectory, std::string* error);
  ~LaunchLock();
  LaunchLock(const LaunchLock&) = delete;
  LaunchLock& operator=(const LaunchLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct Opened {
  Host host;             // the host of the browser that shows url
  std::string targetId;  // its new window's page; empty when the browser was started on url
};
// Opens url as a click on a browser icon would: a new window of the browser a running host
// serves, else a new host and browser (one browser per user, on the kept profile). Starts are
// serialised, so two callers at once share one browser.
bool OpenBrowserWindow(const std::string& url, Opened* opened, std::string* error);

}  // namespace hosts
