// devtools-bench: times the transport against a real browser. Needs DISPLAY.
//   devtools-bench [rounds]
// Starts its own host on about:blank in a private socket directory, then
// reports the round trip of trivial calls and the throughput of large strings.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "DevTools.h"
#include "Framing.h"
#include "TestSupport.h"
#include "linux/host/Hosts.h"

using devtools::Connection;
using devtools::Reply;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// A double count of milliseconds keeps the fraction: 1500 microseconds give 1.5.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy because it sorts. An even count gives the upper of the middle two, so 1, 2, 3, 4
// gives 3; an empty list gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Times each call of f, which returns true on success. One failure discards the whole series, and
// Median then reports it as 0.
template <typename F>
std::vector<double> Time(int rounds, F&& f) {
  std::vector<double> out;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    if (!f()) {
      std::fprintf(stderr, "call failed\n");
      return {};
    }
    out.push_back(Ms(Clock::now() - start));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, which is raised to 1 here, so at least one round
  // runs.
  int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 200;
  if (!getenv("DISPLAY")) {
    std::fprintf(stderr, "devtools-bench: needs DISPLAY (an Xvfb will do)\n");
    return 2;
  }
  devtools::test::ScratchDir scratch;
  // With a private runtime directory, the first host listed further down is the one launched here.
  setenv("XDG_RUNTIME_DIR", scratch.path().c_str(), 1);
  if (!getenv("TARNWICK_BROWSER_HOST")) setenv("TARNWICK_BROWSER_HOST", TARNWICK_TEST_HOST, 1);

  // Parsing alone: the reader's moving parse against the library's own.
  for (size_t mb : {1, 10}) {
    // Shaped like the reply to Runtime.evaluate, with a string of mb times 1048576 characters as
    // its value.
    std::string message = "{\"id\":1,\"result\":{\"result\":{\"type\":\"string\",\"value\":\"" +
                          std::string(mb << 20, 'x') + "\"}}}";
    json value;
    auto a = Time(5, [&] { return devtools::ParseJson(message, &value); });
    auto b = Time(5, [&] { return !json::parse(message).is_discarded(); });
    std::printf("parse %2zu MB: moving %.1f ms, library %.1f ms\n", mb, Median(a), Median(b));
  }

  std::string error;
  // Both start-up figures count from this moment, so the time to the first answer includes the
  // time LaunchHost took.
  auto launched = Clock::now();
  if (!hosts::LaunchHost("about:blank", &error)) {
    std::fprintf(stderr, "devtools-bench: %s\n", error.c_str());
    return 1;
  }
  std::printf("LaunchHost returned after %.1f ms\n", Ms(Clock::now() - launched));
  auto hosts = hosts::ListHosts(&error);
  if (hosts.empty()) return 1;
  auto c = Connection::Open(hosts[0].socketPath, &error);
  if (!c) return 1;
  Reply v = c->Call("Browser.getVersion", {}, {}, 30000);
  std::printf("first Browser.getVersion answered %.1f ms after launch: %s\n", Ms(Clock::now() - launched),
              v.ok ? v.result.value("product", "").c_str() : v.error.c_str());

  std::string target;
  // The type is enough to pick the target, as this host was opened on about:blank alone.
  devtools::test::Eventually([&] {
    Reply r = c->Call("Target.getTargets", {}, {}, 5000);
    for (const auto& t : r.result["targetInfos"])
      if (t["type"] == "page") target = t["targetId"];
    return !target.empty();
  });
  std::string session = c->Call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, {}, 5000)
                            .result["sessionId"];

  // The browser process answers the first call itself, while the second goes on to the page's
  // renderer; the gap between the medians shows the cost of that extra step.
  auto version = Time(rounds, [&] { return c->Call("Browser.getVersion", {}, {}, 5000).ok; });
  auto eval = Time(rounds, [&] {
    return c->Call("Runtime.evaluate", {{"expression", "1"}, {"returnByValue", true}}, session, 5000).ok;
  });
  std::printf("round trip, median of %d: Browser.getVersion %.3f ms, Runtime.evaluate(\"1\") %.3f ms\n",
              rounds, Median(version), Median(eval));

  // Several requests in flight at once, then their replies.
  auto batch = Time(std::max(1, rounds / 10), [&] {
    std::vector<int> ids;
    for (int i = 0; i < 10; ++i)
      ids.push_back(c->Send("Runtime.evaluate", {{"expression", "1"}, {"returnByValue", true}}, session));
    // &= does not short-circuit, so each reply is waited for even after one fails, and none is
    // left over for the next batch.
    bool ok = true;
    for (int id : ids) ok &= c->Wait(id, 5000).ok;
    return ok;
  });
  // Each timing covers ten calls: a median of 5 ms is printed as 0.500 ms per call.
  std::printf("10 evaluates sent together: %.3f ms per call\n", Median(batch) / 10);

  struct Case {
    const char* name;
    const char* expression;
    // Counted in units of 1048576 bytes. U+00E9 takes two bytes in UTF-8, so 1 << 20 of them make
    // 2.0.
    double megabytes;  // of UTF-8 text in the result
  };
  for (const Case& k :
       {Case{"1 MB ASCII", "'x'.repeat(1 << 20)", 1.0}, Case{"10 MB ASCII", "'x'.repeat(10 << 20)", 10.0},
        Case{"1 M of U+00E9 (2 MB UTF-8)", "'\\u00e9'.repeat(1 << 20)", 2.0},
        Case{"10 M of U+00E9 (20 MB UTF-8)", "'\\u00e9'.repeat(10 << 20)", 20.0}}) {
    size_t got = 0;
    // The cases of 10 MB and more run once, the smaller ones three times.
    auto t = Time(k.megabytes >= 10 ? 1 : 3, [&] {
      Reply r = c->Call("Runtime.evaluate", {{"expression", k.expression}, {"returnByValue", true}}, session,
                        120000);
      // get_ref reads the size in place, so no copy of a large string is added to the time.
      if (r.ok) got = r.result["result"]["value"].get_ref<const std::string&>().size();
      return r.ok;
    });
    double ms = Median(t);
    // For example, 10 MB in 50 ms is 10 / 0.05, or 200 MB/s. The byte count lets a reader check
    // that the whole text arrived.
    std::printf("%-30s %8.1f ms  %6.1f MB/s  (%zu bytes)\n", k.name, ms, k.megabytes / (ms / 1000), got);
  }
  kill(hosts[0].hostPid, SIGTERM);
  // Waits for the browser to end before the return destroys scratch and removes the runtime
  // directory.
  devtools::test::Eventually([&] { return !devtools::test::ProcessAlive(hosts[0].browserPid); });
  return 0;
}
