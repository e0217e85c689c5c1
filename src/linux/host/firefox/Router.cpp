// One connection to Firefox, shared by every client of the host. A client's
// command goes on with an id of the host's; its answer comes back with the
// client's own id written over the host's, bytes otherwise untouched. Events
// go to the clients that subscribed to them. What a client made that Firefox
// keeps (subscriptions, data collectors, intercepts, preload scripts) is
// undone when it leaves, so a client that dies does not leave Firefox
// collecting or sending for nobody.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "DevTools.h"
#include "FirefoxHost.h"
#include "Framing.h"
#include "Json.h"
#include "linux/host/Hosts.h"

namespace bidi::host {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The limit handed to each Outbox::Flush, 1 GiB; a client whose Flush returns false is dropped.
constexpr size_t kMaxClientBacklog = size_t{1} << 30;
// Limits a handshake whose blank line has not come yet, on Firefox's side and on a client's.
constexpr size_t kMaxHead = 16 * 1024;
// Our programs send commands of kilobytes; a frame header may not make the
// host set aside a gigabyte for one.
constexpr size_t kMaxClientMessage = size_t{64} << 20;
// Commands wait for Firefox to read them: past this, clients are not read
// until it has, so that a busy Firefox does not make the host hold all they send.
constexpr size_t kMaxFirefoxBacklog = size_t{64} << 20;
// Writing a message out again recurses once a level: a deeper one would end
// the host on its stack.
constexpr int kMaxClientDepth = 256;

// What a command makes that Firefox keeps, and how it is undone.
struct Made {
  const char* method;
  // The member of the result that holds the new id. For network.addIntercept, a result
  // {"intercept":"a"} is undone by network.removeIntercept with {"intercept":"a"}; for
  // session.subscribe, {"subscription":"a"} by session.unsubscribe with {"subscriptions":["a"]}.
  const char* resultKey;
  const char* undoMethod;
  const char* undoKey;
  bool list;             // the undo takes a list of ids
  const char* notOwned;  // Firefox's error for an id it does not know
};
// clang-format off
const Made kMade[] = {
    {"session.subscribe",        "subscription", "session.unsubscribe",         "subscriptions", true,  "invalid argument"},
    {"network.addDataCollector", "collector",    "network.removeDataCollector", "collector",     false, "no such network collector"},
    {"network.addIntercept",     "intercept",    "network.removeIntercept",     "intercept",     false, "no such intercept"},
    {"script.addPreloadScript",  "script",       "script.removePreloadScript",  "script",        false, "no such script"},
};
// clang-format on

const Made* MadeBy(const std::string& method) {
  for (const Made& made : kMade)
    if (method == made.method) return &made;
  return nullptr;
}

const Made* UndoneBy(const std::string& method) {
  for (const Made& made : kMade)
    if (method == made.undoMethod) return &made;
  return nullptr;
}

// Rounded up, so that 0.3 ms left gives poll 1 and not 0, which would end the wait early. Never
// negative, since poll takes that as waiting for ever, and capped at 2^30 ms so that it fits an
// int.
int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : left > 1 << 30 ? 1 << 30 : static_cast<int>(left);
}

