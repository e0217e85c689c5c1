// The few X11 queries the live desktop needs, with Xlib kept out of the
// header (its macros clash with the Windows-style names around it).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace live {

using XWindow = unsigned long;

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

class X11 {
 public:
  // Null when there is no display to talk to.
  static std::unique_ptr<X11> Open(const char* displayName = nullptr);
  ~X11();
  X11(const X11&) = delete;
  X11& operator=(const X11&) = delete;

  // The active window, else the window with the input focus walked up to its
  // top-level window; 0 when there is none.
  XWindow Foreground();
  // Top-level windows, topmost first: the window manager's clients, then any
  // other child of the root.
  std::vector<XWindow> TopLevels();
  // The first of TopLevels() that match accepts, or 0; the other children of
  // the root are listed only when no client of the window manager matched.
  XWindow FindTopLevel(const std::function<bool(XWindow)>& match);
  // _NET_WM_NAME, else WM_NAME, as UTF-8; false when the window is gone.
  bool Name(XWindow window, std::string* utf8);
  // _NET_WM_PID, or 0.
  int Pid(XWindow window);
  // Position on the root window and size; false when the window is gone.
  bool GetGeometry(XWindow window, Geometry* geometry);
  bool Exists(XWindow window);
  // Mapped, and every window above it too.
  bool Viewable(XWindow window);

 private:
  explicit X11(void* display);
  unsigned long Intern(const char* name);
  bool CardinalProperty(XWindow window, unsigned long atom, unsigned long* value);
  bool HasProperty(XWindow window, unsigned long atom);
  bool ReadName(XWindow window, std::string* utf8);
  XWindow TopLevelOf(XWindow window);
  std::vector<XWindow> Clients();  // the window manager's, topmost first
  // The other children of the root, topmost first.
  std::vector<XWindow> Others(const std::vector<XWindow>& clients);
  // The server's news since the last look: any at all, and nothing kept
  // below is trusted any more.
  void TakeNews();
  // No news since the count was news: an answer is kept only when none came
  // while it was asked.
  bool QuietSince(long long news);
  // The window tells us of every change to its properties and of its end
  // from now on.
  void Watch(XWindow window);

  void* display_;
  // Answers kept while the server has told of no change: a lookup asks the
  // same few things several times a cycle, each a round trip to the server.
  struct Kept {
    std::optional<std::vector<XWindow>> clients, others;
    std::optional<XWindow> active;
    std::map<XWindow, std::string> names;
    std::map<XWindow, int> pids;
    std::set<XWindow> existing;
  } kept_;
  std::set<XWindow> watched_;
  long long news_ = 0;  // looks that found news
};

}  // namespace live
