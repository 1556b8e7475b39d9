/*
 * Runs ChildProcess and Command against real processes, many of them small shell scripts started
 * through SpawnSh, and checks ExecCandidates and MergeEnvironment with tables of cases. Tests that
 * read a child's output take the pipe end, drain it with ReadAll and close it, since a taken
 * descriptor belongs to the taker. Signal state is read from /proc through SignalBits, and Gone
 * tells whether a child has really been reaped. Waits have time limits, so a child that hangs
 * there fails the test instead of blocking it.
 */
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawner.h"
#include "support/test_support.h"

namespace zorvel::platform {
namespace {

using namespace std::chrono_literals;

// A signal-set line of /proc/<pid>/status ("SigIgn", "SigBlk") as bits,
// without glibc's two internal real-time signals, which its spawn helper
// leaves ignored.
uint64_t SignalBits(const std::string& status, const std::string& field) {
  size_t at = status.find(field + ":\t");
  // All bits set makes a missing field fail a comparison with zero as well as one with a single
  // signal.
  if (at == std::string::npos) return ~uint64_t{0};
  // The value follows the name, the colon and the tab, and is sixteen hex digits with one bit per
  // signal.
  uint64_t bits = std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
  // Signal n is bit n - 1, so bits 31 and 32, cleared here, are signals 32 and 33.
  return bits & ~(uint64_t{3} << 31);
}

// Signal numbers start at 1, so SIGTERM, which is 15, gives bit 14, or 0x4000.
uint64_t Bit(int sig) { return uint64_t{1} << (sig - 1); }

// True when pid no longer names a process, not even a zombie.
bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::shared_ptr<ChildProcess> SpawnSh(const std::string& script, const StdioSetup& stdio = {}) {
  auto child = ChildProcess::Spawn("/bin/sh", {"-c", script}, CurrentEnvironment(), stdio);
  EXPECT_TRUE(child.has_value()) << child.error().Text();
  return child ? *child : nullptr;
}

// Reads fd to its end (bounded by the child exiting and closing it).
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  // A read interrupted by a signal is retried; end of file or another error ends the loop, and
  // what was read so far is returned.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return out;
}

TEST(ProcessTest, PipesCarryDataBothWays) {
  auto child = SpawnSh("tr a-z A-Z");
  ASSERT_TRUE(child);
  int in = child->TakeStdin();
  int out = child->TakeStdout();
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  EXPECT_EQ(child->TakeStdin(), -1) << "a pipe end is handed out once";
  // tr runs until its input ends, so the write end must be closed before ReadAll, which waits for
  // tr to close its output.
  ASSERT_EQ(::write(in, "hello\n", 6), 6);
  ::close(in);
  EXPECT_EQ(ReadAll(out), "HELLO\n");
  ::close(out);
  ASSERT_TRUE(child->WaitFor(10s));
  EXPECT_EQ(child->GetExitStatus()->Text(), "exit status 0");
  // This holds at once, without polling, because the status is published only after waitid has
  // reaped the child.
  EXPECT_TRUE(Gone(child->Pid()));
}

TEST(ProcessTest, ExitStatusText) {
  struct Case {
    std::string script;
    std::string want;
  };
  // In the kill cases $$ is the shell's own pid, so the signal ends the spawned process itself and
  // is reported as a signal, not an exit code.
  const std::vector<Case> cases = {
      {"exit 0", "exit status 0"},
      {"exit 3", "exit status 3"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -KILL $$", "signal: killed"},
  };
  for (const auto& c : cases) {
    auto child = SpawnSh(c.script);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->WaitFor(10s)) << c.script;
    EXPECT_EQ(child->GetExitStatus()->Text(), c.want) << c.script;
  }
}

TEST(ProcessTest, StartFailureIsAnError) {
  testing::TempDir dir;
  testing::WriteFile(dir.Join("not-executable"), "#!/bin/sh\n");
  struct Case {
    std::string program;
    std::string want;
  };
  // These cases get past the stream setup and fail in ForkExec, whose errno becomes the lower-case
  // text after the quoted program name.
  const std::vector<Case> cases = {
      {"/nonexistent/zv-prog", "no such file or directory"},
      {"zv-no-such-program-in-path", "no such file or directory"},
      {dir.Join("not-executable"), "permission denied"},
      {dir.path(), "permission denied"},
      {"/dev/null/x", "not a directory"},
  };
  for (const auto& c : cases) {
    auto r = ChildProcess::Spawn(c.program, {}, {}, {});
    ASSERT_FALSE(r.has_value()) << c.program;
    EXPECT_EQ(r.error().Text(), "failed to start \"" + c.program + "\": " + c.want);
  }

  StdioSetup bad_log;
  bad_log.StderrPath = "/nonexistent-dir/x.log";
  auto r = ChildProcess::Spawn("/bin/true", {}, {}, bad_log);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "failed to open log file /nonexistent-dir/x.log: no such file or directory");
}

