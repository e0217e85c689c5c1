// What the platform sets up for the program's lifetime before the window
// exists: on Linux the live desktop (X11 and the browser); on Windows nothing.
#pragma once

#include <string>

class PlatformSession {
 public:
  // Why the program cannot run here, or empty; asked before the toolkit
  // starts, which would otherwise abort with a message of its own. When the
  // program can run, it also picks the toolkit's platform the user left open.
  static std::string Unavailable();

  PlatformSession();
  ~PlatformSession();
  PlatformSession(const PlatformSession&) = delete;
  PlatformSession& operator=(const PlatformSession&) = delete;
};
