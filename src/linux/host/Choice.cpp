/*
 * Decides which browser program to start. ChooseForThisProcess gathers the environment variables
 * and the desktop's setting into an Inputs, and Choose hands that to a Chooser, whose Run tries
 * one source after another and stops at the first program it finds. Chooser looks at the system
 * only through the two callbacks in Inputs, so the decision can be run on made-up inputs. A
 * program named outright is final: if it can't be run, the result is an error, not the next
 * source.
 */
#include "Choice.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

namespace browser {

namespace {

// The order of the search on PATH: the Chromium family as it always was, then Firefox.
// clang-format off
const char* const kChromiumNames[] = {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable",
                                      "microsoft-edge", "microsoft-edge-stable", "brave-browser", "brave"};
const char* const kFirefoxNames[] = {"firefox-esr", "firefox"};

// A default browser's desktop file, and the programs it stands for.
struct Desktop {
  const char* file;
  // In order of preference: the first one found on PATH is taken.
  std::vector<const char*> programs;
};
// Matched on the whole file name; a desktop file not listed here leaves the decision to $BROWSER
// and then to PATH.
const Desktop kDesktops[] = {
    {"chromium.desktop",              {"chromium", "chromium-browser"}},
    {"chromium-browser.desktop",      {"chromium-browser", "chromium"}},
    {"google-chrome.desktop",         {"google-chrome", "google-chrome-stable"}},
    {"microsoft-edge.desktop",        {"microsoft-edge", "microsoft-edge-stable"}},
    {"brave-browser.desktop",         {"brave-browser", "brave"}},
    {"firefox-esr.desktop",           {"firefox-esr", "firefox"}},
    {"firefox.desktop",               {"firefox", "firefox-esr"}},
};
// clang-format on

// Debian's /usr/bin/chromium is a shell wrapper that adds flags of its own.
constexpr const char* kDebianChromium = "/usr/lib/chromium/chromium";

std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Whole names only: "firefox-bin" is not known here, although KindOf counts it as Firefox.
bool Known(const std::string& name) {
  for (const char* known : kChromiumNames)
    if (name == known) return true;
  for (const char* known : kFirefoxNames)
    if (name == known) return true;
  return false;
}

class Chooser {
 public:
  // Keeps a reference, so the inputs must outlive the Chooser.
  explicit Chooser(const Inputs& inputs) : in_(inputs) {}

  // An empty path means "not found" and leaves choice_ untouched, so the caller can go on to the
  // next candidate.
  bool Take(const std::string& path) {
    if (path.empty()) return false;
    choice_.ok = true;
    choice_.kind = KindOf(path);
    choice_.path = path;
    return true;
  }
  std::string Find(const std::string& name) const {
    std::string path = in_.onPath ? in_.onPath(name) : std::string();
    // Only the name "chromium" is swapped, and only once PATH has it; "chromium-browser" keeps the
    // path it was found at.
    if (!path.empty() && name == "chromium" && in_.executable && in_.executable(kDebianChromium))
      return kDebianChromium;
    return path;
  }
  bool TakeNamed(const std::string& name) { return Take(Find(name)); }

  Choice Run() {
    if (!in_.forced.empty()) {
      // A name is looked up on PATH alone, never in the current folder.
      std::string path = in_.forced;
      // A value with a slash bypasses Find, so a forced /usr/bin/chromium stays the wrapper.
      if (path.find('/') == std::string::npos) path = Find(path);
      if (path.empty() || !in_.executable || !in_.executable(path)) {
        choice_.error = "TARNWICK_BROWSER: " + in_.forced + " is not a program";
        return choice_;
      }
      choice_.ok = true;
      choice_.kind = KindOf(path);
      choice_.path = path;
      return choice_;
    }
    // A default whose programs are all absent from PATH is no error: the search moves on to
    // $BROWSER.
    for (const Desktop& desktop : kDesktops)
      if (in_.defaultBrowser == desktop.file)
        for (const char* program : desktop.programs)
          if (TakeNamed(program)) return choice_;
    if (BrowserVariable()) return choice_;
    for (const char* name : kChromiumNames)
      if (TakeNamed(name)) return choice_;
    for (const char* name : kFirefoxNames)
      if (TakeNamed(name)) return choice_;
    choice_.error = "no browser found: install chromium or firefox-esr";
    return choice_;
  }

