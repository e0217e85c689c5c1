// The host's start with stand-ins for Firefox (shell scripts named firefox)
// that never give it a browser to serve: each is said in one line, and what
// was started is ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "DevTools.h"
#include "FirefoxHost.h"

namespace bidi::host {
namespace {

// Signal 0 delivers nothing and only asks whether pid exists. A zombie still counts as there, so
// this turns true only once the process has ended and been reaped; after about 15 s it gives up
// with false.
bool Gone(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // errno means something only after kill fails; a failure other than ESRCH, such as EPERM, still
  // means a live process.
  while (kill(pid, 0) == 0 || errno != ESRCH) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(HostStart, AFirefoxThatWillNotServeIsSaidAndEnded) {
  struct Case {
    const char* what;
    const char* script;  // after it writes its pid to $0.pid
    const char* said;
  };
  // clang-format off
  const Case cases[] = {
      {"one that exits at once, as on a profile in use",
       "echo 'Firefox is already running, but is not responding.' >&2; exit 0",
       "Firefox exited without listening: Firefox is already running, but is not responding."},
      {"one that listens beyond this machine",
       "echo 'WebDriver BiDi listening on ws://0.0.0.0:9222' >&2; exec sleep 60",
       "Firefox listens on 0.0.0.0, not on this machine's loopback"},
      {"one whose port answers nothing",
       "echo 'WebDriver BiDi listening on ws://127.0.0.1:1' >&2; exec sleep 60",
       "Firefox's remote agent: 127.0.0.1:1: Connection refused"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // mkdtemp writes the name over the X's, so this must be a writable array, fresh for each case.
    char templ[] = "/tmp/tarnwick-start-XXXXXX";
    ASSERT_TRUE(mkdtemp(templ));
    const std::string scratch = templ, firefox = scratch + "/firefox";
    // The temporary stream closes at the end of this statement; a script still open for writing
    // could not be executed. $$ is the shell's pid, and exec sleep keeps it.
    std::ofstream(firefox) << "#!/bin/sh\necho $$ > \"$0.pid\"\n" << c.script << "\n";
    ASSERT_EQ(chmod(firefox.c_str(), 0755), 0);
    setenv("XDG_RUNTIME_DIR", scratch.c_str(), 1);
    setenv("XDG_DATA_HOME", scratch.c_str(), 1);
    setenv("TARNWICK_BROWSER", firefox.c_str(), 1);
    setenv("TARNWICK_BROWSER_HOST", TARNWICK_TEST_HOST, 1);
    std::string error;
    EXPECT_FALSE(devtools::LaunchHost("about:blank", &error));
    EXPECT_EQ(error, c.said);
    // Stays 0 if the file is missing; kill(0, 0) would probe the test's own process group, hence
    // the assertion before Gone.
    pid_t pid = 0;
    std::ifstream(firefox + ".pid") >> pid;
    ASSERT_GT(pid, 0) << "the stand-in did not start";
    EXPECT_TRUE(Gone(pid)) << "the stand-in was left running";
    EXPECT_TRUE(ListFirefoxHosts(&error).empty());
    std::system(("rm -rf '" + scratch + "'").c_str());
  }
  // The environment is process-wide: later tests would inherit paths into a removed folder.
  for (const char* name : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "TARNWICK_BROWSER", "TARNWICK_BROWSER_HOST"})
    unsetenv(name);
}

}  // namespace
}  // namespace bidi::host
