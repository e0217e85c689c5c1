// The virtual component backend: state kept in memory, a FIFO of posted
// messages and a virtual clock. Ticks are generated as Windows generates
// WM_TIMER: only when no posted message waits, one per due timer.
#include <algorithm>
#include <deque>
#include <functional>
#include <limits>

#include "vcl/VclBackend.h"
#include "vcl/virtual/VirtualVcl.h"

// Stands in for real windows and real time: the Peer functions read and write a NativePeer per
// component, while the queue, the clock and the list of timers are globals shared by all of them.
// BackendRun, BackendProcessMessages and RunFor take their work from DispatchOne, and a handler it
// runs may call back into them. The clock moves forward only in BackendRun, RunFor and Busy;
// dispatching by itself takes no time.
struct NativePeer {
  PeerKind kind = PeerKind::Form;
  TComponent* component = nullptr;
  UnicodeString caption;
  AnsiString text;
  TScrollStyle scrollBars = ssNone;
  TTabSheet* activePage = nullptr;
  bool shown = false;
  bool closed = false;
  // Timers.
  bool running = false;
  // On the virtual clock, in milliseconds; it counts only while running is set, since
  // PeerTimerStop leaves the old value behind.
  std::uint64_t deadline = 0;
  int ticks = 0;
};

namespace {
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
std::uint64_t g_now = 0;
std::deque<std::function<void()>> g_posted;
std::vector<NativePeer*> g_timers;
TForm* g_mainForm = nullptr;
std::uintptr_t g_nextHandle = 0x10000;

// The due timer with the earliest deadline; on a tie the one created first wins, because the
// comparison is strict.
NativePeer* DueTimer() {
  NativePeer* due = nullptr;
  for (NativePeer* t : g_timers)
    if (t->running && t->deadline <= g_now && (!due || t->deadline < due->deadline)) due = t;
  return due;
}

void DeliverTick(NativePeer* timer) {
  auto& t = static_cast<TTimer&>(*timer->component);
  // A periodic timer counts on from the end of the interval it just ended.
  timer->deadline += std::max(1u, t.Interval());
  // Ticks missed while the thread was busy merge into one. With interval 100 and deadline 100, a
  // tick delivered at 350 moves the deadline to 200, still past, so it becomes 351 and then 451. A
  // deadline beyond g_now also lets the dispatch loops run dry.
  if (timer->deadline <= g_now) timer->deadline = g_now + 1;
  ++timer->ticks;
  // Comes last, so a handler that dispatches messages itself sees the new deadline, and one that
  // restarts the timer is not overwritten.
  t.Tick();
}

// Dispatches one waiting message; false when none waits.
bool DispatchOne() {
  if (!g_posted.empty()) {
    // Taken off the queue before it runs: a nested dispatch must not run it again, and the handler
    // may post more.
    auto message = std::move(g_posted.front());
    g_posted.pop_front();
    message();
    return true;
  }
  if (NativePeer* timer = DueTimer()) {
    DeliverTick(timer);
    return true;
  }
  return false;
}

std::uint64_t NextDeadline() {
  std::uint64_t next = kNever;
  for (NativePeer* t : g_timers)
    if (t->running) next = std::min(next, t->deadline);
  return next;
}
}  // namespace

NativePeer* CreatePeer(TComponent& component, PeerKind kind) {
  auto* peer = new NativePeer;
  peer->kind = kind;
  peer->component = &component;
  if (kind == PeerKind::Timer) g_timers.push_back(peer);
  return peer;
}

void DestroyPeer(NativePeer* peer) {
  if (!peer) return;
  g_timers.erase(std::remove(g_timers.begin(), g_timers.end(), peer), g_timers.end());
  // Lets BackendRun end when a handler destroys the main form, instead of reading a deleted peer.
  if (g_mainForm && peer->component == g_mainForm) g_mainForm = nullptr;
  delete peer;
}

void PeerSetParent(TControl&) {}
void PeerSetBounds(TControl&) {}
void PeerSetVisible(TControl&) {}
void PeerSetTabOrder(TControl&) {}
void PeerBringToFront(TControl&) {}

void PeerSetCaption(TControl& control, const UnicodeString& caption) { control.Peer()->caption = caption; }
UnicodeString PeerCaption(const TControl& control) { return control.Peer()->caption; }

