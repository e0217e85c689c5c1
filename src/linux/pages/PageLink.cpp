#include "linux/pages/PageLink.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>

#include "linux/pages/PageScripts.h"
#include "linux/pages/Reads.h"

namespace live {

namespace {

devtools::Reply Failure(const char* error) {
  devtools::Reply reply;
  reply.error = error;
  return reply;
}

// The page did not answer in time, or cannot answer now (a dialog is open).
bool Unanswered(const devtools::Reply& reply) {
  return reply.error == "timeout" || reply.error == "abandoned" || reply.error == "not answering";
}

json WorldParams(const std::string& frameId) {
  return {{"frameId", frameId}, {"worldName", scripts::kWorldName}};
}

std::optional<int> ContextNumber(const devtools::Reply& reply) {
  const auto context = reply.ok && reply.result.contains("executionContextId")
                           ? Whole(reply.result["executionContextId"])
                           : std::nullopt;
  if (!context || *context <= 0 || *context > 0x7FFFFFFF) return std::nullopt;
  return int(*context);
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

PageLink::PageLink(std::unique_ptr<devtools::Connection> connection) : connection_(std::move(connection)) {
  static int links = 0;
  readerKey_ = std::to_string(getpid()) + "." + std::to_string(++links);
  if (connection_)
    connection_->SetEventHandler([this](const json& event) {
      ++heard_;
      state_.OnEvent(event);
    });
}

PageLink::~PageLink() {
  if (connection_) connection_->SetEventHandler(nullptr);
  // Sessions belong to the browser's end of the pipe, not to our socket:
  // leave none behind, a stuck page's included (the browser answers for it).
  // Nobody waits for the answers.
  if (Broken()) return;
  for (const std::string& session : state_.Sessions())
    connection_->Post("Target.detachFromTarget", {{"sessionId", session}});
}

bool PageLink::Broken() const { return !connection_ || !connection_->Alive(); }

void PageLink::Catch() {
  if (!Broken()) connection_->Pump(0);
}

void PageLink::LetWindowRun() {
  if (connection_) connection_->RunWaitHookIfDue();
}

bool PageLink::Stuck(const std::string& session) {
  const auto found = stuck_.find(session);
  if (found == stuck_.end()) return false;
  // Its late answer may be waiting to be read.
  if (connection_->Late(found->second)) connection_->Pump(0);
  if (connection_->Late(found->second)) return true;
  stuck_.erase(found);
  return false;
}

devtools::Reply PageLink::Call(const std::string& method, const json& params, const std::string& session,
                               int timeoutMs) {
  std::vector<devtools::Reply> replies = CallAll({{method, params, session}}, timeoutMs);
  return std::move(replies.front());
}

std::vector<devtools::Reply> PageLink::CallAll(const std::vector<Request>& requests, int timeoutMs) {
  std::vector<int> ids(requests.size(), 0);
  for (std::size_t i = 0; i < requests.size(); ++i) ids[i] = Start(requests[i]);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<devtools::Reply> replies(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i)
    replies[i] = Finish(ids[i], requests[i].session, Left(deadline));
  return replies;
}

int PageLink::Start(const Request& request) {
  if (Broken() || Stuck(request.session) || state_.Blocked(request.session)) return 0;
  if (Tracing()) {
    // What is asked, by the first words of its script.
    const json& script = request.params.contains("functionDeclaration")
                             ? request.params["functionDeclaration"]
                             : request.params.value("expression", json());
    Trace("request " + request.method + " " +
          (script.is_string() ? script.get<std::string>().substr(0, 60) : ""));
  }
  const auto function = request.params.find("functionDeclaration");
  const auto world = request.params.find("uniqueContextId");
  if (request.method != "Runtime.callFunctionOn" || function == request.params.end() ||
      !function->is_string() || world == request.params.end() || !world->is_string())
    return connection_->Send(request.method, request.params, request.session);
  // Our function goes whole once per world, then by its name.
  const FrameContext in{request.session, {}, 0, world->get<std::string>(), {}};
  const std::string& text = function->get_ref<const std::string&>();
  const std::uint64_t hash = HashOf(text);
  const bool held = state_.Holds(in, hash);
  json params = request.params;
  params["functionDeclaration"] = held ? Filled(scripts::kCallHeld, std::to_string(hash), nullptr)
                                       : Filled(scripts::kHoldAndCall, std::to_string(hash), &text);
  // Requests of a session run in order: the next call finds it held.
  if (!held) state_.RememberHeld(in, hash);
  return connection_->Send(request.method, params, request.session);
}

devtools::Reply PageLink::Finish(int id, const std::string& session, int timeoutMs) {
  if (!id) return Failure("not answering");
  // A dialog opened meanwhile holds the answer until it is closed.
  devtools::Reply reply = connection_->Wait(id, timeoutMs, [&] { return state_.Blocked(session); });
  if (reply.error == "timeout" || reply.error == "abandoned") stuck_[session] = id;
  // A world without a function we took it to hold (never seen: it holds
  // them for its life): the next calls send them whole again.
  if (reply.ok && reply.result.contains("exceptionDetails") &&
      reply.result["exceptionDetails"].dump().find(scripts::kNotHeld) != std::string::npos)
    state_.ForgetHeld(session);
  if (SessionGone(reply)) {
    state_.ForgetSession(session);
    stuck_.erase(session);
  }
  return reply;
}

void PageLink::Drop(int id) {
  if (id && connection_) connection_->Forget(id);
  const auto slices = slices_.find(id);
  if (slices == slices_.end()) return;
  for (int slice : slices->second.ids) Drop(slice);
  // A long string that nobody will read in full: let go of it in the page too.
  ForgetSliced(*this, slices->second.frame, slices->second.key);
  slices_.erase(slices);
}

void PageLink::Post(const std::string& method, const json& params, const std::string& session) {
  if (connection_) connection_->Post(method, params, session);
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
  if (auto known = state_.SessionOf(targetId)) return known;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const devtools::Reply reply =
      Call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}}, std::string(), timeoutMs);
  if (!reply.ok || !reply.result.contains("sessionId") || !reply.result["sessionId"].is_string())
    return std::nullopt;
  const std::string session = reply.result["sessionId"].get<std::string>();
  state_.AddSession(targetId, session);
  // The session's contexts come as events before Runtime.enable answers, and
  // with every change after; frames' documents through Page.
  const auto enabled =
      CallAll({{"Runtime.enable", json::object(), session}, {"Page.enable", json::object(), session}},
              Left(deadline));
  // A page too busy to answer keeps its session, stuck: it is not asked
  // again, and not attached to again, until it has answered.
  const bool busy = Unanswered(enabled[0]) || Unanswered(enabled[1]);
  if ((!enabled[0].ok || !enabled[1].ok) && !busy) {
    Post("Target.detachFromTarget", {{"sessionId", session}}, {});
    state_.ForgetSession(session);
    return std::nullopt;
  }
  return session;
}

