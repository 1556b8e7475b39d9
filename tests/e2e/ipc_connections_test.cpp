// Connections to the real daemon that send nothing: they must hold neither
// a thread each nor the daemon's ability to answer others.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <vector>

#include "e2e/daemon_fixture.h"
#include "ipc/endpoint.h"
#include "platform/local_socket.h"

namespace zorvel::testing {
namespace {

using namespace std::chrono_literals;

int countEntries(const std::string& dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

TEST(IPCConnectionsTest, SilentConnectionsHoldNoThreadAndNeverLockOthersOut) {
  DaemonFixture d;
  ASSERT_TRUE(d.StartWith(base::Json::object())) << d.Stderr();
  // A small descriptor allowance, as a low ulimit gives.
  const rlimit small{256, 256};
  ASSERT_EQ(::prlimit(d.Pid(), RLIMIT_NOFILE, &small, nullptr), 0);
  rlimit mine{};
  ::getrlimit(RLIMIT_NOFILE, &mine);
  if (mine.rlim_cur < 1024 && mine.rlim_max >= 1024) {
    mine.rlim_cur = 1024;
    ::setrlimit(RLIMIT_NOFILE, &mine);
  }
  d.UseEnv();
  const std::string task_dir = "/proc/" + std::to_string(d.Pid()) + "/task";
  const std::string fd_dir = "/proc/" + std::to_string(d.Pid()) + "/fd";
  {
    auto r = d.Call("ps", base::Json::object());
    ASSERT_TRUE(r) << r.error().Text();
  }
  const int threads_before = countEntries(task_dir);

  std::vector<std::unique_ptr<platform::LocalConnection>> silent;
  for (int i = 0; i < 300; ++i) {
    auto c = platform::DialLocal(ipc::SocketPath(), ipc::kDialBusyLimit);
    ASSERT_TRUE(c) << i << ": " << c.error().Text();
    silent.push_back(std::move(*c));
  }
  // The daemon has taken as many as it allows silent connections (half of
  // its descriptors), closing the oldest, and started no thread for them.
  EXPECT_TRUE(
      d.WaitForLog("Too many idle IPC connections: closed the IPC connection silent longest", 20s));
  EXPECT_GE(countEntries(fd_dir), 128);
  EXPECT_LE(countEntries(task_dir), threads_before + 2);

  for (int i = 0; i < 3; ++i) {
    auto r = d.Call("ps", base::Json::object());
    ASSERT_TRUE(r) << r.error().Text() << "\n"
                   << d.Stderr().substr(d.Stderr().size() > 3000 ? d.Stderr().size() - 3000 : 0);
  }
  silent.clear();
  EXPECT_TRUE(d.Call("ps", base::Json::object()));
}

}  // namespace
}  // namespace zorvel::testing
