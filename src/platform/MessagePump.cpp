#include "MessagePump.h"

namespace {
MessagePumpProc g_pump = nullptr;
}

void SetMessagePump(MessagePumpProc pump) { g_pump = pump; }

void ProcessMessages() {
  if (g_pump) g_pump();
}
