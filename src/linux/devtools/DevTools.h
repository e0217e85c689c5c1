// The DevTools client: a synchronous connection to a browser host, and the
// functions that find, list and start hosts. No threads: every wait is a
// poll() with a time-out, and every failure is a Reply, never an exception.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace devtools {

struct Reply {
  bool ok = false;        // a result came back in time
  nlohmann::json result;  // the "result" member when ok
  std::string error;      // protocol error message, "timeout", "closed", ...
};

class MessageReader;

class Connection {
 public:
  // Connects to a browser host's socket; nullptr with *error set when it cannot.
  static std::unique_ptr<Connection> Open(const std::string& socketPath, std::string* error);
  // Takes over a connected stream socket (tests, or a caller that connected itself).
  static std::unique_ptr<Connection> Adopt(int fd);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends a request without waiting; returns its id (ids are unique per connection).
  int Send(const std::string& method, const nlohmann::json& params = nlohmann::json::object(),
           const std::string& sessionId = {});
  // Waits for the reply to id, at most timeoutMs. Replies to other ids that arrive meanwhile are
  // kept for their own Wait; a reply that comes after its Wait gave up is dropped by its id; events
  // are dropped unless a handler is set. A wait that abandon() ends (checked as messages come) fails
  // with "abandoned", and its reply, when it comes, is dropped as a late one.
  Reply Wait(int id, int timeoutMs, const std::function<bool()>& abandon = {});
  Reply Call(const std::string& method, const nlohmann::json& params, const std::string& sessionId,
             int timeoutMs);
  // Sends a request whose reply nobody waits for (it is dropped when it comes).
  void Post(const std::string& method, const nlohmann::json& params, const std::string& sessionId = {});
  // Gives up on a request without waiting: its reply is dropped, whether here already or still to come.
  void Forget(int id);
  // True while a request that Wait gave up on has had no reply: its peer is still busy with it.
  bool Late(int id) const { return late_.count(id) > 0; }
  void SetEventHandler(std::function<void(const nlohmann::json& event)> handler);  // optional
  // Reads and dispatches whatever arrives for at most timeoutMs (events reach the handler); stops
  // early once stop() is true after an event. Returns false when the connection is not alive.
  bool Pump(int timeoutMs, const std::function<bool()>& stop = {});
  bool Alive() const;                         // false once the socket closed or the host went away
  int LastId() const { return nextId_ - 1; }  // of the last request sent
  // Runs from Wait (not from inside itself) when everyMs have passed since it
  // last ran: the window keeps answering while a page takes long to answer.
  void SetWaitHook(std::function<void()> hook, int everyMs);
  // The same between two waits, for long work on what came.
  void RunWaitHookIfDue();

 private:
  explicit Connection(int fd);
  bool Flush();
  bool ReadSome(int timeoutMs);
  void Dispatch(nlohmann::json&& message);
  void Close();

  int fd_ = -1;
  int nextId_ = 1;
  std::string outbox_;
  size_t outboxSent_ = 0;
  std::unique_ptr<MessageReader> reader_;
  std::unordered_set<int> outstanding_;              // sent, and not yet given up
  std::unordered_map<int, nlohmann::json> arrived_;  // replies waiting for their Wait
  std::unordered_set<int> late_;                     // given up on, reply not yet come
  std::function<void(const nlohmann::json&)> onEvent_;
  std::function<void()> waitHook_;
  int waitHookEveryMs_ = 0;
  bool inWaitHook_ = false;
  std::chrono::steady_clock::time_point lastHook_;
};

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

}  // namespace devtools