// A member that should be a string; empty when it is not one (json's value() would throw).
std::string Text(const json& object, const char* key) {
  // Returns a copy, so the result may outlive object.
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Bytes that are not valid UTF-8 are replaced; with the default handler dump would throw on them.
std::string Dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Firefox writes {"type":"success","id":N,...} and {"type":"error","id":N,...}:
// the id can be found, and written over, without parsing a reply of megabytes.
bool LeadingId(std::string_view text, uint64_t* id, size_t* start, size_t* end) {
  for (std::string_view head :
       {std::string_view("{\"type\":\"success\",\"id\":"), std::string_view("{\"type\":\"error\",\"id\":")}) {
    if (text.substr(0, head.size()) != head) continue;
    size_t at = head.size();
    uint64_t value = 0;
    // At most 16 digits are read, enough for 2^53 - 1 and too few to overflow value. In
    // {"type":"success","id":42,"result":{}} the digits start at 23 and end at 25, so *start is 23
    // and *end is 25.
    while (at < text.size() && at < head.size() + 16 && text[at] >= '0' && text[at] <= '9')
      value = value * 10 + static_cast<uint64_t>(text[at++] - '0');
    // No digits, a cut-off text or a longer number is not taken here; FromFirefox then parses the
    // message whole.
    if (at == head.size() || at >= text.size() || (text[at] != ',' && text[at] != '}')) return false;
    *id = value;
    *start = head.size();
    *end = at;
    return true;
  }
  return false;
}

// And events as {"type":"event","method":"module.name",...}.
bool LeadingEvent(std::string_view text, std::string_view* method) {
  constexpr std::string_view kHead = "{\"type\":\"event\",\"method\":\"";
  if (text.substr(0, kHead.size()) != kHead) return false;
  // The name ends at the next quote, with no thought for escapes. *method points into text and is
  // valid only as long as text is.
  size_t end = text.find('"', kHead.size());
  if (end == std::string_view::npos) return false;
  *method = text.substr(kHead.size(), end - kHead.size());
  return true;
}

// Counts open brackets in one pass without recursion, so it can run on text of any depth before
// the parser and Dump see it. With limit 2, "[[1]]" passes and "[[[" stops at the third bracket.
bool DeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skips the escaped character, so that \" does not end the string. Brackets inside strings
      // do not count.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

bool Subscribed(const std::vector<std::string>& names, std::string_view method) {
  // For network.responseCompleted the module is network, and a subscription to either name
  // matches. A method without a dot is its own module, as substr then takes all of it.
  std::string_view module = method.substr(0, method.find('.'));
  for (const std::string& name : names)
    if (name == method || name == module) return true;
  return false;
}

}  // namespace

std::vector<hosts::Host> ListFirefoxHosts(std::string* error) {
  return hosts::ListHosts(error, kSocketSuffix);
}

std::unique_ptr<Connection> Reach(const std::string& socketPath, std::string* error, int timeoutMs) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as the field is refused too: the address was zeroed, so a shorter one keeps its
  // closing zero byte.
  if (socketPath.size() >= sizeof address.sun_path) {
    *error = socketPath + ": path too long";
    return nullptr;
  }
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = socketPath + ": " + strerror(errno);
    // Closed only after the message is made, since close may change errno.
    if (fd >= 0) close(fd);
    return nullptr;
  }
  return Connection::Adopt(fd, 0, error, timeoutMs);
}

struct Router::Client {
  int fd = -1;
  bool upgraded = false;
  bool closing = false;  // goes once what it was sent is written
  // The handshake as read so far; emptied once the client is upgraded, after the bytes behind the
  // blank line have gone to reader.
  std::string head;
  ws::FrameReader reader;
  devtools::Outbox outbox;
  std::map<std::string, std::vector<std::string>> subscriptions;  // id -> events and modules
  // One entry for each id the client made, as method and params ready to send. FromClient takes it
  // as the proof of ownership, Created adds and removes entries, and DropClient sends what is
  // left.
  std::vector<std::pair<std::string, json>> undo;                 // commands that undo what it made
};

struct Router::Pending {
  uint64_t client = 0;  // 0: the host's own command
  // Kept as JSON text, so that RouteReply can put it into the answer without parsing anything.
  std::string id;       // the client's id, as it wrote it
  std::string method;
  json params;  // of commands whose answer the host looks into
};

Router::Router() = default;

// Only closes descriptors. Ending the session needs the connection, so EndSession has to be called
// before this.
Router::~Router() {
  CloseClients();
  if (firefox_ >= 0) close(firefox_);
}

