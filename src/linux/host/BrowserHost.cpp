// tarnwick-browser-host [--status-fd N] URL
//
// Starts the chosen browser on URL: Firefox through bidi/host (FirefoxHost.h),
// else a Chromium-family browser, on the user's kept profile, with
// its DevTools pipe on fds 3 and 4, and serves that pipe to local clients of
// the same user on a Unix socket named after the browser's pid. Lives exactly
// as long as the browser. Request ids are rewritten so that clients cannot
// collide; each reply goes back to the client that asked, each session's
// events to the clients using that session. Clients speak NUL-ended JSON
// whatever the pipe speaks.
//
// The browser is the one Choice.h chooses (TARNWICK_BROWSER, the desktop's
// default, PATH); TARNWICK_DEVTOOLS_PIPE=json|cbor chooses how the pipe speaks.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Cbor.h"
#include "Choice.h"
#include "DevTools.h"
#include "FirefoxHost.h"
#include "Framing.h"
#include "linux/host/Hosts.h"

namespace {

using json = nlohmann::json;
using devtools::MessageReader;
using devtools::Outbox;

constexpr size_t kMaxClientBacklog = size_t{1} << 30;
// The binary pipe is the default: it moves large strings faster, non-ASCII
// ones about three times faster, as the JSON pipe escapes every such character.
constexpr bool kCborByDefault = true;

void RemoveTree(const std::string& path) {
  auto removeOne = [](const char* p, const struct stat*, int, FTW*) {
    remove(p);
    return 0;
  };
  nftw(path.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
}

// The name and state letter that /proc gives for pid; false when no process has it.
bool ProcessStat(int pid, std::string* name, char* state) {
  FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!file) return false;
  char line[512] = {};
  size_t n = std::fread(line, 1, sizeof line - 1, file);
  std::fclose(file);
  std::string stat(line, n);
  size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) return false;
  *name = stat.substr(open + 1, close - open - 1);
  *state = stat[close + 2];
  return true;
}

// A host with this pid still runs: not a zombie, and not some other program
// that got the pid since.
bool HostRunning(int pid) {
  std::string name;
  char state = 0;
  return ProcessStat(pid, &name, &state) && name.compare(0, 15, "tarnwick-browse") == 0 && state != 'Z';
}

// Temporary profiles that earlier versions made beside the sockets, of hosts
// killed before they could remove them.
void SweepProfiles(const std::string& dir) {
  DIR* listing = opendir(dir.c_str());
  if (!listing) return;
  std::vector<std::string> stale;
  while (dirent* entry = readdir(listing)) {
    if (std::strncmp(entry->d_name, "profile-", 8) != 0) continue;
    int pid = atoi(entry->d_name + 8);
    if (pid > 0 && pid != getpid() && !HostRunning(pid)) stale.push_back(entry->d_name);
  }
  closedir(listing);
  for (const auto& name : stale) RemoveTree(dir + "/" + name);
}

// What runs as pid: "" when nothing does (or a zombie), else its arguments,
// NUL-separated; "?" when they cannot be read.
std::string CommandLine(int pid) {
  std::string name;
  char state = 0;
  if (!ProcessStat(pid, &name, &state) || state == 'Z') return {};
  FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "r");
  if (!file) return "?";
  std::string args;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) args.append(buffer, n);
  std::fclose(file);
  return args;
}

// pid runs a browser on profile: one of its arguments names that folder. A
// process we cannot look into is taken to; one without arguments (a kernel
// thread that got the pid after a restart) is not.
bool UsesProfile(int pid, const std::string& profile) {
  std::string args = CommandLine(pid);
  if (args == "?") return true;
  char real[PATH_MAX];
  if (!realpath(profile.c_str(), real)) return true;
  constexpr std::string_view kFlag = "--user-data-dir=";
  for (size_t start = 0; start < args.size();) {
    size_t end = args.find('\0', start);
    if (end == std::string::npos) end = args.size();
    std::string_view arg(args.data() + start, end - start);
    start = end + 1;
    if (arg.substr(0, kFlag.size()) != kFlag) continue;
    std::string dir(arg.substr(kFlag.size()));
    if (dir.empty()) continue;
    // A relative folder is the process's own working directory's.
    if (dir[0] != '/') {
      char cwd[PATH_MAX];
      ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof cwd - 1);
      if (n <= 0) return true;
      dir = std::string(cwd, static_cast<size_t>(n)) + "/" + dir;
    }
    char other[PATH_MAX];
    if (realpath(dir.c_str(), other) && std::strcmp(other, real) == 0) return true;
  }
  return false;
}

