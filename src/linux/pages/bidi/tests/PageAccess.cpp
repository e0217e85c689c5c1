// Firefox's pages over the host's connection.
#include "PageAccess.h"

#include <chrono>

#include "Values.h"

namespace bidi {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Rounds up, so that 0.4 ms left is 1 and not an early 0. A deadline that has passed gives 0, and
// the cap at 1 << 30 keeps the cast within an int.
int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : left > 1 << 30 ? 1 << 30 : static_cast<int>(left);
}

CallResult Result(CallResult::Kind kind, std::string error) {
  CallResult result;
  result.kind = kind;
  result.error = std::move(error);
  return result;
}

// Both are read in one call, so they describe the same moment. Tabs relies on this order and on
// there being two items.
const char kTitleAndVisibility[] = "() => [document.title, document.visibilityState]";
const char kCharacterSet[] = "() => document.characterSet";

// Gathers six bits a digit and puts out a byte whenever eight are there. For "TQ==", T is 19 and Q
// is 16: bits is 19 * 64 + 16 = 1232 with count 12, so count drops to 4 and 1232 >> 4 = 77, "M".
// Decoding stops at the first '='. A character outside the alphabet, a line break included, gives
// false, and out may then hold part of the result.
bool Base64Decode(const std::string& text, std::string* out) {
  auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out->clear();
  out->reserve(text.size() / 4 * 3);
  // Not masked between digits: just the low count bits are still to be used, and older ones fall
  // off the top of the unsigned value.
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const int d = digit(c);
    if (d < 0) return false;
    bits = bits << 6 | static_cast<unsigned>(d);
    if ((count += 6) >= 8) {
      count -= 8;
      out->push_back(static_cast<char>(bits >> count & 0xFF));
    }
  }
  return true;
}

}  // namespace

std::string FirefoxWindowTitle(const std::string& pageTitle) {
  // An em dash (U+2014) with a space each side; a page without a title shows the name alone.
  return pageTitle.empty() ? "Mozilla Firefox" : pageTitle + " \xE2\x80\x94 Mozilla Firefox";
}

bool WorldGone(const std::string& code) {
  // Firefox 153 says "no such frame" for a realm id it no longer knows
  // ("Realm with id ... not found"), a context that went ("Browsing Context
  // with id ... not found") and one closed while the call ran
  // ("DiscardedBrowsingContextError"). A call running when its document
  // navigates away gets no answer at all: Finish ends that one by the events.
  return code == "no such frame";
}

// The handler holds this object's address and feeds state_ from whatever the connection reads,
// also while a call is being waited for. State can therefore change across any wait.
PageAccess::PageAccess(Connection& connection) : connection_(connection) {
  connection_.SetEventHandler([this](const json& event) { state_.Feed(event); });
}

// Takes the handler away, as the connection outlives this object and would otherwise call into it
// after its end.
PageAccess::~PageAccess() { connection_.SetEventHandler({}); }

// One deadline covers both calls: the tree gets the time that the subscription left over.
bool PageAccess::Start(int timeoutMs, std::string* error) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  json events = json::array();
  for (size_t i = 0; i < kPageEventCount; ++i) events.push_back(kPageEvents[i]);
  Reply subscribed = connection_.Call("session.subscribe", {{"events", events}}, timeoutMs);
  if (!subscribed.ok) {
    *error = "session.subscribe: " + subscribed.error;
    return false;
  }
  // After the subscription: what is made from here on comes as events.
  return Refresh(MillisecondsLeft(deadline), error);
}

// state_ is left as it was when the call fails.
bool PageAccess::Refresh(int timeoutMs, std::string* error) {
  Reply tree = connection_.Call("browsingContext.getTree", json::object(), timeoutMs);
  if (!tree.ok) {
    *error = "browsingContext.getTree: " + tree.error;
    return false;
  }
  state_.Seed(tree.result);
  return true;
}

