/*
 * Exercises the endpoint with real sockets, files and forked processes: how its path is built,
 * which directories Listen accepts, who may take the endpoint over, and how Dial fails. The path
 * comes from the environment, so a test sets that up before it calls SocketPath, Listen or Dial,
 * which then agree on one endpoint. Competing servers are played by raw sockets, a bare file lock
 * or a child process.
 */
#include "ipc/endpoint.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipc/test_env.h"

namespace zorvel::ipc {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

mode_t modeOf(const std::string& path) {
  // lstat does not follow links, so a symlink would show up as itself and fail the socket check.
  // If the call fails, the zeroed struct gives mode 0.
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// A listening socket bound at path by hand, outside our listener.
int rawListen(const std::string& path, int backlog) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and the last byte is never written, so the path stays terminated; a
  // longer one would be cut short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  EXPECT_EQ(::listen(fd, backlog), 0);
  // The caller closes the descriptor. The socket file stays behind even then, which one test
  // relies on.
  return fd;
}

TEST(Endpoint, SocketPathNamesTheUser) {
  zorvel::testing::TempDir dir;
  struct Case {
    std::optional<std::string> runtime;
    std::optional<std::string> user;
    std::string want;
  };
  const std::string tmp_dir = "/tmp/zorvel-" + std::to_string(::geteuid());
  // A trailing slash must not double up in the path, and an empty variable must act like a missing
  // one. In "../../etc/x" each slash becomes '_', which leaves one odd file name inside the
  // directory.
  const std::vector<Case> cases = {
      {dir.path(), "alice", dir.path() + "/zorvel-alice.sock"},
      {dir.path() + "/", std::nullopt, dir.path() + "/zorvel-default.sock"},
      {dir.path(), "", dir.path() + "/zorvel-default.sock"},
      {dir.path(), "../../etc/x", dir.path() + "/zorvel-.._.._etc_x.sock"},
      {std::nullopt, "bob", tmp_dir + "/zorvel-bob.sock"},
      {"", "bob", tmp_dir + "/zorvel-bob.sock"},
  };
  for (const auto& c : cases) {
    testenv::ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    testenv::ScopedEnv user("USERNAME", c.user);
    EXPECT_EQ(SocketPath(), c.want);
  }
}

TEST(Endpoint, ListenKeepsTheDirectoryPrivate) {
  struct Case {
    std::string name;
    // Prepares "run" inside the fresh temporary directory in the state under test and returns its
    // path.
    std::function<std::string(const zorvel::testing::TempDir&)> make_dir;
    std::string error;  // empty: Listen succeeds
  };
  const std::vector<Case> cases = {
      {"missing dir is created",
       [](const auto& t) { return t.Join("run"); }, ""},
      {"group and others may read",
       [](const auto& t) {
         ::mkdir(t.Join("run").c_str(), 0700);
         ::chmod(t.Join("run").c_str(), 0755);
         // mkdir's mode is narrowed by the umask but chmod's is not, so the mode is exactly the
         // 0755 that the error text quotes.
         return t.Join("run");
       },
       "is open to group or others (mode 0755); it must be 0700"},
      {"symlink to a private dir",
       [](const auto& t) {
         ::mkdir(t.Join("real").c_str(), 0700);
         // The target itself is private, so only the link can be the cause of the refusal.
         EXPECT_EQ(::symlink(t.Join("real").c_str(), t.Join("run").c_str()), 0);
         return t.Join("run");
       },
       "is a symlink"},
      {"a file",
       [](const auto& t) {
         zorvel::testing::WriteFile(t.Join("run"), "x");
         return t.Join("run");
       },
       "is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zorvel::testing::TempDir t;
    const std::string dir = c.make_dir(t);
    testenv::ScopedEnv runtime("XDG_RUNTIME_DIR", dir);
    auto l = Listen();
    if (c.error.empty()) {
      ASSERT_TRUE(l) << l.error().Text();
      // The mask drops the file type bits and keeps the permissions along with the setuid, setgid
      // and sticky bits.
      EXPECT_EQ(modeOf(dir) & 07777, 0700u);
      EXPECT_EQ(modeOf(SocketPath()) & 07777, 0600u);
      EXPECT_TRUE(S_ISSOCK(modeOf(SocketPath())));
    } else {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().Text(), "socket directory " + dir + " " + c.error);
    }
  }
}

TEST(Endpoint, ListenRefusesADirectoryOfAnotherUser) {
  zorvel::testing::TempDir t;
  const std::string dir = t.Join("run");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // Giving a directory away needs privilege, so an ordinary user skips here. Its mode is already
  // 0700, which leaves the owner as the only thing wrong.
  if (::chown(dir.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot chown here (not root)";
  testenv::ScopedEnv runtime("XDG_RUNTIME_DIR", dir);
  auto l = Listen();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "socket directory " + dir + " is owned by uid 65534, not by this user (uid " +
                                  std::to_string(::geteuid()) + ")");
}

TEST(Endpoint, SecondListenerIsRefusedAndTheFirstKeepsServing) {
  testenv::PrivateEndpoint ep;
  auto first = Listen();
  ASSERT_TRUE(first) << first.error().Text();
  auto second = Listen();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), SocketPath() + " is already served by another process");
  // The refused second attempt must not have removed or replaced the first listener's socket.
  auto conn = Dial();
  EXPECT_TRUE(conn) << conn.error().Text();
  // Once the first goes, the endpoint is free again.
  first->reset();
  EXPECT_FALSE(Dial());
  EXPECT_TRUE(Listen());
}

