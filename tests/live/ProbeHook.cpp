// Linked into a test build of the window program (its own entry and form,
// unchanged): once the window has run for TARNWICK_PROBE_MS, writes what the
// four tabs hold into TARNWICK_PROBE_DIR, with the times at which they were
// first filled, and ends the program.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/Unit1.h"

namespace {

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct Probe {
  std::string out;
  qint64 reportAfter = 9000;
  QElapsedTimer clock;
  qint64 firstFilled = -1, allFilled = -1;
};
Probe g_probe;

void Check(QTimer* poll) {
  if (!Form1) return;
  TMemo* memos[] = {Form1->Memo4, Form1->Memo5, Form1->Memo6, Form1->Memo7};
  if (g_probe.allFilled < 0) {
    int filled = 0;
    for (TMemo* memo : memos) filled += !memo->Text().empty();
    if (filled && g_probe.firstFilled < 0) g_probe.firstFilled = g_probe.clock.elapsed();
    if (filled == 4) g_probe.allFilled = g_probe.clock.elapsed();
  }
  if (g_probe.clock.elapsed() < g_probe.reportAfter) return;
  poll->stop();
  const char* names[] = {"txt", "src1", "src2", "src3"};
  for (int i = 0; i < 4; ++i) Write(g_probe.out + "/" + names[i], memos[i]->Text());
  Write(g_probe.out + "/times",
        std::to_string(g_probe.firstFilled) + " " + std::to_string(g_probe.allFilled) + "\n");
  QCoreApplication::quit();
}

void ArmProbe() {
  const char* dir = std::getenv("TARNWICK_PROBE_DIR");
  if (!dir) return;
  g_probe.out = dir;
  if (const char* ms = std::getenv("TARNWICK_PROBE_MS")) g_probe.reportAfter = std::atoll(ms);
  g_probe.clock.start();
  auto* poll = new QTimer(QCoreApplication::instance());
  QObject::connect(poll, &QTimer::timeout, [poll] { Check(poll); });
  poll->start(20);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(ArmProbe)