// Sends the question to all tabs before waiting for the first answer, so the tabs work at the same
// time and share one deadline. A tab that doesn't answer is still listed, with the reason in why;
// false means that the tree itself could not be read.
bool PageAccess::Tabs(int timeoutMs, std::vector<Tab>* tabs, std::string* error) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!Refresh(timeoutMs, error)) return false;
  const std::vector<std::string> ids = state_.Tabs();
  // Sized up front: a Pending keeps a pointer to its World, and a vector that grew would move the
  // worlds away from under it.
  std::vector<World> worlds(ids.size());
  std::vector<Pending> calls(ids.size());
  tabs->assign(ids.size(), Tab{});
  for (size_t i = 0; i < ids.size(); ++i) {
    worlds[i].context = ids[i];
    calls[i] = Begin(&worlds[i], kTitleAndVisibility);
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    Tab& tab = (*tabs)[i];
    tab.context = ids[i];
    // Looked up anew for each tab, because waiting for the tab before it may have fed events that
    // removed this one.
    if (const PageState::Context* context = state_.Find(ids[i])) {
      tab.url = context->url;
      tab.clientWindow = context->clientWindow;
    }
    CallResult read = Finish(&calls[i], MillisecondsLeft(deadline));
    if (read.ok() && read.value.is_array() && read.value.size() == 2 && read.value[0].is_string()) {
      tab.title = read.value[0];
      tab.visible = read.value[1] == "visible";
      tab.answered = true;
    } else {
      tab.why = read.ok() ? "an answer of another shape" : read.error;
    }
  }
  return true;
}

// Sends the call without waiting. When the state already rules out an answer, nothing is sent: id
// stays 0 and Finish hands back early. The world must live until Finish or Drop.
PageAccess::Pending PageAccess::Begin(World* world, const std::string& function, const json& arguments) {
  Pending call;
  call.world = world;
  const std::string& context = world->context;
  const PageState::Context* known = state_.Find(context);
  if (known && known->crashed) {
    call.early = Result(CallResult::Kind::kWorldGone, "the tab crashed");
    return call;
  }
  // A page with a prompt open runs nothing of ours until it closes: given up at once.
  if (state_.PromptOpen(context)) {
    call.early = Result(CallResult::Kind::kError, "a user prompt is open in the page");
    return call;
  }
  if (!world->realm.empty() && state_.RealmGone(world->realm)) {
    call.early = Result(CallResult::Kind::kWorldGone, "the realm went with its document");
    return call;
  }
  // Arguments that are not an array, such as null, count as none.
  json args = json::array();
  if (arguments.is_array())
    for (const json& argument : arguments) args.push_back(Local(argument));
  call.realm = world->realm;
  // Noted before sending, so that Finish can tell by a changed number that the document went while
  // the call was out.
  call.generation = state_.Generation(context);
  // A world without a realm is addressed by context and sandbox, which means whatever document is
  // there when the call runs. Once Finish has learned the realm, calls go to that one document or
  // fail.
  const json target = world->realm.empty() ? json{{"context", context}, {"sandbox", kSandbox}}
                                           : json{{"realm", world->realm}};
  // A promise is awaited, so the function may be async. With ownership "none" the browser keeps no
  // handles that we would have to release.
  call.id = connection_.Send("script.callFunction", {{"functionDeclaration", function},
                                                     {"arguments", std::move(args)},
                                                     {"target", target},
                                                     {"awaitPromise", true},
                                                     {"resultOwnership", "none"}});
  return call;
}

