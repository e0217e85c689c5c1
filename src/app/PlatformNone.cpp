// A platform with nothing to set up: the real Windows API answers by itself.
#include "app/Platform.h"

std::string PlatformSession::Unavailable() { return {}; }

PlatformSession::PlatformSession() = default;
PlatformSession::~PlatformSession() = default;
