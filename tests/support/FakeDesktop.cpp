#include "support/FakeDesktop.h"

#include <algorithm>
#include <cstring>

#include "platform/Ansi.h"

namespace {

// UTF-8 as the fakes' names are written; a malformed byte is U+FFFD.
std::u16string FromUtf8(const std::string& utf8) {
  std::u16string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(utf8[at]); };
    const unsigned lead = byte(i);
    const std::size_t n = lead < 0x80       ? 1
                          : lead >> 5 == 6  ? 2
                          : lead >> 4 == 14 ? 3
                          : lead >> 3 == 30 ? 4
                                            : 0;
    char32_t c = n == 1 ? lead : n == 2 ? lead & 0x1F : n == 3 ? lead & 0x0F : lead & 0x07;
    bool ok = n > 0 && i + n <= utf8.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      ok = byte(i + k) >> 6 == 2;
      c = (c << 6) | (byte(i + k) & 0x3F);
    }
    if (!ok) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      out += char16_t(0xD800 + ((c - 0x10000) >> 10));
      out += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += char16_t(c);
    }
    i += n;
  }
  return out;
}

// The name in the ANSI code page, at most limit bytes, never ending inside a
// character (a surrogate pair is one).
std::string ReadName(const std::u16string& name, std::size_t limit) {
  std::string ansi = WideToAnsi(WideView(name.data(), name.size()));
  if (ansi.size() <= limit) return ansi;
  ansi.clear();
  for (std::size_t i = 0; i < name.size();) {
    const bool pair = name[i] >= 0xD800 && name[i] <= 0xDBFF && i + 1 < name.size() &&
                      name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF;
    const std::size_t n = pair ? 2 : 1;
    const std::string piece = WideToAnsi(WideView(name.data() + i, n));
    if (ansi.size() + piece.size() > limit) break;
    ansi += piece;
    i += n;
  }
  return ansi;
}

}  // namespace

FakeDesktop::FakeDesktop() { SetDesktop(this); }

FakeDesktop::~FakeDesktop() {
  if (CurrentDesktop() == this) SetDesktop(nullptr);
}

HWND FakeDesktop::NewWindow(HWND parent, const std::string& windowClass, const std::string& name) {
  HWND h = reinterpret_cast<HWND>(nextHandle_++);
  windows_[h] = Window{parent, windowClass, FromUtf8(name), {}, {}, Server::Answers, true};
  if (parent)
    At(parent).children.push_back(h);
  else
    topLevel_.push_back(h);
  return h;
}

HWND FakeDesktop::AddTopLevel(const std::string& name, const std::string& windowClass) {
  return NewWindow(nullptr, windowClass, name);
}

HWND FakeDesktop::AddTopLevel(const std::u16string& name, const std::string& windowClass) {
  const HWND window = NewWindow(nullptr, windowClass, {});
  At(window).name = name;
  return window;
}

HWND FakeDesktop::AddChild(HWND parent, const std::string& windowClass, const std::string& name) {
  return NewWindow(parent, windowClass, name);
}

HWND FakeDesktop::AddChain(HWND top, std::initializer_list<const char*> classes) {
  HWND at = top;
  for (const char* c : classes) at = AddChild(at, c);
  return at;
}

void FakeDesktop::Serve(HWND window, IHTMLDocument2* document, Server mode) {
  At(window).document = ComPtr<IHTMLDocument2>::Share(document);
  At(window).mode = mode;
}

void FakeDesktop::SetServerMode(HWND window, Server mode) { At(window).mode = mode; }
void FakeDesktop::Raise(HWND window) {
  topLevel_.erase(std::find(topLevel_.begin(), topLevel_.end(), window));
  topLevel_.insert(topLevel_.begin(), window);
}

void FakeDesktop::SetName(HWND window, const std::string& name) { At(window).name = FromUtf8(name); }
void FakeDesktop::SetVisible(HWND window, bool visible) { At(window).visible = visible; }

HWND FakeDesktop::GetForegroundWindow() {
  ++foregroundCalls;
  if (onForeground) onForeground();
  return foreground_;
}

int FakeDesktop::GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount) {
  auto it = windows_.find(hWnd);
  if (it == windows_.end() || nMaxCount <= 0 || failing.count("GetWindowTextA")) return 0;
  const std::string ansi = ReadName(it->second.name, std::size_t(nMaxCount - 1));
  std::memcpy(lpString, ansi.data(), ansi.size());
  lpString[ansi.size()] = '\0';
  return int(ansi.size());
}

HWND FakeDesktop::FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName) {
  if (!lpWindowName) {
    ++findWindowNullNames;
    return topLevel_.empty() ? nullptr : topLevel_.front();
  }
  findWindowNames.emplace_back(lpWindowName);
  // The name widened, as a '?' read in place of a character stays a '?'.
  const WideString wide = AnsiToWide(lpWindowName);
  for (HWND h : topLevel_) {
    const Window& w = At(h);
    if (w.name == std::u16string_view(wide.data(), wide.size()) &&
        (!lpClassName || w.windowClass == lpClassName))
      return h;
  }
  return nullptr;
}

