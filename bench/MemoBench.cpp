// How long the window's event loop stalls when a cycle hands its memos a
// large text, on the real Qt widgets (offscreen). For each text: the four
// memos are set as a cycle sets them, then the loop runs while the memos
// take the text in; a 5 ms timer notes the longest gap between its ticks.
// Then the front memo is scrolled to its end, as a reader would, and the
// gap of that is noted too.
//
//   tarnwick-memo-bench                 the texts up to 10 MB
//   tarnwick-memo-bench --only NAME     one text (names as printed)
//   tarnwick-memo-bench --gaps          also each gap over 40 ms, as it happens
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTimer>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "vcl/qt/VclQt.h"

namespace {

bool g_gaps = false;

// Words of several scripts, separated as sep says; a line break every lineWords words, or never.
std::string Text(std::size_t bytes, const char* sep, int lineWords) {
  static const char* const words[] = {"lorem",
                                      "ipsum",
                                      "\xce\xb4\xce\xbf\xce\xbb\xce\xbf\xcf\x81",
                                      "\xe4\xb8\xad\xe6\x96\x87",
                                      "amet",
                                      "\xf0\x9f\x98\x80",
                                      "consectetur"};
  std::string text;
  text.reserve(bytes + 32);
  for (int i = 1; text.size() < bytes; ++i) {
    text += words[i % 7];
    text += lineWords && i % lineWords == 0 ? "\r\n" : sep;
  }
  return text;
}

struct Stall {
  qint64 longest = 0;  // ms between two ticks of the watch
  qint64 total = 0;    // ms until the memos had taken the text in
};

// Runs fn inside the event loop, then the loop until settled() or limitMs;
// the longest gap between ticks of a 5 ms timer meanwhile.
Stall Watch(const std::function<void()>& fn, const std::function<bool()>& settled, int limitMs) {
  Stall stall;
  QElapsedTimer clock, sinceTick;
  QTimer watch;
  watch.setTimerType(Qt::PreciseTimer);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    const qint64 gap = sinceTick.restart();
    if (gap > 40 && g_gaps) std::printf("  gap of %lld ms ending %lld ms in\n", gap, clock.elapsed());
    stall.longest = std::max(stall.longest, gap);
  });
  clock.start();
  sinceTick.start();
  watch.start(5);
  QTimer::singleShot(0, [&] { fn(); });
  QCoreApplication::processEvents();
  while (clock.elapsed() < limitMs) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    if (settled() && clock.elapsed() > 50) break;
  }
  stall.total = clock.elapsed();
  stall.longest = std::max(stall.longest, sinceTick.elapsed());
  return stall;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  std::setlocale(LC_ALL, "C.UTF-8");
  const char* only = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gaps") == 0) g_gaps = true;
    if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = argv[++i];
  }
  TVclUnits units(argc, argv);
  Application->Initialize();
  TForm1 form(nullptr);  // described; FormCreate (which starts a browser) not run
  TMemo* const memos[] = {form.Memo4, form.Memo5, form.Memo6, form.Memo7};
  for (TMemo* memo : memos) memo->SetScrollBars(ssVertical);
  QtWidget(form)->show();
  QCoreApplication::processEvents();

  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"line-200KB-words", Text(200'000, " ", 0)}, {"line-200KB-unbroken", std::string(200'000, 'x')},
      {"line-2MB-words", Text(2'000'000, " ", 0)}, {"line-2MB-unbroken", std::string(2'000'000, 'x')},
      {"lines-10MB", Text(10'000'000, " ", 18)},
  };
  std::printf("%-22s %10s %14s %14s %14s\n", "text", "bytes", "set: stall ms", "settled ms", "to end: stall");
  for (const Case& c : cases) {
    if (only && std::strcmp(only, c.name) != 0) continue;
    for (TMemo* memo : memos) memo->Clear();
    QCoreApplication::processEvents();
    // Made before, as a cycle's producers make them.
    std::vector<std::string> texts(4, c.text);
    const Stall set = Watch(
        [&] {
          for (std::size_t i = 0; i < 4; ++i) {
            memos[i]->Clear();
            memos[i]->SetText(std::move(texts[i]));
          }
        },
        [&] {
          for (TMemo* memo : memos)
            if (!MemoSettled(*memo)) return false;
          return true;
        },
        600'000);
    auto* front = qobject_cast<QPlainTextEdit*>(QtWidget(*form.Memo5));
    const Stall end =
        Watch([&] { front->verticalScrollBar()->setValue(front->verticalScrollBar()->maximum()); },
              [] { return true; }, 200);
    std::printf("%-22s %10zu %14lld %14lld %14lld\n", c.name, c.text.size(), set.longest, set.total,
                end.longest);
    std::fflush(stdout);
  }
  return 0;
}