bool Router::Connect(int fd, int port, int timeoutMs, std::string* error) {
  // Taken over before anything can fail, so that the one exit for failures below can close it.
  firefox_ = fd;
  devtools::SetNonBlocking(fd);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const std::string key = ws::NewKey();
  std::string request = ws::HandshakeRequest("127.0.0.1:" + std::to_string(port), "/session", key);
  size_t written = 0;
  std::string head;
  for (;;) {
    // POLLOUT is asked for only while part of the request is unsent; a socket with room would
    // otherwise wake poll at once each time round.
    pollfd p{fd, static_cast<short>(POLLIN | (written < request.size() ? POLLOUT : 0)), 0};
    int ready = poll(&p, 1, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      *error = "no answer to the WebSocket handshake in " + std::to_string(timeoutMs) + " ms";
      break;
    }
    if (p.revents & POLLOUT) {
      ssize_t n = send(fd, request.data() + written, request.size() - written, MSG_NOSIGNAL);
      if (n > 0) written += static_cast<size_t>(n);
    }
    // After a wake for writing alone there is nothing to read yet.
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char chunk[4096];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      *error = "the connection closed during the WebSocket handshake";
      break;
    }
    head.append(chunk, static_cast<size_t>(n));
    size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (head.size() <= kMaxHead) continue;
      *error = "the handshake's answer has no end";
      break;
    }
    std::string why = ws::CheckHandshakeAnswer(std::string_view(head).substr(0, end + 4), key);
    if (!why.empty()) {
      *error = "WebSocket handshake " + why;
      break;
    }
    // Firefox may send frames right behind its answer. Those bytes are already read off the
    // socket, so they go to the frame reader or they would be lost.
    firefoxReader_.Append(head.data() + end + 4, head.size() - end - 4);
    return true;
  }
  close(firefox_);
  firefox_ = -1;
  return false;
}

bool Router::StartSession(int timeoutMs, std::string* error, json* result) {
  json answer;
  // The page's dialogs stay for the user: a session that handles none would
  // have Firefox dismiss every one as it opens.
  const json capabilities = {{"alwaysMatch", {{"unhandledPromptBehavior", {{"default", "ignore"}}}}}};
  if (!Call("session.new", {{"capabilities", capabilities}}, timeoutMs, &answer, error)) return false;
  // Set only on success, so that EndSession does nothing for a session that was refused.
  sessionHeld_ = true;
  if (result) *result = std::move(answer);
  return true;
}

void Router::EndSession(int timeoutMs) {
  if (!sessionHeld_) return;
  // Cleared before the call, so a second EndSession sends nothing, whatever comes of this one.
  sessionHeld_ = false;
  json ignored;
  std::string error;
  Call("session.end", json::object(), timeoutMs, &ignored, &error);
}

bool Router::Call(const std::string& method, const json& params, int timeoutMs, json* result,
                  std::string* error) {
  // Client 0 marks the command as the host's own. RouteReply hands its answer to WaitFor before it
  // looks at what the command made, so the host's own subscriptions never get an undo entry.
  uint64_t id = SendToFirefox({{"method", method}, {"params", params}}, Pending{0, {}, method, {}});
  json reply;
  if (!WaitFor(id, timeoutMs, &reply, error)) return false;
  if (Text(reply, "type") != "success") {
    const std::string code = Text(reply, "error");
    *error = (code.empty() ? "error" : code) + ": " + Text(reply, "message");
    return false;
  }
  *result = reply.contains("result") ? reply["result"] : json::object();
  return true;
}

// Runs a small loop of its own on Firefox's connection. Answers and events for clients that arrive
// meanwhile are put in their outboxes, but clients are neither read nor written until Run goes on.
bool Router::WaitFor(uint64_t id, int timeoutMs, json* reply, std::string* error) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // RouteReply compares each answer's id with this. Host ids start at 1, so the 0 set afterwards
  // matches none.
  awaited_ = id;
  awaitedReply_ = nullptr;
  // Frames that came with the handshake's answer may hold it already.
  ReadFirefox();
  while (awaitedReply_.is_null() && !firefoxClosed_) {
    short events = POLLIN | (firefoxSent_ < firefoxOut_.size() ? POLLOUT : 0);
    // poll passes over a negative descriptor, so drain_ needs no case of its own when it is -1.
    pollfd p[2] = {{firefox_, events, 0}, {drain_, POLLIN, 0}};
    int ready = poll(p, 2, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (p[1].revents) {
      char chunk[4096];
      ssize_t n;
      // Reads until nothing is left, so the descriptor must be non-blocking, or this would wait
      // here past the deadline.
      while ((n = read(drain_, chunk, sizeof chunk)) > 0) {
      }
      // At its end or on an error the descriptor is forgotten, not closed: it stays the caller's.
      // Left in the set it would wake every poll at once.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) drain_ = -1;
    }
    if ((p[0].revents & POLLOUT) && !FlushFirefox()) firefoxClosed_ = true;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) ReadFirefox();
  }
  awaited_ = 0;
  if (awaitedReply_.is_null()) {
    *error = firefoxClosed_ ? "Firefox closed the connection" : "timeout";
    // The answer may still come after a timeout; with its entry gone, RouteReply drops it.
    pending_.erase(id);
    return false;
  }
  *reply = std::move(awaitedReply_);
  awaitedReply_ = nullptr;
  return true;
}