// Chromium locks a profile with a symbolic link SingletonLock -> "HOST-PID"; a
// second browser started on it hands its arguments to the first and exits. A
// lock whose process is gone (killed, or the machine restarted) is removed
// here; a live browser on the profile is not ours to take, and is said in one
// line rather than met as a browser that starts and vanishes.
bool ClaimProfile(const std::string& profile, std::string* error) {
  std::string lock = profile + "/SingletonLock";
  char target[512];
  ssize_t n = readlink(lock.c_str(), target, sizeof target - 1);
  if (n < 0 && errno == ENOENT) return true;
  std::string value = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
  size_t dash = value.rfind('-');
  int pid = 0;
  if (dash != std::string::npos && dash + 1 < value.size() && value.size() - dash <= 10 &&
      value.find_first_not_of("0123456789", dash + 1) == std::string::npos)
    pid = std::stoi(value.substr(dash + 1));
  if (pid > 0) {
    char self[256] = {};
    gethostname(self, sizeof self - 1);
    std::string host = value.substr(0, dash);
    if (host != self) {
      *error = profile + " is in use by a browser on " + host + " (if none runs there, remove " + lock + ")";
      return false;
    }
    // A browser whose host was just killed is still closing: give it a moment.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (UsesProfile(pid, profile)) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::string listError;
        for (const hosts::Host& served : hosts::ListHosts(&listError))
          if (served.browserPid == pid) {
            *error = profile + " is in use by the browser (pid " + std::to_string(pid) +
                     ") of another Tarnwick browser host (pid " + std::to_string(served.hostPid) + ")";
            return false;
          }
        *error = profile + " is in use by a browser (pid " + std::to_string(pid) +
                 ") that Tarnwick did not start: close it and try again";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Stale, or not a lock Chromium would have written: the browser makes it afresh.
  for (const char* name : {"SingletonLock", "SingletonSocket", "SingletonCookie"}) {
    std::string path = profile + "/" + name;
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      *error = path + ": cannot remove a stale lock: " + strerror(errno);
      return false;
    }
  }
  return true;
}

struct Client {
  int fd = -1;
  MessageReader reader;
  Outbox outbox;
  std::set<std::string> sessions;
  bool autoAttach = false;  // asked the browser itself to auto-attach
  bool binary = false;      // takes the browser's CBOR replies as they come
};

struct Pending {
  uint64_t client;  // 0: the host's own request, reply dropped
  std::string id;   // the client's id, as it wrote it
  std::string method;
};

bool IsAttachMethod(const std::string& method) {
  return method == "Target.attachToTarget" || method == "Target.attachToBrowserTarget";
}

class BrowserHost {
 public:
  BrowserHost(pid_t browser, int toBrowser, int fromBrowser, int listener, int signals, bool cbor)
      : browser_(browser),
        toBrowser_(toBrowser),
        fromBrowser_(fromBrowser),
        listener_(listener),
        signals_(signals),
        cbor_(cbor) {}

  // Serves until the browser goes or a signal asks the host to stop.
  // Returns true when the browser is known to have exited.
  bool Run();
  void CloseAll();

 private:
  void Accept();
  void ReadBrowser();
  void FlushBrowser();
  void ReadClient(uint64_t id);
  void DropClient(uint64_t id);
  void FromClient(uint64_t id, Client& client, std::string_view text);
  void FromBrowser(std::string_view text);
  void FromBrowser(json& message, std::string_view text);
  void ToBrowser(const json& message);
  void RouteReply(uint64_t hostId, std::string_view text, size_t rest, json* parsed);
  void RouteEvent(json& event, std::string_view text);
  bool ForwardBinaryReply(std::string_view envelope);
  void Queue(Client& client, std::string message);
  int NewId(Pending pending);
  void SendOwn(const std::string& method, json params);
  bool SessionHeld(const std::string& session, uint64_t except) const;

  pid_t browser_;
  int toBrowser_, fromBrowser_, listener_, signals_;
  bool cbor_;  // the pipe speaks CBOR; clients always speak JSON
  bool running_ = true;
  bool browserExited_ = false;
  MessageReader browserReader_;
  std::string browserOut_;
  size_t browserSent_ = 0;
  std::map<uint64_t, Client> clients_;
  uint64_t nextClient_ = 1;
  std::map<int, Pending> pending_;
  int nextId_ = 1;
  std::vector<uint64_t> dropped_;
};

