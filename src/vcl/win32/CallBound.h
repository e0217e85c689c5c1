// Calls from the window's thread into other processes end within a bound: a
// browser that stops answering in the middle of a cycle costs that cycle, not
// the window. COM's own means on Windows: a message filter for the thread's
// apartment that cancels a call pending too long. (Wine 8.0 asks the filter
// but goes on waiting for the answer after a cancel, and CoCancelCall is a
// stub there: under Wine the window still answers while it waits, and a
// cancelled call that does end fails as cancelled.)
#pragma once

// clang-format off
#include <windows.h>
#include <objidl.h>
// clang-format on

class CallBound {
 public:
  // Registers the filter for the calling thread's apartment; window (one of
  // the thread's) takes the messages that wake the filter while a call waits.
  explicit CallBound(HWND window);
  ~CallBound();
  CallBound(const CallBound&) = delete;
  CallBound& operator=(const CallBound&) = delete;

  // Around each message the loop dispatches: calls are bounded from Enter,
  // and a browser given up on is tried again only after Leave.
  static void Enter();
  static void Leave();

 private:
  bool registered_ = false;
  IMessageFilter* previous_ = nullptr;
  HANDLE timer_ = nullptr;
};