void PeerSetMemoText(TMemo& memo, AnsiString text) { memo.Peer()->text = std::move(text); }
// With no selection or scroll position to keep, an update is the same as a set.
void PeerUpdateMemoText(TMemo& memo, AnsiString text) { memo.Peer()->text = std::move(text); }
AnsiString PeerMemoText(const TMemo& memo) { return memo.Peer()->text; }
bool PeerMemoHasText(const TMemo& memo, const AnsiString& text) { return memo.Peer()->text == text; }
void PeerSetScrollBars(TMemo& memo, TScrollStyle style) { memo.Peer()->scrollBars = style; }
TScrollStyle PeerScrollBars(const TMemo& memo) { return memo.Peer()->scrollBars; }

void PeerAddPage(TPageControl& control, TTabSheet& page) {
  if (!control.Peer()->activePage) control.Peer()->activePage = &page;
}
void PeerSetActivePage(TPageControl& control, TTabSheet* page) { control.Peer()->activePage = page; }
TTabSheet* PeerActivePage(const TPageControl& control) { return control.Peer()->activePage; }

void PeerSetBorderStyle(TForm&) {}
void PeerSetFormStyle(TForm&) {}
void PeerSetFont(TForm&, const std::string&, int) {}
HWND PeerHandle(TForm&) { return reinterpret_cast<HWND>(g_nextHandle); }
void PeerShow(TForm& form) { form.Peer()->shown = true; }
void PeerClose(TForm& form) {
  form.Peer()->shown = false;
  form.Peer()->closed = true;
}

bool PeerTimerStart(TTimer& timer) {
  timer.Peer()->running = true;
  // Starting a running timer again begins a full interval from now.
  timer.Peer()->deadline = g_now + timer.Interval();
  return true;
}
void PeerTimerStop(TTimer& timer) { timer.Peer()->running = false; }

void BackendStartup(int&, char**) { virtual_vcl::Reset(); }
void BackendShutdown() {}

// Dispatches until the main form is closed; when nothing waits, the clock
// jumps to the next tick; with no timer running the loop ends.
void BackendRun(TForm* mainForm) {
  g_mainForm = mainForm;
  if (!mainForm) return;
  mainForm->Show();
  while (g_mainForm && !g_mainForm->Peer()->closed) {
    if (DispatchOne()) continue;
    const std::uint64_t next = NextDeadline();
    if (next == kNever) break;
    // Nothing was due, so next lies ahead of g_now.
    g_now = std::max(g_now, next);
  }
}

void BackendProcessMessages() {
  while (DispatchOne()) {
  }
}

namespace virtual_vcl {

std::uint64_t Now() { return g_now; }

void Reset() {
  g_now = 0;
  g_posted.clear();
  // Old deadlines belong to the old clock: at 5000, a 1000 ms timer due at 5400 becomes due at
  // 1000. Tick counts are kept.
  for (NativePeer* t : g_timers)
    if (t->running) t->deadline = static_cast<TTimer*>(t->component)->Interval();
}

void Busy(std::uint64_t ms) { g_now += ms; }

void RunFor(std::uint64_t ms) {
  const std::uint64_t end = g_now + ms;
  for (;;) {
    while (DispatchOne()) {
    }
    const std::uint64_t next = NextDeadline();
    // A tick due exactly at end is still delivered: from 0, RunFor(200) gives a 100 ms timer two
    // ticks. kNever ends the loop here too.
    if (next > end) break;
    g_now = std::max(g_now, next);
  }
  // Covers the idle rest after the last tick; a handler that called Busy may already have moved
  // the clock past end, and it must not go back.
  g_now = std::max(g_now, end);
}

void PostClick(TButton& button) {
  // Holds a reference, so the button must outlive its place in the queue.
  g_posted.push_back([&button] { button.Click(); });
}

void PostClose(TForm& form) {
  g_posted.push_back([&form] { form.Close(); });
}

bool IsShown(const TForm& form) { return form.Peer()->shown; }
bool IsClosed(const TForm& form) { return form.Peer()->closed; }
int TicksDelivered(const TTimer& timer) { return timer.Peer()->ticks; }
std::uint64_t Deadline(const TTimer& timer) {
  return timer.Peer()->running ? timer.Peer()->deadline : kNever;
}

}  // namespace virtual_vcl