int BrowserHost::NewId(Pending pending) {
  // Chromium wants ids that fit an int; wrap, skipping ids still in flight.
  do {
    if (nextId_ <= 0) nextId_ = 1;
  } while (pending_.count(nextId_) && ++nextId_);
  int id = nextId_++;
  pending_[id] = std::move(pending);
  return id;
}

void BrowserHost::SendOwn(const std::string& method, json params) {
  int id = NewId(Pending{0, {}, method});
  ToBrowser({{"id", id}, {"method", method}, {"params", std::move(params)}});
}

bool BrowserHost::SessionHeld(const std::string& session, uint64_t except) const {
  for (const auto& [id, client] : clients_)
    if (id != except && client.sessions.count(session)) return true;
  return false;
}

void BrowserHost::Queue(Client& client, std::string message) { client.outbox.Push(std::move(message)); }

bool BrowserHost::Run() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> order;
  while (running_) {
    fds.clear();
    order.clear();
    fds.push_back({signals_, POLLIN, 0});
    fds.push_back({fromBrowser_, POLLIN, 0});
    fds.push_back({browserSent_ < browserOut_.size() ? toBrowser_ : -1, POLLOUT, 0});
    fds.push_back({listener_, POLLIN, 0});
    for (auto& [id, client] : clients_) {
      fds.push_back({client.fd, static_cast<short>(POLLIN | (client.outbox.empty() ? 0 : POLLOUT)), 0});
      order.push_back(id);
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      while (read(signals_, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo != SIGCHLD) running_ = false;
      }
      int status;
      for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
        if (pid == browser_) browserExited_ = true, running_ = false;
      }
    }
    if (fds[1].revents) ReadBrowser();
    if (fds[2].revents) FlushBrowser();
    if (fds[3].revents & POLLIN) Accept();
    for (size_t i = 0; i < order.size(); ++i) {
      short events = fds[4 + i].revents;
      auto found = clients_.find(order[i]);
      if (!events || found == clients_.end()) continue;
      if (events & POLLOUT && !found->second.outbox.Flush(found->second.fd, kMaxClientBacklog)) {
        dropped_.push_back(order[i]);
        continue;
      }
      if (events & (POLLIN | POLLHUP | POLLERR)) ReadClient(order[i]);
    }
    for (uint64_t id : dropped_) DropClient(id);
    dropped_.clear();
    // Replies queued while reading are written at once where the socket allows.
    for (auto& [id, client] : clients_)
      if (!client.outbox.empty() && !client.outbox.Flush(client.fd, kMaxClientBacklog))
        dropped_.push_back(id);
    for (uint64_t id : dropped_) DropClient(id);
    dropped_.clear();
    if (browserSent_ < browserOut_.size()) FlushBrowser();
  }
  return browserExited_;
}

void BrowserHost::Accept() {
  for (;;) {
    const int fd = devtools::AcceptOwn(listener_);
    if (fd < 0) return;
    clients_[nextClient_++].fd = fd;
  }
}

void BrowserHost::ReadBrowser() {
  bool ended = false;
  for (int i = 0; i < 64; ++i) {
    auto status = browserReader_.ReadFrom(fromBrowser_);
    if (status == MessageReader::Status::kAgain) break;
    if (status != MessageReader::Status::kData) {
      ended = true;
      break;
    }
  }
  std::string_view text;
  if (cbor_) {
    bool broken = false;
    while (browserReader_.NextEnvelope(&text, &broken)) {
      if (ForwardBinaryReply(text)) continue;
      json message;
      if (devtools::cbor::Decode(text, &message) && message.is_object()) FromBrowser(message, {});
    }
    ended |= broken;  // nothing after a damaged message can be trusted
  } else {
    while (browserReader_.Next(&text)) FromBrowser(text);
  }
  if (ended) running_ = false;  // the browser closed its end: it is going away
}

void BrowserHost::FlushBrowser() {
  while (browserSent_ < browserOut_.size()) {
    ssize_t n = write(toBrowser_, browserOut_.data() + browserSent_, browserOut_.size() - browserSent_);
    if (n > 0) {
      browserSent_ += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      running_ = false;
      return;
    }
  }
  browserOut_.clear();
  browserSent_ = 0;
}

