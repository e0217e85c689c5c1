// The Linux platform: the live desktop, on the display that DISPLAY names,
// for the program's lifetime.
#include <memory>

#include "app/Platform.h"
#include "linux/LiveDesktop.h"

namespace {
std::unique_ptr<live::LiveDesktop> g_desktop;
}

PlatformSession::PlatformSession() {
  g_desktop = std::make_unique<live::LiveDesktop>(live::X11::Open());
  SetDesktop(g_desktop.get());
}

PlatformSession::~PlatformSession() {
  SetDesktop(nullptr);
  g_desktop.reset();
}
