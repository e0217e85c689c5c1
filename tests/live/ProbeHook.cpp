// Linked into a test build of the window program (its own entry and form,
// unchanged). With TARNWICK_PROBE_DIR set it reports into that folder:
//   progress  "<first filled> <all filled> <cycles>", rewritten as they change
//             (polled every 20 ms until all four tabs are filled, then at
//             each cycle's end)
//   txt, src1, src2, src3, times   what the tabs hold when the program ends
//   fronts    the title each cycle read from the window in front, one a line
//   stalls    for each cycle, "<cycle ms> <longest gap in it> <longest gap after it>":
//             the gaps are between ticks of a 10 ms timer, so the longest
//             stretch with no event handled, in ms; "after" runs for 500 ms
//             past the cycle (or to the next one, or the end), while the tabs
//             take the texts in and are painted; rewritten as cycles begin
//             and end. The timer rests between: its ticks would otherwise be
//             most of an idle window's CPU, which the benchmark counts as the
//             program's (over 2 s past each cycle they were half of it)
// and ends the program after TARNWICK_PROBE_MS. TARNWICK_PROBE_START=1
// presses the start button once the window exists, so cycles repeat.
#include <QCloseEvent>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "platform/posix/Desktop.h"
#include "vcl/qt/VclQt.h"

namespace {

void Write(const std::string& path, const std::string& text) {
  // Renamed into place: the test reads it while the program runs.
  std::ofstream(path + ".new", std::ios::binary | std::ios::trunc) << text;
  std::rename((path + ".new").c_str(), path.c_str());
}

// The program's desktop, passed through; notes the title a cycle reads from
// the window in front, so a test knows what its start-up cycle met.
class RecordingDesktop final : public Desktop {
 public:
  explicit RecordingDesktop(Desktop* inner) : inner_(inner) {}
  std::string fronts;

  HWND GetForegroundWindow() override { return front_ = inner_->GetForegroundWindow(); }
  int GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount) override {
    const int n = inner_->GetWindowTextA(hWnd, lpString, nMaxCount);
    if (hWnd && hWnd == front_) fronts += std::string(lpString, std::size_t(n > 0 ? n : 0)) + "\n";
    front_ = nullptr;
    return n;
  }
  HWND FindWindowA(LPCSTR c, LPCSTR w) override { return inner_->FindWindowA(c, w); }
  HWND FindWindowExA(HWND p, HWND a, LPCSTR c, LPCSTR w) override {
    return inner_->FindWindowExA(p, a, c, w);
  }
  BOOL EnumWindows(WNDENUMPROC f, LPARAM l) override { return inner_->EnumWindows(f, l); }
  BOOL EnumChildWindows(HWND p, WNDENUMPROC f, LPARAM l) override {
    return inner_->EnumChildWindows(p, f, l);
  }
  int GetClassNameA(HWND h, LPSTR s, int n) override { return inner_->GetClassNameA(h, s, n); }
  BOOL IsWindowVisible(HWND h) override { return inner_->IsWindowVisible(h); }
  UINT RegisterWindowMessageA(LPCSTR s) override { return inner_->RegisterWindowMessageA(s); }
  LRESULT SendMessageTimeoutA(HWND h, UINT m, WPARAM w, LPARAM l, UINT f, UINT t, PDWORD_PTR r) override {
    return inner_->SendMessageTimeoutA(h, m, w, l, f, t, r);
  }
  HMODULE LoadLibraryA(LPCSTR n) override { return inner_->LoadLibraryA(n); }
  bool HasProc(HMODULE m, LPCSTR n) override { return inner_->HasProc(m, n); }
  BOOL FreeLibrary(HMODULE m) override { return inner_->FreeLibrary(m); }
  HRESULT ObjectFromLresult(LRESULT l, REFIID i, WPARAM w, void** p) override {
    return inner_->ObjectFromLresult(l, i, w, p);
  }
  HINSTANCE ShellExecuteA(HWND h, LPCSTR o, LPCSTR f, LPCSTR p, LPCSTR d, int s) override {
    return inner_->ShellExecuteA(h, o, f, p, d, s);
  }
  HGLOBAL GlobalAlloc(UINT f, SIZE_T n) override { return inner_->GlobalAlloc(f, n); }

 private:
  Desktop* inner_;
  HWND front_ = nullptr;
};

struct Probe {
  std::string out;
  qint64 reportAfter = 9000;
  bool start = false, started = false;
  QElapsedTimer clock;
  qint64 firstFilled = -1, allFilled = -1;
  int cycles = 0;          // cycles that have ended
  int filledAtClose = -1;  // tabs holding text when the close came, or -1
  int cyclesAtClose = -1;  // cycles ended by then
  std::string progress;
  // The stall watch: the longest gap between its ticks, per cycle.
  QElapsedTimer sinceTick, cycleClock, sinceCycle;
  QTimer* watch = nullptr;
  int depth = 0;  // cycles in progress, nested ones included
  struct Stall {
    qint64 cycleMs = -1, in = 0, after = 0;
  };
  std::vector<Stall> stalls;
  RecordingDesktop* desktop = nullptr;  // lives as long as the program
};
Probe g_probe;

// How long the watch ticks on after a cycle: the tabs are painted well within it.
constexpr qint64 kWatchAfterMs = 500;

TMemo* const* Memos() {
  static TMemo* memos[4];
  memos[0] = Form1->Memo4, memos[1] = Form1->Memo5, memos[2] = Form1->Memo6, memos[3] = Form1->Memo7;
  return memos;
}

int Filled() {
  int filled = 0;
  for (int i = 0; i < 4; ++i) filled += !Memos()[i]->HasText("");  // no copy of a large text
  return filled;
}

