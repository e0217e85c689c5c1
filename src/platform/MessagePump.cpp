/*
 * Holds two independently installed callbacks and runs each on request; a null callback makes its
 * call do nothing.
 */
#include "MessagePump.h"

namespace {
MessagePumpProc g_pump = nullptr;
MessagePumpProc g_waitPump = nullptr;
}  // namespace

void SetMessagePump(MessagePumpProc pump) { g_pump = pump; }

void ProcessMessages() {
  if (g_pump) g_pump();
}

void SetWaitPump(MessagePumpProc pump) { g_waitPump = pump; }

void ProcessMessagesWhileWaiting() {
  if (g_waitPump) g_waitPump();
}