TEST(ProcessTest, ChildSeesExactlyItsEnvironmentAndStreams) {
  testing::TempDir dir;
  // A descriptor another thread opened without O_CLOEXEC must not leak.
  int leaky = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are replaced in the child anyway, so only a number from 3 up can show a
  // leak in the listing.
  ASSERT_GE(leaky, 3);
  StdioSetup stdio;
  stdio.StderrPath = dir.Join("err.log");
  // $$ is the shell, so the listing shows the shell's descriptors and not those of ls, which opens
  // one more to read the directory.
  auto child = ChildProcess::Spawn("/bin/sh", {"-c", "echo \"$ZV_A|$ZV_B|$HOME\"; ls /proc/$$/fd"},
                                   {"ZV_A=1", "ZV_B=two words", "PATH=/usr/bin:/bin"}, stdio);
  ::close(leaky);
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  int out = (*child)->TakeStdout();
  std::string text = ReadAll(out);
  ::close(out);
  ASSERT_TRUE((*child)->WaitFor(10s));
  // HOME was not passed, so the child has none.
  EXPECT_EQ(text, "1|two words|\n0\n1\n2\n");
}

TEST(ProcessTest, BareNamesAreLookedUpInPath) {
  // "sh" is found through this process's PATH, not the child's (it has none).
  auto child = ChildProcess::Spawn("sh", {"-c", "echo found"}, {}, {});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  int out = (*child)->TakeStdout();
  EXPECT_EQ(ReadAll(out), "found\n");
  ::close(out);
  ASSERT_TRUE((*child)->WaitFor(10s));
}

TEST(ProcessTest, ExecCandidatesFollowPath) {
  const char* saved = std::getenv("PATH");
  // Copied because the setenv calls below may invalidate the string that getenv returned.
  const std::string old_path = saved != nullptr ? saved : "";
  struct Case {
    const char* path;  // nullptr: unset
    std::string program;
    std::vector<std::string> want;
  };
  // An empty PATH element means the current directory and yields the bare name: /a::/b has one in
  // the middle, /a: has one at the end. An unset PATH falls back to /bin and /usr/bin, and a name
  // with a slash skips the search.
  const std::vector<Case> cases = {
      {"/a:/b/c", "prog", {"/a/prog", "/b/c/prog"}},
      {"/a::/b", "prog", {"/a/prog", "prog", "/b/prog"}},
      {"/a:", "prog", {"/a/prog", "prog"}},
      {nullptr, "prog", {"/bin/prog", "/usr/bin/prog"}},
      {"/a", "./prog", {"./prog"}},
      {"/a", "dir/prog", {"dir/prog"}},
  };
  for (const auto& c : cases) {
    if (c.path != nullptr) {
      ::setenv("PATH", c.path, 1);
    } else {
      ::unsetenv("PATH");
    }
    EXPECT_EQ(ExecCandidates(c.program), c.want) << (c.path ? c.path : "(unset)");
  }
  if (saved != nullptr) ::setenv("PATH", old_path.c_str(), 1);
}

TEST(ProcessTest, ConcurrencyChildrenOutliveTheThreadsThatStartedThem) {
  // The kernel's parent-death signal follows the thread that forked a child;
  // children asked for by short-lived threads must not die with them.
  constexpr int kThreads = 6;
  // Sized up front so that each thread writes its own element and needs no lock.
  std::vector<std::shared_ptr<ChildProcess>> children(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&children, i] {
      auto child = ChildProcess::Spawn("/bin/cat", {}, {}, {});
      if (child) children[static_cast<size_t>(i)] = *child;
    });
  }
  // The starting threads have all ended after this loop, so a death signal tied to one of them
  // would be due by now.
  for (auto& t : threads) t.join();
  std::this_thread::sleep_for(200ms);  // time for a wrongly aimed signal to land
  for (auto& child : children) {
    ASSERT_TRUE(child);
    EXPECT_FALSE(child->Exited()) << child->GetExitStatus()->Text();
    int in = child->TakeStdin();
    int out = child->TakeStdout();
    ASSERT_EQ(::write(in, "ping\n", 5), 5);
    ::close(in);
    EXPECT_EQ(ReadAll(out), "ping\n");
    ::close(out);
    ASSERT_TRUE(child->WaitFor(10s));
    EXPECT_EQ(child->GetExitStatus()->Text(), "exit status 0");
  }
}

TEST(ProcessTest, ChildGetsEmptySignalMaskAndDefaultDispositions) {
  // The daemon blocks signals for signalfd and may ignore SIGPIPE.
  sigset_t block;
  sigset_t old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {};
  struct sigaction old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);

  // The call is made with two signals blocked and SIGPIPE ignored. Both settings survive fork and
  // exec, so cat would show them in its own status if they were not reset on the way.
  auto child = ChildProcess::Spawn("/bin/cat", {"/proc/self/status"}, {}, {});

  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  // Checked only after the old mask and SIGPIPE action are back, so a failure here cannot carry
  // them into later tests.
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  int out = (*child)->TakeStdout();
  std::string status = ReadAll(out);
  ::close(out);
  EXPECT_EQ(SignalBits(status, "SigBlk"), 0u) << status;
  EXPECT_EQ(SignalBits(status, "SigIgn"), 0u) << status;
}

