#include "support/FakeDesktop.h"

#include <algorithm>
#include <cstring>

FakeDesktop::FakeDesktop() { SetDesktop(this); }

FakeDesktop::~FakeDesktop() {
  if (CurrentDesktop() == this) SetDesktop(nullptr);
}

HWND FakeDesktop::NewWindow(HWND parent, const std::string& windowClass, const std::string& name) {
  HWND h = reinterpret_cast<HWND>(nextHandle_++);
  windows_[h] = Window{parent, windowClass, name, {}, {}, Server::Answers};
  if (parent)
    At(parent).children.push_back(h);
  else
    topLevel_.push_back(h);
  return h;
}

HWND FakeDesktop::AddTopLevel(const std::string& name) { return NewWindow(nullptr, "IEFrame", name); }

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

void FakeDesktop::SetName(HWND window, const std::string& name) { At(window).name = name; }

HWND FakeDesktop::GetForegroundWindow() {
  ++foregroundCalls;
  if (onForeground) onForeground();
  return foreground_;
}

int FakeDesktop::GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount) {
  auto it = windows_.find(hWnd);
  if (it == windows_.end() || nMaxCount <= 0) return 0;
  const std::size_t n = std::min(it->second.name.size(), std::size_t(nMaxCount - 1));
  std::memcpy(lpString, it->second.name.data(), n);
  lpString[n] = '\0';
  return int(n);
}

HWND FakeDesktop::FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName) {
  if (!lpWindowName) {
    ++findWindowNullNames;
    return topLevel_.empty() ? nullptr : topLevel_.front();
  }
  findWindowNames.emplace_back(lpWindowName);
  for (HWND h : topLevel_) {
    const Window& w = At(h);
    if (w.name == lpWindowName && (!lpClassName || w.windowClass == lpClassName)) return h;
  }
  return nullptr;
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