// The lock held by a process that does not listen: a daemon that has just
// released its socket and is about to drop the lock (or one about to listen).
// Listen waits for it, briefly; past the bound it gives up.
TEST(Endpoint, ListenWaitsBrieflyForALockHolderThatDoesNotListen) {
  struct Case {
    std::optional<int> release_after_ms;  // never released: nullopt
    bool listens;
  };
  for (const Case c : {Case{300, true}, Case{std::nullopt, false}}) {
    testenv::PrivateEndpoint ep;
    const std::string lock_path = SocketPath() + ".lock";
    const int held = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    // flock belongs to the open file description, so this lock also shuts out a Listen in the same
    // process that opens the file for itself.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    // Listen blocks this thread while it waits, so the release has to come from another one.
    // Closing the only descriptor drops the lock: after 300 ms in the first case, not at all in
    // the second.
    std::thread releaser([&] {
      if (!c.release_after_ms) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(*c.release_after_ms));
      ::close(held);
    });
    auto l = Listen();
    releaser.join();
    // In the second case the lock is held until Listen has given up, and only then let go.
    if (!c.release_after_ms) ::close(held);
    if (c.listens) {
      ASSERT_TRUE(l) << l.error().Text();
      EXPECT_TRUE(Dial());
    } else {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().Text(), SocketPath() + " is already served by another process");
    }
  }
}

TEST(Endpoint, StaleSocketOfAKilledDaemonIsReplaced) {
  testenv::PrivateEndpoint ep;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A daemon that dies without cleaning up: socket file and lock stay.
    auto l = Listen();
    // _exit keeps the child from running the parent's test code and cleanup. A normal exit also
    // makes the WIFSIGNALED check below fail, which tells a failed Listen from the intended kill.
    if (!l) ::_exit(1);
    ::raise(SIGKILL);
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child failed to listen";
  // The file must have outlived its process; otherwise the rest would only test a missing socket.
  ASSERT_TRUE(S_ISSOCK(modeOf(SocketPath())));
  auto dial = Dial();
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().Kind(), ErrorKind::kNotFound);

  auto l = Listen();
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_TRUE(Dial());
}

TEST(Endpoint, ListenRefusesToReplaceWhatIsNotASocket) {
  testenv::PrivateEndpoint ep;
  zorvel::testing::WriteFile(SocketPath(), "keep me");
  auto l = Listen();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), SocketPath() + " exists and is not a socket");
  // The refusal must also leave the file's content untouched.
  EXPECT_EQ(zorvel::testing::ReadFile(SocketPath()), "keep me");
}

TEST(Endpoint, ListenRefusesASocketThatAnswersWithoutTheLock) {
  // A server that holds no lock still answers: it is not stale.
  testenv::PrivateEndpoint ep;
  // Nobody holds the lock here, so only the answering socket can show that the endpoint is taken.
  const int fd = rawListen(SocketPath(), 4);
  auto l = Listen();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), SocketPath() + " is already served by another process");
  ::close(fd);
}

