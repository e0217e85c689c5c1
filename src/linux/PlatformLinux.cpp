// The Linux platform: the live desktop, on the display that DISPLAY names,
// for the program's lifetime.
#include <malloc.h>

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
  // Every cycle moves texts of up to tens of megabytes through a few copies.
  // Kept in the heap when freed, their memory serves the next cycle's; handed
  // back to the system each time (glibc's defaults for blocks this large), it
  // is faulted in again page by page, which costs more than the copies.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  g_desktop = new live::LiveDesktop(live::X11::Open());
  SetDesktop(g_desktop);
}

PlatformSession::~PlatformSession() {
  SetDesktop(nullptr);
  delete g_desktop;
  g_desktop = nullptr;
}