// The descriptors lie in a fixed order: Firefox at 0, the listener at 1, the watched ones from 2,
// the clients from first. The set is built anew each turn, because clients come and go and the
// wanted events change.
bool Router::Run(int listener, std::vector<int>* watched, const std::function<bool(int fd)>& onReady) {
  listener_ = listener;
  std::vector<pollfd> fds;
  // The client id behind each client slot of fds. Ids are used rather than pointers, so that a
  // client gone since poll is simply not found.
  std::vector<uint64_t> order;
  for (;;) {
    if (firefoxClosed_) return false;
    fds.clear();
    order.clear();
    fds.push_back(
        {firefox_, static_cast<short>(POLLIN | (firefoxSent_ < firefoxOut_.size() ? POLLOUT : 0)), 0});
    fds.push_back({acceptPaused_ ? -1 : listener_, POLLIN, 0});
    const size_t first = 2 + watched->size();
    for (int fd : *watched) fds.push_back({fd, POLLIN, 0});
    // Counts only what is still unsent. While it holds, clients are written to but not read, so
    // their commands wait on their own sockets.
    const bool firefoxBusy = firefoxOut_.size() - firefoxSent_ > kMaxFirefoxBacklog;
    for (auto& [id, client] : clients_) {
      const short events =
          static_cast<short>((firefoxBusy ? 0 : POLLIN) | (client->outbox.empty() ? 0 : POLLOUT));
      // With nothing to wait for the slot is -1, since poll reports a hang-up even when no events
      // are asked for and would return at once.
      fds.push_back({events ? client->fd : -1, events, 0});
      order.push_back(id);
    }
    // After Accept ran out of descriptors, the listener is left out for this one turn of at most
    // 100 ms and then watched again.
    const int timeoutMs = acceptPaused_ ? 100 : -1;
    acceptPaused_ = false;
    if (poll(fds.data(), fds.size(), timeoutMs) < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    // The watched descriptors come first, so a request to stop is obeyed before more work is taken
    // on.
    for (size_t i = 2; i < first; ++i)
      if (fds[i].revents && onReady(fds[i].fd)) return true;
    if (fds[0].revents & POLLOUT && !FlushFirefox()) firefoxClosed_ = true;
    // A hang-up is read too: the last answers may still be waiting in the socket, and the read
    // after them finds the end.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) ReadFirefox();
    if (fds[1].revents & POLLIN) Accept();
    for (size_t i = 0; i < order.size(); ++i) {
      short events = fds[first + i].revents;
      auto found = clients_.find(order[i]);
      if (!events || found == clients_.end()) continue;
      if (events & POLLOUT && !found->second->outbox.Flush(found->second->fd, kMaxClientBacklog)) {
        // Only noted here; the client goes at the end of the turn, when no loop over clients_ is
        // running.
        dropped_.push_back(order[i]);
        continue;
      }
      if (!firefoxBusy && events & (POLLIN | POLLHUP | POLLERR)) ReadClient(order[i]);
    }
    // Answers queued while reading are written at once where the socket allows.
    for (auto& [id, client] : clients_)
      if ((!client->outbox.empty() && !client->outbox.Flush(client->fd, kMaxClientBacklog)) ||
          (client->closing && client->outbox.empty()))
        dropped_.push_back(id);
    // An id may be in the list twice, and DropClient ignores one it no longer finds.
    for (uint64_t id : dropped_) DropClient(id);
    dropped_.clear();
    // Comes after the drops, so that the undo commands they queue leave in this turn along with
    // what the clients sent.
    if (firefoxSent_ < firefoxOut_.size() && !FlushFirefox()) firefoxClosed_ = true;
  }
}

void Router::Accept() {
  // Takes every waiting connection, until AcceptOwn has no more to give.
  for (;;) {
    const int fd = devtools::AcceptOwn(listener_);
    if (fd < 0) {
      // Out of descriptors: the waiting connection would wake every poll at
      // once; it is tried again a moment later.
      if (errno == EMFILE || errno == ENFILE) acceptPaused_ = true;
      return;
    }
    auto client = std::make_unique<Client>();
    client->fd = fd;
    client->reader.SetFromClient(true);
    client->reader.SetLimit(kMaxClientMessage);
    // Ids count up from 1 and are not used again, so a late answer for a client that left cannot
    // reach a newer one. 0 is kept for the host.
    clients_[nextClient_++] = std::move(client);
  }
}

void Router::QueueFrame(Client& client, ws::Opcode opcode, std::string_view payload) {
  std::string frame;
  // 10 bytes is the longest header of an unmasked frame: 2 bytes and a 64-bit length.
  frame.reserve(payload.size() + 10);
  ws::AppendServerFrame(opcode, payload, &frame);
  client.outbox.Push(std::move(frame));
}

void Router::ReadClient(uint64_t id) {
  // The id must be that of a present client, which Run checks: operator[] would add an empty entry
  // for an unknown one. The reference holds throughout, since clients are dropped only after
  // reading.
  Client& client = *clients_[id];
  // Once closing, a client's input no longer counts; it is read off and thrown away while the
  // outbox empties.
  if (client.closing) {
    char ignored[4096];
    while (recv(client.fd, ignored, sizeof ignored, 0) > 0) {
    }
    return;
  }
  if (!client.upgraded) {
    char chunk[4096];
    ssize_t n = recv(client.fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) return dropped_.push_back(id);
    client.head.append(chunk, static_cast<size_t>(n));
    size_t end = client.head.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (client.head.size() > kMaxHead) dropped_.push_back(id);
      return;
    }
    std::string answer;
    std::string why = ws::AnswerHandshake(std::string_view(client.head).substr(0, end + 4), &answer);
    // Queued also when the handshake is refused, so that the client gets the refusal; closing then
    // has Run drop it once that is written.
    client.outbox.Push(std::move(answer));
    if (!why.empty()) {
      client.closing = true;
      return;
    }
    client.upgraded = true;
    // A client may send its first commands without waiting for the answer, so bytes behind the
    // blank line go to the frame reader.
    client.reader.Append(client.head.data() + end + 4, client.head.size() - end - 4);
    client.head.clear();
  }
  bool ended = false;
  // The first round reads nothing and only takes frames already buffered. The limit of 16 rounds
  // keeps one busy client from holding up the others; what remains wakes the next poll.
  for (int i = 0; i < 16 && !ended && !client.closing; ++i) {
    auto status = i == 0 ? ws::FrameReader::Status::kData : client.reader.ReadFrom(client.fd);
    if (status == ws::FrameReader::Status::kAgain) break;
    // Complete frames that arrived before the end are still handled below.
    if (status != ws::FrameReader::Status::kData) ended = true;
    std::string_view payload;
    for (ws::FrameReader::Kind kind;
         !client.closing && (kind = client.reader.Next(&payload)) != ws::FrameReader::Kind::kNone;) {
      switch (kind) {
        case ws::FrameReader::Kind::kText:
          FromClient(id, client, payload);
          break;
        case ws::FrameReader::Kind::kPing:
          QueueFrame(client, ws::kPong, payload);
          break;
        case ws::FrameReader::Kind::kClose:
          QueueFrame(client, ws::kClose, ws::ClosePayload(1000));
          client.closing = true;
          break;
        case ws::FrameReader::Kind::kBroken:
          // 1009 tells the client its message was too big, 1002 that it broke the protocol.
          // Nothing after a broken frame can be read, so the client is closed.
          QueueFrame(client, ws::kClose, ws::ClosePayload(client.reader.overLimit() ? 1009 : 1002));
          client.closing = true;
          break;
        default:
          break;  // binary messages and pongs: nothing we speak
      }
    }
  }
  if (ended) dropped_.push_back(id);
}

