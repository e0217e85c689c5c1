// The Linux platform: the live desktop, on the display that DISPLAY names,
// for the program's lifetime.
#include <cstdlib>
#include <memory>

#include "app/Platform.h"
#include "linux/LiveDesktop.h"

namespace {
// Not a static object: when the X server goes away Xlib calls exit(), and a
// static destructor would then close the broken connection under it.
live::LiveDesktop* g_desktop = nullptr;
}  // namespace

std::string PlatformSession::Unavailable() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && wayland && *wayland)
    return "no X display: this Wayland session has no XWayland (DISPLAY is not set), which Tarnwick needs";
  if (!display || !*display) return "no X display: DISPLAY is not set";
  if (!live::X11::Open()) return std::string("no X display: cannot open \"") + display + "\"";
  // The window must be an X11 window too, even in a Wayland session: only
  // there does it stay above the browser's windows. A platform the user
  // chose is left alone.
  setenv("QT_QPA_PLATFORM", "xcb", 0);
  return {};
}

PlatformSession::PlatformSession() {
  g_desktop = new live::LiveDesktop(live::X11::Open());
  SetDesktop(g_desktop);
}

PlatformSession::~PlatformSession() {
  SetDesktop(nullptr);
  delete g_desktop;
  g_desktop = nullptr;
}
