#include "linux/pages/devtools/DevToolsProtocol.h"

#include <chrono>
#include <map>
#include <string_view>

#include "linux/X11.h"
#include "linux/pages/PageLink.h"
#include "linux/pages/PageScripts.h"
#include "linux/pages/Reads.h"
#include "linux/pages/SavedSource.h"

namespace live {

namespace {

std::string Text(const json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<int> Number(const json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_number()) return std::nullopt;
  const double value = found->get<double>();
  if (value < 1 || value > 0x7FFFFFFF) return std::nullopt;
  return int(value);
}

Reply Neutral(devtools::Reply&& reply) { return {reply.ok, std::move(reply.result), std::move(reply.error)}; }

// The page did not answer in time, or cannot answer now (a dialog is open).
bool Unanswered(const Reply& reply) {
  return reply.error == "timeout" || reply.error == "abandoned" || reply.error == "not answering";
}

json WorldParams(const std::string& frameId) {
  return {{"frameId", frameId}, {"worldName", scripts::kWorldName}};
}

std::optional<int> ContextNumber(const Reply& reply) {
  const auto context = reply.ok && reply.result.contains("executionContextId")
                           ? Whole(reply.result["executionContextId"])
                           : std::nullopt;
  if (!context || *context <= 0 || *context > 0x7FFFFFFF) return std::nullopt;
  return int(*context);
}

// In UTF-8: left-to-right and right-to-left marks, embeddings, and the end of one.
constexpr std::string_view kLrm = "\xE2\x80\x8E", kRlm = "\xE2\x80\x8F";
constexpr std::string_view kLre = "\xE2\x80\xAA", kRle = "\xE2\x80\xAB", kPdf = "\xE2\x80\xAC";

bool StartsWithEither(std::string_view text, std::string_view a, std::string_view b) {
  return text.substr(0, a.size()) == a || text.substr(0, b.size()) == b;
}

// The browser's pages that are its own tools (an undocked DevTools window
// shows one) are no tab.
bool ToolPage(const json& info) { return info.value("url", "").rfind("devtools://", 0) == 0; }

// A tab of the browser's that shows the title. A page prerendered as an
// address is typed is none.
bool TabTitled(const json& info, const std::string& title) {
  return info.is_object() && info.value("type", "") == "page" && info.value("subtype", "") != "prerender" &&
         !ToolPage(info) && info.value("title", "") == title && info.contains("targetId") &&
         info["targetId"].is_string();
}

// Where our function's objects are kept while the frames' owners are asked for.
constexpr char kFramesGroup[] = "tarnwick-frames";

}  // namespace

int DevToolsProtocol::Send(const Request& request) {
  return connection_->Send(request.method, request.params, request.session);
}

Reply DevToolsProtocol::Wait(int id, int timeoutMs, const std::function<bool()>& abandon) {
  return Neutral(connection_->Wait(id, timeoutMs, abandon));
}

void DevToolsProtocol::Post(const Request& request) {
  if (connection_) connection_->Post(request.method, request.params, request.session);
}

void DevToolsProtocol::Listen(std::function<void(const json& event)> handler) {
  if (connection_) connection_->SetEventHandler(std::move(handler));
}

// clang-format off
//   event                                              in the state
//   Runtime.executionContextCreated                    a context of the session, ours when in our world
//   Runtime.executionContextDestroyed                  that context and what is kept in it dropped
//   Runtime.executionContextsCleared                   every context of the session dropped
//   Inspector.targetCrashed                            the same, and its dialogs
//   Page.javascriptDialogOpening / Closed              a dialog of the page's, by frame
//   Target.targetCreated / InfoChanged / Destroyed     the browser's targets, once listed
//   Target.detachedFromTarget                          the session, and everything under it
// clang-format on
void DevToolsProtocol::Apply(const json& event, BrowserState& state) const {
  const std::string method = Text(event, "method");
  const std::string session = Text(event, "sessionId");
  const auto found = event.find("params");
  static const json kNone = json::object();
  const json& params = found != event.end() && found->is_object() ? *found : kNone;
  if (method == "Runtime.executionContextCreated") {
    const auto context = params.find("context");
    if (context == params.end() || !context->is_object()) return;
    const auto id = Number(*context, "id");
    if (!id) return;
    const auto aux = context->find("auxData");
    const std::string frameId = aux != context->end() && aux->is_object() ? Text(*aux, "frameId") : "";
    state.ContextCreated(session, Text(*context, "uniqueId"), *id, frameId,
                         Text(*context, "name") == scripts::kWorldName);
  } else if (method == "Runtime.executionContextDestroyed") {
    std::string uniqueId = Text(params, "executionContextUniqueId");
    // Older browsers name the context by number only: within its session, at
    // this moment, the number is still unambiguous.
    if (uniqueId.empty())
      if (const auto id = Number(params, "executionContextId"))
        uniqueId = state.ContextNumbered(session, *id);
    state.ContextDestroyed(session, uniqueId);
  } else if (method == "Runtime.executionContextsCleared") {
    state.ContextsCleared(session);
  } else if (method == "Inspector.targetCrashed") {
    state.Crashed(session);
  } else if (method == "Page.javascriptDialogOpening") {
    // The page's session tells of its frames' dialogs too, by frame.
    state.DialogOpened(session, Text(params, "frameId"));
  } else if (method == "Page.javascriptDialogClosed") {
    state.DialogClosed(session, Text(params, "frameId"));
  } else if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
    const auto info = params.find("targetInfo");
    if (info != params.end() && info->is_object()) state.TargetChanged(Text(*info, "targetId"), *info);
  } else if (method == "Target.targetDestroyed") {
    state.TargetGone(Text(params, "targetId"));
  } else if (method == "Target.detachedFromTarget") {
    if (const std::string detached = Text(params, "sessionId"); state.Ours(detached))
      state.ForgetSession(detached);
  }
}

