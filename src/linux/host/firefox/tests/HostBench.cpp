// firefox-host-bench: what the host's hop costs a large answer, no browser
// needed.   firefox-host-bench [megabytes ...]   (default: 10 50 200)
// A scripted Firefox answers each command with a string of that many
// megabytes; the client waits for it directly on the peer's socket, and
// through the router on a Unix socket as our programs reach the host.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "Bidi.h"
#include "FirefoxHost.h"
#include "WireSupport.h"

using bidi::Connection;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 5;

void WriteAll(int fd, const char* data, size_t size) {
  for (size_t done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Plays Firefox on fd: the handshake, then every command answered, the large
// answer's bytes made before the clock starts.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd), thread_([this] { Serve(); }) {}
  ~Peer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  void SetAnswer(size_t megabytes) {
    tail_ =
        ",\"result\":" + json{{"type", "string"}, {"value", std::string(megabytes << 20, 'x')}}.dump() + "}";
  }

 private:
  void Serve() {
    std::string request;
    char c;
    while (request.find("\r\n\r\n") == std::string::npos && read(fd_, &c, 1) == 1) request.push_back(c);
    size_t at = request.find("Sec-WebSocket-Key: ") + 19;
    std::string key = request.substr(at, request.find("\r\n", at) - at);
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        bidi::ws::AcceptFor(key) + "\r\n\r\n";
    WriteAll(fd_, answer.data(), answer.size());
    for (;;) {
      bidi::test::ReadFrame frame = bidi::test::ReadClientFrame(fd_, 600000);
      if (!frame.ok) return;
      json command = json::parse(frame.payload, nullptr, false);
      if (!command.is_object()) continue;  // the client's goodbye
      const std::string head = "{\"type\":\"success\",\"id\":" + command["id"].dump();
      const bool large = command["method"] == "script.evaluate";
      const std::string tail = large ? tail_ : ",\"result\":{}}";
      // The frame's header for the whole length, then the bytes as they are.
      std::string header =
          bidi::test::ServerFrame(bidi::ws::kText, std::string(head.size() + tail.size(), ' '));
      header.resize(header.size() - head.size() - tail.size());
      header += head;
      WriteAll(fd_, header.data(), header.size());
      WriteAll(fd_, tail.data(), tail.size());
    }
  }

  int fd_;
  std::string tail_;
  std::thread thread_;
};

double TimeAnswer(Connection& connection) {
  std::vector<double> times;
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    bidi::Reply r = connection.Call("script.evaluate", json::object(), 600000);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!r.ok) std::fprintf(stderr, "firefox-host-bench: %s\n", r.error.c_str());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {10, 50, 200};

  // Directly: the client on the peer's socket.
  int direct[2], hosted[2], stop[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, direct) != 0 ||
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, hosted) != 0 || pipe(stop) != 0)
    return 1;
  Peer directPeer(direct[1]), hostedPeer(hosted[1]);
  std::string error;
  auto plain = Connection::Adopt(direct[0], 4444, &error);
  if (!plain) return std::fprintf(stderr, "firefox-host-bench: %s\n", error.c_str()), 1;

  // Through the router, on a socket in a folder of our own.
  char templ[] = "/tmp/tarnwick-host-bench-XXXXXX";
  if (!mkdtemp(templ)) return 1;
  const std::string path = std::string(templ) + "/1.bidi.sock";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4) != 0)
    return 1;
  std::thread router([&] {
    bidi::host::Router r;
    std::string why;
    if (!r.Connect(hosted[0], 4444, 10000, &why) || !r.StartSession(10000, &why)) {
      std::fprintf(stderr, "firefox-host-bench: %s\n", why.c_str());
      return;
    }
    std::vector<int> watched = {stop[0]};
    r.Run(listener, &watched, [](int) { return true; });
    r.EndSession(1000);
  });
  auto viaHost = bidi::host::Reach(path, &error);
  if (!viaHost) return std::fprintf(stderr, "firefox-host-bench: %s\n", error.c_str()), 1;

  std::printf("%8s %12s %12s %8s\n", "MB", "direct", "via host", "ratio");
  for (size_t mb : sizes) {
    directPeer.SetAnswer(mb);
    hostedPeer.SetAnswer(mb);
    const double straight = TimeAnswer(*plain), hop = TimeAnswer(*viaHost);
    std::printf("%8zu %9.0f ms %9.0f ms %8.2f\n", mb, straight, hop, hop / straight);
  }
  viaHost.reset();
  if (write(stop[1], "x", 1) != 1) return 1;
  router.join();
  close(listener);
  std::system(("rm -rf '" + std::string(templ) + "'").c_str());
  return 0;
}
