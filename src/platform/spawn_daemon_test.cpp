#include "platform/spawn_daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/test_support.h"

namespace zorvel::platform {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) for a child of this test to end; its exit code, or -1.
int Reap(pid_t pid) {
  int raw = 0;
  int code = -1;
  testing::WaitFor([&] {
    if (::waitpid(pid, &raw, WNOHANG) != pid) return false;
    code = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return true;
  });
  return code;
}

TEST(SpawnDetachedTest, ChildGetsOnlyItsStandardStreamsAndASessionOfItsOwn) {
  testing::TempDir dir;
  const std::string log = dir.Join("sub/out.log");
  // A caller's descriptor left inheritable, such as a pipe its own caller
  // waits on, must not reach the background child.
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);
  sigset_t block;
  sigset_t old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  auto pid =
      SpawnDetached("sh",
                    {"-c",
                     "ls /proc/$$/fd; "
                     "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && echo own-session; "
                     "echo err >&2; read x || echo stdin-eof; exec grep SigBlk /proc/self/status"},
                    log);

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(leaky[0]);
  ::close(leaky[1]);
  ASSERT_TRUE(pid.has_value()) << pid.error().Text();
  EXPECT_EQ(Reap(*pid), 0);
  EXPECT_EQ(testing::ReadFile(log),
            "0\n1\n2\nown-session\nerr\nstdin-eof\nSigBlk:\t0000000000000000\n");
}

TEST(SpawnDetachedTest, StartFailureIsAnError) {
  auto pid = SpawnDetached("/nonexistent/zv-daemon", {"daemon"}, "");
  ASSERT_FALSE(pid.has_value());
  EXPECT_EQ(pid.error().Text(), "fork/exec /nonexistent/zv-daemon: No such file or directory");
}

}  // namespace
}  // namespace zorvel::platform