void DevToolsProtocol::Leave(const BrowserState& state) {
  // Sessions belong to the browser's end of the pipe, not to our socket:
  // leave none behind, a stuck page's included (the browser answers for it).
  if (!Alive()) return;
  for (const std::string& session : state.Sessions())
    connection_->Post("Target.detachFromTarget", {{"sessionId", session}});
}

Request DevToolsProtocol::Evaluation(const FrameContext& world, const Script& script, bool byValue,
                                     const char* group) const {
  // By the world's unique id: its number may name another frame's context
  // once the frame's document moved to another process.
  json params = {{"uniqueContextId", world.uniqueId}, {"returnByValue", byValue}, {"silent", true}};
  if (group) params["objectGroup"] = group;
  if (script.arguments.is_null()) {
    params["expression"] = script.text;
    return {"Runtime.evaluate", std::move(params), world.session, world.uniqueId};
  }
  json values = json::array();
  for (const json& value : script.arguments) values.push_back({{"value", value}});
  params["functionDeclaration"] = script.text;
  params["arguments"] = std::move(values);
  return {"Runtime.callFunctionOn", std::move(params), world.session, world.uniqueId};
}

std::string* DevToolsProtocol::FunctionOf(Request& request) const {
  if (request.method != "Runtime.callFunctionOn") return nullptr;
  const auto function = request.params.find("functionDeclaration");
  return function != request.params.end() && function->is_string() ? &function->get_ref<std::string&>()
                                                                   : nullptr;
}

std::optional<json> DevToolsProtocol::Result(const Reply& reply) const {
  if (!reply.ok || !reply.result.is_object()) return std::nullopt;
  if (const auto thrown = reply.result.find("exceptionDetails"); thrown != reply.result.end()) {
    if (Tracing())
      Trace("a script failed: " +
            thrown->value("exception", json::object()).value("description", thrown->dump()));
    return std::nullopt;
  }
  auto found = reply.result.find("result");
  if (found == reply.result.end() || !found->is_object()) return std::nullopt;
  return *found;
}

bool DevToolsProtocol::Threw(const Reply& reply, const char* text) const {
  return reply.ok && reply.result.contains("exceptionDetails") &&
         reply.result["exceptionDetails"].dump().find(text) != std::string::npos;
}

bool DevToolsProtocol::WorldGone(const Reply& reply) const {
  return !reply.ok && (reply.error.find("uniqueContextId not found") != std::string::npos ||
                       reply.error.find("Cannot find context") != std::string::npos ||
                       reply.error.find("Execution context was destroyed") != std::string::npos);
}

bool DevToolsProtocol::SessionGone(const Reply& reply) const {
  return !reply.ok && reply.error.find("Session with given id not found") != std::string::npos;
}

