// With TARNWICK_TRACE set, the Linux provider says on standard error why a
// read went as it did: a tab that stays empty says nothing otherwise.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace live {

inline bool Tracing() {
  static const bool on = [] {
    const char* value = std::getenv("TARNWICK_TRACE");
    return value && *value && std::strcmp(value, "0") != 0;
  }();
  return on;
}

inline void Trace(const std::string& line) {
  if (Tracing()) std::fprintf(stderr, "tarnwick: %s\n", line.c_str());
}

}  // namespace live
