// Runs the program's own page access against a window title, outside the
// window, and reports what it found and how long each step took.
//   probe TITLE         prints "found=0|1 ms=N" for the lookup
//   probe views TITLE   prints each view's length and time, then the views
#include <cstdio>
#include <string>

#include "ie/IeKz.h"

namespace {
LONGLONG Millis() {
  LARGE_INTEGER frequency, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  return now.QuadPart * 1000 / frequency.QuadPart;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 3 && std::string(argv[1]) == "views")) {
    std::fprintf(stderr, "usage: probe [views] TITLE\n");
    return 2;
  }
  CoInitialize(nullptr);
  if (argc == 2) {
    ComPtr<IDispatch> browser;
    const LONGLONG start = Millis();
    FindBrowserByTitle(argv[1], browser);
    std::printf("found=%d ms=%lld\n", browser ? 1 : 0, Millis() - start);
  } else {
    using Producer = void (*)(const std::string&, std::string&);
    const std::pair<const char*, Producer> views[] = {{"txt", &GetPageText},
                                                      {"src1", &GetPageBodyHtml},
                                                      {"src2", &GetPageSavedSource},
                                                      {"src3", &GetPageRootHtml}};
    for (const auto& [name, producer] : views) {
      std::string text;
      const LONGLONG start = Millis();
      try {
        producer(argv[2], text);
        std::printf("%s: %zu bytes, %lld ms\n", name, text.size(), Millis() - start);
      } catch (const std::exception& e) {
        std::printf("%s: raised %s, %lld ms\n", name, e.what(), Millis() - start);
      }
    }
  }
  CoUninitialize();
  return 0;
}
