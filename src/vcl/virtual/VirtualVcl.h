// Test control of the virtual component backend: a message queue and a clock
// that moves only when a test says so.
#pragma once

#include <cstdint>

#include "vcl/Vcl.h"

namespace virtual_vcl {

// Milliseconds since the last Reset.
std::uint64_t Now();
// Empties the queue and sets the clock back to 0; timers that run keep running from 0.
void Reset();
// The thread is busy for ms: the clock moves, nothing is dispatched.
void Busy(std::uint64_t ms);
// The message loop runs idle for ms: each timer tick is dispatched when its interval ends.
void RunFor(std::uint64_t ms);
// Queues a click of the button, dispatched by the next ProcessMessages or RunFor.
void PostClick(TButton& button);
// Queues the closing of the form.
void PostClose(TForm& form);
bool IsShown(const TForm& form);
bool IsClosed(const TForm& form);
// How many ticks of this timer have been dispatched, nested ones included.
int TicksDelivered(const TTimer& timer);
// When the timer's running interval ends, or UINT64_MAX when it does not run.
std::uint64_t Deadline(const TTimer& timer);

}  // namespace virtual_vcl
