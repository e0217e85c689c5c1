#include "linux/pages/PageLink.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>

#include "linux/pages/PageScripts.h"
#include "linux/pages/Reads.h"

namespace live {

namespace {

Reply Failure(const char* error) {
  Reply reply;
  reply.error = error;
  return reply;
}

// Names a function by its text, the same in every program that sends it
// (the standard library's hash has no seed of its own per process).
std::uint64_t HashOf(const std::string& text) { return std::hash<std::string>{}(text); }

std::string Filled(std::string script, const std::string& name, const std::string* function) {
  const auto put = [&](const std::string& placeholder, const std::string& value) {
    script.replace(script.find(placeholder), placeholder.size(), value);
  };
  // The name first: the function's own text may hold the word.
  put("NAME", json(name).dump());
  if (function) put("FUNCTION", *function);
  return script;
}

}  // namespace

PageLink::PageLink(std::unique_ptr<Protocol> protocol) : protocol_(std::move(protocol)) {
  static int links = 0;
  readerKey_ = std::to_string(getpid()) + "." + std::to_string(++links);
  if (protocol_)
    protocol_->Listen([this](const json& event) {
      ++heard_;
      protocol_->Apply(event, state_);
    });
}

PageLink::~PageLink() {
  if (!protocol_) return;
  protocol_->Listen(nullptr);
  protocol_->Leave(state_);
}

Request PageLink::Evaluation(const FrameContext& frame, const Script& script, bool byValue,
                             const char* group) const {
  return protocol_ ? protocol_->Evaluation(frame, script, byValue, group) : Request{};
}

std::optional<json> PageLink::Result(const Reply& reply) const {
  return protocol_ ? protocol_->Result(reply) : std::nullopt;
}

bool PageLink::WorldGone(const Reply& reply) const { return protocol_ && protocol_->WorldGone(reply); }

bool PageLink::Broken() const { return !protocol_ || !protocol_->Alive(); }

void PageLink::Catch() {
  if (!Broken()) protocol_->Pump();
}

void PageLink::LetWindowRun() {
  if (protocol_) protocol_->RunWaitHookIfDue();
}

bool PageLink::Stuck(const std::string& session) {
  const auto found = stuck_.find(session);
  if (found == stuck_.end()) return false;
  // Its late answer may be waiting to be read.
  if (protocol_->Late(found->second)) protocol_->Pump();
  if (protocol_->Late(found->second)) return true;
  stuck_.erase(found);
  return false;
}

Reply PageLink::Call(const std::string& method, const json& params, const std::string& session,
                     int timeoutMs) {
  std::vector<Reply> replies = CallAll({{method, params, session}}, timeoutMs);
  return std::move(replies.front());
}

std::vector<Reply> PageLink::CallAll(const std::vector<Request>& requests, int timeoutMs) {
  std::vector<int> ids(requests.size(), 0);
  for (std::size_t i = 0; i < requests.size(); ++i) ids[i] = Start(requests[i]);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<Reply> replies(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i)
    replies[i] = Finish(ids[i], requests[i].session, Left(deadline));
  return replies;
}

int PageLink::Start(const Request& request) {
  if (Broken() || Stuck(request.session) || state_.Blocked(request.session)) return 0;
  Request call = request;
  std::string* function = request.world.empty() ? nullptr : protocol_->FunctionOf(call);
  if (Tracing()) {
    // What is asked, by the first words of its script.
    const json& expression = call.params.value("expression", json());
    Trace("request " + call.method + " " +
          (function                 ? function->substr(0, 60)
           : expression.is_string() ? expression.get<std::string>().substr(0, 60)
                                    : std::string()));
  }
  if (!function) return protocol_->Send(call);
  // Our function goes whole once per world, then by its name.
  const FrameContext in{request.session, {}, 0, request.world, {}};
  const std::uint64_t hash = HashOf(*function);
  const bool held = state_.Holds(in, hash);
  *function = held ? Filled(scripts::kCallHeld, std::to_string(hash), nullptr)
                   : Filled(scripts::kHoldAndCall, std::to_string(hash), function);
  // Requests of a session run in order: the next call finds it held.
  if (!held) state_.RememberHeld(in, hash);
  return protocol_->Send(call);
}

Reply PageLink::Finish(int id, const std::string& session, int timeoutMs) {
  if (!id) return Failure("not answering");
  // A dialog opened meanwhile holds the answer until it is closed.
  Reply reply = protocol_->Wait(id, timeoutMs, [&] { return state_.Blocked(session); });
  if (reply.error == "timeout" || reply.error == "abandoned") stuck_[session] = id;
  // A world without a function we took it to hold (never seen: it holds
  // them for its life): the next calls send them whole again.
  if (protocol_->Threw(reply, scripts::kNotHeld)) state_.ForgetHeld(session);
  if (protocol_->SessionGone(reply)) {
    state_.ForgetSession(session);
    stuck_.erase(session);
  }
  return reply;
}

void PageLink::Drop(int id) {
  if (id && protocol_) protocol_->Forget(id);
  const auto slices = slices_.find(id);
  if (slices == slices_.end()) return;
  for (int slice : slices->second.ids) Drop(slice);
  // A long string that nobody will read in full: let go of it in the page too.
  ForgetSliced(*this, slices->second.frame, slices->second.key);
  slices_.erase(slices);
}

void PageLink::Post(const std::string& method, const json& params, const std::string& session) {
  Post({method, params, session});
}

void PageLink::Post(const Request& request) {
  if (protocol_) protocol_->Post(request);
}

void PageLink::AddSlices(int head, Slices slices) { slices_[head] = std::move(slices); }

PageLink::Slices PageLink::TakeSlices(int head) {
  const auto found = slices_.find(head);
  if (found == slices_.end()) return {};
  Slices slices = std::move(found->second);
  slices_.erase(found);
  return slices;
}

std::optional<std::string> PageLink::Attach(const std::string& targetId, int timeoutMs) {
  return protocol_ ? protocol_->Attach(*this, targetId, timeoutMs) : std::nullopt;
}

std::optional<FrameContext> PageLink::OpenFrame(const std::string& session, const std::string& frameId,
                                                int timeoutMs) {
  return OpenFrames(session, {frameId}, timeoutMs).front();
}

std::vector<std::optional<FrameContext>> PageLink::OpenFrames(const std::string& session,
                                                              const std::vector<std::string>& frameIds,
                                                              int timeoutMs) {
  if (!protocol_) return std::vector<std::optional<FrameContext>>(frameIds.size());
  return protocol_->OpenFrames(*this, session, frameIds, timeoutMs);
}

std::optional<FrameContext> PageLink::Reopen(const FrameContext& frame, int timeoutMs) {
  Catch();
  state_.ForgetWorld(frame);
  // Another reader of the frame may have made the new world already.
  return OpenFrame(frame.via, frame.frameId, timeoutMs);
}

}  // namespace live
