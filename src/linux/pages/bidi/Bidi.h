// The WebDriver BiDi client for Firefox: a synchronous connection over a
// WebSocket on 127.0.0.1, the session that Firefox grants one client at a
// time, and what its answers need to be read right. No threads: every wait is
// a poll() with a time-out, and every failure is a Reply, never an exception.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace bidi {

namespace ws {
class FrameReader;
}

struct Reply {
  bool ok = false;        // a result came back in time
  nlohmann::json result;  // the "result" member when ok
  // "<error>: <message>" as Firefox put them ("no such frame: ..."), or
  // "timeout", "abandoned", "closed", "closed: <why>", "unknown id".
  std::string error;
  // Firefox's error code alone ("no such frame", "no such handle", ...) for
  // callers that act on it; empty when the failure is ours.
  std::string code;
};

class Connection {
 public:
  // Connects to ws://127.0.0.1:port/session within timeoutMs (the TCP connect
  // and the WebSocket handshake); nullptr with *error set when it cannot.
  static std::unique_ptr<Connection> Open(int port, std::string* error, int timeoutMs = 10000);
  // Takes over a connected stream socket and makes the handshake on it, as
  // for a server on port (tests, or a caller that connected itself). The
  // socket is closed when this fails.
  static std::unique_ptr<Connection> Adopt(int fd, int port, std::string* error, int timeoutMs = 10000);
  ~Connection();  // says goodbye with a close frame; does not end the session
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends a command without waiting; returns its id (ids are unique per connection).
  int Send(const std::string& method, const nlohmann::json& params = nlohmann::json::object());
  // Waits for the answer to id, at most timeoutMs. Answers to other ids that arrive meanwhile are
  // kept for their own Wait; an answer that comes after its Wait gave up is dropped by its id;
  // events are dropped unless a handler is set. A wait that abandon() ends (checked as messages
  // come) fails with "abandoned", and its answer, when it comes, is dropped as a late one.
  Reply Wait(int id, int timeoutMs, const std::function<bool()>& abandon = {});
  Reply Call(const std::string& method, const nlohmann::json& params, int timeoutMs);
  // Sends a command whose answer nobody waits for (it is dropped when it comes).
  void Post(const std::string& method, const nlohmann::json& params = nlohmann::json::object());
  // Gives up on a command without waiting: its answer is dropped, whether here already or still to come.
  void Forget(int id);
  // True while a command that Wait gave up on has had no answer: Firefox is still busy with it.
  bool Late(int id) const { return late_.count(id) > 0; }
  // Events, {"type": "event", "method", "params"}, as they come (optional).
  void SetEventHandler(std::function<void(const nlohmann::json& event)> handler);
  // Reads and dispatches whatever arrives for at most timeoutMs (events reach the handler); stops
  // early once stop() is true, checked first and after each read. Returns false when the
  // connection is not alive.
  bool Pump(int timeoutMs, const std::function<bool()>& stop = {});
  bool Alive() const;  // false once the socket closed or the server said goodbye
  // Why the connection closed: "closed", or "closed: <why>" after a fault.
  const std::string& ClosedWhy() const { return closedWhy_; }
  // Runs from Wait (not from inside itself) when everyMs have passed since it
  // last ran: the window keeps answering while a page takes long to answer.
  void SetWaitHook(std::function<void()> hook, int everyMs);
  // The same between two waits, for long work on what came.
  void RunWaitHookIfDue();
  // Messages larger than this close the connection (ws::FrameReader::kDefaultLimit, 1 GiB).
  void SetMessageLimit(size_t bytes);

 private:
  explicit Connection(int fd);
  bool Handshake(const std::string& host, int timeoutMs, std::string* error);
  void Queue(unsigned char opcode, std::string_view payload);
  bool Flush();
  bool ReadSome(int timeoutMs);
  bool Drain(bool ended);
  void Dispatch(nlohmann::json&& message);
  void Close(std::string why);

  int fd_ = -1;
  int nextId_ = 1;
  std::string outbox_;
  size_t outboxSent_ = 0;
  bool closeSent_ = false;
  bool buffered_ = false;  // frames read with the handshake, not yet handed out
  std::string closedWhy_;
  std::unique_ptr<ws::FrameReader> reader_;
  std::unordered_set<int> outstanding_;              // sent, and not yet given up
  std::unordered_map<int, nlohmann::json> arrived_;  // answers waiting for their Wait
  std::unordered_set<int> late_;                     // given up on, answer not yet come
  std::function<void(const nlohmann::json&)> onEvent_;
  std::function<void()> waitHook_;
  int waitHookEveryMs_ = 0;
  bool inWaitHook_ = false;
  std::chrono::steady_clock::time_point lastHook_;
};

// Firefox answers session.new only once its start-up is done: 5 s on a quiet
// machine, 10 s on a busy one.
constexpr int kSessionStartMs = 60000;

// The one session Firefox grants. While another client holds it, Start fails
// with "session not created: Maximum number of active sessions". A session
// left open keeps the browser from being driven until it restarts, so one
// started here is ended when this goes, whatever the way out. Firefox closes
// the connection once it has answered session.end.
class Session {
 public:
  explicit Session(Connection& connection) : connection_(connection) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // session.new with no capabilities asked for; the result carries
  // sessionId and capabilities.
  Reply Start(int timeoutMs = kSessionStartMs);
  // session.end; a no-op when none is held.
  Reply End(int timeoutMs = 5000);
  const std::string& id() const { return id_; }

 private:
  Connection& connection_;
  std::string id_;
  bool held_ = false;
  // A session.new that timed out may still be granted later: end it anyway.
  bool mayHold_ = false;
};

// Whether a refused session.new means another client holds the browser.
bool HeldElsewhere(const Reply& reply);

// The page's bytes from network.getData's string value (UTF-8 after JSON
// decoding) and the document's characterSet. Firefox gives a page it could
// decode as UTF-8 as its text, and any other one a character per byte
// (Latin-1), so the same string can stand for two byte sequences:
// - charset not UTF-8: one byte per character; a character above U+00FF is an error;
// - UTF-8, every character at most U+00FF, those bytes not valid UTF-8, and
//   bodySize (the page's own length, when known) their count: the bytes (the
//   page held invalid UTF-8);
// - otherwise the text, in UTF-8.
// Without the size such a string is taken as text: a good page with no
// character above U+00FF ("café" comes as "caf\u00e9") gives the same string
// as a broken one, and is by far the likelier.
constexpr size_t kSizeUnknown = static_cast<size_t>(-1);
bool ServedBytes(std::string_view value, std::string_view characterSet, std::string* bytes,
                 std::string* error, size_t bodySize = kSizeUnknown);
// The page's decoded length from network.responseCompleted's response, when
// it tells. Firefox 153 gives content.size as 0; its bodySize is the size on
// the wire, the page's own only when the response has no Content-Encoding.
size_t BodySize(const nlohmann::json& response);

// Where Firefox listens, from the profile's WebDriverBiDiServer.json
// ({"ws_host":"127.0.0.1","ws_port":PORT}) or its stderr line "WebDriver BiDi
// listening on ws://127.0.0.1:PORT". Anything but 127.0.0.1 or localhost is
// refused: we only ever drive a browser on this machine.
bool ParseServerFile(std::string_view text, int* port, std::string* error);
bool ParseListeningLine(std::string_view line, int* port, std::string* error);
bool ReadServerFile(const std::string& profileDir, int* port, std::string* error);

}  // namespace bidi