void BrowserHost::ReadClient(uint64_t id) {
  Client& client = clients_[id];
  bool ended = false;
  for (int i = 0; i < 16; ++i) {
    auto status = client.reader.ReadFrom(client.fd);
    if (status == MessageReader::Status::kAgain) break;
    if (status != MessageReader::Status::kData) {
      ended = true;
      break;
    }
  }
  std::string_view text;
  while (client.reader.Next(&text)) FromClient(id, client, text);
  if (ended) dropped_.push_back(id);
}

void BrowserHost::DropClient(uint64_t id) {
  auto found = clients_.find(id);
  if (found == clients_.end()) return;
  Client& client = found->second;
  // Sessions nobody else uses are detached, so the browser does not keep them.
  for (const auto& session : client.sessions)
    if (!SessionHeld(session, id)) SendOwn("Target.detachFromTarget", {{"sessionId", session}});
  if (client.autoAttach) {
    bool others = false;
    for (const auto& [other, c] : clients_) others |= other != id && c.autoAttach;
    if (!others)
      SendOwn("Target.setAutoAttach",
              {{"autoAttach", false}, {"waitForDebuggerOnStart", false}, {"flatten", true}});
  }
  close(client.fd);
  clients_.erase(found);
}

void BrowserHost::FromClient(uint64_t id, Client& client, std::string_view text) {
  json message;
  if (!devtools::ParseJson(text, &message) || !message.is_object()) return;
  auto requestId = message.find("id");
  auto method = message.find("method");
  if (requestId == message.end()) return;
  if (method == message.end() || !method->is_string()) {
    Queue(client, "{\"id\":" + requestId->dump() +
                      ",\"error\":{\"code\":-32600,\"message\":\"invalid request\"}}" + std::string(1, '\0'));
    return;
  }
  std::string name = method->get<std::string>();
  if (name == "Tarnwick.binaryReplies") {
    client.binary = true;  // a request to the host, not the browser: no reply
    return;
  }
  auto session = message.find("sessionId");
  bool browserLevel = true;
  if (session != message.end() && session->is_string() && !session->get_ref<const std::string&>().empty()) {
    client.sessions.insert(session->get<std::string>());
    browserLevel = false;
  }
  if (name == "Target.setAutoAttach" && browserLevel) {
    auto params = message.find("params");
    client.autoAttach = params != message.end() && params->is_object() && params->value("autoAttach", false);
  }
  *requestId = NewId(Pending{id, requestId->dump(), std::move(name)});
  ToBrowser(message);
}

// Chromium writes a reply as {"id":N,...}: the id can be swapped without
// parsing (and copying) what may be megabytes of result.
bool LeadingId(std::string_view text, int* id, size_t* rest) {
  constexpr std::string_view kHead = "{\"id\":";
  if (text.substr(0, kHead.size()) != kHead) return false;
  size_t at = kHead.size();
  long long value = 0;
  while (at < text.size() && at < kHead.size() + 10 && text[at] >= '0' && text[at] <= '9')
    value = value * 10 + (text[at++] - '0');
  if (at == kHead.size() || at >= text.size() || (text[at] != ',' && text[at] != '}') || value > INT32_MAX)
    return false;
  *id = static_cast<int>(value);
  *rest = at;
  return true;
}

void BrowserHost::FromBrowser(std::string_view text) {
  int id = 0;
  size_t rest = 0;
  if (LeadingId(text, &id, &rest)) return RouteReply(id, text, rest, nullptr);
  json message;
  if (devtools::ParseJson(text, &message) && message.is_object()) FromBrowser(message, text);
}

// text is the message as the browser wrote it, when that was JSON.
void BrowserHost::FromBrowser(json& message, std::string_view text) {
  auto replyId = message.find("id");
  if (replyId != message.end()) {
    if (replyId->is_number_integer()) RouteReply(replyId->get<int>(), text, 0, &message);
    return;
  }
  if (message.contains("method")) RouteEvent(message, text);
}

void BrowserHost::ToBrowser(const json& message) {
  if (cbor_)
    browserOut_ += devtools::cbor::EncodeMessage(message);
  else
    devtools::AppendMessage(message, &browserOut_);
}

