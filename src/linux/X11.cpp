#include "linux/X11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <mutex>

namespace live {

namespace {

// Windows come and go while we look at them; a vanished window must give a
// failed query, not the default handler's exit.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

Display* D(void* display) { return static_cast<Display*>(display); }

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p) XFree(p);
  }
};
using XPtr = std::unique_ptr<unsigned char, XFreeDeleter>;

}  // namespace

std::unique_ptr<X11> X11::Open(const char* displayName) {
  static std::once_flag handlerSet;
  std::call_once(handlerSet, [] { XSetErrorHandler(IgnoreXError); });
  Display* display = XOpenDisplay(displayName);
  if (!display) return nullptr;
  return std::unique_ptr<X11>(new X11(display));
}

X11::X11(void* display) : display_(display) {
  // Windows that come, go, move or restack, and the root's own lists.
  XSelectInput(D(display_), DefaultRootWindow(D(display_)), SubstructureNotifyMask | PropertyChangeMask);
}

void X11::TakeNews() {
  bool heard = false;
  while (XPending(D(display_)) > 0) {
    XEvent event;
    XNextEvent(D(display_), &event);
    heard = true;
    // Its id may name another window later.
    if (event.type == DestroyNotify) watched_.erase(event.xdestroywindow.window);
  }
  if (heard) {
    kept_ = {};
    ++news_;
  }
}

bool X11::QuietSince(long long news) {
  TakeNews();
  return news_ == news;
}

void X11::Watch(XWindow window) {
  if (watched_.count(window)) return;
  if (watched_.size() >= 4096) watched_.clear();  // windows long gone among them; asking again is harmless
  XSelectInput(D(display_), window, StructureNotifyMask | PropertyChangeMask);
  watched_.insert(window);
}

X11::~X11() { XCloseDisplay(D(display_)); }

unsigned long X11::Intern(const char* name) { return XInternAtom(D(display_), name, False); }

bool X11::CardinalProperty(XWindow window, unsigned long atom, unsigned long* value) {
  ::Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(D(display_), window, atom, 0, 1, False, AnyPropertyType, &type, &format, &count,
                         &after, &data) != Success)
    return false;
  XPtr owned(data);
  if (!data || count < 1 || format != 32) return false;
  *value = *reinterpret_cast<unsigned long*>(data);
  return true;
}

bool X11::HasProperty(XWindow window, unsigned long atom) {
  int count = 0;
  ::Atom* atoms = XListProperties(D(display_), window, &count);
  if (!atoms) return false;
  const bool found = std::find(atoms, atoms + count, atom) != atoms + count;
  XFree(atoms);
  return found;
}

bool X11::Exists(XWindow window) {
  if (!window) return false;
  TakeNews();
  if (kept_.existing.count(window)) return true;
  const long long news = news_;
  Watch(window);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(D(display_), window, &attributes)) return false;
  if (QuietSince(news)) kept_.existing.insert(window);
  return true;
}

bool X11::Viewable(XWindow window) {
  XWindowAttributes attributes;
  return window && XGetWindowAttributes(D(display_), window, &attributes) != 0 &&
         attributes.map_state == IsViewable;
}

XWindow X11::TopLevelOf(XWindow window) {
  const ::Atom wmState = Intern("WM_STATE");
  const XWindow root = DefaultRootWindow(D(display_));
  // Stop at the client window the window manager manages, or below the root.
  for (int depth = 0; window && window != root && depth < 64; ++depth) {
    if (HasProperty(window, wmState)) return window;
    ::Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(D(display_), window, &rootReturn, &parent, &children, &count)) return 0;
    if (children) XFree(children);
    if (parent == root) return window;
    window = parent;
  }
  return 0;
}

XWindow X11::Foreground() {
  TakeNews();
  const long long news = news_;
  unsigned long active = 0;
  if (kept_.active) {
    active = *kept_.active;
  } else if (CardinalProperty(DefaultRootWindow(D(display_)), Intern("_NET_ACTIVE_WINDOW"), &active) &&
             QuietSince(news)) {
    kept_.active = active;
  }
  if (active && Exists(active)) return active;
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(D(display_), &focus, &revert);
  if (focus == None || focus == PointerRoot) return 0;
  return TopLevelOf(focus);
}

