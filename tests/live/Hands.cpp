// The suite's browser and the test's hand on it, over the browser's own
// protocol through its host: DevTools for Chromium, BiDi for Firefox.
#include <cstdlib>

#include "FirefoxHost.h"
#include "LiveSupport.h"
#include "linux/pages/devtools/DevTools.h"

namespace livetest {

// The address must match exactly as the browser reports it, trailing slash included. With
// duplicates the first tab in Tabs() order wins, and no match gives an empty id.
std::string Hand::TabWithUrl(const std::string& url) {
  for (const Tab& tab : Tabs())
    if (tab.url == url) return tab.id;
  return {};
}

namespace {

using json = nlohmann::json;

// Over the DevTools host, a session per tab.
class DevToolsHand : public Hand {
 public:
  // An empty path leaves connection_ null. Browser() and Page() then return default replies
  // instead of dereferencing it, so a caller learns of the missing connection through Ready().
  explicit DevToolsHand(const std::string& socketPath) {
    std::string error;
    if (!socketPath.empty()) connection_ = devtools::Connection::Open(socketPath, &error);
  }
  bool Ready() override { return connection_ && connection_->Alive(); }

  std::vector<Tab> Tabs() override {
    std::vector<Tab> tabs;
    const devtools::Reply targets = Browser("Target.getTargets");
    if (targets.ok)
      for (const json& info : targets.result["targetInfos"])
        // A page the browser prerenders as an address is typed is not a tab.
        if (info.value("type", "") == "page" && !info.contains("subtype"))
          tabs.push_back({info.value("targetId", ""), info.value("url", "")});
    return tabs;
  }
  std::string TitleOf(const std::string& tab) override {
    // The title comes from the browser's target list, not from a script in the page, so no session
    // is attached for it. An unknown tab and an untitled one both give an empty string.
    const devtools::Reply targets = Browser("Target.getTargets");
    if (targets.ok)
      for (const json& info : targets.result["targetInfos"])
        if (info.value("targetId", "") == tab) return info.value("title", "");
    return {};
  }
  bool Navigate(const std::string& tab, const std::string& url) override {
    return Page(tab, "Page.navigate", {{"url", url}}).ok;
  }
  bool Reload(const std::string& tab) override { return Page(tab, "Page.reload").ok; }
  bool History(const std::string& tab, int step) override {
    const devtools::Reply history = Page(tab, "Page.getNavigationHistory");
    if (!history.ok) return false;
    // The history command takes an entry's id, not a relative step, so the step is first turned
    // into an index. With currentIndex 2 of 3 entries, step -1 picks entry 1, while step 1 gives 3
    // and is refused.
    const int index = history.result.value("currentIndex", 0) + step;
    const json& entries = history.result["entries"];
    if (index < 0 || index >= int(entries.size())) return false;
    return Page(tab, "Page.navigateToHistoryEntry", {{"entryId", entries[std::size_t(index)]["id"]}}).ok;
  }
  std::string NewWindow(const std::string& url, bool apart) override {
    json params = {{"url", url}, {"newWindow", true}};
    // A browser context has cookies and storage of its own, so a window opened apart shares no
    // login or site data with the others. If the context cannot be made, no window is opened at
    // all.
    if (apart) {
      const devtools::Reply context = Browser("Target.createBrowserContext");
      if (!context.ok) return {};
      params["browserContextId"] = context.result.value("browserContextId", "");
    }
    const devtools::Reply made = Browser("Target.createTarget", params);
    return made.ok ? made.result.value("targetId", "") : "";
  }
  std::string NewTab(const std::string& url) override {
    const devtools::Reply made = Browser("Target.createTarget", {{"url", url}});
    return made.ok ? made.result.value("targetId", "") : "";
  }
  bool Activate(const std::string& tab) override {
    return Browser("Target.activateTarget", {{"targetId", tab}}).ok;
  }
  bool Close(const std::string& tab) override {
    return Browser("Target.closeTarget", {{"targetId", tab}}).ok;
  }
  bool CloseBrowser() override { return Ready() && Browser("Browser.close").ok; }
  bool Script(const std::string& tab, const std::string& script) override {
    const devtools::Reply ran = Page(tab, "Runtime.evaluate",
                                     {{"expression", script}, {"awaitPromise", true}, {"userGesture", true}});
    // The command itself succeeds even when the script throws, so the exception has to be looked
    // for in the result. Because of awaitPromise, a rejected promise counts as an exception too.
    return ran.ok && !ran.result.contains("exceptionDetails");
  }
  json Value(const std::string& tab, const std::string& script) override {
    // With returnByValue the result is copied out as JSON rather than left in the page as a
    // handle. A failed call, a thrown exception, undefined and a real null all come back as null.
    const devtools::Reply ran = Page(
        tab, "Runtime.evaluate", {{"expression", script}, {"awaitPromise", true}, {"returnByValue", true}});
    if (!ran.ok || ran.result.contains("exceptionDetails") || !ran.result["result"].is_object())
      return nullptr;
    return ran.result["result"].value("value", json());
  }
  bool CloseDialog(const std::string& tab) override {
    // Works because Page() enables the page's events when it attaches. Accepting presses OK on a
    // confirm and lets the page go on a beforeunload prompt.
    return Page(tab, "Page.handleJavaScriptDialog", {{"accept", true}}).ok;
  }
  bool Crash(const std::string& tab) override {
    Page(tab, "Page.crash");  // answered by no one: the page is gone
    return true;
  }

