// The browser host's Firefox side: Firefox started on the kept profile with
// its remote agent on 127.0.0.1, the one BiDi session held from the start so
// no other local program can drive it, and that session served to our
// programs on the per-user socket. Clients speak WebSocket on the socket, as
// Firefox does on its port, so bidi::Connection::Adopt reaches the host as it
// reaches Firefox; they send commands without a session of their own.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "Bidi.h"
#include "DevTools.h"
#include "PageState.h"
#include "WebSocket.h"
#include "linux/host/Hosts.h"

namespace bidi::host {

// The host's socket in the socket directory: PID.bidi.sock, where the DevTools
// clients, which list PID.sock, never look.
constexpr const char* kSocketSuffix = ".bidi.sock";

// Every live Firefox host of this user (hosts::ListHosts on the suffix).
std::vector<hosts::Host> ListFirefoxHosts(std::string* error);
// A connection to a host's socket, as our programs reach it: the BiDi client
// over the Unix socket, with the host's session and no session of its own.
std::unique_ptr<Connection> Reach(const std::string& socketPath, std::string* error, int timeoutMs = 5000);

struct Opened {
  hosts::Host host;     // the host of the Firefox that shows url
  std::string context;  // its new window's browsing context; empty when Firefox was started on url
};
// Opens url as a click on the browser's icon would: a new window of the
// Firefox a host serves, else a new host and Firefox, so that every program
// of the user shares one. Starts are serialised with the Chromium hosts'.
bool OpenFirefoxWindow(const std::string& url, Opened* opened, std::string* error);

// Firefox locks its profile with a symbolic link "lock" -> "IP:+PID" and an
// fcntl lock on ".parentlock", and leaves both behind when it exits. A lock
// that a live process holds is a Firefox on the profile, which is not ours to
// take (a second Firefox would show a dialog and exit): said in one line. A
// lock of a dead process is removed.
bool ClaimProfile(const std::string& profile, std::string* error);

// Serves one connection to Firefox's remote agent to many clients. No threads:
// one poll() loop, as the DevTools host.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // The WebSocket handshake with Firefox on a connected socket; the socket is
  // the router's from here on, closed on failure too.
  bool Connect(int fd, int port, int timeoutMs, std::string* error);
  // session.new, waited for; *error is Firefox's word when it refuses.
  bool StartSession(int timeoutMs, std::string* error, nlohmann::json* result = nullptr);
  // One command of the host's own, waited for (before Run, or after it).
  bool Call(const std::string& method, const nlohmann::json& params, int timeoutMs, nlohmann::json* result,
            std::string* error);
  // Serves the clients that connect to listener until Firefox's connection
  // closes (false) or onReady, called when one of *watched is readable, says
  // to stop (true). onReady may set an entry of *watched to -1 to stop
  // watching it.
  bool Run(int listener, std::vector<int>* watched, const std::function<bool(int fd)>& onReady);
  // Serves on another listener from here on (from onReady, while Run runs).
  void Listen(int listener) { listener_ = listener; }
  // A descriptor read and thrown away while the host waits for its own
  // answers (Firefox's stderr, which would block Firefox once full).
  void DrainWhileWaiting(int fd) { drain_ = fd; }
  // session.end, waited for at most timeoutMs: the browser is free again.
  void EndSession(int timeoutMs);
  // Keeps the pages' state from the events of the host's own subscription
  // (made with Call before Run), so that a client that came after a page
  // loaded can still read the page as served: its command
  // "tarnwick:documentData" {context} is network.getData for the response
  // that served the context's current document, or "no such network data".
  void KeepPages() { keepPages_ = true; }
  // What existed before the subscription: browsingContext.getTree's result.
  void SeedPages(const nlohmann::json& tree) { pages_.Seed(tree); }
  void CloseClients();

 private:
  struct Client;
  struct Pending;
  void Accept();
  void ReadClient(uint64_t id);
  void FromClient(uint64_t id, Client& client, std::string_view text);
  void Refuse(Client& client, const nlohmann::json& id, const std::string& code, const std::string& message);
  void ReadFirefox();
  void FromFirefox(std::string_view text);
  void RouteReply(uint64_t hostId, std::string_view text, size_t idStart, size_t idEnd);
  void RouteEvent(std::string_view method, std::string_view text);
  void Created(uint64_t client, const Pending& pending, const nlohmann::json& result);
  void DropClient(uint64_t id);
  uint64_t SendToFirefox(nlohmann::json message, Pending pending);
  bool FlushFirefox();
  bool WaitFor(uint64_t id, int timeoutMs, nlohmann::json* reply, std::string* error);
  void QueueFrame(Client& client, ws::Opcode opcode, std::string_view payload);

  int listener_ = -1;
  int firefox_ = -1;
  ws::FrameReader firefoxReader_;
  std::string firefoxOut_;
  size_t firefoxSent_ = 0;
  bool firefoxClosed_ = false;
  bool sessionHeld_ = false;
  std::map<uint64_t, std::unique_ptr<Client>> clients_;
  uint64_t nextClient_ = 1;
  std::map<uint64_t, Pending> pending_;
  uint64_t nextId_ = 1;
  std::vector<uint64_t> dropped_;
  // A reply the host itself waits for (before and after serving).
  uint64_t awaited_ = 0;
  int drain_ = -1;
  bool acceptPaused_ = false;
  nlohmann::json awaitedReply_;
  bool keepPages_ = false;
  PageState pages_;
};

// The host for Firefox at path: claims the profile, starts Firefox on url,
// holds its session and serves it until Firefox exits or the host is told to
// stop (then the session is ended and Firefox closed). report gets one line,
// "ok BROWSER-PID SOCKET" or "error: ...". Returns the exit status.
int Serve(const std::string& firefox, const std::string& url,
          const std::function<void(const std::string&)>& report);

}  // namespace bidi::host