std::optional<FrameContext> PageLink::OpenFrame(const std::string& session, const std::string& frameId,
                                                int timeoutMs) {
  return OpenFrames(session, {frameId}, timeoutMs).front();
}

std::vector<std::optional<FrameContext>> PageLink::OpenFrames(const std::string& session,
                                                              const std::vector<std::string>& frameIds,
                                                              int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<std::optional<FrameContext>> worlds(frameIds.size());
  std::vector<std::size_t> missing;
  const auto known = [&](const std::string& frameId) {
    if (auto world = state_.WorldIn(session, frameId, session)) return world;
    // An out-of-process frame: its own target, whose id is the frame's.
    if (const auto own = state_.SessionOf(frameId); own && *own != session)
      return state_.WorldIn(*own, frameId, session);
    return std::optional<FrameContext>();
  };
  for (std::size_t i = 0; i < frameIds.size(); ++i) {
    worlds[i] = known(frameIds[i]);
    if (!worlds[i]) missing.push_back(i);
  }
  if (missing.empty()) return worlds;

  std::vector<Request> requests;
  for (std::size_t i : missing)
    requests.push_back({"Page.createIsolatedWorld", WorldParams(frameIds[i]), session});
  const std::vector<devtools::Reply> replies = CallAll(requests, Left(deadline));
  for (std::size_t k = 0; k < missing.size(); ++k) {
    const std::size_t i = missing[k];
    // The browser told of the new context before it answered.
    if (const auto number = ContextNumber(replies[k]))
      worlds[i] = state_.WorldNumbered(session, *number, frameIds[i], session);
    if (worlds[i] || Unanswered(replies[k]) || Broken()) continue;
    // Not in this session's process: an out-of-process frame is a target of
    // its own, whose id is the frame's.
    const auto own = Attach(frameIds[i], Left(deadline));
    if (!own || *own == session) continue;
    if (auto world = state_.WorldIn(*own, frameIds[i], session)) {
      worlds[i] = std::move(world);
      continue;
    }
    if (const auto number =
            ContextNumber(Call("Page.createIsolatedWorld", WorldParams(frameIds[i]), *own, Left(deadline))))
      worlds[i] = state_.WorldNumbered(*own, *number, frameIds[i], session);
  }
  return worlds;
}

std::optional<FrameContext> PageLink::Reopen(const FrameContext& frame, int timeoutMs) {
  Catch();
  state_.ForgetWorld(frame);
  // Another reader of the frame may have made the new world already.
  return OpenFrame(frame.via, frame.frameId, timeoutMs);
}

}  // namespace live