 private:
  devtools::Reply Browser(const std::string& method, const json& params = json::object()) {
    if (!connection_) return {};
    devtools::Reply reply = connection_->Call(method, params, {}, 10000);
    // Written only on failure, so after a success error may still hold the text of an earlier
    // call.
    if (!reply.ok) error = method + ": " + reply.error;
    return reply;
  }
  devtools::Reply Page(const std::string& tab, const std::string& method,
                       const json& params = json::object()) {
    if (!connection_) return {};
    // A reference into the map, so the session assigned below is kept for later calls on the same
    // tab. After a failed attach the entry stays empty, and the next call tries to attach again.
    std::string& session = sessions_[tab];
    if (session.empty()) {
      // Flattened sessions share the one connection: each message carries the session id instead
      // of being wrapped inside a message to the target.
      const devtools::Reply attached =
          Browser("Target.attachToTarget", {{"targetId", tab}, {"flatten", true}});
      session = attached.ok ? attached.result.value("sessionId", "") : "";
      // Dialogs are handled only in a session that enabled the page's events.
      if (!session.empty()) connection_->Call("Page.enable", json::object(), session, 5000);
    }
    devtools::Reply reply = connection_->Call(method, params, session, 10000);
    if (!reply.ok) error = method + ": " + reply.error;
    return reply;
  }

  std::unique_ptr<devtools::Connection> connection_;
  // Session ids by target id, filled by Page() on a tab's first use.
  std::map<std::string, std::string> sessions_;
};

// A BiDi remote value as plain JSON: what returnByValue gives over DevTools.
json Plain(const json& remote) {
  // BiDi sends null and undefined as a type with no value, so both end here as null, as do nested
  // values the browser left unserialised.
  if (!remote.is_object() || !remote.contains("value")) return nullptr;
  const std::string type = remote.value("type", "");
  if (type == "string" || type == "boolean") return remote["value"];
  // NaN, the infinities and negative zero have no JSON number and arrive as strings such as "NaN".
  // They become null, so a caller never finds text where a number was expected.
  if (type == "number") return remote["value"].is_number() ? remote["value"] : json();
  if (type == "array") {
    json list = json::array();
    for (const json& item : remote.value("value", json::array())) list.push_back(Plain(item));
    return list;
  }
  if (type == "object") {
    json object = json::object();
    // Objects arrive as a list of key and value pairs: {"a": 1} comes as [["a", {"type": "number",
    // "value": 1}]] and is rebuilt as {"a": 1}. A key that is not a string has no JSON
    // counterpart, and its pair is skipped.
    for (const json& entry : remote.value("value", json::array()))
      if (entry.is_array() && entry.size() == 2 && entry[0].is_string())
        object[entry[0].get<std::string>()] = Plain(entry[1]);
    return object;
  }
  return nullptr;
}

// Over the Firefox host's socket, as our programs reach it, in the host's session.
class BidiHand : public Hand {
 public:
  explicit BidiHand(const std::string& socketPath) {
    std::string error;
    if (!socketPath.empty()) connection_ = bidi::host::Reach(socketPath, &error);
  }
  bool Ready() override { return connection_ && connection_->Alive(); }

