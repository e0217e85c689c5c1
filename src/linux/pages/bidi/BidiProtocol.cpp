#include "linux/pages/bidi/BidiProtocol.h"

#include <chrono>
#include <cmath>

#include "Values.h"
#include "linux/X11.h"
#include "linux/pages/PageLink.h"
#include "linux/pages/PageScripts.h"
#include "linux/pages/Reads.h"

namespace live {

namespace {

std::string Text(const json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Our sandbox in a browsing context, made by the first call that names it.
json Sandbox(const std::string& context) { return {{"context", context}, {"sandbox", scripts::kWorldName}}; }

// The window of each frame of window.frames that an element of the document
// holds, in index order, as kFrameOwners finds them; null for one without.
constexpr char kFrameWindows[] = R"(() => {
  const owners = Array.from(document.querySelectorAll('iframe, frame, object, embed'));
  const found = [];
  for (let i = 0; i < window.frames.length; ++i) {
    const w = window.frames[i];
    found.push(owners.some((o) => { try { return o.contentWindow === w; } catch (e) { return false; } }) ? w : null);
  }
  return found;
})";

constexpr std::string_view kFirefox = "Mozilla Firefox";

// A document's title as its window shows it: at most 256 characters.
std::string_view ShownTitle(std::string_view title) {
  std::size_t end = 0;
  for (int characters = 0; end < title.size() && characters < 256; ++characters)
    for (++end; end < title.size() && (static_cast<unsigned char>(title[end]) & 0xC0) == 0x80;) ++end;
  return title.substr(0, end);
}
constexpr std::string_view kDash = " \xE2\x80\x94 ";  // U+2014 with a space each side

}  // namespace

std::optional<std::string> FirefoxTabTitle(const std::string& windowTitle) {
  if (windowTitle == kFirefox) return std::string();
  const std::size_t tail = kDash.size() + kFirefox.size();
  if (windowTitle.size() <= tail ||
      windowTitle.compare(windowTitle.size() - kFirefox.size(), kFirefox.size(), kFirefox) != 0 ||
      windowTitle.compare(windowTitle.size() - tail, kDash.size(), kDash) != 0)
    return std::nullopt;
  return windowTitle.substr(0, windowTitle.size() - tail);
}

BidiProtocol::BidiProtocol(std::unique_ptr<bidi::Connection> connection)
    : connection_(std::move(connection)) {
  if (!connection_) return;
  // Not the network's news: the host tells which response served a document,
  // and every response of every tab, heard, would only make lookups ask
  // again (a proof stands only while nothing is heard).
  json events = json::array();
  for (size_t i = 0; i < bidi::kPageEventCount; ++i)
    if (std::string_view(bidi::kPageEvents[i]) != "network.responseCompleted")
      events.push_back(bidi::kPageEvents[i]);
  // Answered before anything asked after it: no event of these is missed.
  connection_->Post("session.subscribe", {{"events", std::move(events)}});
  ++sent_;
}

int BidiProtocol::Send(const Request& request) {
  ++sent_;
  const int id = connection_->Send(request.method, request.params);
  if (!request.world.empty()) worldOf_[id] = request.world;
  return id;
}

Reply BidiProtocol::Wait(int id, int timeoutMs, const std::function<bool()>& abandon) {
  bidi::Reply reply = connection_->Wait(id, timeoutMs, abandon);
  const auto world = worldOf_.find(id);
  std::string expected;
  if (world != worldOf_.end()) {
    expected = std::move(world->second);
    worldOf_.erase(world);
  }
  // A call ran in the frame's sandbox as it is now: in another document than
  // the world's, it says so as a world gone would.
  if (reply.ok && !expected.empty() && reply.result.is_object() && Text(reply.result, "realm") != expected)
    return {false, nullptr, "no such frame: the document changed"};
  return {reply.ok, std::move(reply.result), std::move(reply.error)};
}

