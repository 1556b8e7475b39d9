/*
 * Runs the wrapper against real /bin/sh children and checks states, error texts and exit statuses,
 * then covers the basic state of a server entry. Most process tests prepare the wrapper, let
 * StartReady play the transport's part, and then either let the child exit or call Stop. Scripts
 * print "ready" once their signal handling is set, so a signal cannot arrive too early. Gone then
 * confirms that the child was reaped.
 */
#include "daemon/lifecycle/process_wrapper.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/lifecycle/managed_server.h"
#include "support/test_support.h"

namespace zorvel::daemon {
namespace {

using namespace std::chrono_literals;

// Signal 0 only probes. It still succeeds on a zombie, so ESRCH shows the child was reaped and not
// merely dead.
bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Starts the wrapper's command as the stdio transport would, waits for the
// child's "ready" line (its signal setup is done by then) and marks the
// wrapper running.
std::shared_ptr<platform::ChildProcess> StartReady(ProcessWrapper& w) {
  auto child = w.Cmd()->Start({});
  // EXPECT, since ASSERT macros need a function returning void; the early return below does the
  // stopping, and callers check for null.
  EXPECT_TRUE(child.has_value()) << child.error().Text();
  if (!child) return nullptr;
  int out = (*child)->TakeStdout();
  std::string line;
  // Byte by byte, so that reading stops at the newline; end of file or 64 characters also ends it,
  // so a wrong script cannot grow the line without bound.
  char c = 0;
  while (line.size() < 64 && ::read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out);
  EXPECT_EQ(line, "ready");
  // Comes after the start, because MarkRunning looks up the child in the command.
  w.MarkRunning();
  return *child;
}

std::shared_ptr<ProcessWrapper> ShWrapper(const std::string& script) {
  return NewProcessWrapper("srv", "/bin/sh", {"-c", script}, {});
}

TEST(ProcessWrapperTest, DefinitionEnvironmentWins) {
  // Set before the wrapper is built, as the daemon's environment is read at construction;
  // unsetting it afterwards does not touch the merged copy.
  ASSERT_EQ(::setenv("ZV_WRAPPER_TEST", "daemon", 1), 0);
  auto w = NewProcessWrapper("srv", "/bin/sh", {"-c", "echo \"$ZV_WRAPPER_TEST|$ZV_ONLY_DEF\""},
                             {{"ZV_WRAPPER_TEST", "definition"}, {"ZV_ONLY_DEF", "x=y"}});
  ::unsetenv("ZV_WRAPPER_TEST");
  const auto& env = w->Cmd()->Env();
  // One entry, not two: the merge replaces the daemon's value instead of leaving the child to
  // choose between duplicates.
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) { return e.rfind("ZV_WRAPPER_TEST=", 0) == 0; }),
            1);
  EXPECT_NE(std::find(env.begin(), env.end(), "PATH=" + std::string(::getenv("PATH"))), env.end());
  auto child = w->Cmd()->Start({});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  int out = (*child)->TakeStdout();
  char buf[256];
  ssize_t n = ::read(out, buf, sizeof buf);
  ::close(out);
  // The value "x=y" shows that only the first equals sign separates name from value. A failed read
  // gives -1, which is turned into an empty string instead of a huge length.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "definition|x=y\n");
  // Starting the command directly does not change the wrapper; only PrepareProcess and MarkRunning
  // would have moved it on.
  EXPECT_EQ(w->GetState(), ProcessStopped);
}

TEST(ProcessWrapperTest, PrepareProcess) {
  testing::TempDir dir;
  testing::WriteFile(dir.Join("file"), "");
  struct Case {
    std::string log_dir;
    std::string error;  // empty: success
    ProcessState state;
  };
  // The rows share one directory, so their order matters: the third needs the second to have
  // created the path. In the last, "file" is a regular file, so the error names that component and
  // not the full path.
  const std::vector<Case> cases = {
      {"", "", ProcessStarting},
      {dir.Join("logs/a/b"), "", ProcessStarting},
      {dir.Join("logs/a/b"), "", ProcessStarting},  // already there
      {dir.Join("file/logs"),
       "failed to create log directory: mkdir " + dir.Join("file") + ": not a directory",
       ProcessError},
  };
  for (const auto& c : cases) {
    auto w = ShWrapper("exit 0");
    auto st = w->PrepareProcess(c.log_dir);
    EXPECT_EQ(st.has_value() ? "" : st.error().Text(), c.error) << c.log_dir;
    EXPECT_EQ(w->GetState(), c.state) << c.log_dir;
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("logs/a").c_str(), &st), 0);
  // Checks a parent made along the way, not the last directory. The umask applies to mkdir, so
  // this expects one that leaves 0755 intact, such as 022.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto running = ShWrapper("echo ready; exec sleep 100");
  ASSERT_TRUE(running->PrepareProcess("").has_value());
  auto child = StartReady(*running);
  auto again = running->PrepareProcess("");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "process already running");
  EXPECT_EQ(running->GetState(), ProcessRunning);
}