bool FakeDesktop::EnumBelow(HWND parent, WNDENUMPROC fn, LPARAM lParam) {
  // A copy: the callback may add windows.
  const std::vector<HWND> children = At(parent).children;
  for (HWND h : children)
    if (!fn(h, lParam) || !EnumBelow(h, fn, lParam)) return false;
  return true;
}

BOOL FakeDesktop::EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam) {
  ++enumWindowsCalls;
  if (failing.count("EnumWindows")) return FALSE;
  const std::vector<HWND> windows = topLevel_;
  for (HWND h : windows)
    if (!lpEnumFunc(h, lParam)) return FALSE;
  return TRUE;
}

BOOL FakeDesktop::EnumChildWindows(HWND hWndParent, WNDENUMPROC lpEnumFunc, LPARAM lParam) {
  ++enumChildWindowsCalls;
  if (failing.count("EnumChildWindows") || !windows_.count(hWndParent)) return FALSE;
  return EnumBelow(hWndParent, lpEnumFunc, lParam) ? TRUE : FALSE;
}

int FakeDesktop::GetClassNameA(HWND hWnd, LPSTR lpClassName, int nMaxCount) {
  auto it = windows_.find(hWnd);
  if (it == windows_.end() || nMaxCount <= 0 || failing.count("GetClassNameA")) return 0;
  const std::size_t n = std::min(it->second.windowClass.size(), std::size_t(nMaxCount - 1));
  std::memcpy(lpClassName, it->second.windowClass.data(), n);
  lpClassName[n] = '\0';
  return int(n);
}

BOOL FakeDesktop::IsWindowVisible(HWND hWnd) {
  for (auto it = windows_.find(hWnd); it != windows_.end(); it = windows_.find(it->second.parent))
    if (!it->second.visible) return FALSE;
  return windows_.count(hWnd) ? TRUE : FALSE;
}

HWND FakeDesktop::FindWindowExA(HWND hWndParent, HWND hWndChildAfter, LPCSTR lpszClass, LPCSTR lpszWindow) {
  findWindowExCalls.emplace_back(hWndParent, lpszClass ? lpszClass : "");
  auto it = windows_.find(hWndParent);
  if (it == windows_.end() || hWndChildAfter || lpszWindow) return nullptr;
  for (HWND h : it->second.children)
    if (!lpszClass || At(h).windowClass == lpszClass) return h;
  return nullptr;
}

UINT FakeDesktop::RegisterWindowMessageA(LPCSTR lpString) {
  ++registers;
  return std::strcmp(lpString, "WM_HTML_GETOBJECT") == 0 ? kHtmlGetObject : 0xC200;
}

LRESULT FakeDesktop::SendMessageTimeoutA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT fuFlags,
                                         UINT uTimeout, PDWORD_PTR lpdwResult) {
  sends.push_back({hWnd, Msg, wParam, lParam, fuFlags, uTimeout});
  auto it = windows_.find(hWnd);
  if (it == windows_.end()) return 0;
  const Window& w = it->second;
  if (w.mode == Server::Hangs) {
    blockedMs += uTimeout;
    if (onBlock) onBlock(uTimeout);
    return 0;
  }
  if (Msg != kHtmlGetObject || w.mode == Server::Fails || !w.document) {
    if (lpdwResult) *lpdwResult = 0;
    return w.mode == Server::Fails ? 0 : 1;
  }
  const LRESULT result = nextResult_++;
  marshalled_[result] = w.document;
  if (lpdwResult) *lpdwResult = DWORD_PTR(result);
  return 1;
}

HMODULE FakeDesktop::LoadLibraryA(LPCSTR lpLibFileName) {
  if (!oleaccLoads || strcasecmp(lpLibFileName, "Oleacc.dll") != 0) return nullptr;
  ++loads;
  return reinterpret_cast<HMODULE>(0x7000);
}

bool FakeDesktop::HasProc(HMODULE, LPCSTR) { return hasObjectFromLresult; }

BOOL FakeDesktop::FreeLibrary(HMODULE) {
  ++frees;
  return TRUE;
}

HRESULT FakeDesktop::ObjectFromLresult(LRESULT lResult, REFIID riid, WPARAM, void** ppvObject) {
  auto it = marshalled_.find(lResult);
  if (it == marshalled_.end()) return E_INVALIDARG;
  // The result of one message serves one call.
  ComPtr<IHTMLDocument2> document = std::move(it->second);
  marshalled_.erase(it);
  if (FAILED(objectFromLresultStatus)) return objectFromLresultStatus;
  const HRESULT hr = document->QueryInterface(riid, ppvObject);
  return FAILED(hr) ? hr : objectFromLresultStatus;
}

HINSTANCE FakeDesktop::ShellExecuteA(HWND hwnd, LPCSTR lpOperation, LPCSTR lpFile, LPCSTR lpParameters,
                                     LPCSTR lpDirectory, int nShowCmd) {
  shellCalls.push_back({hwnd, lpOperation ? lpOperation : "", lpFile ? lpFile : "",
                        lpParameters ? lpParameters : "", lpDirectory == nullptr, nShowCmd});
  return shellResult;
}

HGLOBAL FakeDesktop::GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
  allocs.emplace_back(uFlags, dwBytes);
  return allocFails ? nullptr : Desktop::GlobalAlloc(uFlags, dwBytes);
}
