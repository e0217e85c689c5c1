// The DevTools client: a synchronous connection to a browser host. No
// threads: every wait is a poll() with a time-out, and every failure is a
// Reply, never an exception.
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

}  // namespace devtools
