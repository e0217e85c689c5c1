/*
 * Forwards the window, library and shell functions to the one installed provider, and returns a
 * failure value when there is none. The provider is borrowed, so whoever installs it must keep it
 * alive until another or null replaces it. Functions that fill a caller's buffer or result clear
 * it before forwarding, so no stale data is read after a failure. The pointer is a plain global
 * with no lock.
 */
#include "Desktop.h"

#include <cstring>

namespace {
Desktop* g_desktop = nullptr;

// What GetProcAddress hands out for "ObjectFromLresult": it asks the provider
// current at the time of the call.
HRESULT ForwardObjectFromLresult(LRESULT lResult, REFIID riid, WPARAM wParam, void** ppvObject) {
  // Checked first because the next line writes through the pointer.
  if (!ppvObject) return E_POINTER;
  *ppvObject = nullptr;
  return g_desktop ? g_desktop->ObjectFromLresult(lResult, riid, wParam, ppvObject) : E_FAIL;
}
}  // namespace

void SetDesktop(Desktop* desktop) { g_desktop = desktop; }
Desktop* CurrentDesktop() { return g_desktop; }

HWND GetForegroundWindow() { return g_desktop ? g_desktop->GetForegroundWindow() : nullptr; }

int GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount) {
  // A buffer of size zero has no room even for the terminator, so it is left alone.
  if (nMaxCount > 0 && lpString) lpString[0] = '\0';
  return g_desktop ? g_desktop->GetWindowTextA(hWnd, lpString, nMaxCount) : 0;
}

HWND FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName) {
  return g_desktop ? g_desktop->FindWindowA(lpClassName, lpWindowName) : nullptr;
}

HWND FindWindowExA(HWND hWndParent, HWND hWndChildAfter, LPCSTR lpszClass, LPCSTR lpszWindow) {
  return g_desktop ? g_desktop->FindWindowExA(hWndParent, hWndChildAfter, lpszClass, lpszWindow) : nullptr;
}

BOOL EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam) {
  // A null callback ends here too, so a provider may call lpEnumFunc without testing it.
  return g_desktop && lpEnumFunc ? g_desktop->EnumWindows(lpEnumFunc, lParam) : FALSE;
}

BOOL EnumChildWindows(HWND hWndParent, WNDENUMPROC lpEnumFunc, LPARAM lParam) {
  return g_desktop && lpEnumFunc ? g_desktop->EnumChildWindows(hWndParent, lpEnumFunc, lParam) : FALSE;
}

int GetClassNameA(HWND hWnd, LPSTR lpClassName, int nMaxCount) {
  if (nMaxCount > 0 && lpClassName) lpClassName[0] = '\0';
  return g_desktop ? g_desktop->GetClassNameA(hWnd, lpClassName, nMaxCount) : 0;
}

BOOL IsWindowVisible(HWND hWnd) { return g_desktop ? g_desktop->IsWindowVisible(hWnd) : FALSE; }

UINT RegisterWindowMessageA(LPCSTR lpString) {
  return g_desktop ? g_desktop->RegisterWindowMessageA(lpString) : 0;
}

LRESULT SendMessageTimeoutA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT fuFlags, UINT uTimeout,
                            PDWORD_PTR lpdwResult) {
  // Zero is also the return value for failure, so callers should test the return before trusting
  // the result.
  if (lpdwResult) *lpdwResult = 0;
  return g_desktop ? g_desktop->SendMessageTimeoutA(hWnd, Msg, wParam, lParam, fuFlags, uTimeout, lpdwResult)
                   : 0;
}

HMODULE LoadLibraryA(LPCSTR lpLibFileName) {
  return g_desktop ? g_desktop->LoadLibraryA(lpLibFileName) : nullptr;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  // The null tests must precede strcmp. The name has to match exactly, case included, and the
  // provider can still refuse it for this module through HasProc.
  if (!g_desktop || !hModule || !lpProcName || std::strcmp(lpProcName, "ObjectFromLresult") != 0 ||
      !g_desktop->HasProc(hModule, lpProcName))
    return nullptr;
  // The function goes through a plain void pointer type on its way to FARPROC. The caller must
  // cast it back to the signature of ForwardObjectFromLresult before calling it.
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&ForwardObjectFromLresult));
}

BOOL FreeLibrary(HMODULE hLibModule) { return g_desktop ? g_desktop->FreeLibrary(hLibModule) : FALSE; }

HINSTANCE ShellExecuteA(HWND hwnd, LPCSTR lpOperation, LPCSTR lpFile, LPCSTR lpParameters, LPCSTR lpDirectory,
                        int nShowCmd) {
  // A value of 32 or less is an error code, as on Windows; 2 is "file not found".
  if (!g_desktop) return reinterpret_cast<HINSTANCE>(2);
  return g_desktop->ShellExecuteA(hwnd, lpOperation, lpFile, lpParameters, lpDirectory, nShowCmd);
}