// Answers in the client's place for Firefox, in the form of a BiDi error. id is null when the
// command's own could not be read.
void Router::Refuse(Client& client, const json& id, const std::string& code, const std::string& message) {
  QueueFrame(client, ws::kText,
             Dump(json{{"type", "error"}, {"id", id}, {"error", code}, {"message", message}}));
}

void Router::FromClient(uint64_t id, Client& client, std::string_view text) {
  if (DeeperThan(text, kMaxClientDepth))
    return Refuse(client, nullptr, "invalid argument",
                  "nested deeper than " + std::to_string(kMaxClientDepth) + " levels");
  json message;
  if (!ParseMessage(text, &message) || !message.is_object())
    return Refuse(client, nullptr, "invalid argument", "not a JSON object");
  auto requestId = message.find("id");
  auto method = message.find("method");
  // Negative numbers, fractions and strings are refused: BiDi ids are unsigned integers.
  if (requestId == message.end() || !requestId->is_number_unsigned())
    return Refuse(client, nullptr, "invalid argument", "no command id");
  if (method == message.end() || !method->is_string())
    return Refuse(client, *requestId, "invalid argument", "no method");
  const std::string name = method->get<std::string>();
  // The session is the host's: a client that could end it would leave the
  // browser for any local program to take.
  if (name == "session.new")
    return Refuse(client, *requestId, "session not created",
                  "the Tarnwick browser host holds this browser's session: send commands without one");
  if (name == "session.end")
    return Refuse(client, *requestId, "unsupported operation", "the session is the Tarnwick browser host's");
  // Unsubscribing by event names takes those events from every subscription
  // of the session, other programs' too: only a client's own ids are undone.
  if (name == "session.unsubscribe") {
    auto params = message.find("params");
    if (params == message.end() || !params->is_object() || !params->contains("subscriptions"))
      return Refuse(client, *requestId, "invalid argument",
                    "unsubscribe by the ids session.subscribe gave: this session is shared");
  }
  // What another program made is its own to undo (intercept ids come with events).
  if (const Made* undone = UndoneBy(name)) {
    // Gathers the ids to undo, whether given as a list or as one value. With none given the list
    // stays empty and Firefox answers the command itself.
    std::vector<json> ids;
    auto params = message.find("params");
    if (params != message.end() && params->is_object() && params->contains(undone->undoKey)) {
      const json& given = (*params)[undone->undoKey];
      if (given.is_array())
        ids.assign(given.begin(), given.end());
      else
        ids.push_back(given);
    }
    // Each id must be the client's own; a single foreign one refuses the whole command, with the
    // error Firefox gives for an id it does not know.
    for (const json& one : ids) {
      bool owned = std::any_of(client.undo.begin(), client.undo.end(), [&](const auto& entry) {
        if (entry.first != undone->undoMethod) return false;
        const json& value = entry.second[undone->undoKey];
        // An undo that takes a list was stored by Created with exactly one id in it, so value[0]
        // is that id.
        return (undone->list ? value[0] : value) == one;
      });
      if (!owned)
        return Refuse(client, *requestId, undone->notOwned, Dump(one) + " is not one this program made");
    }
  }
  Pending pending{id, Dump(*requestId), name, {}};
  if (MadeBy(name) || UndoneBy(name)) {
    auto params = message.find("params");
    // Copied before message is moved away, and only for the commands Created looks into, so that
    // large params of others are not held until the answer.
    if (params != message.end()) pending.params = *params;
  }
  message.erase("id");
  SendToFirefox(std::move(message), std::move(pending));
}

