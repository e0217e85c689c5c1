#include "linux/LiveDesktop.h"

#include <errno.h>
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "FirefoxHost.h"
#include "linux/host/Choice.h"
#include "linux/host/Hosts.h"
#include "linux/pages/Utf.h"
#include "linux/pages/bidi/BidiProtocol.h"
#include "linux/pages/devtools/DevToolsProtocol.h"
#include "platform/Ansi.h"
#include "platform/MessagePump.h"

namespace live {

namespace {

// A child window is a handle of our own: the top-level X window (an X id has
// 29 bits) with the level below it in the three bits above.
constexpr unsigned kLevelShift = 29;
constexpr std::uintptr_t kWindowMask = (std::uintptr_t(1) << kLevelShift) - 1;

// The tabbed browser's chain, by level; level 1 is the top-level window.
constexpr const char* kChain[] = {
    nullptr, nullptr, "Frame Tab", "TabWindowClass", "Shell DocObject View", "Internet Explorer_Server"};
constexpr int kServerLevel = 5;

constexpr UINT kFirstMessage = 0xC000;
constexpr char kHtmlGetObject[] = "WM_HTML_GETOBJECT";

const HMODULE kOleacc = reinterpret_cast<HMODULE>(std::uintptr_t(0x0ACC0000));

HWND MakeHandle(XWindow window, int level) {
  return reinterpret_cast<HWND>(std::uintptr_t(window) | (std::uintptr_t(level - 1) << kLevelShift));
}
int LevelOf(HWND handle) { return int((reinterpret_cast<std::uintptr_t>(handle) >> kLevelShift) & 7) + 1; }
XWindow WindowOf(HWND handle) { return XWindow(reinterpret_cast<std::uintptr_t>(handle) & kWindowMask); }

// The ANSI form of a UTF-8 name, at most limit bytes, never ending inside a character.
std::string AnsiName(const std::string& utf8, std::size_t limit) {
  const std::u16string wide = Utf8ToUtf16(utf8);
  std::string ansi = WideToAnsi(wide);
  if (ansi.size() <= limit) return ansi;
  ansi.clear();
  for (std::size_t i = 0; i < wide.size();) {
    const std::size_t n = wide[i] >= 0xD800 && wide[i] <= 0xDBFF && i + 1 < wide.size() &&
                                  wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF
                              ? 2
                              : 1;
    const std::string piece = WideToAnsi(WideView(wide.data() + i, n));
    if (ansi.size() + piece.size() > limit) break;
    ansi += piece;
    i += n;
  }
  return ansi;
}

const hosts::Host* HostOf(const std::vector<hosts::Host>& hosts, int browserPid) {
  if (browserPid <= 0) return nullptr;
  for (const hosts::Host& host : hosts)
    if (host.browserPid == browserPid) return &host;
  return nullptr;
}

}  // namespace

LiveDesktop::LiveDesktop(std::unique_ptr<X11> x11) : x11_(std::move(x11)) {
  messages_.push_back(kHtmlGetObject);
}

LiveDesktop::~LiveDesktop() = default;

HWND LiveDesktop::GetForegroundWindow() {
  if (!x11_) return nullptr;
  const XWindow window = x11_->Foreground();
  return window ? MakeHandle(window, 1) : nullptr;
}

int LiveDesktop::GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount) {
  if (!lpString || nMaxCount <= 0) return 0;
  lpString[0] = '\0';
  std::string name;
  if (!x11_ || !hWnd || LevelOf(hWnd) != 1 || !x11_->Name(WindowOf(hWnd), &name)) return 0;
  const std::string ansi = AnsiName(name, std::size_t(nMaxCount - 1));
  std::memcpy(lpString, ansi.data(), ansi.size());
  lpString[ansi.size()] = '\0';
  return int(ansi.size());
}

HWND LiveDesktop::FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName) {
  // Top-level windows here have no Windows class to match.
  if (!x11_ || lpClassName) return nullptr;
  const XWindow found = x11_->FindTopLevel([&](XWindow window) {
    std::string name;
    return x11_->Name(window, &name) && (!lpWindowName || AnsiName(name, std::string::npos) == lpWindowName);
  });
  return found ? MakeHandle(found, 1) : nullptr;
}

