#include "vcl/win32/CallBound.h"

#include <atomic>

namespace {

// A call into another process (the browser's) that has not returned after this
// long is cancelled. A busy browser answers one call of a cycle in well under a
// second, a page of megabytes included; five seconds is also when the system
// itself takes a window that has not read its messages for hung.
constexpr DWORD kCallBoundMs = 5000;
// COM asks the filter only when a message arrives while it waits: these wake it.
constexpr DWORD kHeartbeatMs = 100;

HWND g_window = nullptr;           // where the heartbeat is posted
std::atomic<bool> g_busy = false;  // a handler runs: a call may be waiting
bool g_gaveUp = false;             // a call was cancelled in this handler

// Cancels a call that outlived the bound and, until the handler returns to
// the message loop, every call after it (releases included): the browser that
// did not answer one will not answer the next, and each would cost the bound
// again.
class Filter final : public IMessageFilter {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = iid == IID_IUnknown || iid == IID_IMessageFilter ? this : nullptr;
    return *out ? S_OK : E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // static: never freed
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  DWORD STDMETHODCALLTYPE HandleInComingCall(DWORD, HTASK, DWORD, LPINTERFACEINFO) override {
    return SERVERCALL_ISHANDLED;
  }
  DWORD STDMETHODCALLTYPE RetryRejectedCall(HTASK, DWORD, DWORD) override { return DWORD(-1); }
  DWORD STDMETHODCALLTYPE MessagePending(HTASK, DWORD waited, DWORD) override {
    if (waited >= kCallBoundMs) g_gaveUp = true;
    return g_gaveUp ? PENDINGMSG_CANCELCALL : PENDINGMSG_WAITDEFPROCESS;
  }
};
Filter g_filter;

void CALLBACK Heartbeat(void*, BOOLEAN) {
  if (g_busy) PostMessageW(g_window, WM_NULL, 0, 0);
}

}  // namespace

CallBound::CallBound(HWND window) {
  g_window = window;
  registered_ = SUCCEEDED(CoRegisterMessageFilter(&g_filter, &previous_));
  CreateTimerQueueTimer(&timer_, nullptr, &Heartbeat, nullptr, kHeartbeatMs, kHeartbeatMs,
                        WT_EXECUTEINTIMERTHREAD);
}

CallBound::~CallBound() {
  if (timer_) DeleteTimerQueueTimer(nullptr, timer_, INVALID_HANDLE_VALUE);
  if (registered_) CoRegisterMessageFilter(previous_, nullptr);
  if (previous_) previous_->Release();
}

void CallBound::Enter() {
  g_gaveUp = false;
  g_busy = true;
}

void CallBound::Leave() {
  g_busy = false;
  g_gaveUp = false;
}