void Progress() {
  const std::string now = std::to_string(g_probe.firstFilled) + " " + std::to_string(g_probe.allFilled) +
                          " " + std::to_string(g_probe.cycles) + "\n";
  if (now == g_probe.progress) return;
  g_probe.progress = now;
  Write(g_probe.out + "/progress", now);
}

void WriteStalls() {
  std::string lines;
  for (const Probe::Stall& s : g_probe.stalls)
    lines += std::to_string(s.cycleMs) + " " + std::to_string(s.in) + " " + std::to_string(s.after) + "\n";
  Write(g_probe.out + "/stalls", lines);
}

// Each tick of the watch closes a gap: it counts for the cycle in progress,
// or else for the time after the last cycle.
void StallTick() {
  const qint64 gap = g_probe.sinceTick.restart();
  if (g_probe.stalls.empty()) return;
  Probe::Stall& last = g_probe.stalls.back();
  qint64& longest = g_probe.depth > 0 ? last.in : last.after;
  longest = std::max(longest, gap);
  if (g_probe.depth == 0 && g_probe.sinceCycle.isValid() && g_probe.sinceCycle.elapsed() >= kWatchAfterMs)
    g_probe.watch->stop();
}

// A tick of the form's timer starts a cycle; the watch's gap until then
// belongs to the time before it.
class CycleStart final : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Timer && g_probe.depth++ == 0) {
      if (g_probe.watch->isActive()) {
        StallTick();
      } else {
        g_probe.sinceTick.restart();  // the watch rested: no gap of the program's
        g_probe.watch->start();
      }
      g_probe.stalls.push_back({});
      g_probe.cycleClock.start();
      WriteStalls();
    }
    return false;
  }
};

void CycleEnd() {
  if (g_probe.depth == 0) return;
  StallTick();  // the stretch up to here belongs to the cycle
  if (--g_probe.depth > 0) return;
  g_probe.stalls.back().cycleMs = g_probe.cycleClock.elapsed();
  g_probe.sinceCycle.start();
  WriteStalls();
}

// Sees the window's close request without taking it.
class CloseWatch final : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Close && g_probe.filledAtClose < 0) {
      g_probe.filledAtClose = Filled();
      g_probe.cyclesAtClose = g_probe.cycles;
    }
    return false;
  }
};

void Report() {
  if (!Form1) return;
  // Before the tabs are written out, which is the probe's work, not the
  // window's; a resting watch has no gap to close.
  if (g_probe.watch && g_probe.watch->isActive()) StallTick();
  WriteStalls();
  const char* names[] = {"txt", "src1", "src2", "src3"};
  for (int i = 0; i < 4; ++i) Write(g_probe.out + "/" + names[i], Memos()[i]->Text());
  Write(g_probe.out + "/times", std::to_string(g_probe.firstFilled) + " " +
                                    std::to_string(g_probe.allFilled) + " " + std::to_string(g_probe.cycles) +
                                    " " + std::to_string(g_probe.filledAtClose) + " " +
                                    std::to_string(g_probe.cyclesAtClose) + "\n");
  if (g_probe.desktop) Write(g_probe.out + "/fronts", g_probe.desktop->fronts);
}

void Check(QTimer* poll) {
  if (!Form1) return;
  if (!g_probe.started) {
    g_probe.started = true;
    // The form exists, so the platform's desktop does.
    if (CurrentDesktop()) SetDesktop(g_probe.desktop = new RecordingDesktop(CurrentDesktop()));
    // After the form's own handler, so each call marks a cycle that has ended.
    QTimer* formTimer = QtTimer(*Form1->Timer1);
    QObject::connect(formTimer, &QTimer::timeout, [] {
      CycleEnd();
      ++g_probe.cycles;
      Progress();
    });
    formTimer->installEventFilter(new CycleStart(formTimer));
    g_probe.watch = new QTimer(QCoreApplication::instance());
    g_probe.watch->setTimerType(Qt::PreciseTimer);
    g_probe.watch->setInterval(10);
    QObject::connect(g_probe.watch, &QTimer::timeout, [] { StallTick(); });
    g_probe.sinceTick.start();
    g_probe.watch->start();
    QtWidget(*Form1)->installEventFilter(new CloseWatch(QtWidget(*Form1)));
    if (g_probe.start) Form1->Button1->Click();
  }
  if (g_probe.allFilled < 0) {
    const int filled = Filled();
    if (filled && g_probe.firstFilled < 0) g_probe.firstFilled = g_probe.clock.elapsed();
    if (filled == 4) g_probe.allFilled = g_probe.clock.elapsed();
  }
  Progress();
  const qint64 left = g_probe.reportAfter - g_probe.clock.elapsed();
  if (left > 0 && g_probe.allFilled < 0) return;
  // Nothing left to poll for: the end comes by itself. Polled on, its ticks
  // would be counted as the program's CPU.
  poll->stop();
  QTimer::singleShot(std::max<qint64>(left, 0), [] { QCoreApplication::quit(); });
}

void ArmProbe() {
  const char* dir = std::getenv("TARNWICK_PROBE_DIR");
  if (!dir) return;
  g_probe.out = dir;
  if (const char* ms = std::getenv("TARNWICK_PROBE_MS")) g_probe.reportAfter = std::atoll(ms);
  if (const char* start = std::getenv("TARNWICK_PROBE_START")) g_probe.start = std::string(start) == "1";
  g_probe.clock.start();
  auto* poll = new QTimer(QCoreApplication::instance());
  QObject::connect(poll, &QTimer::timeout, [poll] { Check(poll); });
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] { Report(); });
  poll->start(20);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(ArmProbe)