// Only queues: the bytes leave with FlushFirefox, from Run or WaitFor. The entry in pending_ is
// what leads the answer back, so everything sent to Firefox as a command goes through here.
uint64_t Router::SendToFirefox(json message, Pending pending) {
  // Firefox takes ids up to 2^53 - 1; the host's count never gets there.
  uint64_t id = nextId_++;
  message["id"] = id;
  // BiDi requires params on a command, so one without gets an empty object.
  if (!message.contains("params")) message["params"] = json::object();
  pending_[id] = std::move(pending);
  ws::AppendFrame(ws::kText, Dump(message), &firefoxOut_);
  return id;
}

// Returns true also when the socket is full; the rest stays queued. Of 100 bytes with 60 taken,
// firefoxSent_ is 60 and the next call starts there. False means the connection is broken.
bool Router::FlushFirefox() {
  while (firefoxSent_ < firefoxOut_.size()) {
    ssize_t n = send(firefox_, firefoxOut_.data() + firefoxSent_, firefoxOut_.size() - firefoxSent_,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      firefoxSent_ += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    } else {
      return false;
    }
  }
  // The buffer is emptied only when all of it is sent, so a frame is never cut or sent twice.
  firefoxOut_.clear();
  firefoxSent_ = 0;
  return true;
}

