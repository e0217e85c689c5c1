// The host's start with stand-ins for Firefox (shell scripts named firefox)
// that never give it a browser to serve: each is said in one line, and what
// was started is ended.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "DevTools.h"
#include "FirefoxHost.h"
#include "linux/host/Hosts.h"

namespace bidi::host {
namespace {

// Signal 0 delivers nothing and only probes, so the loop ends once kill fails with ESRCH, when no
// process has that pid. A failure such as EPERM counts as still there, and so does a zombie that
// its parent has not reaped. The pid must be positive, because 0 or a negative number would probe
// a process group instead.
bool Gone(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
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
    // The whole error line, compared for equality. In the first case it is a fixed beginning
    // followed by what the script wrote to stderr.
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
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array,
    // fresh for each pass.
    char templ[] = "/tmp/tarnwick-start-XXXXXX";
    ASSERT_TRUE(mkdtemp(templ));
    const std::string scratch = templ, firefox = scratch + "/firefox";
    // $0 is the path the script was run by, so its pid lands in firefox.pid beside it. Where the
    // script ends in exec sleep, the sleep keeps the shell's pid, so the file still names the
    // process to be ended. The temporary stream closes at the end of this statement, before the
    // script is run: Linux refuses to execute a file that is open for writing.
    std::ofstream(firefox) << "#!/bin/sh\necho $$ > \"$0.pid\"\n" << c.script << "\n";
    ASSERT_EQ(chmod(firefox.c_str(), 0755), 0);
    // Sockets and profile go to the scratch folder, so a host the user already runs is neither
    // found nor touched.
    setenv("XDG_RUNTIME_DIR", scratch.c_str(), 1);
    setenv("XDG_DATA_HOME", scratch.c_str(), 1);
    setenv("TARNWICK_BROWSER", firefox.c_str(), 1);
    setenv("TARNWICK_BROWSER_HOST", TARNWICK_TEST_HOST, 1);
    std::string error;
    EXPECT_FALSE(hosts::LaunchHost("about:blank", &error));
    EXPECT_EQ(error, c.said);
    // Stays 0 when the file is missing or empty. The assertion below then stops the test, since
    // Gone(0) would probe the test's own process group and wait out its 15 seconds.
    pid_t pid = 0;
    std::ifstream(firefox + ".pid") >> pid;
    ASSERT_GT(pid, 0) << "the stand-in did not start";
    EXPECT_TRUE(Gone(pid)) << "the stand-in was left running";
    EXPECT_TRUE(ListFirefoxHosts(&error).empty());
    std::system(("rm -rf '" + scratch + "'").c_str());
  }
  // The environment belongs to the whole process, so later tests would otherwise be pointed at
  // folders already removed.
  for (const char* name : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "TARNWICK_BROWSER", "TARNWICK_BROWSER_HOST"})
    unsetenv(name);
}

// A stand-in that serves as Firefox does, from its port, and fills its stderr
// while it grants the session: the host reads it meanwhile, or the stand-in
// would block there and never answer.
const char kChattyFirefox[] = R"(#!/usr/bin/env python3
import base64, hashlib, json, os, socket, struct, sys
open(sys.argv[0] + ".pid", "w").write(str(os.getpid()))
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(1)
sys.stderr.write("WebDriver BiDi listening on ws://127.0.0.1:%d\n" % server.getsockname()[1])
sys.stderr.flush()
peer, _ = server.accept()
head = b""
while b"\r\n\r\n" not in head:
    head += peer.recv(4096)