TEST(EndpointConcurrency, ExactlyOneOfTwoSimultaneousListenersServes) {
  testenv::PrivateEndpoint ep;
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> ready{0};
    // A default-constructed Result would hold a null pointer and count as success, so both slots
    // start out as errors.
    Result<std::unique_ptr<platform::LocalListener>> results[2] = {Fail(Error("unset")),
                                                                   Fail(Error("unset"))};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        // Each thread waits for the other so that the two Listen calls overlap; the spin is
        // bounded, so a late partner cannot hang the test.
        for (int spin = 0; spin < 1000000 && ready.load() < 2; ++spin) std::this_thread::yield();
        results[i] = Listen();
      });
    }
    for (auto& t : threads) t.join();
    // Unequal flags mean exactly one success. The winner is destroyed at the end of the round,
    // which frees the endpoint for the next.
    EXPECT_NE(results[0].has_value(), results[1].has_value()) << "round " << round;
    EXPECT_TRUE(Dial()) << "round " << round;
  }
}

TEST(Endpoint, DialFailsAtOnceWhenNobodyServes) {
  testenv::PrivateEndpoint ep;
  auto missing = Dial();  // no socket file at all
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Kind(), ErrorKind::kNotFound);
  EXPECT_THAT(missing.error().Text(), StartsWith("connect " + SocketPath() + ": "));

  ::close(rawListen(SocketPath(), 1));  // a file, nobody behind it
  // Closing the raw socket left its file in place, so the connection is refused instead of the
  // path being missing; both must report the same kind.
  auto refused = Dial();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Kind(), ErrorKind::kNotFound);
}

TEST(Endpoint, DialTimesOutWhileTheBacklogIsFull) {
  testenv::PrivateEndpoint ep;
  // Linux still queues a connection with a backlog of 0, so the loop dials until one attempt
  // fails, 16 times at most.
  const int fd = rawListen(SocketPath(), 0);  // never accepts
  std::vector<std::unique_ptr<platform::LocalConnection>> held;
  Result<std::unique_ptr<platform::LocalConnection>> dial = Fail(Error("unset"));
  for (int i = 0; i < 16; ++i) {
    // Calls DialLocal directly to wait 200 ms instead of the 2000 ms that Dial would use.
    dial = platform::DialLocal(SocketPath(), std::chrono::milliseconds(200));
    if (!dial) break;
    held.push_back(std::move(*dial));
  }
  ASSERT_FALSE(dial) << "backlog never filled";
  EXPECT_EQ(dial.error().Kind(), ErrorKind::kTimeout);
  EXPECT_THAT(dial.error().Text(), HasSubstr("timed out"));
  ::close(fd);
}

TEST(Endpoint, DialRefusesAnEndpointServedByAnotherUser) {
  zorvel::testing::TempDir t;
  // The child gives up its user id and must still be able to create a socket in this directory.
  ASSERT_EQ(::chmod(t.path().c_str(), 0777), 0);
  testenv::ScopedEnv runtime("XDG_RUNTIME_DIR", t.path());
  testenv::ScopedEnv user("USERNAME", std::string("other"));
  const std::string path = SocketPath();
  // ready carries the child's one-byte outcome to the parent; done keeps the child serving until
  // the parent has dialled.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Another user's server at our endpoint's name.
    char c = 77;
    // The group goes first, because after setuid the process may no longer change it. If either
    // call fails, c stays 77 and the parent skips.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
      const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                      ::listen(fd, 4) == 0;
      c = ok ? 0 : 1;
    }
    [[maybe_unused]] ssize_t n = ::write(ready[1], &c, 1);
    n = ::read(done[0], &c, 1);  // stay until the parent has dialled
    ::_exit(0);
  }
  char c = 1;
  // Blocks until the child has reported, so Dial cannot run before the server listens.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto dial = Dial();
  [[maybe_unused]] ssize_t n = ::write(done[1], &c, 1);
  ::waitpid(pid, nullptr, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  // The outcome is judged only after the child is reaped and the pipes are closed, so a skip or
  // failure leaves neither behind.
  if (c == 77) GTEST_SKIP() << "cannot change uid here";
  ASSERT_EQ(c, 0) << "the other user's server did not start";
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().Text(), path + " is served by uid 65534, not by this user (uid " +
                                     std::to_string(::geteuid()) + ")");
}

}  // namespace
}  // namespace zorvel::ipc
