// bidi-bench: times the transport over a socket pair, no browser needed.
//   bidi-bench [megabytes ...]   (default: 10 50 200)
// For each size an answer carrying a string of that many megabytes is written
// by a peer thread, in one frame and in 1 MB fragments, and waited for. Beside
// it, the parse alone and one plain copy of the message: what the transport
// costs on top of the parse is about that many copies.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "Bidi.h"
#include "Json.h"
#include "WireSupport.h"

using bidi::Connection;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 5;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <typename F>
double Median(F&& f) {
  std::vector<double> times;
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    f();
    times.push_back(Ms(Clock::now() - start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void WriteAll(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {10, 50, 200};

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 1;
  const int peer = fds[1];
  std::thread handshake([&] {
    std::string request;
    char c;
    while (request.find("\r\n\r\n") == std::string::npos && read(peer, &c, 1) == 1) request.push_back(c);
    size_t at = request.find("Sec-WebSocket-Key: ") + 19;
    std::string key = request.substr(at, request.find("\r\n", at) - at);
    WriteAll(peer,
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: " +
                 bidi::ws::AcceptFor(key) + "\r\n\r\n");
  });
  std::string error;
  auto connection = Connection::Adopt(fds[0], 4444, &error);
  handshake.join();
  if (!connection) {
    std::fprintf(stderr, "bidi-bench: %s\n", error.c_str());
    return 1;
  }

  std::printf("%8s %12s %12s %12s %12s\n", "MB", "one frame", "fragments", "parse", "one copy");
  for (size_t mb : sizes) {
    const std::string value(mb << 20, 'x');
    std::string text;
    int id = 0;
    auto message = [&](int forId) {
      return json{{"type", "success"},
                  {"id", forId},
                  {"result", {{"type", "success"}, {"result", {{"type", "string"}, {"value", value}}}}}}
          .dump();
    };
    // Only the transport is timed: the peer's bytes are ready before the clock starts.
    auto timed = [&](bool fragmented) {
      std::vector<double> times;
      for (int i = 0; i < kRounds; ++i) {
        id = connection->Send("script.evaluate");
        text = message(id);
        std::string bytes;
        if (!fragmented) {
          bytes = bidi::test::ServerFrame(bidi::ws::kText, text);
        } else {
          for (size_t at = 0; at < text.size(); at += 1 << 20)
            bytes += bidi::test::ServerFrame(at == 0 ? bidi::ws::kText : bidi::ws::kContinuation,
                                             text.substr(at, 1 << 20), at + (1 << 20) >= text.size());
        }
        char drain[4096];
        while (recv(peer, drain, sizeof drain, MSG_DONTWAIT) > 0) {
        }
        auto start = Clock::now();
        std::thread writer([&] { WriteAll(peer, bytes); });
        bidi::Reply r = connection->Wait(id, 600000);
        writer.join();
        times.push_back(Ms(Clock::now() - start));
        if (!r.ok) std::fprintf(stderr, "bidi-bench: %s\n", r.error.c_str());
      }
      std::sort(times.begin(), times.end());
      return times[times.size() / 2];
    };
    const double one = timed(false), fragments = timed(true);
    text = message(1);
    const double parse = Median([&] {
      json parsed;
      bidi::ParseMessage(text, &parsed);
    });
    std::string copy(text.size(), '\0');
    const double memcopy = Median([&] { std::memcpy(copy.data(), text.data(), text.size()); });
    std::printf("%8zu %9.0f ms %9.0f ms %9.0f ms %9.0f ms\n", mb, one, fragments, parse, memcopy);
  }
  close(peer);
  return 0;
}
