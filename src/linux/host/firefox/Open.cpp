// A new Firefox window for a program, as a click on the browser's icon gives:
// in the Firefox a host serves, else in one a new host starts.
#include "Choice.h"
#include "FirefoxHost.h"
#include "linux/host/Hosts.h"

namespace bidi::host {

namespace {

using json = nlohmann::json;

constexpr int kTimeoutMs = 10000;

// What became of the attempt on one host: after kUnreachable the caller goes on to the next host,
// while kOpened and kRefused settle the request.
enum class Asked { kOpened, kUnreachable, kRefused };

Asked NewWindow(const hosts::Host& host, const std::string& url, std::string* context, std::string* error) {
  std::string ignored;
  auto connection = Reach(host.socketPath, &ignored);
  if (!connection) return Asked::kUnreachable;
  Reply created = connection->Call("browsingContext.create", {{"type", "window"}}, kTimeoutMs);
  if (!created.ok) {
    if (!connection->Alive()) return Asked::kUnreachable;  // gone since it was listed
    *error = "Firefox did not open a window: " + created.error;
    return Asked::kRefused;
  }
  auto made = created.result.find("context");
  if (made == created.result.end() || !made->is_string()) {
    *error = "Firefox did not say which window it opened";
    return Asked::kRefused;
  }
  *context = made->get<std::string>();
  // The window exists by now, so the answers from here on do not change the outcome. With wait set
  // to none, navigate does not hold up the steps after it until the page has loaded.
  connection->Call("browsingContext.navigate", {{"context", *context}, {"url", url}, {"wait", "none"}},
                   kTimeoutMs);
  connection->Call("browsingContext.activate", {{"context", *context}}, kTimeoutMs);
  // maxDepth 0 asks for the context without its children. Its clientWindow is what
  // browser.setClientWindowState needs; when the answer has none, the window keeps its size.
  Reply tree = connection->Call("browsingContext.getTree", {{"root", *context}, {"maxDepth", 0}}, kTimeoutMs);
  if (tree.ok && tree.result.contains("contexts") && !tree.result["contexts"].empty() &&
      tree.result["contexts"][0].contains("clientWindow"))
    connection->Call("browser.setClientWindowState",
                     {{"clientWindow", tree.result["contexts"][0]["clientWindow"]}, {"state", "maximized"}},
                     kTimeoutMs);
  return Asked::kOpened;
}

}  // namespace

bool OpenFirefoxWindow(const std::string& url, Opened* opened, std::string* error) {
  std::string dir = hosts::SocketDirectory(error);
  if (dir.empty()) return false;
  // Held until the function returns, so that listing, choosing and starting are one step to
  // another caller, which then finds the host started here.
  hosts::LaunchLock lock(dir, error);
  if (!lock.Held()) return false;
  std::string listError;
  for (const hosts::Host& host : ListFirefoxHosts(&listError)) {
    std::string context;
    switch (NewWindow(host, url, &context, error)) {
      case Asked::kOpened:
        *opened = Opened{host, context};
        return true;
      case Asked::kRefused:
        return false;
      case Asked::kUnreachable:
        break;
    }
  }
  // A new host starts the browser chosen for the user, which must be Firefox here.
  browser::Choice chosen = browser::ChooseForThisProcess();
  if (!chosen.ok) {
    *error = chosen.error;
    return false;
  }
  if (chosen.kind != browser::Kind::kFirefox) {
    *error = "the browser chosen, " + chosen.path + ", is not Firefox";
    return false;
  }
  int browserPid = 0;
  if (!hosts::LaunchHost(url, error, &browserPid)) return false;
  // The hosts are listed again to find the one whose browserPid LaunchHost gave. The context stays
  // empty because Firefox was started on url itself.
  for (const hosts::Host& host : ListFirefoxHosts(error))
    if (host.browserPid == browserPid) {
      *opened = Opened{host, {}};
      return true;
    }
  *error = "the browser host exited at start";
  return false;
}

}  // namespace bidi::host