// Waits for the answer and ties the world to the realm that gave it. A world that has gone is told
// apart from other errors, so that a caller can start afresh in the new document.
CallResult PageAccess::Finish(Pending* call, int timeoutMs) {
  if (call->id == 0) return call->early;
  const std::string context = call->world->context;
  // A navigation, a crash or a prompt while it runs: the answer may never come.
  auto ended = [&] {
    return state_.Generation(context) != call->generation ||
           (!call->realm.empty() && state_.RealmGone(call->realm)) || state_.PromptOpen(context);
  };
  Reply reply = connection_.Wait(call->id, timeoutMs, ended);
  // Cleared whatever the outcome, so that a Drop afterwards does nothing.
  call->id = 0;
  if (!reply.ok) {
    if (reply.error == "abandoned")
      return state_.PromptOpen(context)
                 ? Result(CallResult::Kind::kError, "a user prompt opened in the page")
                 : Result(CallResult::Kind::kWorldGone, "the document went while the call ran");
    if (reply.error == "timeout") return Result(CallResult::Kind::kTimeout, "timeout");
    return Result(WorldGone(reply.code) ? CallResult::Kind::kWorldGone : CallResult::Kind::kError,
                  reply.error);
  }
  // The realm is settled before the exception is looked at, as an answer that throws names its
  // realm too. If two calls leave before any answer and come back from realms A and B, the first
  // ties the world to A and the second is refused as kWorldGone.
  const json& result = reply.result;
  const std::string realm = result.value("realm", std::string());
  World& world = *call->world;
  if (world.realm.empty()) {
    world.realm = realm;
  } else if (realm != world.realm) {
    // Sent by context before the first answer, and run in a later document.
    return Result(CallResult::Kind::kWorldGone, "the call ran in another document");
  }
  if (result.value("type", std::string()) == "exception") {
    std::string text = "exception";
    if (result.contains("exceptionDetails") && result["exceptionDetails"].is_object())
      text = result["exceptionDetails"].value("text", text);
    return Result(CallResult::Kind::kError, text);
  }
  CallResult done;
  done.kind = CallResult::Kind::kValue;
  done.value = Plain(result.contains("result") ? result["result"] : json());
  return done;
}

// For a call whose answer is no longer wanted. Zeroing the id makes a second Drop harmless.
void PageAccess::Drop(Pending* call) {
  if (call->id) connection_.Forget(call->id);
  call->id = 0;
}

CallResult PageAccess::Call(World* world, const std::string& function, const json& arguments, int timeoutMs) {
  Pending call = Begin(world, function, arguments);
  return Finish(&call, timeoutMs);
}

// Gets the document's bytes and its character set, and returns them only if both belong to the
// same document.
Source PageAccess::ServedSource(const std::string& context, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  Source source;
  const PageState::Response* response = state_.ResponseOf(context);
  if (!response) {
    // Loaded before we subscribed, or restored from history, or not over the network.
    source.kind = Source::Kind::kNoData;
    source.error = "no response seen for the document";
    return source;
  }
  // Copied now because response points into state_, which events change during the waits below. It
  // must not be used after them.
  const uint64_t generation = state_.Generation(context);
  const size_t bodySize = response->bodySize;
  // Both requests are sent before either is waited for, which leaves less time for a navigation to
  // come between them.
  const int data =
      connection_.Send("network.getData", {{"dataType", "response"}, {"request", response->request}});
  World world{context, {}};
  Pending charset = Begin(&world, kCharacterSet);
  Reply got = connection_.Wait(data, timeoutMs);
  // Finished even if the data failed, so that this call isn't left pending on the connection.
  CallResult characterSet = Finish(&charset, MillisecondsLeft(deadline));
  if (!got.ok) {
    source.kind = got.code == "no such network data" ? Source::Kind::kNoData : Source::Kind::kError;
    source.error = "network.getData: " + got.error;
    return source;
  }
  if (!characterSet.ok() || !characterSet.value.is_string()) {
    source.error = "document.characterSet: " + (characterSet.ok() ? "not a string" : characterSet.error);
    return source;
  }
  // Without this check, the bytes of one document could be turned back with the character set of
  // the next.
  if (state_.Generation(context) != generation) {
    source.error = "the document changed while its source was read";
    return source;
  }
  // A missing member becomes null, which the check for an object below turns into an error.
  const json& bytes = got.result.contains("bytes") ? got.result["bytes"] : json();
  const std::string type = bytes.is_object() ? bytes.value("type", std::string()) : std::string();
  if (!bytes.is_object() || !bytes.contains("value") || !bytes["value"].is_string()) {
    source.error = "network.getData gave no bytes";
    return source;
  }
  const std::string& value = bytes["value"].get_ref<const std::string&>();
  // base64 carries the bytes as they are, so the character set isn't needed. Text has been decoded
  // by the browser and has to be turned back with it.
  if (type == "base64") {
    if (!Base64Decode(value, &source.bytes)) {
      source.error = "network.getData gave bad base64";
      return source;
    }
  } else if (!ServedBytes(value, characterSet.value.get<std::string>(), &source.bytes, &source.error,
                          bodySize)) {
    return source;
  }
  // Set last, so that kBytes stands for a source that passed all the checks above.
  source.kind = Source::Kind::kBytes;
  return source;
}

}  // namespace bidi
