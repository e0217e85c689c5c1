// tarnwick-cycle-bench: the window's capture cycle (Timer1Timer) on the live
// desktop, timed. The browser window showing the page must be the active
// window: the cycle reads the foreground window's title as it always does.
//
//   tarnwick-cycle-bench --expect TITLE [--runs N] [--warmup W] [--out DIR] [--breakdown]
//
// Prints one JSON line: the time of each timed cycle, the DevTools requests and
// the bytes read from the browser host per cycle; with --breakdown also the
// median time of the lookup alone and of each producer alone (each producer
// makes its own lookup). DIR gets the four tab texts of the last cycle (txt,
// src1, src2, src3).
#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "WireCount.h"
#include "app/Platform.h"
#include "app/Unit1.h"
#include "ie/IeKz.h"

namespace {

int Usage() {
  std::fputs("usage: tarnwick-cycle-bench --expect TITLE [--runs N] [--warmup W] [--out DIR] [--breakdown]\n",
             stderr);
  return 2;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  std::string expect, out;
  int runs = 10, warmup = 2;
  bool breakdown = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--breakdown") {
      breakdown = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--expect")
      expect = value;
    else if (arg == "--runs")
      runs = std::stoi(value);
    else if (arg == "--warmup")
      warmup = std::stoi(value);
    else if (arg == "--out")
      out = value;
    else
      return Usage();
  }
  if (expect.empty() || runs < 1 || warmup < 0) return Usage();

  int vclArgc = 1;
  TVclUnits units(vclArgc, argv);
  const PlatformSession platform;
  Application->Initialize();
  // Not CreateForm: its OnCreate would open the start page in a browser of its own.
  Form1 = new TForm1(Application);

  const std::string title = GetWindowTitle(GetForegroundWindow());
  if (title != expect) {
    std::fprintf(stderr, "tarnwick-cycle-bench: the active window is \"%s\", not \"%s\"\n", title.c_str(),
                 expect.c_str());
    return 3;
  }

  TMemo* const memos[] = {Form1->Memo4, Form1->Memo5, Form1->Memo6, Form1->Memo7};
  const char* const names[] = {"txt", "src1", "src2", "src3"};
  std::vector<double> ms;
  long long requests = 0, bytesIn = 0;
  for (int run = 0; run < warmup + runs; ++run) {
    for (TMemo* memo : memos) memo->Clear();
    const long long requestsBefore = wire::Requests(), bytesBefore = wire::BytesIn();
    const auto start = std::chrono::steady_clock::now();
    Form1->Timer1Timer(nullptr);
    const auto end = std::chrono::steady_clock::now();
    requests = wire::Requests() - requestsBefore;
    bytesIn = wire::BytesIn() - bytesBefore;
    for (int v = 0; v < 4; ++v) {
      if (memos[v]->Text().empty()) {
        std::fprintf(stderr, "tarnwick-cycle-bench: cycle %d left tab %s empty\n", run, names[v]);
        return 1;
      }
    }
    if (run >= warmup) ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }

  if (!out.empty()) {
    for (int v = 0; v < 4; ++v) {
      const std::string text = memos[v]->Text();
      std::ofstream file(out + "/" + names[v], std::ios::binary);
      file.write(text.data(), std::streamsize(text.size()));
      if (!file) {
        std::fprintf(stderr, "tarnwick-cycle-bench: cannot write %s/%s\n", out.c_str(), names[v]);
        return 1;
      }
    }
  }

  std::string line = "{\"title\":" + JsonString(title) + ",\"ms\":[";
  for (std::size_t i = 0; i < ms.size(); ++i) line += (i ? "," : "") + std::to_string(ms[i]);
  line += "],\"requests\":" + std::to_string(requests) + ",\"bytesIn\":" + std::to_string(bytesIn);
  if (breakdown) {
    auto median = [](int times, auto&& fn) {
      std::vector<double> ms;
      for (int i = 0; i < times; ++i) {
        const auto start = std::chrono::steady_clock::now();
        fn();
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      }
      std::sort(ms.begin(), ms.end());
      return ms[ms.size() / 2];
    };
    const long long before = wire::Requests();
    line += ",\"lookupMs\":" + std::to_string(median(9, [&] {
              ComPtr<IDispatch> located;
              FindBrowserByTitle(GetWindowTitle(GetForegroundWindow()), located);
              ComPtr<IWebBrowser2> browser;
              if (located) located->QueryInterface(IID_IWebBrowser2, browser.PutVoid());
            }));
    line += ",\"lookupRequests\":" + std::to_string((wire::Requests() - before) / 9);
    using Producer = void (*)(const std::string&, std::string&);
    const Producer producers[] = {&GetPageText, &GetPageBodyHtml, &GetPageSavedSource, &GetPageRootHtml};
    for (int v = 0; v < 4; ++v) {
      const long long start = wire::Requests();
      const double took = median(3, [&] {
        std::string text;
        producers[v](title, text);
      });
      line += std::string(",\"") + names[v] + "Ms\":" + std::to_string(took) + ",\"" + names[v] +
              "Requests\":" + std::to_string((wire::Requests() - start) / 3);
    }
  }
  line += "}\n";
  std::fputs(line.c_str(), stdout);
  return 0;
}