HWND LiveDesktop::FindWindowExA(HWND hWndParent, HWND hWndChildAfter, LPCSTR lpszClass, LPCSTR lpszWindow) {
  // Each of our child windows is the only one of its class and has no name.
  if (!x11_ || !hWndParent || hWndChildAfter || !lpszClass || (lpszWindow && *lpszWindow)) return nullptr;
  const int level = LevelOf(hWndParent) + 1;
  if (level > kServerLevel || strcasecmp(lpszClass, kChain[level]) != 0) return nullptr;
  const XWindow window = WindowOf(hWndParent);
  // The chain's windows stand for the browser's one X window: whether it is
  // there, and whose it is, is asked at the chain's first step.
  if (level == 2) {
    if (!x11_->Exists(window)) return nullptr;
    // Only a browser that a host serves is a browser we can reach.
    const int pid = x11_->Pid(window);
    if (!LinkTo(pid)) return nullptr;
    chainWindow_ = window;
    chainPid_ = pid;
  }
  return MakeHandle(window, level);
}

BOOL LiveDesktop::EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam) {
  if (!x11_ || !lpEnumFunc) return FALSE;
  // The order and the lists that FindWindowA searches.
  const XWindow stoppedAt =
      x11_->FindTopLevel([&](XWindow window) { return !lpEnumFunc(MakeHandle(window, 1), lParam); });
  return stoppedAt ? FALSE : TRUE;
}

BOOL LiveDesktop::EnumChildWindows(HWND, WNDENUMPROC, LPARAM) {
  // A browser here presents the tabbed chain alone, reached through
  // FindWindowExA; listing it here too would have a page that did not answer
  // asked again by a lookup's last layout.
  return TRUE;
}

int LiveDesktop::GetClassNameA(HWND hWnd, LPSTR lpClassName, int nMaxCount) {
  if (!lpClassName || nMaxCount <= 0) return 0;
  lpClassName[0] = '\0';
  // Top-level windows here have no Windows class; the chain's windows have theirs.
  const int level = hWnd ? LevelOf(hWnd) : 0;
  if (level < 2 || level > kServerLevel) return 0;
  const std::size_t n = std::min(std::strlen(kChain[level]), std::size_t(nMaxCount - 1));
  std::memcpy(lpClassName, kChain[level], n);
  lpClassName[n] = '\0';
  return int(n);
}

BOOL LiveDesktop::IsWindowVisible(HWND hWnd) {
  // The chain's windows stand for the browser's one X window.
  return x11_ && hWnd && x11_->Viewable(WindowOf(hWnd)) ? TRUE : FALSE;
}

UINT LiveDesktop::RegisterWindowMessageA(LPCSTR lpString) {
  if (!lpString || !*lpString) return 0;
  for (std::size_t i = 0; i < messages_.size(); ++i)
    if (strcasecmp(messages_[i].c_str(), lpString) == 0) return kFirstMessage + UINT(i);
  if (messages_.size() >= 0x3FFF) return 0;
  messages_.push_back(lpString);
  return kFirstMessage + UINT(messages_.size() - 1);
}

LRESULT LiveDesktop::SendMessageTimeoutA(HWND hWnd, UINT Msg, WPARAM, LPARAM, UINT, UINT uTimeout,
                                         PDWORD_PTR lpdwResult) {
  if (!x11_ || !hWnd || LevelOf(hWnd) != kServerLevel || Msg != kFirstMessage) return 0;
  const XWindow window = WindowOf(hWnd);
  std::string title;
  if (!x11_->Name(window, &title)) return 0;
  std::shared_ptr<PageLink> link = LinkTo(window == chainWindow_ ? chainPid_ : x11_->Pid(window));
  if (!link) return 0;
  const auto page = FindPage(
      *link, title, [&](Geometry* geometry) { return x11_->GetGeometry(window, geometry); }, int(uTimeout));
  if (!page) return 0;
  pendingLink_ = std::move(link);
  pendingPage_ = *page;
  if (++nextResult_ <= 0) nextResult_ = 1;
  pendingResult_ = nextResult_;
  if (lpdwResult) *lpdwResult = DWORD_PTR(pendingResult_);
  return 1;
}

HMODULE LiveDesktop::LoadLibraryA(LPCSTR lpLibFileName) {
  return lpLibFileName && strcasecmp(lpLibFileName, "Oleacc.dll") == 0 ? kOleacc : nullptr;
}

bool LiveDesktop::HasProc(HMODULE hModule, LPCSTR lpProcName) {
  return hModule == kOleacc && lpProcName && std::strcmp(lpProcName, "ObjectFromLresult") == 0;
}

BOOL LiveDesktop::FreeLibrary(HMODULE hLibModule) { return hLibModule == kOleacc ? TRUE : FALSE; }

