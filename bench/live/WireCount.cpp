#include "WireCount.h"

#include <dlfcn.h>
#include <sys/types.h>

#include <cstring>
#include <set>

namespace {
std::set<int> g_sockets;
long long g_requests = 0;
long long g_bytesIn = 0;

template <class Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
}  // namespace

long long wire::Requests() { return g_requests; }
long long wire::BytesIn() { return g_bytesIn; }

extern "C" ssize_t send(int fd, const void* buf, size_t n, int flags) {
  static const auto real = Next<ssize_t (*)(int, const void*, size_t, int)>("send");
  const ssize_t sent = real(fd, buf, n, flags);
  if (sent > 0) {
    g_sockets.insert(fd);
    const char* p = static_cast<const char*>(buf);
    const char* end = p + sent;
    while ((p = static_cast<const char*>(std::memchr(p, 0, size_t(end - p))))) {
      ++g_requests;
      ++p;
    }
  }
  return sent;
}

extern "C" ssize_t read(int fd, void* buf, size_t n) {
  static const auto real = Next<ssize_t (*)(int, void*, size_t)>("read");
  const ssize_t got = real(fd, buf, n);
  if (got > 0 && g_sockets.count(fd)) g_bytesIn += got;
  return got;
}