  std::vector<Tab> Tabs() override {
    std::vector<Tab> tabs;
    // Depth 0 returns the top-level contexts without their children, so the frames inside a page
    // are not listed as tabs.
    const bidi::Reply tree = Call("browsingContext.getTree", {{"maxDepth", 0}});
    if (tree.ok)
      for (const json& context : tree.result.value("contexts", json::array()))
        tabs.push_back({context.value("context", ""), context.value("url", "")});
    return tabs;
  }
  std::string TitleOf(const std::string& tab) override {
    // Read by a script in the page, so a page that cannot run one gives an empty title.
    const json title = Value(tab, "document.title");
    return title.is_string() ? title.get<std::string>() : "";
  }
  bool Navigate(const std::string& tab, const std::string& url) override {
    // With "none" the reply comes once the navigation has started, not when the page has loaded.
    // Callers that need the page must wait for it themselves.
    return Call("browsingContext.navigate", {{"context", tab}, {"url", url}, {"wait", "none"}}).ok;
  }
  bool Reload(const std::string& tab) override {
    return Call("browsingContext.reload", {{"context", tab}, {"wait", "none"}}).ok;
  }
  bool History(const std::string& tab, int step) override {
    // The browser takes a relative step here and judges the range itself, so no entry list is
    // fetched first.
    return Call("browsingContext.traverseHistory", {{"context", tab}, {"delta", step}}).ok;
  }
  std::string NewWindow(const std::string& url, bool apart) override {
    json params = {{"type", "window"}};
    if (apart) {
      // A user context keeps cookies and storage apart, the counterpart of the browser context
      // that DevToolsHand creates.
      const bidi::Reply context = Call("browser.createUserContext");
      if (!context.ok) return {};
      params["userContext"] = context.result.value("userContext", "");
    }
    return Opened(Call("browsingContext.create", params), url);
  }
  std::string NewTab(const std::string& url) override {
    return Opened(Call("browsingContext.create", {{"type", "tab"}}), url);
  }
  bool Activate(const std::string& tab) override {
    return Call("browsingContext.activate", {{"context", tab}}).ok;
  }
  bool Close(const std::string& tab) override { return Call("browsingContext.close", {{"context", tab}}).ok; }
  bool CloseBrowser() override { return Ready() && Call("browser.close").ok; }
  bool Script(const std::string& tab, const std::string& script) override {
    const bidi::Reply ran = Evaluate(tab, script);
    // Call() records only failed commands, and a script that throws is still a successful command.
    // Its result is therefore put into error here, so that a failing test can show it.
    if (ran.ok && ran.result.value("type", "") != "success") error = "script: " + ran.result.dump();
    return ran.ok && ran.result.value("type", "") == "success";
  }
  json Value(const std::string& tab, const std::string& script) override {
    const bidi::Reply ran = Evaluate(tab, script);
    if (!ran.ok || ran.result.value("type", "") != "success") return nullptr;
    return Plain(ran.result.value("result", json()));
  }
  bool CloseDialog(const std::string& tab) override {
    return Call("browsingContext.handleUserPrompt", {{"context", tab}, {"accept", true}}).ok;
  }
  // Always refused, without sending a command, so a test can tell that no page was crashed.
  bool Crash(const std::string&) override { return false; }

 private:
  bidi::Reply Call(const std::string& method, const json& params = json::object()) {
    if (!connection_) return {};
    bidi::Reply reply = connection_->Call(method, params, 10000);
    if (!reply.ok) error = method + ": " + reply.error;
    return reply;
  }
  // In the page's own realm (no sandbox), as the page's scripts run.
  bidi::Reply Evaluate(const std::string& tab, const std::string& script) {
    // With ownership "none" the browser keeps no handle to the result, so nothing has to be
    // released afterwards. User activation lets the script do what pages may do only after a
    // user's action.
    return Call("script.evaluate", {{"expression", script},
                                    {"target", {{"context", tab}}},
                                    {"awaitPromise", true},
                                    {"resultOwnership", "none"},
                                    {"userActivation", true}});
  }
  // The create command takes no address, so the new tab is sent there by a second command. A
  // failed navigation still returns the tab's id, with the reason left in error.
  std::string Opened(const bidi::Reply& created, const std::string& url) {
    if (!created.ok || !created.result.contains("context")) return {};
    const std::string tab = created.result["context"].get<std::string>();
    Navigate(tab, url);
    return tab;
  }