HRESULT LiveDesktop::ObjectFromLresult(LRESULT lResult, REFIID riid, WPARAM, void** ppvObject) {
  if (!ppvObject) return E_POINTER;
  *ppvObject = nullptr;
  // A result stands for one page and can be turned into an object once.
  if (!lResult || lResult != pendingResult_ || !pendingLink_) return E_INVALIDARG;
  const std::shared_ptr<PageLink> link = std::move(pendingLink_);
  pendingLink_.reset();
  pendingResult_ = 0;
  return NewPageDocument(link, pendingPage_, riid, ppvObject);
}

HINSTANCE LiveDesktop::ShellExecuteA(HWND, LPCSTR lpOperation, LPCSTR lpFile, LPCSTR lpParameters, LPCSTR,
                                     int) {
  // Error codes as the shell gives them: 2 file not found, 31 no association.
  auto code = [](std::uintptr_t value) { return reinterpret_cast<HINSTANCE>(value); };
  if (lpOperation && strcasecmp(lpOperation, "open") != 0) return code(31);
  if (!lpFile || strcasecmp(lpFile, "IExplore.EXE") != 0) return code(31);
  std::string error;
  const std::string url = lpParameters && *lpParameters ? lpParameters : "about:blank";
  // A new window of the running browser of the kind chosen for the user,
  // else a new browser: maximised either way.
  const browser::Choice chosen = browser::ChooseForThisProcess();
  if (chosen.ok && chosen.kind == browser::Kind::kFirefox) {
    bidi::host::Opened firefox;
    if (!bidi::host::OpenFirefoxWindow(url, &firefox, &error)) {
      Report(error);
      return code(2);
    }
    opened_ = hosts::Opened{firefox.host, firefox.context};
    return code(42);
  }
  if (!hosts::OpenBrowserWindow(url, &opened_, &error)) {
    Report(error);
    return code(2);
  }
  return code(42);
}

void LiveDesktop::KeepViews(bool on) {
  keepViews_ = on;
  for (auto& [pid, link] : links_) link->keepViews = on;
}

void LiveDesktop::ReadNextViews(bool on) {
  readNextViews_ = on;
  for (auto& [pid, link] : links_) link->readNextViews = on;
}

std::shared_ptr<PageLink> LiveDesktop::LinkTo(int browserPid) {
  if (browserPid <= 0) return nullptr;
  // A host that is gone took its browser with it, and a browser started
  // again is another process: its link, and the views it kept, go now.
  std::erase_if(links_, [](const auto& entry) { return entry.second->Broken(); });
  if (const auto known = links_.find(browserPid); known != links_.end()) return known->second;
  std::string error;
  std::unique_ptr<Protocol> protocol;
  // The window repaints and takes clicks while a large page is read.
  constexpr int kTurnEveryMs = 10;
  const std::vector<hosts::Host> hosts = hosts::ListHosts(&error);
  if (hosts.empty() && !error.empty()) Report(error);
  if (const hosts::Host* host = HostOf(hosts, browserPid)) {
    if (auto connection = devtools::Connection::Open(host->socketPath, &error)) {
      connection->SetWaitHook(&ProcessMessagesWhileWaiting, kTurnEveryMs);
      protocol = std::make_unique<DevToolsProtocol>(std::move(connection));
    }
  } else {
    const std::vector<hosts::Host> firefoxes = bidi::host::ListFirefoxHosts(&error);
    if (const hosts::Host* firefox = HostOf(firefoxes, browserPid))
      if (auto connection = bidi::host::Reach(firefox->socketPath, &error)) {
        connection->SetWaitHook(&ProcessMessagesWhileWaiting, kTurnEveryMs);
        protocol = std::make_unique<BidiProtocol>(std::move(connection));
      }
  }
  if (!protocol) return nullptr;
  auto link = std::make_shared<PageLink>(std::move(protocol));
  link->readNextViews = readNextViews_;
  link->keepViews = keepViews_;
  links_[browserPid] = link;
  return link;
}

void LiveDesktop::Report(const std::string& error) {
  if (error.empty() || error == reported_) return;
  reported_ = error;
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, error.c_str());
}

std::vector<HWND> LiveDesktop::WindowsOfProcess(int pid) {
  std::vector<HWND> windows;
  if (!x11_ || pid <= 0) return windows;
  for (const XWindow window : x11_->TopLevels())
    if (x11_->Pid(window) == pid) windows.push_back(MakeHandle(window, 1));
  return windows;
}

}  // namespace live