std::optional<std::string> DevToolsProtocol::Attach(PageLink& link, const std::string& targetId,
                                                    int timeoutMs) {
  BrowserState& state = link.State();
  if (auto known = state.SessionOf(targetId)) return known;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const Reply reply = link.Call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}},
                                std::string(), timeoutMs);
  if (!reply.ok || !reply.result.contains("sessionId") || !reply.result["sessionId"].is_string())
    return std::nullopt;
  const std::string session = reply.result["sessionId"].get<std::string>();
  state.AddSession(targetId, session);
  // The session's contexts come as events before Runtime.enable answers, and
  // with every change after; frames' documents through Page.
  const auto enabled =
      link.CallAll({{"Runtime.enable", json::object(), session}, {"Page.enable", json::object(), session}},
                   Left(deadline));
  // A page too busy to answer keeps its session, stuck: it is not asked
  // again, and not attached to again, until it has answered.
  const bool busy = Unanswered(enabled[0]) || Unanswered(enabled[1]);
  if ((!enabled[0].ok || !enabled[1].ok) && !busy) {
    link.Post("Target.detachFromTarget", {{"sessionId", session}}, {});
    state.ForgetSession(session);
    return std::nullopt;
  }
  return session;
}

std::vector<std::optional<FrameContext>> DevToolsProtocol::OpenFrames(
    PageLink& link, const std::string& session, const std::vector<std::string>& frameIds, int timeoutMs) {
  BrowserState& state = link.State();
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<std::optional<FrameContext>> worlds(frameIds.size());
  std::vector<std::size_t> missing;
  const auto known = [&](const std::string& frameId) {
    if (auto world = state.WorldIn(session, frameId, session)) return world;
    // An out-of-process frame: its own target, whose id is the frame's.
    if (const auto own = state.SessionOf(frameId); own && *own != session)
      return state.WorldIn(*own, frameId, session);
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
  const std::vector<Reply> replies = link.CallAll(requests, Left(deadline));
  for (std::size_t k = 0; k < missing.size(); ++k) {
    const std::size_t i = missing[k];
    // The browser told of the new context before it answered.
    if (const auto number = ContextNumber(replies[k]))
      worlds[i] = state.WorldNumbered(session, *number, frameIds[i], session);
    if (worlds[i] || Unanswered(replies[k]) || link.Broken()) continue;
    // Not in this session's process: an out-of-process frame is a target of
    // its own, whose id is the frame's.
    const auto own = Attach(link, frameIds[i], Left(deadline));
    if (!own || *own == session) continue;
    if (auto world = state.WorldIn(*own, frameIds[i], session)) {
      worlds[i] = std::move(world);
      continue;
    }
    if (const auto number = ContextNumber(
            link.Call("Page.createIsolatedWorld", WorldParams(frameIds[i]), *own, Left(deadline))))
      worlds[i] = state.WorldNumbered(*own, *number, frameIds[i], session);
  }
  return worlds;
}

bool DevToolsProtocol::FrameIds(PageLink& link, FrameContext& frame, const std::vector<std::size_t>& indexes,
                                std::vector<std::string>& frameIds) {
  const auto owners =
      ObjectId(Evaluate(link, frame, scripts::kFrameOwners, false, kReadTimeoutMs, kFramesGroup));
  if (!owners) return false;
  struct Release {
    PageLink& link;
    const std::string& session;
    ~Release() {
      if (!link.Broken()) link.Post("Runtime.releaseObjectGroup", {{"objectGroup", kFramesGroup}}, session);
    }
  } release{link, frame.session};

  const Reply properties =
      link.Call("Runtime.getProperties", {{"objectId", *owners}, {"ownProperties", true}}, frame.session);
  if (!properties.ok || !properties.result.contains("result") || !properties.result["result"].is_array())
    return false;
  std::map<std::size_t, std::string> ownerOf;  // index to owner element
  for (const json& property : properties.result["result"]) {
    const std::string name = property.value("name", "");
    const json value = property.value("value", json::object());
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    if (value.contains("objectId") && value["objectId"].is_string())
      ownerOf[std::stoul(name)] = value["objectId"].get<std::string>();
  }

  std::vector<Request> describe;
  std::vector<std::size_t> described;
  for (std::size_t i : indexes) {
    const auto owner = ownerOf.find(i);
    if (owner == ownerOf.end()) continue;  // no owner element: the frame cannot be read
    describe.push_back({"DOM.describeNode", {{"objectId", owner->second}}, frame.session});
    described.push_back(i);
  }
  const std::vector<Reply> nodes = link.CallAll(describe);
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    const Reply& node = nodes[k];
    if (node.ok && node.result.contains("node") && node.result["node"].contains("frameId") &&
        node.result["node"]["frameId"].is_string())
      frameIds[described[k]] = node.result["node"]["frameId"].get<std::string>();
  }
  return true;
}

