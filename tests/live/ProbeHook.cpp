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

void ArmProbe() {
  const char* dir = std::getenv("TARNWICK_PROBE_DIR");
  if (!dir) return;
  const char* ms = std::getenv("TARNWICK_PROBE_MS");
  const qint64 reportAfter = ms ? std::atoll(ms) : 9000;
  const std::string out = dir;
  auto* clock = new QElapsedTimer;
  clock->start();
  auto* poll = new QTimer(QCoreApplication::instance());
  auto* firstFilled = new qint64(-1);
  auto* allFilled = new qint64(-1);
  QObject::connect(poll, &QTimer::timeout, [=] {
    if (!Form1) return;
    TMemo* memos[] = {Form1->Memo4, Form1->Memo5, Form1->Memo6, Form1->Memo7};
    if (*allFilled < 0) {
      int filled = 0;
      for (TMemo* memo : memos) filled += !memo->Text().empty();
      if (filled && *firstFilled < 0) *firstFilled = clock->elapsed();
      if (filled == 4) *allFilled = clock->elapsed();
    }
    if (clock->elapsed() < reportAfter) return;
    poll->stop();
    const char* names[] = {"txt", "src1", "src2", "src3"};
    for (int i = 0; i < 4; ++i) Write(out + "/" + names[i], memos[i]->Text());
    Write(out + "/times", std::to_string(*firstFilled) + " " + std::to_string(*allFilled) + "\n");
    QCoreApplication::quit();
  });
  poll->start(20);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(ArmProbe)