std::vector<XWindow> X11::Clients() {
  TakeNews();
  if (kept_.clients) return *kept_.clients;
  const long long news = news_;
  std::vector<XWindow> windows;
  const XWindow root = DefaultRootWindow(D(display_));
  for (const char* list : {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST"}) {
    ::Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(D(display_), root, Intern(list), 0, 1 << 16, False, XA_WINDOW, &type, &format,
                           &count, &after, &data) != Success)
      continue;
    XPtr owned(data);
    if (!data || format != 32 || count == 0) continue;
    const auto* ids = reinterpret_cast<const unsigned long*>(data);
    // The stacking list runs bottom to top.
    for (unsigned long i = count; i-- > 0;) windows.push_back(ids[i]);
    break;
  }
  if (QuietSince(news)) kept_.clients = windows;
  return windows;
}

std::vector<XWindow> X11::TopLevels() {
  std::vector<XWindow> windows = Clients();
  const std::vector<XWindow> others = Others(windows);
  windows.insert(windows.end(), others.begin(), others.end());
  return windows;
}

std::vector<XWindow> X11::Others(const std::vector<XWindow>& clients) {
  TakeNews();
  if (kept_.others) return *kept_.others;
  const long long news = news_;
  std::vector<XWindow> windows;
  const XWindow root = DefaultRootWindow(D(display_));
  ::Window rootReturn = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(D(display_), root, &rootReturn, &parent, &children, &count) && children) {
    for (unsigned i = count; i-- > 0;)
      if (std::find(clients.begin(), clients.end(), children[i]) == clients.end())
        windows.push_back(children[i]);
    XFree(children);
  }
  if (QuietSince(news)) kept_.others = windows;
  return windows;
}

XWindow X11::FindTopLevel(const std::function<bool(XWindow)>& match) {
  const std::vector<XWindow> clients = Clients();
  for (const XWindow window : clients)
    if (match(window)) return window;
  for (const XWindow window : Others(clients))
    if (match(window)) return window;
  return 0;
}

bool X11::Name(XWindow window, std::string* utf8) {
  utf8->clear();
  if (!window) return false;
  TakeNews();
  if (const auto known = kept_.names.find(window); known != kept_.names.end()) {
    *utf8 = known->second;
    return true;
  }
  const long long news = news_;
  Watch(window);
  if (!ReadName(window, utf8)) return false;
  if (QuietSince(news)) kept_.names[window] = *utf8;
  return true;
}

bool X11::ReadName(XWindow window, std::string* utf8) {
  ::Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(D(display_), window, Intern("_NET_WM_NAME"), 0, 1 << 20, False,
                         Intern("UTF8_STRING"), &type, &format, &count, &after, &data) != Success)
    return false;
  XPtr owned(data);
  if (data && format == 8 && type == Intern("UTF8_STRING")) {
    utf8->assign(reinterpret_cast<const char*>(data), count);
    return true;
  }
  XTextProperty text{};
  if (!XGetWMName(D(display_), window, &text)) return Exists(window);
  XPtr textOwned(text.value);
  if (!text.value || text.nitems == 0) return true;
  if (text.encoding == XA_STRING && text.format == 8) {
    // Latin-1.
    for (unsigned long i = 0; i < text.nitems; ++i) {
      const unsigned char c = text.value[i];
      if (c < 0x80) {
        utf8->push_back(char(c));
      } else {
        utf8->push_back(char(0xC0 | (c >> 6)));
        utf8->push_back(char(0x80 | (c & 0x3F)));
      }
    }
    return true;
  }
  char** list = nullptr;
  int items = 0;
  if (Xutf8TextPropertyToTextList(D(display_), &text, &list, &items) >= Success && list) {
    for (int i = 0; i < items; ++i) *utf8 += list[i];
    XFreeStringList(list);
  } else if (text.format == 8) {
    utf8->assign(reinterpret_cast<const char*>(text.value), text.nitems);
  }
  return true;
}

int X11::Pid(XWindow window) {
  if (!window) return 0;
  TakeNews();
  if (const auto known = kept_.pids.find(window); known != kept_.pids.end()) return known->second;
  const long long news = news_;
  Watch(window);
  unsigned long pid = 0;
  if (!CardinalProperty(window, Intern("_NET_WM_PID"), &pid)) return 0;
  if (QuietSince(news)) kept_.pids[window] = static_cast<int>(pid);
  return static_cast<int>(pid);
}

bool X11::GetGeometry(XWindow window, Geometry* geometry) {
  XWindowAttributes attributes;
  if (!window || !XGetWindowAttributes(D(display_), window, &attributes)) return false;
  int x = 0, y = 0;
  ::Window child = 0;
  if (!XTranslateCoordinates(D(display_), window, DefaultRootWindow(D(display_)), 0, 0, &x, &y, &child))
    return false;
  *geometry = {x, y, attributes.width, attributes.height};
  return true;
}

}  // namespace live
