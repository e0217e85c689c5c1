// Firefox's lock on the kept profile as the host finds it: which locks mean a
// Firefox runs there, and which are left by one that has gone.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "FirefoxHost.h"

namespace bidi::host {
namespace {

// A process that stays until the test ends it; with the fcntl lock on
// .parentlock when asked, held by what it runs, whose arguments name its kind.
class Holder {
 public:
  Holder(const std::string& profile, bool lock, const char* arg0) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      if (lock) {
        int fd = open((profile + "/.parentlock").c_str(), O_RDWR | O_CREAT, 0600);
        struct flock held {};
        held.l_type = F_WRLCK;
        if (fd < 0 || fcntl(fd, F_SETLK, &held) != 0) _exit(1);
      }
      // Record locks stay across exec; the shell waits on its stdin, in no child.
      dup2(ready[1], 1);
      int never[2];
      if (pipe(never) != 0) _exit(1);
      dup2(never[0], 0);
      execl("/bin/sh", "sh", "-c", "echo ready; read x", arg0, nullptr);
      _exit(127);
    }
    close(ready[1]);
    char c;
    if (read(ready[0], &c, 1) != 1) ADD_FAILURE() << "the holder did not start";
    close(ready[0]);
  }
  ~Holder() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

pid_t GonePid() {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  return gone;
}

TEST(ClaimProfile, LiveLocksAreSaidAndStaleOnesRemoved) {
  struct Case {
    const char* what;
    // Makes the lock in profile; returns the pid the message should name, 0 when the lock is stale.
    std::function<pid_t(const std::string& profile, std::unique_ptr<Holder>* holder)> make;
    const char* said;  // after "PROFILE is in use by ", when it is in use
  };
  auto link = [](const std::string& profile, pid_t pid) {
    ASSERT_EQ(symlink(("127.0.0.1:+" + std::to_string(pid)).c_str(), (profile + "/lock").c_str()), 0);
  };
  const std::vector<Case> cases = {
      {"no lock at all", [](auto&, auto*) { return 0; }, nullptr},
      {"a link of a process that has gone",
       [&](auto& p, auto*) {
         link(p, GonePid());
         std::ofstream(p + "/.parentlock");
         return 0;
       },
       nullptr},
      {"a link that is not Firefox's",
       [](auto& p, auto*) {
         EXPECT_EQ(symlink("whatever", (p + "/lock").c_str()), 0);
         return 0;
       },
       nullptr},
      {"a link whose pid does not fit an int",
       [](auto& p, auto*) {
         EXPECT_EQ(symlink("127.0.0.1:+9999999999", (p + "/lock").c_str()), 0);
         return 0;
       },
       nullptr},
      {"a live pid that no longer holds .parentlock (a pid used again)",
       [&](auto& p, auto* h) {
         *h = std::make_unique<Holder>(p, false, "firefox-esr");
         std::ofstream(p + "/.parentlock");
         link(p, (*h)->pid());
         return 0;
       },
       nullptr},
      {"a live pid where the lock file cannot be asked",
       [&](auto& p, auto* h) {
         *h = std::make_unique<Holder>(p, false, "firefox-esr");
         link(p, (*h)->pid());
         return (*h)->pid();
       },
       ") that Tarnwick did not start: close it and try again"},
      {"a Firefox started by hand",
       [&](auto& p, auto* h) {
         *h = std::make_unique<Holder>(p, true, "firefox-esr");
         link(p, GonePid());  // the link says nothing that counts: the fcntl lock does
         return (*h)->pid();
       },
       ") that Tarnwick did not start: close it and try again"},
      {"a Firefox of a host that was killed",
       [&](auto& p, auto* h) {
         *h = std::make_unique<Holder>(p, true, "--remote-debugging-port");
         link(p, (*h)->pid());
         return (*h)->pid();
       },
       ") whose Tarnwick browser host is gone: close it and try again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char templ[] = "/tmp/tarnwick-profile-XXXXXX";
    ASSERT_TRUE(mkdtemp(templ));
    const std::string profile = templ;
    std::unique_ptr<Holder> holder;
    pid_t pid = c.make(profile, &holder);
    std::string error;
    // No host of ours serves it (an empty socket folder of the test's own).
    setenv("XDG_RUNTIME_DIR", profile.c_str(), 1);
    bool claimed = ClaimProfile(profile, &error);
    if (!c.said) {
      EXPECT_TRUE(claimed) << error;
      struct stat st {};
      EXPECT_NE(lstat((profile + "/lock").c_str(), &st), 0) << "the stale lock stayed";
    } else {
      EXPECT_FALSE(claimed);
      EXPECT_EQ(error, profile + " is in use by a Firefox (pid " + std::to_string(pid) + c.said);
      struct stat st {};
      EXPECT_EQ(lstat((profile + "/lock").c_str(), &st), 0) << "a live lock was removed";
    }
    holder.reset();
    std::system(("rm -rf '" + profile + "'").c_str());
  }
  unsetenv("XDG_RUNTIME_DIR");
}

// A lock held where we are not shown its pid (F_GETLK gives 0 from another
// PID namespace, as for a sandboxed Firefox) is a Firefox all the same.
TEST(ClaimProfile, ALockWhoseHolderIsNotShownIsInUse) {
  char templ[] = "/tmp/tarnwick-profile-XXXXXX";
  ASSERT_TRUE(mkdtemp(templ));
  const std::string profile = templ;
  setenv("XDG_RUNTIME_DIR", profile.c_str(), 1);
  Holder holder(profile, true, "firefox-esr");
  ASSERT_EQ(symlink(("127.0.0.1:+" + std::to_string(holder.pid())).c_str(), (profile + "/lock").c_str()), 0);
  // The claim is asked from a PID namespace of its own, where the holder has no pid.
  pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0 && unshare(CLONE_NEWPID) != 0) _exit(77);
    pid_t inner = fork();
    if (inner == 0) {
      std::string error;
      bool claimed = ClaimProfile(profile, &error);
      _exit(!claimed && error.find("that this system does not show") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    _exit(inner > 0 && waitpid(inner, &status, 0) == inner && WIFEXITED(status) ? WEXITSTATUS(status) : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  struct stat st {};
  EXPECT_EQ(lstat((profile + "/lock").c_str(), &st), 0) << "a live lock was removed";
  std::system(("rm -rf '" + profile + "'").c_str());
  unsetenv("XDG_RUNTIME_DIR");
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no PID namespace of our own here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the profile was claimed, or said otherwise";
}

}  // namespace
}  // namespace bidi::host

namespace bidi::host {
namespace {

// A profile folder others could reach into is refused as the Chromium one is,
// before anything is started; the host says so in its one line.
TEST(Serve, RefusesAnUnsafeProfileBeforeStartingFirefox) {
  struct Case {
    const char* what;
    std::function<void(const std::string& profile, const std::string& scratch)> make;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"a symbolic link",
       [](auto& p, auto& s) {
         mkdir((s + "/elsewhere").c_str(), 0700);
         ASSERT_EQ(symlink((s + "/elsewhere").c_str(), p.c_str()), 0);
       },
       "is a symbolic link"},
      {"open to others", [](auto& p, auto&) { mkdir(p.c_str(), 0700), chmod(p.c_str(), 0755); },
       "mode 0755 is open to others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char templ[] = "/tmp/tarnwick-profile-XXXXXX";
    ASSERT_TRUE(mkdtemp(templ));
    const std::string scratch = templ;
    setenv("XDG_RUNTIME_DIR", scratch.c_str(), 1);
    setenv("XDG_DATA_HOME", scratch.c_str(), 1);
    mkdir((scratch + "/tarnwick").c_str(), 0700);
    const std::string profile = scratch + "/tarnwick/firefox";
    c.make(profile, scratch);
    std::vector<std::string> said;
    // A Firefox that would leave a mark if it were ever started.
    EXPECT_EQ(
        Serve("/bin/touch", scratch + "/started", [&](const std::string& line) { said.push_back(line); }), 1);
    EXPECT_EQ(said, std::vector<std::string>{"error: " + profile + ": " + c.why});
    EXPECT_NE(access((scratch + "/started").c_str(), F_OK), 0);
    std::system(("rm -rf '" + scratch + "'").c_str());
  }
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace bidi::host
