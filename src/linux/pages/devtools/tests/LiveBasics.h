// What the live tests of the clients and hosts need first: a program on
// PATH, a display of their own, and pages to open.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

inline bool OnPath(const std::string& name) {
  const char* path = getenv("PATH");
  std::string list = path ? path : "";
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (access((list.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Starts Xvfb, which picks a free display itself and says which (within
// 10 s). Gives the display's number, empty when it did not start; *pid is
// Xvfb's, for the caller to end.
inline std::string StartXvfb(pid_t* pid) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return {};
  *pid = fork();
  if (*pid == 0) {
    dup2(report[1], 3);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x1024x24", nullptr);
    _exit(127);
  }
  close(report[1]);
  std::string display;
  char c;
  pollfd ready{report[0], POLLIN, 0};
  while (poll(&ready, 1, 10000) == 1 && read(report[0], &c, 1) == 1 && c != '\n') display.push_back(c);
  close(report[0]);
  return display;
}

// Firefox's suites: firefox-esr and Xvfb on PATH, Xvfb started, and the
// processes that leave their parents (the host and Firefox that LaunchHost
// detaches, Firefox's helpers) reaped here. The display, or empty with why.
inline std::string FirefoxDisplay(pid_t* xvfb, std::string* why) {
  if (!OnPath("firefox-esr")) {
    *why = "no firefox-esr on PATH";
    return {};
  }
  if (!OnPath("Xvfb")) {
    *why = "no Xvfb on PATH";
    return {};
  }
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::string display = StartXvfb(xvfb);
  if (display.empty()) *why = "Xvfb did not start";
  return display;
}

// Serves pages on 127.0.0.1, one thread per connection; answer gives the
// page for a request's path, or none for a 404.
class PageServer {
 public:
  struct Page {
    std::string contentType;
    std::string body;
  };
  explicit PageServer(std::function<std::optional<Page>(const std::string& path)> answer)
      : answer_(std::move(answer)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PageServer() {
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  // One thread per connection: the browser opens spare connections that may
  // never carry a request, and those must not hold up the real ones.
  void Serve() {
    std::vector<std::thread> connections;
    for (;;) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      timeval limit{2, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      connections.emplace_back([this, fd] { Answer(fd); });
    }
    for (auto& t : connections) t.join();
  }
  void Answer(int fd) {
    char request[4096] = {};
    ssize_t n = recv(fd, request, sizeof request - 1, 0);
    std::string line(request, n > 0 ? static_cast<size_t>(n) : 0);
    line = line.substr(0, line.find(' ', 4));
    const std::optional<Page> page = line.size() > 4 ? answer_(line.substr(4)) : std::nullopt;
    std::string response =
        !page ? std::string("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
              : "HTTP/1.0 200 OK\r\nContent-Type: " + page->contentType +
                    "\r\nContent-Length: " + std::to_string(page->body.size()) +
                    "\r\nConnection: close\r\n\r\n" + page->body;
    if (n > 0) send(fd, response.data(), response.size(), MSG_NOSIGNAL);
    close(fd);
  }

  std::function<std::optional<Page>(const std::string& path)> answer_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};
