// Runs the program's own page access against a window title, outside the
// window, and reports what it found and how long each step took.
//   probe TITLE         prints "found=0|1 ms=N" for the lookup
//   probe views TITLE   prints each view's length and time
// TITLE is the text itself or page:FILE, the title line of a stand-in page
// file (UTF-8), which keeps Chinese titles off Wine's command line.
#include <cstdio>
#include <fstream>
#include <string>

#include "ie/IeKz.h"

namespace {
LONGLONG Millis() {
  LARGE_INTEGER frequency, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  return now.QuadPart * 1000 / frequency.QuadPart;
}
// The title in the ANSI code page, as GetWindowTextA gives it.
std::string Title(const std::string& arg) {
  if (arg.rfind("page:", 0) != 0) return arg;
  std::ifstream file(arg.substr(5), std::ios::binary);
  std::string line;
  std::getline(file, line);
  if (line.rfind("title ", 0) != 0) return arg;
  line = line.substr(6);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::wstring wide(line.size(), L'\0');
  wide.resize(std::size_t(
      MultiByteToWideChar(CP_UTF8, 0, line.data(), int(line.size()), wide.data(), int(wide.size()))));
  std::string ansi(wide.size() * 2, '\0');
  ansi.resize(std::size_t(WideCharToMultiByte(CP_ACP, 0, wide.data(), int(wide.size()), ansi.data(),
                                              int(ansi.size()), nullptr, nullptr)));
  return ansi;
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
    FindBrowserByTitle(Title(argv[1]), browser);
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
        producer(Title(argv[2]), text);
        std::printf("%s: %zu bytes, %lld ms\n", name, text.size(), Millis() - start);
      } catch (const std::exception& e) {
        std::printf("%s: raised %s, %lld ms\n", name, e.what(), Millis() - start);
      }
    }
  }
  CoUninitialize();
  return 0;
}