void BidiProtocol::Post(const Request& request) {
  if (!connection_) return;  // its answer, nobody's, is not checked
  ++sent_;
  connection_->Post(request.method, request.params);
}

void BidiProtocol::Listen(std::function<void(const json& event)> handler) {
  if (connection_) connection_->SetEventHandler(std::move(handler));
}

// clang-format off
//   event                                   in the state
//   script.realmCreated (our sandbox)       a world of its context's session
//   script.realmDestroyed                   that world and what is kept in it dropped
//   browsingContext.contextDestroyed        its session and everything under it
//   browsingContext.userPromptOpened/Closed a dialog holding up every session of the tab
// clang-format on
void BidiProtocol::Apply(const json& event, BrowserState& state) const {
  const std::string method = Text(event, "method");
  const auto found = event.find("params");
  if (found == event.end() || !found->is_object()) return;
  const json& params = *found;
  // Each browsing context answers through a session of its own, its own id:
  // a frame that spins holds up its own calls, not its page's.
  const std::string context = Text(params, "context"), realm = Text(params, "realm");
  pages_.Feed(event);
  if (method == "script.realmCreated") {
    if (Text(params, "sandbox") != scripts::kWorldName || realm.empty() || !state.Ours(context)) return;
    realmSession_[realm] = context;
    state.ContextCreated(context, realm, nextNumber_++, context, true);
  } else if (method == "script.realmDestroyed") {
    if (const auto session = realmSession_.find(realm); session != realmSession_.end()) {
      state.ContextDestroyed(session->second, realm);
      realmSession_.erase(session);
    }
  } else if (method == "browsingContext.contextDestroyed") {
    if (state.Ours(context)) state.ForgetSession(context);
  } else if (method == "browsingContext.userPromptOpened") {
    // A prompt holds up its whole tab, whichever frame asked for it: every
    // session of ours in the tab.
    const std::string tab = pages_.TopOf(context);
    state.DialogOpened(tab, {});
    for (const std::string& session : state.Sessions())
      if (session != tab && pages_.TopOf(session) == tab) state.DialogOpened(tab, session);
  } else if (method == "browsingContext.userPromptClosed") {
    state.DialogClosed(pages_.TopOf(context), {});
  }
}

Request BidiProtocol::Evaluation(const FrameContext& world, const Script& script, bool, const char*) const {
  // By the realm: a call to a realm that went fails, rather than running in
  // the frame's next document.
  json params = {{"target", Sandbox(world.frameId)}, {"awaitPromise", false}};
  if (script.arguments.is_null()) {
    params["expression"] = script.text;
    return {"script.evaluate", std::move(params), world.session, world.uniqueId};
  }
  json values = json::array();
  for (const json& value : script.arguments) values.push_back(bidi::Local(value));
  params["functionDeclaration"] = script.text;
  params["arguments"] = std::move(values);
  return {"script.callFunction", std::move(params), world.session, world.uniqueId};
}

std::string* BidiProtocol::FunctionOf(Request& request) const {
  if (request.method != "script.callFunction") return nullptr;
  const auto function = request.params.find("functionDeclaration");
  return function != request.params.end() && function->is_string() ? &function->get_ref<std::string&>()
                                                                   : nullptr;
}

std::optional<json> BidiProtocol::Result(const Reply& reply) const {
  if (!reply.ok || !reply.result.is_object()) return std::nullopt;
  if (Text(reply.result, "type") != "success") {
    if (Tracing()) Trace("a script failed: " + reply.result.value("exceptionDetails", json()).dump());
    return std::nullopt;
  }
  const auto result = reply.result.find("result");
  if (result == reply.result.end() || !result->is_object()) return std::nullopt;
  // As a by-value result reads elsewhere: undefined has no value.
  if (Text(*result, "type") == "undefined") return json{{"type", "undefined"}};
  return json{{"value", bidi::Plain(*result)}};
}

