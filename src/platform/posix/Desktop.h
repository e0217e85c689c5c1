// The provider behind the window, library and shell functions on builds
// without Windows. The live provider answers from X11 and the browser; tests
// install an in-memory one.
#pragma once

#include "WinUser.h"

class Desktop {
 public:
  virtual ~Desktop() = default;

  virtual HWND GetForegroundWindow() = 0;
  virtual int GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount) = 0;
  virtual HWND FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName) = 0;
  virtual HWND FindWindowExA(HWND hWndParent, HWND hWndChildAfter, LPCSTR lpszClass, LPCSTR lpszWindow) = 0;
  // Top-level windows in the system's order (topmost first); descendants
  // depth first, each window before its own children.
  virtual BOOL EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam) = 0;
  virtual BOOL EnumChildWindows(HWND hWndParent, WNDENUMPROC lpEnumFunc, LPARAM lParam) = 0;
  virtual int GetClassNameA(HWND hWnd, LPSTR lpClassName, int nMaxCount) = 0;
  virtual BOOL IsWindowVisible(HWND hWnd) = 0;
  virtual UINT RegisterWindowMessageA(LPCSTR lpString) = 0;
  virtual LRESULT SendMessageTimeoutA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT fuFlags,
                                      UINT uTimeout, PDWORD_PTR lpdwResult) = 0;

  // Library loading: the one library and entry point that exist here are
  // "Oleacc.dll" and its "ObjectFromLresult", answered by ObjectFromLresult below.
  virtual HMODULE LoadLibraryA(LPCSTR lpLibFileName) = 0;
  virtual bool HasProc(HMODULE hModule, LPCSTR lpProcName) = 0;
  virtual BOOL FreeLibrary(HMODULE hLibModule) = 0;
  virtual HRESULT ObjectFromLresult(LRESULT lResult, REFIID riid, WPARAM wParam, void** ppvObject) = 0;

  virtual HINSTANCE ShellExecuteA(HWND hwnd, LPCSTR lpOperation, LPCSTR lpFile, LPCSTR lpParameters,
                                  LPCSTR lpDirectory, int nShowCmd) = 0;

  // Memory behind the save buffer; a provider may refuse it to test that path.
  virtual HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
};

// The provider that the functions above use. Set once at start-up (or by each
// test); a null provider makes every window function find nothing.
void SetDesktop(Desktop* desktop);
Desktop* CurrentDesktop();
