// The desktop on Linux: windows from X11, and browsers served by a browser
// host, which present the tabbed browser's child windows and answer the
// document-object message through the protocol their browser speaks.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "linux/X11.h"
#include "linux/host/Hosts.h"
#include "linux/pages/PageObjects.h"
#include "platform/posix/Desktop.h"

namespace live {

class LiveDesktop final : public Desktop {
 public:
  // Without a display no window is found; the browser can still be launched.
  explicit LiveDesktop(std::unique_ptr<X11> x11);
  ~LiveDesktop() override;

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

  // Whether reading a page's text also asks for the views a cycle reads after
  // it (on by default: the window reads all four); off for one view alone.
  void ReadNextViews(bool on);
  // Whether views read are kept to be used again by the next cycle (on by
  // default); off for a program that reads once.
  void KeepViews(bool on);

  // The top-level windows of a process, topmost first.
  std::vector<HWND> WindowsOfProcess(int pid);
  X11* Display() const { return x11_.get(); }
  // Where the last ShellExecuteA that succeeded opened its page.
  const hosts::Opened& LastOpened() const { return opened_; }
  // The links held, one for each browser whose host was reached and lives.
  std::size_t Links() const { return links_.size(); }
  // The link to the host serving a browser process, in the protocol that
  // browser speaks, opened on first use and kept while the host lives (every
  // lookup lets go of those whose host is gone); null when no host serves it.
  std::shared_ptr<PageLink> LinkTo(int browserPid);

 private:
  // Says on standard error why browsers cannot be reached or started, once
  // for each new reason: the window program has no other place to say it.
  void Report(const std::string& error);

  std::unique_ptr<X11> x11_;
  std::vector<std::string> messages_;               // registered names; number = base + position
  std::map<int, std::shared_ptr<PageLink>> links_;  // by browser process
  std::string reported_;
  bool readNextViews_ = true;
  bool keepViews_ = true;
  // The page that the last answered message found, until ObjectFromLresult takes it.
  LRESULT pendingResult_ = 0;
  std::shared_ptr<PageLink> pendingLink_;
  FrameContext pendingPage_;
  LRESULT nextResult_ = 0;
  // The window whose chain was walked last, and its process.
  XWindow chainWindow_ = 0;
  int chainPid_ = 0;
  hosts::Opened opened_{{0, 0, {}}, {}};
};

}  // namespace live