void Router::ReadFirefox() {
  if (firefoxClosed_ || firefox_ < 0) return;
  // At most 64 rounds, so that a stream of events from Firefox leaves the clients their turn.
  for (int i = 0; i < 64 && !firefoxClosed_; ++i) {
    // Frames already buffered (with the handshake's answer) first.
    auto status = i == 0 ? ws::FrameReader::Status::kData : firefoxReader_.ReadFrom(firefox_);
    if (status == ws::FrameReader::Status::kAgain) break;
    // The flag is set first, but frames already received are still routed below before the outer
    // loop ends.
    if (status != ws::FrameReader::Status::kData) firefoxClosed_ = true;
    std::string_view payload;
    for (ws::FrameReader::Kind kind;
         (kind = firefoxReader_.Next(&payload)) != ws::FrameReader::Kind::kNone;) {
      if (kind == ws::FrameReader::Kind::kText) {
        FromFirefox(payload);
      } else if (kind == ws::FrameReader::Kind::kPing) {
        // Queued like a command, so it cannot fall inside a frame that is only partly sent.
        ws::AppendFrame(ws::kPong, payload, &firefoxOut_);
      } else if (kind == ws::FrameReader::Kind::kClose || kind == ws::FrameReader::Kind::kBroken) {
        firefoxClosed_ = true;
        break;
      }
    }
  }
}

void Router::FromFirefox(std::string_view text) {
  uint64_t id = 0;
  size_t start = 0, end = 0;
  std::string_view method;
  if (LeadingId(text, &id, &start, &end)) return RouteReply(id, text, start, end);
  if (LeadingEvent(text, &method)) return RouteEvent(method, text);
  // Not as Firefox writes them today: read it whole.
  json message;
  if (!ParseMessage(text, &message) || !message.is_object()) return;
  const std::string type = Text(message, "type");
  if (type == "event" && message.contains("method") && message["method"].is_string())
    return RouteEvent(message["method"].get_ref<const std::string&>(), text);
  if (type != "success" && type != "error") return;
  auto found = message.find("id");
  if (found == message.end() || !found->is_number_unsigned()) return;
  // An answer nobody waits for is dropped before the work of writing it again.
  auto pending = pending_.find(found->get<uint64_t>());
  if (pending == pending_.end()) return;
  // Written again in the form the fast way reads, with the same members.
  json rest = message;
  rest.erase("type");
  rest.erase("id");
  std::string again = "{\"type\":" + Dump(type) + ",\"id\":" + Dump(*found);
  std::string tail = Dump(rest);
  // An empty rest dumps as {} and needs only the closing brace; otherwise its opening brace
  // becomes a comma. {"id":7,"type":"success","result":{}} turns into
  // {"type":"success","id":7,"result":{}}.
  again += tail.size() > 2 ? "," + tail.substr(1) : "}";
  LeadingId(again, &id, &start, &end);
  RouteReply(id, again, start, end);
}

// idStart and idEnd bound the digits of the host's id in text, and text must begin with type and
// then id, since success is told from its first 17 bytes.
void Router::RouteReply(uint64_t hostId, std::string_view text, size_t idStart, size_t idEnd) {
  auto found = pending_.find(hostId);
  if (found == pending_.end()) return;
  // Moved out before the erase, which destroys the entry.
  Pending pending = std::move(found->second);
  pending_.erase(found);
  const bool success = text.substr(0, 17) == "{\"type\":\"success\"";
  if (hostId == awaited_) {
    if (!ParseMessage(text, &awaitedReply_) || !awaitedReply_.is_object())
      awaitedReply_ = json{{"type", "error"}, {"error", "malformed reply"}};
    return;
  }
  auto client = clients_.find(pending.client);
  // Only these few answers are parsed for a client. This comes before the check for a missing
  // client, because what a departed client made has to be undone all the same.
  if (success && (MadeBy(pending.method) || UndoneBy(pending.method))) {
    json reply;
    if (ParseMessage(text, &reply) && reply.is_object() && reply["result"].is_object())
      Created(client == clients_.end() ? 0 : pending.client, pending, reply["result"]);
  }
  if (client == clients_.end()) return;
  // Written once, straight into its frame: the answer may be of megabytes.
  const size_t size = text.size() - (idEnd - idStart) + pending.id.size();
  std::string frame;
  frame.reserve(size + 10);
  ws::AppendServerFrameHeader(ws::kText, size, &frame);
  frame.append(text.substr(0, idStart)).append(pending.id).append(text.substr(idEnd));
  client->second->outbox.Push(std::move(frame));
}

