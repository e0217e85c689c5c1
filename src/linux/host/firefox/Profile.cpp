// Firefox's lock on the kept profile, as the host finds it at start.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "DevTools.h"
#include "FirefoxHost.h"
#include "linux/host/Hosts.h"

namespace bidi::host {

namespace {

// Alive and not a zombie.
bool Running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::string Arguments(int pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
  std::string args((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  for (char& c : args)
    if (c == '\0') c = ' ';
  return args;
}

// Held by a process whose pid we are not shown: in another PID namespace
// (a sandboxed Firefox), or on another machine over a network file system.
constexpr int kHeldUnseen = -2;

// The pid that holds the fcntl lock on .parentlock; 0 when none does, -1
// when it cannot be told (no such file, or a file system without the locks),
// kHeldUnseen when it is held by a pid we are not shown.
int ParentLockHolder(const std::string& profile) {
  int fd = open((profile + "/.parentlock").c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  int result = fcntl(fd, F_GETLK, &lock);
  close(fd);
  if (result != 0) return -1;
  if (lock.l_type == F_UNLCK) return 0;
  return lock.l_pid > 0 ? lock.l_pid : kHeldUnseen;
}

// The pid in the "lock" link's "IP:+PID"; 0 when there is no link, -1 when it is not one Firefox wrote.
int LinkedPid(const std::string& link) {
  char target[256];
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n < 0) return errno == ENOENT ? 0 : -1;
  std::string value(target, static_cast<size_t>(n));
  size_t plus = value.rfind(":+");
  if (plus == std::string::npos) return -1;
  int pid = 0;
  const char* end = value.data() + value.size();
  auto [at, failed] = std::from_chars(value.data() + plus + 2, end, pid);
  return failed != std::errc() || at != end || pid <= 0 ? -1 : pid;
}

}  // namespace

bool ClaimProfile(const std::string& profile, std::string* error) {
  const std::string link = profile + "/lock";
  int holder = ParentLockHolder(profile);
  int linked = LinkedPid(link);
  if (holder == kHeldUnseen) {
    *error = profile + " is in use by a Firefox that this system does not show (sandboxed, or on another " +
             "machine): close it and try again";
    return false;
  }
  // The fcntl lock is the proof where it can be read: it goes with its
  // process, where a pid in the link may since be another program's.
  int pid = holder > 0 ? holder : holder < 0 && linked > 0 && Running(linked) ? linked : 0;
  if (pid > 0) {
    std::string listError;
    for (const hosts::Host& served : ListFirefoxHosts(&listError))
      if (served.browserPid == pid) {
        *error = profile + " is in use by the Firefox (pid " + std::to_string(pid) +
                 ") of another Tarnwick browser host (pid " + std::to_string(served.hostPid) + ")";
        return false;
      }
    if (Arguments(pid).find("--remote-debugging-port") != std::string::npos)
      *error = profile + " is in use by a Firefox (pid " + std::to_string(pid) +
               ") whose Tarnwick browser host is gone: close it and try again";
    else
      *error = profile + " is in use by a Firefox (pid " + std::to_string(pid) +
               ") that Tarnwick did not start: close it and try again";
    return false;
  }
  if (linked != 0 && unlink(link.c_str()) != 0 && errno != ENOENT) {
    *error = link + ": cannot remove a stale lock: " + strerror(errno);
    return false;
  }
  return true;
}

}  // namespace bidi::host