std::optional<std::string> DevToolsProtocol::TabTitleOf(const std::string& windowTitle) const {
  std::string_view title = windowTitle;
  // Under a left-to-right interface a title with right-to-left letters is
  // shown as LRM RLE ... PDF LRM; under a right-to-left one, the reverse.
  const std::size_t mark = kLrm.size();
  if (title.size() >= 4 * mark && StartsWithEither(title, kLrm, kRlm) &&
      StartsWithEither(title.substr(mark), kLre, kRle) &&
      title.substr(title.size() - 2 * mark, mark) == kPdf &&
      StartsWithEither(title.substr(title.size() - mark), kLrm, kRlm))
    title = title.substr(2 * mark, title.size() - 4 * mark);
  const std::size_t dash = title.rfind(" - ");
  if (dash == std::string_view::npos) return std::nullopt;
  return std::string(title.substr(0, dash));
}

std::optional<std::vector<std::string>> DevToolsProtocol::KnownTabs(const BrowserState& state,
                                                                    const std::string& title) const {
  if (!state.Targets()) return std::nullopt;
  std::vector<std::string> tabs;
  for (const auto& [id, info] : *state.Targets())
    if (TabTitled(info, title)) tabs.push_back(id);
  return tabs;
}

// Still the only tab with the title in the list the browser's events keep.
bool DevToolsProtocol::Settles(const BrowserState& state, const std::string& title, const FrameContext& page,
                               const json&) const {
  const auto known = KnownTabs(state, title);
  return known && known->size() == 1 && known->front() == page.frameId;
}

std::optional<std::vector<std::string>> DevToolsProtocol::ListTabs(PageLink& link, const std::string& title,
                                                                   int timeoutMs) {
  // The first time, the browser's discovery events are asked for too, so
  // that later lookups can do without the list; sent first, so that the list
  // answers for every change its events leave out.
  const bool discovering = link.State().Targets() != nullptr;
  std::vector<Request> requests{{"Target.getTargets", json::object(), {}}};
  if (!discovering)
    requests.insert(requests.begin(), {"Target.setDiscoverTargets", {{"discover", true}}, {}});
  std::vector<Reply> replies = link.CallAll(requests, timeoutMs);
  Reply& targets = replies.back();
  if (!targets.ok || !targets.result.contains("targetInfos") || !targets.result["targetInfos"].is_array())
    return std::nullopt;
  // Without the events (an older browser, a refusal) nothing is kept.
  if (discovering || replies.front().ok) link.State().KnowTargets(targets.result["targetInfos"]);
  // In the browser's order, the latest used first.
  std::vector<std::string> tabs;
  for (const json& info : targets.result["targetInfos"])
    if (TabTitled(info, title)) tabs.push_back(info["targetId"].get<std::string>());
  return tabs;
}

std::vector<std::string> DevToolsProtocol::InWindow(PageLink& link, const std::vector<std::string>& tabs,
                                                    const Geometry& window, int timeoutMs) {
  std::vector<Request> requests;
  for (const std::string& id : tabs)
    requests.push_back({"Browser.getWindowForTarget", {{"targetId", id}}, {}});
  const std::vector<Reply> windows = link.CallAll(requests, timeoutMs);
  std::vector<std::string> same;
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    if (!windows[i].ok || !windows[i].result.contains("bounds")) continue;
    const json& b = windows[i].result["bounds"];
    if (b.value("left", -1) == window.x && b.value("top", -1) == window.y &&
        b.value("width", -1) == window.width && b.value("height", -1) == window.height)
      same.push_back(tabs[i]);
  }
  return same;
}

Request DevToolsProtocol::SourceRequest(const FrameContext& frame, const std::string& url) const {
  return {"Page.getResourceContent", {{"frameId", frame.frameId}, {"url", url}}, frame.session};
}

std::optional<std::string> DevToolsProtocol::SourceOf(Reply& reply, const std::string& charset,
                                                      bool* unserved) const {
  *unserved = false;
  if (reply.ok && reply.result.contains("content") && reply.result["content"].is_string()) {
    std::string& text = reply.result["content"].get_ref<std::string&>();
    return reply.result.value("base64Encoded", false) ? Base64Decode(text)
                                                      : EncodeUtf8(std::move(text), charset);
  }
  // The browser lets go of a loaded document's content, and never takes it back.
  *unserved = reply.error.find("Resource was not cached") != std::string::npos;
  return std::nullopt;
}

}  // namespace live