// A command that made or undid something Firefox keeps was answered.
void Router::Created(uint64_t clientId, const Pending& pending, const json& result) {
  auto found = clients_.find(clientId);
  // Null for the host's own commands and for a client that has left.
  Client* client = clientId && found != clients_.end() ? found->second.get() : nullptr;
  if (const Made* made = MadeBy(pending.method)) {
    auto id = result.find(made->resultKey);
    if (id == result.end() || !id->is_string()) return;
    // One entry for one id, also where the undo takes a list, so that each can be matched and
    // removed by itself.
    json undo = {{made->undoKey, made->list ? json::array({*id}) : *id}};
    if (!client) {
      // Its client left before the answer came.
      SendToFirefox({{"method", made->undoMethod}, {"params", undo}}, Pending{0, {}, made->undoMethod, {}});
      return;
    }
    client->undo.emplace_back(made->undoMethod, std::move(undo));
    if (pending.method == "session.subscribe") {
      // Firefox's answer gives only the subscription's id; the event names come from the request
      // kept in pending, and RouteEvent matches against them.
      std::vector<std::string> names;
      if (pending.params.contains("events") && pending.params["events"].is_array())
        for (const json& name : pending.params["events"])
          if (name.is_string()) names.push_back(name);
      client->subscriptions[id->get<std::string>()] = std::move(names);
    }
    return;
  }
  // Undone by the client itself: nothing left to undo for it.
  const Made* made = UndoneBy(pending.method);
  if (!client || !made || !pending.params.is_object()) return;
  std::set<std::string> gone;
  auto ids = pending.params.find(made->undoKey);
  if (ids != pending.params.end()) {
    // The same two forms FromClient accepts: one id, or a list of them.
    if (ids->is_string()) gone.insert(ids->get<std::string>());
    if (ids->is_array())
      for (const json& one : *ids)
        if (one.is_string()) gone.insert(one.get<std::string>());
  }
  for (const std::string& id : gone) client->subscriptions.erase(id);
  // The method is compared as well as the id, so that undoing an intercept cannot remove the entry
  // of a script.
  std::erase_if(client->undo, [&](const auto& entry) {
    if (entry.first != made->undoMethod) return false;
    const json& value = entry.second[made->undoKey];
    return gone.count(made->list ? value[0].get<std::string>() : value.get<std::string>()) > 0;
  });
}

void Router::RouteEvent(std::string_view method, std::string_view text) {
  std::string frame;
  for (auto& [id, client] : clients_) {
    bool wanted = false;
    // However many of its subscriptions match, a client gets the event once.
    for (const auto& [subscription, names] : client->subscriptions) wanted |= Subscribed(names, method);
    if (!wanted || !client->upgraded || client->closing) continue;
    // Framed when the first client wants it and then reused; an event nobody wants costs no copy.
    if (frame.empty()) ws::AppendServerFrame(ws::kText, text, &frame);
    client->outbox.Push(frame);
  }
}

// The undo commands go out as the host's own, so their answers reach no client. Answers the client
// still waited for are dropped by RouteReply when they come, after anything they made is undone.
void Router::DropClient(uint64_t id) {
  auto found = clients_.find(id);
  if (found == clients_.end()) return;
  for (auto& [method, params] : found->second->undo)
    SendToFirefox({{"method", method}, {"params", std::move(params)}}, Pending{0, {}, method, {}});
  close(found->second->fd);
  clients_.erase(found);
}

// Closes without sending the undo commands, unlike DropClient.
void Router::CloseClients() {
  for (auto& [id, client] : clients_) close(client->fd);
  clients_.clear();
}

}  // namespace bidi::host
