// What the platform sets up for the program's lifetime before the window
// exists: on Linux the live desktop (X11 and the browser); on Windows nothing.
#pragma once

class PlatformSession {
 public:
  PlatformSession();
  ~PlatformSession();
  PlatformSession(const PlatformSession&) = delete;
  PlatformSession& operator=(const PlatformSession&) = delete;
};