bool BidiProtocol::Threw(const Reply& reply, const char* text) const {
  return reply.ok && reply.result.is_object() && Text(reply.result, "type") == "exception" &&
         reply.result.dump().find(text) != std::string::npos;
}

bool BidiProtocol::WorldGone(const Reply& reply) const {
  // A realm or a context that went: "no such frame" for both.
  return !reply.ok && reply.error.rfind("no such frame", 0) == 0;
}

std::optional<std::string> BidiProtocol::Attach(PageLink& link, const std::string& targetId, int) {
  // One connection carries every tab: the tab stands for the session its
  // worlds answer through.
  if (!link.State().SessionOf(targetId)) link.State().AddSession(targetId, targetId);
  return targetId;
}

std::vector<std::optional<FrameContext>> BidiProtocol::OpenFrames(PageLink& link, const std::string& session,
                                                                  const std::vector<std::string>& frameIds,
                                                                  int timeoutMs) {
  BrowserState& state = link.State();
  std::vector<std::optional<FrameContext>> worlds(frameIds.size());
  std::vector<Request> requests;
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < frameIds.size(); ++i) {
    const std::string& frame = frameIds[i];
    // The frame's own session, asked for in its parent's (session).
    if (!state.SessionOf(frame)) state.AddSession(frame, frame);
    worlds[i] = state.WorldIn(frame, frame, session);
    if (worlds[i]) continue;
    // The first call that names the sandbox makes it; its answer says its realm.
    requests.push_back({"script.evaluate",
                        {{"expression", "0"}, {"target", Sandbox(frame)}, {"awaitPromise", false}},
                        frame});
    missing.push_back(i);
  }
  if (missing.empty()) return worlds;
  const std::vector<Reply> replies = link.CallAll(requests, timeoutMs);
  for (std::size_t k = 0; k < missing.size(); ++k) {
    const std::string& frame = frameIds[missing[k]];
    const std::string realm = replies[k].ok ? Text(replies[k].result, "realm") : std::string();
    if (realm.empty()) continue;
    if (!state.WorldIn(frame, frame, session)) {
      realmSession_[realm] = frame;
      state.ContextCreated(frame, realm, nextNumber_++, frame, true);
    }
    worlds[missing[k]] = state.WorldIn(frame, frame, session);
  }
  return worlds;
}

bool BidiProtocol::FrameIds(PageLink& link, FrameContext& frame, const std::vector<std::size_t>& indexes,
                            std::vector<std::string>& frameIds) {
  const auto windows = Evaluate(link, frame, Script(kFrameWindows, json::array()), true);
  if (!windows || !windows->contains("value") || !(*windows)["value"].is_array()) return false;
  const json& found = (*windows)["value"];
  for (std::size_t i : indexes)
    if (i < found.size()) frameIds[i] = bidi::ContextOfWindow(found[i]);
  return true;
}

// No events tell of titles, but the page's own answer does: with the title
// and the focus, it is the page of the window in front, which bears the
// title. Without the focus (the address bar has it, or another program),
// the tabs are asked for.
bool BidiProtocol::Settles(const BrowserState&, const std::string& title, const FrameContext&,
                           const json& answer) const {
  return answer.is_array() && answer.size() == 4 && answer[2].is_string() && answer[3] == true &&
         ShownTitle(answer[2].get_ref<const std::string&>()) == title;
}