TEST(ProcessWrapperTest, ExitWatcherSeesAChildExitingByItself) {
  // The shell blocks in read until its input is closed below; end of file makes read fail, and the
  // script goes on to exit 5.
  auto w = ShWrapper("echo ready; read x; exit 5");
  ASSERT_TRUE(w->PrepareProcess("").has_value());
  auto child = StartReady(*w);
  ASSERT_TRUE(child);
  EXPECT_EQ(w->GetState(), ProcessRunning);
  ::close(child->TakeStdin());
  // Polled because the watcher updates the state asynchronously. It runs after the status is
  // recorded, so the status can be read straight away.
  ASSERT_TRUE(testing::WaitFor([&] { return w->GetState() == ProcessStopped; }));
  // The status sits in the command, where the supervisor looks.
  ASSERT_TRUE(w->Cmd()->Process()->GetExitStatus().has_value());
  EXPECT_EQ(w->Cmd()->Process()->GetExitStatus()->Code, 5);
  EXPECT_TRUE(Gone(child->Pid()));
  // Stopping a wrapper that is no longer running does nothing.
  EXPECT_TRUE(w->Stop().has_value());
  EXPECT_EQ(w->GetState(), ProcessStopped);
}

TEST(ProcessWrapperTest, StopEscalates) {
  struct Case {
    std::string script;
    std::string error;   // empty: success
    ProcessState state;  // after Stop
    std::string status;  // how the child ended
  };
  // With a 300 ms grace, the first child exits during the first wait, at about 100 ms. The second
  // outlasts it and dies from SIGTERM. The third ignores SIGTERM, a setting that survives exec, so
  // it lasts about 600 ms until the kill. Using exec makes sleep itself the process that is
  // signalled.
  const std::vector<Case> cases = {
      // Exits within the grace (as when its session just closed its input).
      {"echo ready; sleep 0.1", "", ProcessStopped, "exit status 0"},
      {"echo ready; exec sleep 100", "", ProcessStopped, "signal: terminated"},
      {"trap '' TERM; echo ready; exec sleep 100", "process unresponsive, killed", ProcessError,
       "signal: killed"},
  };
  for (const auto& c : cases) {
    auto w = ShWrapper(c.script);
    w->SetStopGrace(300ms);
    ASSERT_TRUE(w->PrepareProcess("").has_value());
    auto child = StartReady(*w);
    ASSERT_TRUE(child);
    auto st = w->Stop();
    EXPECT_EQ(st.has_value() ? "" : st.error().Text(), c.error) << c.script;
    EXPECT_EQ(w->GetState(), c.state) << c.script;
    // Needed for the killed case, where Stop returns before the child is reaped; the others have
    // already exited.
    ASSERT_TRUE(child->WaitFor(10s)) << c.script;
    EXPECT_EQ(child->GetExitStatus()->Text(), c.status) << c.script;
    EXPECT_TRUE(Gone(child->Pid())) << c.script;
    // The exit watcher never overrides what Stop decided.
    EXPECT_EQ(w->GetState(), c.state) << c.script;
  }
}

TEST(ProcessWrapperTest, UnresponsiveChildIsKilledAfterBothDefaultGraces) {
  // The real 5 s + 5 s; one slow test keeps the defaults honest.
  auto w = ShWrapper("trap '' TERM; echo ready; exec sleep 100");
  // SetStopGrace is deliberately not called, so Stop below blocks for about ten seconds.
  ASSERT_TRUE(w->PrepareProcess("").has_value());
  auto child = StartReady(*w);
  ASSERT_TRUE(child);
  auto st = w->Stop();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "process unresponsive, killed");
  ASSERT_TRUE(child->WaitFor(10s));
  EXPECT_EQ(child->GetExitStatus()->Text(), "signal: killed");
  EXPECT_TRUE(Gone(child->Pid()));
}

TEST(ProcessWrapperTest, RestartCount) {
  // The counter is independent of the process state, so nothing is prepared or started.
  auto w = ShWrapper("exit 0");
  EXPECT_EQ(w->GetRestartCount(), 0);
  w->IncrementRestartCount();
  w->IncrementRestartCount();
  EXPECT_EQ(w->GetRestartCount(), 2);
}

TEST(ManagedServerTest, StateTextsAndActivityClock) {
  const std::vector<std::pair<int, std::string>> texts = {
      {0, "stopped"}, {1, "starting"}, {2, "running"},   {3, "idle"},    {4, "stopping"},
      {5, "error"},   {6, "available"}, {7, "unhealthy"}, {8, "unknown"}, {-1, "unknown"},
  };
  // The enum has int as its fixed underlying type, so casting 8 or -1 is well defined and reaches
  // the fallback text.
  for (const auto& [value, text] : texts) {
    EXPECT_EQ(ServerStateText(static_cast<ServerState>(value)), text) << value;
  }

  auto before = std::chrono::system_clock::now();
  ManagedServer entry("fs", {});
  EXPECT_EQ(entry.GetState(), StateStarting);
  EXPECT_GE(entry.GetLastActive(), before);
  entry.SetState(StateRunning);
  EXPECT_EQ(entry.GetState(), StateRunning);
  EXPECT_EQ(entry.IncrementIdleCount(), 1);
  EXPECT_EQ(entry.IncrementIdleCount(), 2);
  auto earlier = entry.GetLastActive();
  entry.UpdateLastActive();
  EXPECT_EQ(entry.GetIdleCount(), 0);
  // Not strictly greater, since two clock readings this close may be equal.
  EXPECT_GE(entry.GetLastActive(), earlier);
}

}  // namespace
}  // namespace zorvel::daemon
