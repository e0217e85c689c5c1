// The one session Firefox grants a client.
#include "Bidi.h"

namespace bidi {

namespace {

using json = nlohmann::json;

Reply Failure(std::string error) {
  Reply reply;
  reply.error = std::move(error);
  return reply;
}

}  // namespace

Session::~Session() {
  // A session that only may exist is ended too; the reply is dropped, as nobody is left to read
  // it.
  if (held_ || mayHold_) End(2000);
}

Reply Session::Start(int timeoutMs) {
  if (held_) return Failure("session not created: already started here");
  Reply reply = connection_.Call("session.new", {{"capabilities", json::object()}}, timeoutMs);
  held_ = reply.ok;
  if (held_) id_ = reply.result.value("sessionId", "");
  // After a timeout or an abandoned call Firefox may still have created the session, so End must
  // remain possible.
  mayHold_ = !reply.ok && (reply.error == "timeout" || reply.error == "abandoned");
  return reply;
}

Reply Session::End(int timeoutMs) {
  if (!held_ && !mayHold_) return Failure("no session");
  // Cleared before the call, so that a second End, or the destructor, sends nothing even when this
  // one fails.
  held_ = mayHold_ = false;
  id_.clear();
  return connection_.Call("session.end", json::object(), timeoutMs);
}

bool HeldElsewhere(const Reply& reply) {
  return !reply.ok && reply.code == "session not created" &&
         reply.error.find("Maximum number of active sessions") != std::string::npos;
}

}  // namespace bidi