std::optional<std::vector<std::string>> BidiProtocol::ListTabs(PageLink& link, const std::string& title,
                                                               int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // The title as the document has it: the tree does not tell it. The tabs
  // the browser's events told of are asked with the tree, in one wait; a
  // tab only the tree names, after it.
  const auto titleOf = [](const std::string& tab) {
    return Request{"script.evaluate",
                   {{"expression", "document.title"}, {"target", Sandbox(tab)}, {"awaitPromise", false}},
                   tab};
  };
  std::vector<Request> requests{{"browsingContext.getTree", json::object(), {}}};
  const std::vector<std::string> asked = pages_.TopLevel();
  for (const std::string& tab : asked) requests.push_back(titleOf(tab));
  std::vector<Reply> replies = link.CallAll(requests, timeoutMs);
  const Reply& tree = replies.front();
  if (!tree.ok || !tree.result.contains("contexts") || !tree.result["contexts"].is_array())
    return std::nullopt;
  pages_.Seed(tree.result);
  std::map<std::string, const Reply*> titles;
  for (std::size_t i = 0; i < asked.size(); ++i) titles[asked[i]] = &replies[i + 1];
  const std::vector<std::string> tabs = pages_.Tabs();
  std::vector<std::string> late;
  for (const std::string& tab : tabs)
    if (!titles.count(tab)) late.push_back(tab);
  std::vector<Request> more;
  for (const std::string& tab : late) more.push_back(titleOf(tab));
  const std::vector<Reply> answers = link.CallAll(more, Left(deadline));
  for (std::size_t i = 0; i < late.size(); ++i) titles[late[i]] = &answers[i];
  std::vector<std::string> titled;
  for (const std::string& tab : tabs) {
    const auto value = Result(*titles[tab]);
    if (value && value->contains("value") && (*value)["value"].is_string() &&
        ShownTitle((*value)["value"].get_ref<const std::string&>()) == title)
      titled.push_back(tab);
  }
  return titled;
}

std::vector<std::string> BidiProtocol::InWindow(PageLink& link, const std::vector<std::string>& tabs,
                                                const Geometry& window, int timeoutMs) {
  const Reply listed = link.Call("browser.getClientWindows", json::object(), {}, timeoutMs);
  if (!listed.ok || !listed.result.contains("clientWindows") || !listed.result["clientWindows"].is_array())
    return {};
  const auto windowOf = [&](const std::string& tab) -> const json* {
    const bidi::PageState::Context* context = pages_.Find(tab);
    if (context && !context->clientWindow.empty())
      for (const json& w : listed.result["clientWindows"])
        if (Text(w, "clientWindow") == context->clientWindow) return &w;
    return nullptr;
  };
  const auto bounded = [&](const json& w) {
    return w.value("x", -1) == window.x && w.value("y", -1) == window.y &&
           w.value("width", -1) == window.width && w.value("height", -1) == window.height;
  };
  bool anyBounded = false;
  for (const std::string& tab : tabs)
    if (const json* w = windowOf(tab)) anyBounded |= bounded(*w);
  // Of windows alike (two maximised ones), the one with the focus first, as
  // the window in front has it.
  std::vector<std::string> active, rest;
  for (const std::string& tab : tabs)
    if (const json* w = windowOf(tab); w && (!anyBounded || bounded(*w)))
      (w->value("active", false) ? active : rest).push_back(tab);
  active.insert(active.end(), rest.begin(), rest.end());
  return active;
}

Request BidiProtocol::SourceRequest(const FrameContext& frame, const std::string&) const {
  // The response that served the frame's document, as the host's own events
  // saw it (this link may have come after the page loaded): the host asks
  // network.getData for it, or says "no such network data".
  return {"tarnwick:documentData", {{"context", frame.frameId}}, frame.session};
}

std::optional<std::string> BidiProtocol::SourceOf(Reply& reply, const std::string& charset,
                                                  bool* unserved) const {
  *unserved = false;
  const json* bytes = reply.ok ? &reply.result["bytes"] : nullptr;
  if (bytes && bytes->is_object() && Text(*bytes, "type") == "string" && (*bytes)["value"].is_string()) {
    std::string out, error;
    if (bidi::ServedBytes((*bytes)["value"].get_ref<const std::string&>(), charset, &out, &error)) return out;
    Trace("served source not read: " + error);
    return std::nullopt;
  }
  // Never collected (loaded before, or past the collector's limit), or let go of: it will not come later.
  *unserved = !reply.ok && reply.error.rfind("no such network data", 0) == 0;
  return std::nullopt;
}

}  // namespace live