void BrowserHost::RouteReply(uint64_t hostId, std::string_view text, size_t rest, json* parsed) {
  auto found = pending_.find(static_cast<int>(hostId));
  if (found == pending_.end()) return;
  Pending pending = std::move(found->second);
  pending_.erase(found);
  auto client = clients_.find(pending.client);

  if (IsAttachMethod(pending.method)) {
    json local;
    if (!parsed && devtools::ParseJson(text, &local)) parsed = &local;
    std::string session;
    if (parsed && parsed->contains("result") && (*parsed)["result"].is_object())
      session = (*parsed)["result"].value("sessionId", "");
    if (!session.empty()) {
      if (client != clients_.end())
        client->second.sessions.insert(session);
      else if (!SessionHeld(session, 0))
        SendOwn("Target.detachFromTarget", {{"sessionId", session}});  // its client left meanwhile
    }
    if (parsed == &local) parsed = nullptr;
  }
  if (client == clients_.end()) return;
  if (parsed) {
    (*parsed)["id"] = json::parse(pending.id, nullptr, false);
    std::string message;
    devtools::AppendMessage(*parsed, &message);
    Queue(client->second, std::move(message));
    return;
  }
  std::string message;
  message.reserve(6 + pending.id.size() + text.size() - rest + 1);
  message.append("{\"id\":").append(pending.id).append(text.substr(rest)).push_back('\0');
  Queue(client->second, std::move(message));
}

// A CBOR reply for a client that takes them goes on with its id swapped and
// nothing else touched. False when it needs the general way (not a reply as
// Chromium writes them, a reply the host must look into, an id of another kind).
bool BrowserHost::ForwardBinaryReply(std::string_view envelope) {
  uint64_t hostId = 0;
  size_t rest = 0;
  if (!devtools::cbor::LeadingId(envelope, &hostId, &rest) || hostId > INT32_MAX) return false;
  auto found = pending_.find(static_cast<int>(hostId));
  if (found == pending_.end() || IsAttachMethod(found->second.method)) return false;
  auto client = clients_.find(found->second.client);
  if (client == clients_.end() || !client->second.binary) return false;
  const std::string& id = found->second.id;
  if (id.empty() || id.size() > 9 || id.find_first_not_of("0123456789") != std::string::npos) return false;
  Queue(client->second, devtools::cbor::WithId(envelope, rest, std::stoull(id)));
  pending_.erase(found);
  return true;
}

void BrowserHost::RouteEvent(json& event, std::string_view text) {
  std::string session;
  if (auto s = event.find("sessionId"); s != event.end() && s->is_string()) session = s->get<std::string>();
  std::string method = event["method"].is_string() ? event["method"].get<std::string>() : std::string();
  const json* params = event.contains("params") && event["params"].is_object() ? &event["params"] : nullptr;
  std::string child = params ? params->value("sessionId", "") : std::string();

  std::vector<Client*> to;
  if (!session.empty()) {
    for (auto& [id, client] : clients_)
      if (client.sessions.count(session)) to.push_back(&client);
  } else if (method == "Target.attachedToTarget") {
    for (auto& [id, client] : clients_)
      if (client.autoAttach) to.push_back(&client);
  }
  if (session.empty() && to.empty())
    for (auto& [id, client] : clients_) to.push_back(&client);

  if (method == "Target.attachedToTarget" && !child.empty()) {
    for (Client* client : to) client->sessions.insert(child);
    if (to.empty()) SendOwn("Target.detachFromTarget", {{"sessionId", child}});
  }
  std::string message;
  if (text.empty()) {
    devtools::AppendMessage(event, &message);
  } else {
    message.reserve(text.size() + 1);
    message.append(text).push_back('\0');
  }
  for (size_t i = 0; i < to.size(); ++i) Queue(*to[i], i + 1 < to.size() ? message : std::move(message));
  if (method == "Target.detachedFromTarget" && !child.empty())
    for (auto& [id, client] : clients_) client.sessions.erase(child);
}

void BrowserHost::CloseAll() {
  for (auto& [id, client] : clients_) close(client.fd);
  clients_.clear();
  close(listener_);
  close(toBrowser_);
  close(fromBrowser_);
}

int statusFd = -1;