 private:
  // $BROWSER is a list of commands, each maybe with arguments or "%s"; only
  // the browsers we know count, and the first of them that is there.
  bool BrowserVariable() {
    const std::string& list = in_.browserVariable;
    for (size_t start = 0; start < list.size();) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      std::string command = list.substr(start, end - start);
      start = end + 1;
      // "firefox %s:brave" yields "firefox", then "brave"; without a space, find gives npos and
      // the whole command is kept.
      std::string program = command.substr(0, command.find(' '));
      // Empty pieces, as in "a::b", are dropped here too.
      if (!Known(BaseName(program))) continue;
      if (program.find('/') != std::string::npos) {
        if (in_.executable && in_.executable(program) && Take(program)) return true;
      } else if (TakeNamed(program)) {
        return true;
      }
    }
    return false;
  }

  const Inputs& in_;
  Choice choice_;
};

// stat follows symbolic links, so a link to a program counts; the regular file test is needed
// because directories can pass X_OK as well.
bool IsExecutable(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

std::string OnPath(const std::string& name) {
  const char* path = getenv("PATH");
  std::string list = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string candidate = list.substr(start, end - start) + "/" + name;
    start = end + 1;
    // Relative PATH entries such as "bin" are skipped, so the result never depends on the current
    // folder.
    if (candidate[0] == '/' && IsExecutable(candidate)) return candidate;
  }
  return {};
}

// The first line that `xdg-settings get default-web-browser` prints within
// limitMs; empty when it is not there, fails or takes longer (it is a shell
// script that asks the desktop, which may not answer).
std::string DefaultBrowser(int limitMs) {
  std::string program = OnPath("xdg-settings");
  if (program.empty()) return {};
  int out[2];
  // Close-on-exec applies to the pipe's own descriptors; the copy dup2 puts on descriptor 1 lacks
  // the flag and stays open in the script.
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t child = fork();
  if (child < 0) {
    close(out[0]);
    close(out[1]);
    return {};
  }
  if (child == 0) {
    setpgid(0, 0);  // its helpers too are ended if it overstays
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(null, 2);
    execl(program.c_str(), "xdg-settings", "get", "default-web-browser", nullptr);
    _exit(127);
  }
  // Set in both processes, so the group exists before the kill below, whichever runs first.
  setpgid(child, child);
  // Without this, the parent's own write end would keep read from ever reporting the end of
  // output.
  close(out[1]);
  std::string said;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[256];
    ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    said.append(chunk, static_cast<size_t>(n));
    // Bounds what is kept: at most 4096 bytes plus one chunk of 256.
    if (said.size() > 4096) break;
  }
  close(out[0]);
  // Comes before waitpid: until the child is reaped its pid can't be reused, so the signal can't
  // reach an unrelated group.
  kill(-child, SIGKILL);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  said = said.substr(0, said.find('\n'));
  return said;
}

std::string Variable(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

}  // namespace

// Looks at the last path component only, so "/opt/firefox/chrome" is Chromium.
Kind KindOf(std::string_view program) {
  return BaseName(program).find("firefox") != std::string::npos ? Kind::kFirefox : Kind::kChromium;
}

const char* KindName(Kind kind) { return kind == Kind::kFirefox ? "Firefox" : "Chromium"; }

Choice Choose(const Inputs& inputs) { return Chooser(inputs).Run(); }

Choice ChooseForThisProcess() {
  Inputs inputs;
  inputs.forced = Variable("TARNWICK_BROWSER");
  // With a forced program Run returns before it reads the other two, so they can stay empty and
  // the wait is saved.
  if (inputs.forced.empty()) {
    inputs.defaultBrowser = DefaultBrowser(2000);
    inputs.browserVariable = Variable("BROWSER");
  }
  inputs.onPath = OnPath;
  inputs.executable = IsExecutable;
  return Choose(inputs);
}

}  // namespace browser
