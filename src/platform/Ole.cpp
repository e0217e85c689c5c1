/*
 * Builds exception texts: a COM status as eight hex digits (E_FAIL gives 80004005), a system code
 * in decimal.
 */
#include "Ole.h"

#include <cstdio>

namespace {
std::string Hex(unsigned long v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08lX", v);
  return buf;
}
}  // namespace

EOleError::EOleError(HRESULT hr)
    : std::runtime_error("OLE error " + Hex(static_cast<unsigned long>(hr))), hr_(hr) {}

EOSError::EOSError(DWORD code) : std::runtime_error("System error " + std::to_string(code)), code_(code) {}