void Report(const std::string& line) {
  if (statusFd >= 0) {
    std::string text = line + "\n";
    ssize_t ignored = write(statusFd, text.data(), text.size());
    (void)ignored;
    close(statusFd);
    statusFd = -1;
  } else {
    std::fprintf(line.rfind("error: ", 0) == 0 ? stderr : stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  }
}

[[noreturn]] void Fail(const std::string& message) {
  Report("error: " + message);
  _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string url;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--status-fd" && i + 1 < argc) {
      statusFd = atoi(argv[++i]);
      fcntl(statusFd, F_SETFD, FD_CLOEXEC);
    } else if (url.empty() && !arg.empty() && arg[0] != '-') {
      url = arg;
    } else {
      Fail("usage: tarnwick-browser-host [--status-fd N] URL");
    }
  }
  if (url.empty()) Fail("usage: tarnwick-browser-host [--status-fd N] URL");
  signal(SIGPIPE, SIG_IGN);

  std::string error;
  std::string dir = hosts::SocketDirectory(&error);
  if (dir.empty()) Fail(error);
  browser::Choice chosen = browser::ChooseForThisProcess();
  if (!chosen.ok) Fail(chosen.error);
  if (chosen.kind == browser::Kind::kFirefox) return bidi::host::Serve(chosen.path, url, Report);
  const std::string& browser = chosen.path;
  SweepProfiles(dir);
  std::string profile = hosts::ProfileDirectory(&error);
  if (profile.empty()) Fail(error);
  if (!ClaimProfile(profile, &error)) Fail(error);

  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&watched, sig);
  sigprocmask(SIG_BLOCK, &watched, nullptr);
  int signals = signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);

  // toBrowser: the browser reads requests on fd 3; fromBrowser: it writes on fd 4.
  int toBrowser[2], fromBrowser[2], execFailed[2];
  if (signals < 0 || pipe2(toBrowser, O_CLOEXEC) != 0 || pipe2(fromBrowser, O_CLOEXEC) != 0 ||
      pipe2(execFailed, O_CLOEXEC) != 0)
    Fail(std::string("cannot set up: ") + strerror(errno));
  fcntl(toBrowser[1], F_SETPIPE_SZ, 1 << 20);
  fcntl(fromBrowser[0], F_SETPIPE_SZ, 1 << 20);

  // TARNWICK_DEVTOOLS_PIPE=json|cbor chooses how the pipe speaks.
  const char* pipeMode = getenv("TARNWICK_DEVTOOLS_PIPE");
  bool cbor = pipeMode ? std::strcmp(pipeMode, "cbor") == 0 : kCborByDefault;
  std::vector<std::string> args = {browser,
                                   cbor ? "--remote-debugging-pipe=cbor" : "--remote-debugging-pipe",
                                   "--user-data-dir=" + profile,
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--start-maximized"};
  args.push_back("--ozone-platform=x11");  // under Wayland too: only X11 windows are found and stacked
  if (geteuid() == 0) args.push_back("--no-sandbox");  // Chromium refuses its sandbox as root
  args.push_back(url);
  std::vector<char*> childArgv;
  for (auto& a : args) childArgv.push_back(a.data());
  childArgv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) Fail(std::string("fork: ") + strerror(errno));
  if (pid == 0) {
    int in = fcntl(toBrowser[0], F_DUPFD, 10);
    int out = fcntl(fromBrowser[1], F_DUPFD, 10);
    if (in < 0 || out < 0 || dup2(in, 3) < 0 || dup2(out, 4) < 0) _exit(127);
    close_range(5, ~0U, CLOSE_RANGE_CLOEXEC);
    sigprocmask(SIG_UNBLOCK, &watched, nullptr);
    signal(SIGPIPE, SIG_DFL);
    execv(browser.c_str(), childArgv.data());
    int err = errno;
    ssize_t ignored = write(execFailed[1], &err, sizeof err);
    (void)ignored;
    _exit(127);
  }
  close(toBrowser[0]);
  close(fromBrowser[1]);
  close(execFailed[1]);
  int execError = 0;
  ssize_t got;
  while ((got = read(execFailed[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
  }
  close(execFailed[0]);
  if (got == sizeof execError) Fail(browser + ": " + strerror(execError));
  devtools::SetNonBlocking(toBrowser[1]);
  devtools::SetNonBlocking(fromBrowser[0]);

  std::string socketPath = dir + "/" + std::to_string(pid) + ".sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socketPath.size() >= sizeof address.sun_path) {
    kill(pid, SIGKILL);
    Fail(socketPath + ": path too long");
  }
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  unlink(socketPath.c_str());  // a stale socket of an earlier browser with the same pid
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      chmod(socketPath.c_str(), 0600) != 0 || listen(listener, 64) != 0) {
    int err = errno;
    kill(pid, SIGKILL);
    Fail(socketPath + ": " + strerror(err));
  }
  Report("ok " + std::to_string(pid) + " " + socketPath);

  BrowserHost host(pid, toBrowser[1], fromBrowser[0], listener, signals, cbor);
  bool exited = host.Run();
  unlink(socketPath.c_str());
  host.CloseAll();  // closing the pipe makes a browser that is still there exit
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!exited) {
    int status;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;  // the profile is kept: logins and cookies outlive the browser
}
