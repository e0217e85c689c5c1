#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "Cbor.h"
#include "DevTools.h"
#include "Framing.h"

namespace devtools {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : left > 1 << 30 ? 1 << 30 : static_cast<int>(left);
}

Reply Failure(std::string error) {
  Reply reply;
  reply.error = std::move(error);
  return reply;
}

Reply ToReply(json&& message) {
  Reply reply;
  auto error = message.find("error");
  if (error != message.end()) {
    auto text = error->is_object() ? error->find("message") : error->end();
    reply.error = text != error->end() && text->is_string()
                      ? text->get<std::string>()
                      : error->dump(-1, ' ', false, json::error_handler_t::replace);
    if (reply.error.empty()) reply.error = "error";
    return reply;
  }
  auto result = message.find("result");
  if (result == message.end()) return Failure("malformed reply");
  reply.ok = true;
  reply.result = std::move(*result);
  return reply;
}

}  // namespace

std::unique_ptr<Connection> Connection::Open(const std::string& socketPath, std::string* error) {
  auto fail = [&](std::string text) -> std::unique_ptr<Connection> {
    if (error) *error = std::move(text);
    return nullptr;
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path)
    return fail("bad socket path: " + socketPath);
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(std::string("socket: ") + strerror(errno));
  // A Unix socket connects at once or not at all; EAGAIN means a full backlog.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int err = errno;
    close(fd);
    return fail(socketPath + ": " + strerror(err));
  }
  unsigned uid = 0;
  if (!PeerCredentials(fd, &uid, nullptr) || uid != geteuid()) {
    close(fd);
    return fail(socketPath + ": served by uid " + std::to_string(uid));
  }
  std::unique_ptr<Connection> connection(new Connection(fd));
  // Replies as the browser wrote them when it speaks CBOR: the host then
  // only swaps their ids, and nothing is converted twice.
  connection->Post("Tarnwick.binaryReplies", json::object());
  return connection;
}

std::unique_ptr<Connection> Connection::Adopt(int fd) {
  if (fd < 0 || !SetNonBlocking(fd)) return nullptr;
  return std::unique_ptr<Connection>(new Connection(fd));
}

Connection::Connection(int fd) : fd_(fd), reader_(std::make_unique<MessageReader>()) {}

Connection::~Connection() { Close(); }

void Connection::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  outbox_.clear();
  outboxSent_ = 0;
}

bool Connection::Alive() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLRDHUP, 0};
  if (poll(&p, 1, 0) < 0) return errno == EINTR;
  return !(p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

int Connection::Send(const std::string& method, const json& params, const std::string& sessionId) {
  int id = nextId_++;
  if (nextId_ <= 0) nextId_ = 1;
  outstanding_.insert(id);
  if (fd_ < 0) return id;
  json message = {{"id", id}, {"method", method}, {"params", params.is_null() ? json::object() : params}};
  if (!sessionId.empty()) message["sessionId"] = sessionId;
  try {
    AppendMessage(message, &outbox_);
  } catch (...) {
    // Only memory can fail here; the request is lost and its Wait will time out.
    return id;
  }
  Flush();
  return id;
}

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
    Close();
    return false;
  }
  outbox_.clear();
  outboxSent_ = 0;
  return fd_ >= 0;
}

// One poll, then whatever it allows: flush pending requests, read, dispatch
// every complete message. Returns false once the connection is closed.
bool Connection::ReadSome(int timeoutMs) {
  if (fd_ < 0) return false;
  pollfd p{fd_, static_cast<short>(POLLIN | (outboxSent_ < outbox_.size() ? POLLOUT : 0)), 0};
  int ready = poll(&p, 1, timeoutMs);
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return true;
  if (p.revents & POLLOUT) Flush();
  if (fd_ < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) return fd_ >= 0;
  bool ended = false;
  // Read what is there now, a bounded amount, so a flood cannot starve the
  // caller's time-out, nor the wait hook its turn.
  const auto start = Clock::now();
  for (int i = 0; i < 64 && !ended && (!waitHook_ || Clock::now() - start < std::chrono::milliseconds(5));
       ++i) {
    auto status = reader_->ReadFrom(fd_);
    if (status == MessageReader::Status::kAgain) break;
    if (status != MessageReader::Status::kData) ended = true;
  }
  std::string_view text;
  bool binary = false, broken = false;
  // Many answers read at once (a long text's slices), or one of megabytes, are
  // taken in with the wait hook's turns between them, as a wait has.
  const std::function<void()> turn = [this] { RunWaitHookIfDue(); };
  while (reader_->NextAny(&text, &binary, &broken)) {
    json message;
    if (binary ? cbor::Decode(text, &message, turn) : ParseJson(text, &message)) Dispatch(std::move(message));
    // A malformed message names no id we could fail; its Wait ends by time-out.
    RunWaitHookIfDue();
  }
  if (ended || broken) Close();
  return fd_ >= 0;
}

void Connection::Dispatch(json&& message) {
  if (!message.is_object()) return;
  auto id = message.find("id");
  if (id != message.end()) {
    if (!id->is_number_integer()) return;
    int key = id->get<int>();
    if (outstanding_.count(key))
      arrived_[key] = std::move(message);
    else
      late_.erase(key);
    return;
  }
  if (onEvent_ && message.contains("method")) {
    try {
      onEvent_(message);
    } catch (...) {
    }
  }
}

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
    if (!outstanding_.count(id)) return Failure("unknown id");
    if (fd_ < 0) {
      outstanding_.erase(id);
      return Failure("closed");
    }
    int left = MillisecondsLeft(deadline);
    const bool abandoned = abandon && abandon();
    if (abandoned || (polled && left == 0)) {
      outstanding_.erase(id);
      late_.insert(id);
      return Failure(abandoned ? "abandoned" : "timeout");
    }
    try {
      ReadSome(waitHook_ && !inWaitHook_ ? std::min(left, waitHookEveryMs_) : left);
    } catch (...) {
      // Out of memory on a huge message: treat the stream as lost.
      Close();
    }
    polled = true;
  }
}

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
  waitHookEveryMs_ = std::max(1, everyMs);
}

Reply Connection::Call(const std::string& method, const json& params, const std::string& sessionId,
                       int timeoutMs) {
  return Wait(Send(method, params, sessionId), timeoutMs);
}

void Connection::Post(const std::string& method, const json& params, const std::string& sessionId) {
  outstanding_.erase(Send(method, params, sessionId));
}

void Connection::Forget(int id) {
  outstanding_.erase(id);
  arrived_.erase(id);
}

void Connection::SetEventHandler(std::function<void(const json& event)> handler) {
  onEvent_ = std::move(handler);
}

bool Connection::Pump(int timeoutMs, const std::function<bool()>& stop) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  do {
    try {
      if (!ReadSome(MillisecondsLeft(deadline))) return false;
    } catch (...) {
      Close();
      return false;
    }
    try {
      if (stop && stop()) return true;
    } catch (...) {
      return fd_ >= 0;  // a failing condition ends the wait, like a met one
    }
  } while (MillisecondsLeft(deadline) > 0);
  return fd_ >= 0;
}

}  // namespace devtools
