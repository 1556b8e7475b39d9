// How long the daemon's processes live: server children die with the daemon
// however it dies, but not with the connection thread that started them;
// the auto-started daemon outlives its client and keeps none of its
// descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "e2e/daemon_fixture.h"
#include "ipc/client.h"

namespace zorvel::testing {
namespace {

using namespace std::chrono_literals;

// A process's parent and state letter from /proc/<pid>/stat; false when
// the process is gone.
bool ReadStat(pid_t pid, pid_t* ppid, char* state) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 4 >= stat.size()) return false;
  *state = stat[paren + 2];
  *ppid = static_cast<pid_t>(std::stol(stat.substr(paren + 4)));
  return true;
}

// Gone or a zombie: it runs no more code.
bool Dead(pid_t pid) {
  pid_t ppid = 0;
  char state = 0;
  return !ReadStat(pid, &ppid, &state) || state == 'Z' || state == 'X';
}

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    pid_t ppid = 0;
    char state = 0;
    if (ReadStat(static_cast<pid_t>(pid), &ppid, &state) && ppid == parent && state != 'Z') {
      out.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(dir);
  return out;
}

// Kills, at scope exit, whichever of the processes still runs: a server
// that wrongly survived must not outlive the test either.
struct KillSurvivors {
  std::vector<pid_t> pids;
  ~KillSurvivors() {
    for (pid_t p : pids) {
      if (!Dead(p)) ::kill(p, SIGKILL);
    }
  }
};

TEST(ChildLifetimeE2ETest, KilledDaemonTakesItsStubbornChildrenAlong) {
  DaemonFixture d;
  base::Json servers = base::Json::object();
  for (const char* name : {"a", "b", "c"}) {
    // --outlive-parent: the server's own safety net would otherwise end it
    // when the daemon goes and hide the fault.
    servers[name] =
        DaemonFixture::TestServer({"--ignore-stdin-close", "--ignore-sigterm", "--outlive-parent"});
  }
  ASSERT_TRUE(d.StartWith(servers)) << d.Stderr();
  d.MustCall("up", "{}");
  KillSurvivors cleanup{ChildrenOf(d.Pid())};
  const std::vector<pid_t>& children = cleanup.pids;
  ASSERT_EQ(children.size(), 3u) << d.Stderr();

  // Only kill(2) here: the fixture's own checks would end the daemon's
  // process group and hide a child that survived.
  ASSERT_EQ(::kill(d.Pid(), SIGKILL), 0);
  EXPECT_TRUE(WaitFor(
      [&] {
        for (pid_t c : children) {
          if (!Dead(c)) return false;
        }
        return true;
      },
      2s))
      << "a server child outlived the daemon";
}

TEST(ChildLifetimeE2ETest, ConcurrencyChildOutlivesTheConnectionThatStartedIt) {
  DaemonFixture d;
  base::Json servers = base::Json::object();
  servers["a"] = DaemonFixture::TestServer();
  ASSERT_TRUE(d.StartWith(servers)) << d.Stderr();
  // A client process of its own: its connection, and the daemon thread
  // serving it, end when it exits.
  ASSERT_EQ(d.RunOnce({"up", "a"}, "up"), 0) << d.ErrorOutput("up");
  const std::vector<pid_t> children = ChildrenOf(d.Pid());
  ASSERT_EQ(children.size(), 1u) << d.Stderr();

  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(Dead(children[0])) << d.Stderr();
  EXPECT_EQ(d.StateOf("a"), "running");
  base::Json result = d.MustCall("exec", R"({"tool":"a.echo","args":{"word":"still-here"}})");
  EXPECT_NE(base::CompactJSON(result).find("still-here"), std::string::npos)
      << base::CompactJSON(result);
  EXPECT_EQ(ChildrenOf(d.Pid()), children) << "the server was restarted";
}

TEST(ChildLifetimeE2ETest, AutoStartedDaemonKeepsNoneOfTheCallersDescriptors) {
  DaemonFixture d;
  d.WriteSettings(DaemonFixture::Settings());
  d.WriteServers(base::Json::object());
  // A caller waiting for a command's output through a pipe: the write end is
  // inherited by the client (deliberately not close-on-exec).
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Under a sanitizer the daemon may take longer than the client's one
  // second of polling; what matters is that it was started.
  (void)d.RunOnce({"ps"}, "ps");
  ::close(pipe_fds[1]);

  const std::string out = d.Output("ps");
  const std::string mark = "Daemon started (PID: ";
  const size_t at = out.find(mark);
  ASSERT_NE(at, std::string::npos) << out;
  const pid_t daemon = static_cast<pid_t>(std::stol(out.substr(at + mark.size())));
  ASSERT_TRUE(WaitFor([&] { return d.Connect().has_value(); }, 30s)) << "daemon never answered";

  pollfd p{pipe_fds[0], POLLIN, 0};
  char byte = 0;
  const bool eof = ::poll(&p, 1, 10000) == 1 && ::read(pipe_fds[0], &byte, 1) == 0;
  ::close(pipe_fds[0]);
  EXPECT_TRUE(eof) << "the daemon holds the caller's pipe";
  EXPECT_FALSE(Dead(daemon)) << "the daemon must outlive its client";

  // Not our child: end it by its id and wait until it is gone.
  ::kill(daemon, SIGTERM);
  if (!WaitFor([&] { return Dead(daemon); }, 30s)) ::kill(daemon, SIGKILL);
  EXPECT_TRUE(WaitFor([&] { return Dead(daemon); }, 10s));
}

}  // namespace
}  // namespace zorvel::testing