TEST(ProcessTest, StderrIsAppendedToTheLogFile) {
  testing::TempDir dir;
  StdioSetup stdio;
  stdio.StderrPath = dir.Join("srv.log");
  // Two children open the same path in turn, so the first line survives only if the second open
  // appends. The other echo goes to the stdout pipe and must not show up in the file.
  for (const char* word : {"first", "second"}) {
    auto child = SpawnSh(std::string("echo ") + word + " >&2; echo not-stderr", stdio);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->WaitFor(10s));
  }
  EXPECT_EQ(testing::ReadFile(stdio.StderrPath), "first\nsecond\n");
}

TEST(ProcessTest, ConcurrencyEveryWaiterSeesTheOneExitStatus) {
  // read blocks until stdin is closed below, so the child stays alive while the threads are
  // started and the callbacks registered.
  auto child = SpawnSh("read x; exit 7");
  ASSERT_TRUE(child);
  constexpr int kWaiters = 8;
  std::atomic<int> saw_seven{0};
  std::atomic<int> callbacks{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&] {
      if (child->WaitFor(20s) && child->GetExitStatus()->Code == 7) saw_seven++;
    });
    child->OnExit([&](const ExitStatus& st) {
      if (st.Code == 7) callbacks++;
    });
  }
  ::close(child->TakeStdin());
  for (auto& t : threads) t.join();
  EXPECT_EQ(saw_seven.load(), kWaiters);
  // Callbacks run on the reaper after the waiters have been woken.
  EXPECT_TRUE(testing::WaitFor([&] { return callbacks.load() == kWaiters; }));
  // A late subscriber is told at once.
  bool late = false;
  child->OnExit([&](const ExitStatus& st) { late = st.Code == 7; });
  // No polling is needed: the status is already recorded, so OnExit runs fn on this thread before
  // it returns.
  EXPECT_TRUE(late);
  // The reaper took the child: nothing is left for anyone else to reap.
  EXPECT_EQ(::waitpid(child->Pid(), nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessTest, SignalsAndDroppingTheLastReference) {
  auto child = SpawnSh("trap '' TERM; while :; do sleep 1; done");
  ASSERT_TRUE(child);
  // Let the shell install its trap before signalling.
  ASSERT_TRUE(testing::WaitFor([&] {
    std::string status = testing::ReadFile("/proc/" + std::to_string(child->Pid()) + "/status");
    return SignalBits(status, "SigIgn") == Bit(SIGTERM);
  }));
  ASSERT_TRUE(child->Terminate().has_value());
  EXPECT_FALSE(child->WaitFor(300ms)) << "the child ignores SIGTERM";
  ASSERT_TRUE(child->Kill().has_value());
  ASSERT_TRUE(child->WaitFor(10s));
  EXPECT_EQ(child->GetExitStatus()->Text(), "signal: killed");
  // Signalling a reaped child is harmless.
  EXPECT_TRUE(child->Terminate().has_value());

  // A child still running when its last owner lets go is killed and reaped.
  auto orphan = SpawnSh("sleep 100");
  ASSERT_TRUE(orphan);
  // Saved first, because reset destroys the object that holds it. The destructor joins the reaper,
  // so the pid is gone as soon as reset returns.
  pid_t pid = orphan->Pid();
  orphan.reset();
  EXPECT_TRUE(Gone(pid));
}

TEST(ProcessTest, CommandStartsOnceAndSharesItsChild) {
  Command cmd("/bin/sh", {"-c", "exit 0"}, {});
  EXPECT_EQ(cmd.Process(), nullptr);
  auto child = cmd.Start({});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  EXPECT_EQ(cmd.Process(), *child);
  auto again = cmd.Start({});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "process already started");
  ASSERT_TRUE(cmd.Process()->WaitFor(10s));
}

TEST(ProcessTest, MergeEnvironmentLaterEntryWins) {
  struct Case {
    std::vector<std::string> base;
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::string> want;
  };
  // A name ends at the first '=', so the value =y for B gives B==y, and an empty value leaves A=.
  // Duplicates within base are merged too: A=1, A=2 becomes A=2.
  const std::vector<Case> cases = {
      {{"A=1", "B=2"}, {{"C", "3"}}, {"A=1", "B=2", "C=3"}},
      {{"A=1", "B=2"}, {{"A", "x"}}, {"A=x", "B=2"}},
      {{"A=1", "A=2"}, {}, {"A=2"}},
      {{"A=1"}, {{"A", ""}, {"B", "=y"}}, {"A=", "B==y"}},
      {{"a=1"}, {{"A", "2"}}, {"a=1", "A=2"}},  // names are case-sensitive here
  };
  for (const auto& c : cases) EXPECT_EQ(MergeEnvironment(c.base, c.entries), c.want);
}

}  // namespace
}  // namespace zorvel::platform
