// What the live tests of the clients and hosts need first: a program on
// PATH, and a display of their own.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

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
