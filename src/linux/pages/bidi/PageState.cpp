// The pages' state from Firefox's events.
#include "PageState.h"

#include <algorithm>

namespace bidi {

namespace {

using json = nlohmann::json;

// Realm ids are never used again: a held one is asked about soon after it
// went, so only the latest need be remembered.
constexpr size_t kGoneKept = 4096;
// Responses of documents we never see navigate (a context made before we
// came) are never asked for: past this many, the oldest ids go first.
constexpr size_t kResponsesKept = 4096;

std::string Text(const json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool Crashed(const std::string& url) { return url.rfind("about:tabcrashed", 0) == 0; }

}  // namespace

// clang-format off
const char* const kPageEvents[] = {
    "browsingContext.contextCreated",     "browsingContext.contextDestroyed",
    "browsingContext.navigationStarted",  "browsingContext.navigationCommitted",
    "browsingContext.fragmentNavigated",  "browsingContext.load",
    "browsingContext.userPromptOpened",   "browsingContext.userPromptClosed",
    "script.realmCreated",                "script.realmDestroyed",
    "network.responseCompleted",
};
// clang-format on
const size_t kPageEventCount = sizeof kPageEvents / sizeof kPageEvents[0];

void PageState::Feed(const json& event) {
  if (!event.is_object() || !event.contains("params") || !event["params"].is_object()) return;
  const std::string method = Text(event, "method");
  const json& params = event["params"];
  const std::string id = Text(params, "context");
  if (method == "browsingContext.contextCreated") return Created(params);
  if (method == "browsingContext.contextDestroyed") return Destroyed(id);
  if (method == "script.realmCreated") return RealmCreated(params);
  if (method == "script.realmDestroyed") return RealmDestroyed(Text(params, "realm"));
  if (method == "network.responseCompleted") {
    // Only a document's own response carries its navigation; after a
    // redirect the last one is the document's.
    const std::string navigation = Text(params, "navigation");
    if (navigation.empty() || !params.contains("request") || !params["request"].is_object()) return;
    if (!responses_.count(navigation)) responseOrder_.push_back(navigation);
    for (; responseOrder_.size() > kResponsesKept; responseOrder_.pop_front())
      if (responseOrder_.front() != navigation) responses_.erase(responseOrder_.front());
    Response& response = responses_[navigation];
    response.request = Text(params["request"], "request");
    response.bodySize = params.contains("response") ? BodySize(params["response"]) : kSizeUnknown;
    return;
  }
  auto found = contexts_.find(id);
  if (found == contexts_.end()) return;
  Context& context = found->second;
  if (method == "browsingContext.navigationStarted") {
    // The old document stays until the new one commits, except when
    // back/forward restores one: then nothing but this and its realm come.
    responses_.erase(context.navigation);
    context.navigation = Text(params, "navigation");
    context.loaded = false;
  } else if (method == "browsingContext.navigationCommitted") {
    Navigated(id, Text(params, "navigation"), Text(params, "url"));
  } else if (method == "browsingContext.fragmentNavigated") {
    context.url = Text(params, "url");  // the same document
  } else if (method == "browsingContext.load") {
    if (Text(params, "navigation") == context.navigation || context.navigation.empty()) context.loaded = true;
  } else if (method == "browsingContext.userPromptOpened" || method == "browsingContext.userPromptClosed") {
    // A prompt holds up its whole tab, whichever frame asked for it.
    if (auto top = contexts_.find(TopOf(id)); top != contexts_.end())
      top->second.prompt = method == "browsingContext.userPromptOpened";
  }
}

void PageState::Created(const json& params) {
  const std::string id = Text(params, "context");
  if (id.empty()) return;
  Context& context = contexts_[id];
  context.id = id;
  context.parent = Text(params, "parent");
  context.url = Text(params, "url");
  context.clientWindow = Text(params, "clientWindow");
  Bump(id);
  if (context.parent.empty()) return;
  auto parent = contexts_.find(context.parent);
  if (parent == contexts_.end()) return;
  auto& siblings = parent->second.children;
  if (std::find(siblings.begin(), siblings.end(), id) == siblings.end()) siblings.push_back(id);
}

void PageState::Destroyed(const std::string& id) {
  auto found = contexts_.find(id);
  if (found == contexts_.end()) return;
  const std::vector<std::string> children = found->second.children;
  for (const std::string& child : children) Destroyed(child);
  found = contexts_.find(id);
  if (auto parent = contexts_.find(found->second.parent); parent != contexts_.end())
    std::erase(parent->second.children, id);
  responses_.erase(found->second.navigation);
  std::erase(tabs_, id);
  contexts_.erase(found);
  for (auto realm = realms_.begin(); realm != realms_.end();) {
    if (realm->second.context == id) {
      const std::string gone = realm->first;
      ++realm;
      RealmDestroyed(gone);
    } else {
      ++realm;
    }
  }
  Bump(id);
}

void PageState::Navigated(const std::string& id, const std::string& navigation, const std::string& url) {
  Context& context = contexts_[id];
  if (!navigation.empty() && navigation != context.navigation) {
    responses_.erase(context.navigation);
    context.navigation = navigation;
  }
  context.url = url;
  context.loaded = false;
  // A crashed tab sends its realms' end and then this, and nothing else.
  context.crashed = Crashed(url);
  Bump(id);
}

void PageState::RealmCreated(const json& params) {
  const std::string realm = Text(params, "realm");
  const std::string context = Text(params, "context");
  if (realm.empty() || context.empty() || Text(params, "type") != "window") return;
  const std::string sandbox = Text(params, "sandbox");
  realms_[realm] = Realm{context, sandbox};
  // The page's own realm is a new document (back/forward restores one with
  // nothing else said); our sandbox's is made by our own call.
  if (sandbox.empty()) Bump(context);
}

void PageState::RealmDestroyed(const std::string& realm) {
  auto found = realms_.find(realm);
  if (found == realms_.end()) return;
  Bump(found->second.context);
  realms_.erase(found);
  if (gone_.insert(realm).second) goneOrder_.push_back(realm);
  if (goneOrder_.size() > kGoneKept) {
    gone_.erase(goneOrder_.front());
    goneOrder_.pop_front();
  }
}

void PageState::Seed(const json& tree) {
  if (!tree.is_object() || !tree.contains("contexts") || !tree["contexts"].is_array()) return;
  std::set<std::string> listed;
  std::vector<std::string> tabs;
  for (const json& entry : tree["contexts"]) {
    const std::string id = Text(entry, "context");
    if (id.empty()) continue;
    SeedOne(entry, "", &listed);
    tabs.push_back(id);
  }
  // Gone without our seeing it go: tabs and frames no longer listed.
  std::vector<std::string> stale;
  for (const auto& [id, context] : contexts_) {
    const std::string top = TopOf(id);
    const Context* topContext = Find(top);
    if (!listed.count(id) && topContext && (topContext->tab || listed.count(top))) stale.push_back(id);
  }
  for (const std::string& id : stale) Destroyed(id);
  tabs_ = std::move(tabs);
}

void PageState::SeedOne(const json& entry, const std::string& parent, std::set<std::string>* listed) {
  const std::string id = Text(entry, "context");
  if (id.empty()) return;
  listed->insert(id);
  const bool known = contexts_.count(id) > 0;
  Context& context = contexts_[id];
  if (!known) Bump(id);
  context.id = id;
  context.parent = parent;
  context.url = Text(entry, "url");
  context.clientWindow = Text(entry, "clientWindow");
  context.tab = parent.empty();
  context.children.clear();
  if (!entry.contains("children") || !entry["children"].is_array()) return;
  for (const json& child : entry["children"]) {
    const std::string childId = Text(child, "context");
    if (childId.empty()) continue;
    context.children.push_back(childId);
    SeedOne(child, id, listed);
  }
}

const PageState::Context* PageState::Find(const std::string& id) const {
  auto found = contexts_.find(id);
  return found == contexts_.end() ? nullptr : &found->second;
}

std::vector<std::string> PageState::Tabs() const { return tabs_; }

std::vector<std::string> PageState::TopLevel() const {
  std::vector<std::string> ids;
  for (const auto& [id, context] : contexts_)
    if (context.parent.empty()) ids.push_back(id);
  return ids;
}

std::string PageState::TopOf(const std::string& id) const {
  std::string at = id;
  // Bounded: a tree can only be so deep, and a loop in bad input must not hang us.
  for (int depth = 0; depth < 1000; ++depth) {
    const Context* context = Find(at);
    if (!context) return {};
    if (context->parent.empty()) return at;
    at = context->parent;
  }
  return {};
}

bool PageState::PromptOpen(const std::string& id) const {
  const Context* top = Find(TopOf(id));
  return top && top->prompt;
}

std::string PageState::Sandbox(const std::string& context) const {
  for (const auto& [id, realm] : realms_)
    if (realm.context == context && !realm.sandbox.empty()) return id;
  return {};
}

uint64_t PageState::Generation(const std::string& id) const {
  auto found = generations_.find(id);
  return found == generations_.end() ? 0 : found->second;
}

const PageState::Response* PageState::ResponseOf(const std::string& context) const {
  const Context* found = Find(context);
  if (!found || found->navigation.empty()) return nullptr;
  auto response = responses_.find(found->navigation);
  return response == responses_.end() ? nullptr : &response->second;
}

}  // namespace bidi