  std::unique_ptr<bidi::Connection> connection_;
};

}  // namespace

std::string Browser::Titled(const std::string& tabTitle) const {
  if (!firefox()) return tabTitle + " - Chromium";
  // Firefox shows at most 256 characters of the page's title.
  std::size_t end = 0;
  // Cuts at whole UTF-8 characters, never inside one: "é" is the bytes C3 A9, where C3 counts as
  // the character and A9, of the form 10xxxxxx, is only stepped over. A cut by bytes could leave a
  // broken title that matches no window.
  for (int characters = 0; end < tabTitle.size() && characters < 256; ++characters) {
    ++end;  // the character's first byte, then its continuation bytes
    while (end < tabTitle.size() && (static_cast<unsigned char>(tabTitle[end]) & 0xC0) == 0x80) ++end;
  }
  return tabTitle.substr(0, end) + " \u2014 Mozilla Firefox";
}

std::string Browser::Untitled(const std::string& url) const {
  if (firefox()) return "Mozilla Firefox";
  const std::size_t scheme = url.find("://");
  return Titled(scheme == std::string::npos ? url : url.substr(scheme + 3));
}

std::string Browser::TabTitle(const std::string& windowTitle) const {
  // An empty title yields just the suffix, so this undoes Titled(): "Docs - Chromium" has 15
  // bytes, the suffix 11, and "Docs" remains. A title without the suffix is returned unchanged.
  const std::string suffix = Titled("");
  if (windowTitle.size() >= suffix.size() &&
      windowTitle.compare(windowTitle.size() - suffix.size(), suffix.size(), suffix) == 0)
    return windowTitle.substr(0, windowTitle.size() - suffix.size());
  return windowTitle;
}

std::string Browser::ErrorPageTitle() const { return firefox() ? "Problem loading page" : "127.0.0.1"; }

std::string Browser::OwnPage() const { return firefox() ? "about:robots" : "chrome://version"; }

std::vector<hosts::Host> Browser::Hosts() const {
  // The listing's error text is dropped, so a failure to list looks the same as no hosts running.
  std::string error;
  return firefox() ? bidi::host::ListFirefoxHosts(&error) : hosts::ListHosts(&error);
}

hosts::Host Browser::HostOf(int browserPid) const {
  for (const hosts::Host& host : Hosts())
    if (host.browserPid == browserPid) return host;
  // No match gives an empty host, whose empty socketPath makes HandOn() return a hand that is not
  // Ready() rather than a null pointer.
  return {0, 0, {}};
}

std::unique_ptr<Hand> Browser::HandOn(int browserPid) const {
  const std::string socket = HostOf(browserPid).socketPath;
  if (firefox()) return std::make_unique<BidiHand>(socket);
  return std::make_unique<DevToolsHand>(socket);
}

// Fills in program, which is empty until this has succeeded. On failure only *why is set, and
// program is left as it was.
bool Browser::Find(std::string* why) {
  if (firefox()) {
    if (!HaveProgram("firefox-esr")) {
      *why = "firefox-esr is not installed";
      return false;
    }
    program = "firefox-esr";
    return true;
  }
  // The order is the preference: the first name found on PATH is taken, even when several are
  // installed.
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable",
                           "microsoft-edge", "microsoft-edge-stable", "brave-browser", "brave"})
    if (HaveProgram(name)) {
      program = name;
      return true;
    }
  *why = "no Chromium-family browser on PATH";
  return false;
}

// One shared object, made on first use. ChooseBrowser() assigns to it in place, so references
// taken earlier see the new choice.
Browser& SuiteBrowser() {
  static Browser browser{Browser::Kind::kChromium, "Chromium", ""};
  return browser;
}

// Takes the suite's own option out of argv, so that whoever parses the arguments next does not
// meet it. The option overrides the environment variable, and the last of several wins.
void ChooseBrowser(int* argc, char** argv) {
  std::string chosen;
  if (const char* named = getenv("TARNWICK_SUITE_BROWSER")) chosen = named;
  // Kept arguments are moved down over the removed ones: with {"t", "--browser=firefox", "-x"},
  // "-x" moves to index 1 and *argc becomes 2. argv[0] is never touched.
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--browser=", 0) == 0)
      chosen = arg.substr(10);
    else
      argv[kept++] = argv[i];
  }
  *argc = kept;
  // argv must stay null-terminated at its new length, as it was when main received it.
  argv[kept] = nullptr;
  // Any other value, a misspelt one included, leaves the suite on Chromium.
  if (chosen == "firefox" || chosen == "firefox-esr")
    SuiteBrowser() = {Browser::Kind::kFirefox, "Firefox", ""};
}

}  // namespace livetest