key = [l.split(b":", 1)[1].strip() for l in head.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key:")][0]
accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
peer.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
def exactly(n):
    data = b""
    while len(data) < n:
        more = peer.recv(n - len(data))
        if not more:
            sys.exit(0)
        data += more
    return data
def command():
    first, second = exactly(2)
    size = second & 0x7F
    if size == 126:
        size = struct.unpack(">H", exactly(2))[0]
    elif size == 127:
        size = struct.unpack(">Q", exactly(8))[0]
    mask = exactly(4)
    return json.loads(bytes(b ^ mask[i % 4] for i, b in enumerate(exactly(size))))
def answer(id, result):
    text = json.dumps({"type": "success", "id": id, "result": result}).encode()
    peer.sendall(bytes([0x81, len(text)]) + text if len(text) < 126 else
                 bytes([0x81, 126]) + struct.pack(">H", len(text)) + text)
new = command()
sys.stderr.write("x" * (1 << 20))  # far more than a pipe holds
sys.stderr.flush()
answer(new["id"], {"sessionId": "S", "capabilities": {}})
while True:
    asked = command()
    answer(asked["id"], {"clientWindows": []} if asked["method"] == "browser.getClientWindows" else {})
    if asked["method"] == "session.end":
        sys.exit(0)
)";

TEST(HostStart, AFirefoxWritingMuchWhileItGrantsTheSessionIsServed) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3 for the stand-in";
  char templ[] = "/tmp/tarnwick-start-XXXXXX";
  ASSERT_TRUE(mkdtemp(templ));
  const std::string scratch = templ, firefox = scratch + "/firefox";
  std::ofstream(firefox) << kChattyFirefox;
  ASSERT_EQ(chmod(firefox.c_str(), 0755), 0);
  setenv("XDG_RUNTIME_DIR", scratch.c_str(), 1);
  setenv("XDG_DATA_HOME", scratch.c_str(), 1);
  // The host in a process of its own, so that the test bounds its wait.
  int said[2];
  // Carries what the host says from the child's callback to the reading loop below.
  ASSERT_EQ(pipe(said), 0);
  pid_t host = fork();
  if (host == 0) {
    close(said[0]);
    // The child leaves through _exit with what Serve returns. Returning from here instead would
    // let a second copy of the test program go on with the remaining tests.
    _exit(Serve(firefox, "about:blank", [&](const std::string& line) {
      // The newline is what ends the parent's reading loop.
      std::string text = line + "\n";
      if (write(said[1], text.data(), text.size()) < 0) _exit(3);
    }));
  }
  // With the parent's write end open, a host that died early would give no end of file, and the
  // loop would sit out its full wait.
  close(said[1]);
  std::string line;
  char c;
  // The 20,000 ms limit each wait for a next byte, not the line as a whole. End of file or an
  // error also ends the loop, leaving whatever was read so far for the message below.
  pollfd p{said[0], POLLIN, 0};
  while (poll(&p, 1, 20000) == 1 && read(said[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(said[0]);
  // rfind from position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(line.rfind("ok ", 0), 0u) << "the host said \"" << line << "\" (nothing: it waited 20 s)";
  // Told to stop, it ends the session, which ends the stand-in.
  kill(host, SIGTERM);
  pid_t pid = 0;
  std::ifstream(firefox + ".pid") >> pid;
  int status = 0;
  pid_t reaped = 0;
  // With WNOHANG, waitpid gives 0 while the host runs, its pid once it is reaped and -1 on an
  // error. The loop goes on for 0 alone, so reaped afterwards tells a finished host from a stuck
  // one.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
       (reaped = waitpid(host, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The blocking waitpid after SIGKILL leaves no host or zombie behind, and it fills status for
  // the check below.
  if (reaped != host) {
    ADD_FAILURE() << "the host stayed 15 s after SIGTERM";
    kill(host, SIGKILL);
    waitpid(host, &status, 0);
  }
  // A host that SIGTERM simply killed would not count as exited. It has to catch the signal and
  // finish with 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (pid > 0) {
    EXPECT_TRUE(Gone(pid)) << "the stand-in was left running";
  }
  std::system(("rm -rf '" + scratch + "'").c_str());
  // Serve was given the browser's path directly, so these two are the only variables this test
  // set.
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace bidi::host
