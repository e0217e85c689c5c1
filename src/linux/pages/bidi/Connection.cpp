/*
 * Carries JSON commands, their replies and events over one non-blocking WebSocket on loopback.
 * Open connects, Adopt performs the upgrade, and from then on bytes leave through Queue and Flush
 * and come in through ReadSome, Drain and Dispatch. Nothing reads in the background: messages move
 * only while a caller is inside Wait or Pump, so an event can reach its handler during a wait for
 * some unrelated reply. Tables keyed by command id link these calls: ids still awaited, replies
 * that have arrived, and ids given up on whose answer may yet come.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Bidi.h"
#include "Json.h"
#include "WebSocket.h"

namespace bidi {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Bounds what Handshake gathers while the blank line ending the HTTP answer is still missing. It
// is tested after each chunk, so the head can pass it by up to one chunk.
constexpr size_t kMaxHead = 16 * 1024;

// Rounds up, so 0.2 ms left gives 1 and poll sleeps rather than spinning on 0 until the deadline.
// A passed deadline gives 0, since poll takes a negative time-out as no limit, and the cap of 2^30
// keeps the cast within int.
int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : left > 1 << 30 ? 1 << 30 : static_cast<int>(left);
}

Reply Failure(std::string error) {
  Reply reply;
  reply.error = std::move(error);
  return reply;
}

std::string Text(const json& value) {
  return value.is_string() ? value.get<std::string>()
                           : value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// An error with code "no such frame" and message "gone" yields that code and the text "no such
// frame: gone"; an empty message leaves the code alone. Anything that is neither an error nor a
// success with a result fails as malformed, with no code set.
Reply ToReply(json&& message) {
  Reply reply;
  auto type = message.find("type");
  if (type != message.end() && *type == "error") {
    auto error = message.find("error"), text = message.find("message");
    reply.code = error != message.end() ? Text(*error) : "error";
    reply.error = reply.code;
    if (text != message.end() && !(text->is_string() && text->get_ref<const std::string&>().empty()))
      reply.error += ": " + Text(*text);
    return reply;
  }
  auto result = message.find("result");
  if (type == message.end() || *type != "success" || result == message.end())
    return Failure("malformed reply");
  reply.ok = true;
  reply.result = std::move(*result);
  return reply;
}

bool SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

// One deadline covers both the connect and the handshake: Adopt gets only the time that connecting
// has left over.
std::unique_ptr<Connection> Connection::Open(int port, std::string* error, int timeoutMs) {
  auto fail = [&](std::string text) -> std::unique_ptr<Connection> {
    if (error) *error = std::move(text);
    return nullptr;
  };
  if (port <= 0 || port > 65535) return fail("bad port " + std::to_string(port));
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(std::string("socket: ") + strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string where = "127.0.0.1:" + std::to_string(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int err = errno;
    // A non-blocking connect ends when the socket turns writable, whether it succeeded or not;
    // SO_ERROR tells which. It overwrites err, with 0 on success, so the test below serves
    // immediate and late failures alike.
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int ready;
      do ready = poll(&p, 1, MillisecondsLeft(deadline));
      while (ready < 0 && errno == EINTR);
      socklen_t size = sizeof err;
      if (ready == 0)
        err = ETIMEDOUT;
      else if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0)
        err = errno;
    }
    if (err != 0) {
      close(fd);
      return fail(where + ": " + strerror(err));
    }
  }
  // Commands are small and each one is waited for: no Nagle delay.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return Adopt(fd, port, error, MillisecondsLeft(deadline));
}

// Owns fd from the moment of the call, on failure too: it is closed either here or by the
// Connection, so the caller must not close it again.
std::unique_ptr<Connection> Connection::Adopt(int fd, int port, std::string* error, int timeoutMs) {
  if (fd < 0 || !SetNonBlocking(fd)) {
    if (fd >= 0) close(fd);
    if (error) *error = "not a socket";
    return nullptr;
  }
  std::unique_ptr<Connection> connection(new Connection(fd));
  std::string why;
  if (!connection->Handshake("127.0.0.1:" + std::to_string(port), timeoutMs, &why)) {
    if (error) *error = "ws://127.0.0.1:" + std::to_string(port) + "/session: " + why;
    return nullptr;
  }
  return connection;
}

Connection::Connection(int fd) : fd_(fd), reader_(std::make_unique<ws::FrameReader>()) {}

Connection::~Connection() {
  if (fd_ >= 0 && !closeSent_) {
    // Best effort: a goodbye that does not fit in the socket now is not waited for.
    Queue(ws::kClose, ws::ClosePayload(1000));
    Flush();
  }
  Close("closed");
}

// May be called again on a closed connection: the first reason stays, so the destructor's or a
// later plain "closed" does not hide it from Wait. Unsent bytes are dropped, but replies already
// in arrived_ remain and can still be collected.
void Connection::Close(std::string why) {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  outbox_.clear();
  outboxSent_ = 0;
  if (closedWhy_.empty()) closedWhy_ = std::move(why);
}

// The request goes through outbox_ like later frames, so one sent only in part resumes when poll
// reports room. Failures close the socket here, which also keeps the destructor from sending a
// close frame on a connection that never was upgraded.
bool Connection::Handshake(const std::string& host, int timeoutMs, std::string* error) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  const std::string key = ws::NewKey();
  outbox_ = ws::HandshakeRequest(host, "/session", key);
  std::string head;
  size_t end = std::string::npos;
  while (end == std::string::npos) {
    pollfd p{fd_, static_cast<short>(POLLIN | (outboxSent_ < outbox_.size() ? POLLOUT : 0)), 0};
    int ready = poll(&p, 1, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      *error = ready == 0 ? "no answer to the handshake in " + std::to_string(timeoutMs) + " ms"
                          : std::string("poll: ") + strerror(errno);
      Close("closed: handshake");
      return false;
    }
    if ((p.revents & POLLOUT) && !Flush()) {
      *error = "the connection closed during the handshake";
      return false;
    }
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char chunk[4096];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      *error = n == 0 ? "the connection closed before the handshake's answer"
                      : std::string("recv: ") + strerror(errno);
      Close("closed: handshake");
      return false;
    }
    head.append(chunk, static_cast<size_t>(n));
    end = head.find("\r\n\r\n");
    if (end == std::string::npos && head.size() > kMaxHead) {
      *error = "the handshake's answer has no end";
      Close("closed: handshake");
      return false;
    }
  }
  std::string why = ws::CheckHandshakeAnswer(std::string_view(head).substr(0, end + 4), key);
  if (!why.empty()) {
    *error = "handshake " + why;
    Close("closed: handshake");
    return false;
  }
  // Frames that came with the answer are the first messages.
  reader_->Append(head.data() + end + 4, head.size() - end - 4);
  // Bytes already in the reader do not make the socket readable, so a poll could sleep while a
  // whole message lies waiting. The flag makes the first ReadSome drain them before it polls.
  buffered_ = head.size() > end + 4;
  return true;
}

// Looks without waiting and without consuming anything. POLLRDHUP shows that the peer has shut its
// sending side even while unread data still hides the end of the stream; an interrupted poll
// proves nothing and counts as alive.
bool Connection::Alive() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLRDHUP, 0};
  if (poll(&p, 1, 0) < 0) return errno == EINTR;
  return !(p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

// Only appends to outbox_; Flush does the sending. Once a close frame is queued, everything later
// is dropped, as the protocol allows no frames after it.
void Connection::Queue(unsigned char opcode, std::string_view payload) {
  if (fd_ < 0 || closeSent_) return;
  ws::AppendFrame(static_cast<ws::Opcode>(opcode), payload, &outbox_);
  if (opcode == ws::kClose) closeSent_ = true;
}

// Gives back an id even when the connection is closed, so a caller has one place to handle
// failure: Wait, which reports why it closed. The id is registered before anything is sent,
// because Dispatch keeps only replies to registered ids.
int Connection::Send(const std::string& method, const json& params) {
  int id = nextId_++;
  if (nextId_ <= 0) nextId_ = 1;
  outstanding_.insert(id);
  if (fd_ < 0) return id;
  json message = {{"id", id}, {"method", method}, {"params", params.is_null() ? json::object() : params}};
  try {
    Queue(ws::kText, message.dump(-1, ' ', false, json::error_handler_t::replace));
  } catch (...) {
    // Only memory can fail here; the command is lost and its Wait will time out.
    return id;
  }
  Flush();
  return id;
}

// True means the connection is still open, not that all is sent: when the socket is full the rest
// stays, and ReadSome resumes at outboxSent_ once there is room. MSG_NOSIGNAL turns a write to a
// gone peer into an error instead of a SIGPIPE that would by default end the process.
bool Connection::Flush() {
  while (fd_ >= 0 && outboxSent_ < outbox_.size()) {
    ssize_t n =
        send(fd_, outbox_.data() + outboxSent_, outbox_.size() - outboxSent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      outboxSent_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    Close("closed");
    return false;
  }
  outbox_.clear();
  outboxSent_ = 0;
  return fd_ >= 0;
}

// One poll, then whatever it allows: flush pending frames, read, answer
// control frames, dispatch every whole message. Returns false once the
// connection is closed.
bool Connection::ReadSome(int timeoutMs) {
  if (fd_ < 0) return false;
  // Frames that came with the handshake's answer wait for no poll.
  if (buffered_) {
    buffered_ = false;
    return Drain(false);
  }
  pollfd p{fd_, static_cast<short>(POLLIN | (outboxSent_ < outbox_.size() ? POLLOUT : 0)), 0};
  int ready = poll(&p, 1, timeoutMs);
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return true;
  if (p.revents & POLLOUT) Flush();
  // The Flush just above may have closed the socket, and room to write alone means there is
  // nothing to read.
  if (fd_ < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) return fd_ >= 0;
  bool ended = false;
  // Read what is there now, a bounded amount, so a flood cannot starve the
  // caller's time-out, nor the wait hook its turn.
  const auto start = Clock::now();
  for (int i = 0; i < 64 && !ended && (!waitHook_ || Clock::now() - start < std::chrono::milliseconds(5));
       ++i) {
    auto status = reader_->ReadFrom(fd_);
    ws::AckAtOnce(fd_);
    if (status == ws::FrameReader::Status::kAgain) break;
    if (status != ws::FrameReader::Status::kData) ended = true;
  }
  // The end of the stream is handed on rather than acted on, so replies that came just before the
  // peer hung up are dispatched before the close.
  return Drain(ended);
}

// Hands out every whole message the reader holds, answering control frames.
bool Connection::Drain(bool ended) {
  std::string_view payload;
  for (;;) {
    auto kind = reader_->Next(&payload);
    if (kind == ws::FrameReader::Kind::kNone) break;
    if (kind == ws::FrameReader::Kind::kText) {
      json message;
      // A malformed message names no id we could fail; its Wait ends by time-out.
      if (ParseMessage(payload, &message)) Dispatch(std::move(message));
      RunWaitHookIfDue();
    } else if (kind == ws::FrameReader::Kind::kPing) {
      Queue(ws::kPong, payload);
      Flush();
    } else if (kind == ws::FrameReader::Kind::kClose) {
      // Answered with the status it came with, then the socket goes.
      Queue(ws::kClose, payload.substr(0, 2));
      Flush();
      Close("closed");
      return false;
    } else if (kind == ws::FrameReader::Kind::kBroken) {
      // In WebSocket's status codes 1009 is a message too big and 1002 a protocol error.
      Queue(ws::kClose, ws::ClosePayload(reader_->overLimit() ? 1009 : 1002));
      Flush();
      Close("closed: " + reader_->error());
      return false;
    }
    // Binary messages and pongs carry nothing for us.
    if (fd_ < 0) return false;
  }
  if (ended) Close("closed");
  return fd_ >= 0;
}

// A message with an id is a reply, one without may be an event. A reply is kept only while its id
// is in outstanding_; for one given up on it just clears the late_ entry, and replies to posted or
// forgotten commands vanish here.
void Connection::Dispatch(json&& message) {
  if (!message.is_object()) return;
  auto id = message.find("id");
  if (id != message.end() && !id->is_null()) {
    if (!id->is_number_integer()) return;
    int key = id->get<int>();
    if (outstanding_.count(key))
      arrived_[key] = std::move(message);
    else
      late_.erase(key);
    return;
  }
  if (onEvent_ && message.value("type", "") == "event" && message.contains("method")) {
    // A handler's exception stops here, so one failing event does not keep Drain from the messages
    // behind it.
    try {
      onEvent_(message);
    } catch (...) {
    }
  }
}

// Arrived replies are looked up before the closed and time-out tests, so an answer already taken
// in is returned even after the socket is gone. With timeoutMs 0, polled is still false on the
// first round, so one read happens and its result is looked up before "timeout" is given.
Reply Connection::Wait(int id, int timeoutMs, const std::function<bool()>& abandon) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  bool polled = false;
  for (;;) {
    // Every wait, short ones too, lets the hook run once its time has come:
    // many quick answers in a row are no shorter a stretch for the window.
    RunWaitHookIfDue();
    auto found = arrived_.find(id);
    if (found != arrived_.end()) {
      json message = std::move(found->second);
      arrived_.erase(found);
      outstanding_.erase(id);
      return ToReply(std::move(message));
    }
    // An id can be waited for once: it leaves outstanding_ when answered, timed out, abandoned,
    // posted or forgotten.
    if (!outstanding_.count(id)) return Failure("unknown id");
    if (fd_ < 0) {
      outstanding_.erase(id);
      return Failure(closedWhy_.empty() ? "closed" : closedWhy_);
    }
    int left = MillisecondsLeft(deadline);
    const bool abandoned = abandon && abandon();
    if (abandoned || (polled && left == 0)) {
      outstanding_.erase(id);
      late_.insert(id);
      return Failure(abandoned ? "abandoned" : "timeout");
    }
    try {
      // With a hook due every 50 ms and 2000 ms left, the poll sleeps at most 50 ms so that the
      // hook gets its turn. In a Wait made from within the hook it could not run again anyway, so
      // the full time is used.
      ReadSome(waitHook_ && !inWaitHook_ ? std::min(left, waitHookEveryMs_) : left);
    } catch (...) {
      // Out of memory on a huge message: treat the stream as lost.
      Close("closed: out of memory");
    }
    polled = true;
  }
}

// inWaitHook_ stops a hook that itself waits from entering itself again. The interval counts from
// the hook's end: one that takes 30 ms, set to every 50, starts about every 80 ms.
void Connection::RunWaitHookIfDue() {
  if (!waitHook_ || inWaitHook_ || Clock::now() - lastHook_ < std::chrono::milliseconds(waitHookEveryMs_))
    return;
  inWaitHook_ = true;
  try {
    waitHook_();
  } catch (...) {
  }
  inWaitHook_ = false;
  lastHook_ = Clock::now();
}

void Connection::SetWaitHook(std::function<void()> hook, int everyMs) {
  waitHook_ = std::move(hook);
  // At least 1, since 0 would make each poll in Wait return at once and spin.
  waitHookEveryMs_ = std::max(1, everyMs);
}

void Connection::SetMessageLimit(size_t bytes) { reader_->SetLimit(bytes); }

Reply Connection::Call(const std::string& method, const json& params, int timeoutMs) {
  return Wait(Send(method, params), timeoutMs);
}

// Send reads nothing, so the reply cannot have been stored before its id is taken out; Dispatch
// then drops it.
void Connection::Post(const std::string& method, const json& params) {
  outstanding_.erase(Send(method, params));
}

void Connection::Forget(int id) {
  outstanding_.erase(id);
  arrived_.erase(id);
}

void Connection::SetEventHandler(std::function<void(const json& event)> handler) {
  onEvent_ = std::move(handler);
}

// True means stop was met or threw, or time ran out with the connection open, so a caller who must
// know which has to test its condition again. stop is tested before the deadline, so an event from
// the last read still counts.
bool Connection::Pump(int timeoutMs, const std::function<bool()>& stop) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  // Checked before the first read too: events that a Wait took in may have met it already.
  for (bool read = false;; read = true) {
    try {
      if (stop && stop()) return true;
    } catch (...) {
      return fd_ >= 0;  // a failing condition ends the wait, like a met one
    }
    if (read && MillisecondsLeft(deadline) == 0) return fd_ >= 0;
    try {
      if (!ReadSome(MillisecondsLeft(deadline))) return false;
    } catch (...) {
      Close("closed: out of memory");
      return false;
    }
  }
}

}  // namespace bidi
