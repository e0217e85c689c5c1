// An in-memory desktop: top-level windows with child windows of given
// classes, a foreground window, server windows that answer
// "WM_HTML_GETOBJECT" (or hang, or fail), and a configurable Oleacc.dll.
// Names are Unicode, given in UTF-8, and read as Windows reads them: in the
// ANSI code page (one '?' for a character it lacks), never cut inside a
// character; FindWindowA widens the name it is given and compares.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/ComPtr.h"
#include "platform/WinApi.h"
#include "platform/posix/Desktop.h"

class FakeDesktop : public Desktop {
 public:
  enum class Server { Answers, Hangs, Fails };

  FakeDesktop();
  ~FakeDesktop() override;

  HWND AddTopLevel(const std::string& name, const std::string& windowClass = "IEFrame");
  HWND AddTopLevel(const std::u16string& name, const std::string& windowClass = "IEFrame");
  HWND AddChild(HWND parent, const std::string& windowClass, const std::string& name = {});
  // Adds the chain of classes below top and returns the last window.
  HWND AddChain(HWND top, std::initializer_list<const char*> classes);
  // Makes window a server window for document.
  void Serve(HWND window, IHTMLDocument2* document, Server mode = Server::Answers);
  void SetServerMode(HWND window, Server mode);
  void SetForeground(HWND window) { foreground_ = window; }
  void SetName(HWND window, const std::string& name);
  // Puts a top-level window in front of the others, where FindWindowA looks first.
  void Raise(HWND window);
  // A hidden window, and every window below it, is not visible.
  void SetVisible(HWND window, bool visible);

  // Configuration.
  bool oleaccLoads = true;
  bool hasObjectFromLresult = true;
  HRESULT objectFromLresultStatus = S_OK;  // S_FALSE or a failure makes it answer so
  bool allocFails = false;
  // Window functions that fail, by name: "EnumWindows" and "EnumChildWindows"
  // list nothing, "GetClassNameA" and "GetWindowTextA" copy nothing.
  std::set<std::string> failing;
  HINSTANCE shellResult = reinterpret_cast<HINSTANCE>(42);
  // Runs whenever the thread blocks in a send, with the milliseconds it waits.
  std::function<void(unsigned ms)> onBlock;
  // Runs at each GetForegroundWindow (a cycle's first step).
  std::function<void()> onForeground;

  // Records.
  struct Send {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    UINT flags;
    UINT timeout;
  };
  std::vector<Send> sends;
  std::vector<std::string> findWindowNames;
  int findWindowNullNames = 0;
  std::vector<std::pair<HWND, std::string>> findWindowExCalls;
  int enumWindowsCalls = 0, enumChildWindowsCalls = 0;
  int loads = 0, frees = 0, registers = 0, foregroundCalls = 0;
  unsigned blockedMs = 0;
  struct Shell {
    HWND owner;
    std::string verb, file, parameters;
    bool directoryNull;
    int show;
  };
  std::vector<Shell> shellCalls;
  std::vector<std::pair<UINT, SIZE_T>> allocs;

  // Desktop.
  HWND GetForegroundWindow() override;
  int GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount) override;
  HWND FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName) override;
  HWND FindWindowExA(HWND hWndParent, HWND hWndChildAfter, LPCSTR lpszClass, LPCSTR lpszWindow) override;
  BOOL EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam) override;
  BOOL EnumChildWindows(HWND hWndParent, WNDENUMPROC lpEnumFunc, LPARAM lParam) override;
  int GetClassNameA(HWND hWnd, LPSTR lpClassName, int nMaxCount) override;
  BOOL IsWindowVisible(HWND hWnd) override;
  UINT RegisterWindowMessageA(LPCSTR lpString) override;
  LRESULT SendMessageTimeoutA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT fuFlags, UINT uTimeout,
                              PDWORD_PTR lpdwResult) override;
  HMODULE LoadLibraryA(LPCSTR lpLibFileName) override;
  bool HasProc(HMODULE hModule, LPCSTR lpProcName) override;
  BOOL FreeLibrary(HMODULE hLibModule) override;
  HRESULT ObjectFromLresult(LRESULT lResult, REFIID riid, WPARAM wParam, void** ppvObject) override;
  HINSTANCE ShellExecuteA(HWND hwnd, LPCSTR lpOperation, LPCSTR lpFile, LPCSTR lpParameters,
                          LPCSTR lpDirectory, int nShowCmd) override;
  HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) override;

  static constexpr UINT kHtmlGetObject = 0xC123;

 private:
  struct Window {
    HWND parent = nullptr;
    std::string windowClass;
    std::u16string name;
    std::vector<HWND> children;
    ComPtr<IHTMLDocument2> document;
    Server mode = Server::Answers;
    bool visible = true;
  };
  Window& At(HWND h) { return windows_.at(h); }
  HWND NewWindow(HWND parent, const std::string& windowClass, const std::string& name);
  // Lists the descendants of parent depth first; false when fn stopped it.
  bool EnumBelow(HWND parent, WNDENUMPROC fn, LPARAM lParam);

  std::map<HWND, Window> windows_;
  std::vector<HWND> topLevel_;
  HWND foreground_ = nullptr;
  std::uintptr_t nextHandle_ = 0x100;
  std::map<LRESULT, ComPtr<IHTMLDocument2>> marshalled_;
  LRESULT nextResult_ = 0x5000;
};
