// Lookups and capture cycles per second on the Windows build, against a
// browser window in another process (bench/wine/run starts the stand-in).
//   tarnwick-wine-bench [--hold] TITLE LOOKUPS CYCLES
// A lookup is FindBrowserByTitle; a cycle is what the window's timer does:
// the lookup, then the four views. With --hold this process keeps the
// document model's type libraries loaded while it measures (as the stand-in
// always does); without, Wine loads them again whenever the last proxy that
// needed them goes, as it does for the program.
// Prints "lookups/s=X cycles/s=Y"; fails if the page is not found.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "TypeLibraries.h"
#include "app/ViewTable.h"
#include "ie/IeKz.h"

namespace {

double Seconds() {
  LARGE_INTEGER frequency, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  return double(now.QuadPart) / double(frequency.QuadPart);
}

bool Lookup(const std::string& title) {
  ComPtr<IDispatch> browser;
  FindBrowserByTitle(title, browser);
  return bool(browser);
}

// Returns the bytes the four tabs would hold, or 0 when the page is not found.
std::size_t Cycle(const std::string& title) {
  ComPtr<IDispatch> located;
  FindBrowserByTitle(title, located);
  ComPtr<IWebBrowser2> browser;
  if (!located || FAILED(located->QueryInterface(IID_IWebBrowser2, browser.PutVoid()))) return 0;
  std::size_t bytes = 0;
  for (const ViewRow& row : kViewTable) {
    try {
      bytes += ProduceTabText(row, title).size();
    } catch (...) {
    }
  }
  return bytes;
}

int Run(bool hold, const std::string& title, int lookups, int cycles) {
  std::unique_ptr<HeldTypeLibraries> held;
  if (hold) {
    held = std::make_unique<HeldTypeLibraries>();
    if (!held->Complete()) return 1;
  }
  // One of each first: the first call sets up the process's side of COM.
  const std::size_t bytes = Cycle(title);
  if (!Lookup(title) || !bytes) {
    std::fprintf(stderr, "tarnwick-wine-bench: no page behind \"%s\"\n", title.c_str());
    return 1;
  }

  double start = Seconds();
  for (int i = 0; i < lookups; ++i)
    if (!Lookup(title)) return std::fprintf(stderr, "tarnwick-wine-bench: lookup %d found nothing\n", i), 1;
  const double lookupSeconds = Seconds() - start;

  start = Seconds();
  for (int i = 0; i < cycles; ++i)
    if (Cycle(title) != bytes) return std::fprintf(stderr, "tarnwick-wine-bench: cycle %d differs\n", i), 1;
  const double cycleSeconds = Seconds() - start;

  std::printf("lookups/s=%.1f cycles/s=%.2f\n", lookups / lookupSeconds, cycles / cycleSeconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool hold = !args.empty() && args[0] == "--hold";
  if (hold) args.erase(args.begin());
  if (args.size() != 3 || std::atoi(args[1].c_str()) <= 0 || std::atoi(args[2].c_str()) <= 0) {
    std::fprintf(stderr, "usage: tarnwick-wine-bench [--hold] TITLE LOOKUPS CYCLES\n");
    return 2;
  }
  CoInitialize(nullptr);
  const int status = Run(hold, args[0], std::atoi(args[1].c_str()), std::atoi(args[2].c_str()));
  CoUninitialize();
  return status;
}
