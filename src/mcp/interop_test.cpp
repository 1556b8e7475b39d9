// Our MCP client against the published reference server "everything",
// over stdio and over Streamable HTTP. Skipped when scripts/test-setup has
// not installed it under tests/interop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "mcp/http_transport.h"
#include "mcp/session.h"
#include "mcp/stdio_transport.h"
#include "platform/process.h"
#include "support/test_support.h"

// Runs the same set of checks, Exercise, over a stdio session and a Streamable HTTP session
// against a real server process. For stdio the transport gets a Command to run; for HTTP,
// EverythingHTTP spawns the server itself and a session connects to its URL once the port accepts.
// The HTTP test does all this on one thread, which tries to enter a fresh network namespace first,
// so that the port search, the server and the client share one loopback.
extern char** environ;

namespace zorvel::mcp {
namespace {

using base::Json;

std::string EverythingScript() {
  return testing::SourceDir() +
         "/tests/interop/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

bool HaveEverything() {
  return access(EverythingScript().c_str(), R_OK) == 0 && std::system("node --version >/dev/null 2>&1") == 0;
}

// A macro, because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper and the test would go on.
#define SKIP_WITHOUT_EVERYTHING()                                                          \
  if (!HaveEverything())                                                                   \
  GTEST_SKIP() << "reference MCP server not installed: run scripts/test-setup (npm ci in " \
                  "tests/interop) with node available"

Deadline In(int seconds) { return Clock::now() + std::chrono::seconds(seconds); }

// Gives "" both for a result without content and for a first item without a "text" member, so a
// comparison fails instead of reading past the end.
std::string FirstText(const CallToolResult& r) {
  if (r.Content.empty()) return "";
  return r.Content[0].value("text", "");
}

// What every transport must carry: the tool list, two tools, and fifty
// calls at once on the one session.
void Exercise(Session& s) {
  auto tools = s.ListTools(In(30));
  ASSERT_TRUE(tools) << tools.error().Text();
  std::set<std::string> names;
  for (const auto& t : *tools) names.insert(t.value("name", ""));
  EXPECT_TRUE(names.count("echo"));
  EXPECT_TRUE(names.count("get-sum"));

  auto echo = s.CallTool("echo", {{"message", "hello <there>"}}, In(30));
  ASSERT_TRUE(echo) << echo.error().Text();
  EXPECT_FALSE(echo->IsError);
  EXPECT_EQ(FirstText(*echo), "Echo: hello <there>");

  auto sum = s.CallTool("get-sum", {{"a", 2}, {"b", 40}}, In(30));
  ASSERT_TRUE(sum) << sum.error().Text();
  // Looks only for the number, 2 + 40 = 42, so the wording around it may vary.
  EXPECT_NE(FirstText(*sum).find("42"), std::string::npos) << FirstText(*sum);

  constexpr int kCalls = 50;
  std::vector<std::string> got(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    // i is captured by value because the loop moves on while the thread runs. Each thread writes
    // only its own element of got, which never resizes, so no lock is needed.
    threads.emplace_back([&, i] {
      auto r = s.CallTool("echo", {{"message", fmt::format("m{}", i)}}, In(60));
      // An error's text takes the answer's place, so the comparison after the joins fails and
      // prints the reason.
      got[i] = r ? FirstText(*r) : r.error().Text();
    });
  }
  for (auto& t : threads) t.join();
  // Answers may arrive in any order, but call 7 must get "Echo: m7"; an answer matched to the
  // wrong request id shows up here.
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(got[i], fmt::format("Echo: m{}", i));
}

TEST(InteropEverythingConcurrency, StdioSession) {
  SKIP_WITHOUT_EVERYTHING();
  auto cmd = std::make_shared<platform::Command>(
      "node", std::vector<std::string>{EverythingScript()}, platform::CurrentEnvironment());
  auto session = Session::Connect(NewStdioTransport({.Command = cmd}), In(30));
  ASSERT_TRUE(session) << session.error().Text();
  EXPECT_FALSE((*session)->ServerInitializeResult()["serverInfo"].value("name", "").empty());
  Exercise(**session);
  (*session)->Close();
  EXPECT_TRUE((*session)->Closed());
}

// Brings up the loopback interface of a fresh network namespace.
bool LoopbackUp() {
  // The socket carries no data; it is only a handle for the interface ioctls.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // Reads the current flags first, so that setting them below adds IFF_UP and keeps the others.
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the kernel picks an unused port, which getsockname then reads back.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool Accepting(int port) {
  // Each probe takes a new socket, since a socket's state is unspecified after a failed connect.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The reference server in Streamable HTTP mode on a loopback port, ended
// with the object.
class EverythingHTTP {
 public:
  explicit EverythingHTTP(int port) : port_(port) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(fmt::format("PORT={}", port));
    std::vector<std::string> args = {"node", EverythingScript(), "streamableHttp"};
    std::vector<char*> argv, envp;
    // argv and envp point into the strings of args and env, so neither vector may change from here
    // until the spawn returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // On failure pid_ becomes -1, which makes WaitReady fail at once and the destructor do
    // nothing.
    if (posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~EverythingHTTP() {
    // Must come before the kill: kill with pid -1 would signal every process this one may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    // Reaps the child so no zombie remains; SIGKILL cannot be caught, so the wait is short.
    waitpid(pid_, &status, 0);
  }
  bool WaitReady() { return pid_ > 0 && testing::WaitFor([&] { return Accepting(port_); }); }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/mcp", port_); }

 private:
  int port_;
  pid_t pid_ = -1;
};

TEST(InteropEverythingConcurrency, StreamableHTTPSession) {
  SKIP_WITHOUT_EVERYTHING();
  // The server runs in a network namespace of its own where the machine
  // allows it: only this thread (and the threads and children it starts)
  // enters it, so the rest of the test process is untouched.
  std::string where;
  std::thread runner([&] {
    // Has to run before FreePort and the spawn: a port is free only within one namespace, and the
    // child inherits the namespace of the thread that starts it.
    bool isolated = unshare(CLONE_NEWNET) == 0 && LoopbackUp();
    where = isolated ? "private network namespace" : "host loopback";
    EverythingHTTP server(FreePort());
    // A failed ASSERT returns from this lambda only; server's destructor still ends the child, and
    // the test goes on to the join.
    ASSERT_TRUE(server.WaitReady()) << "reference server did not start (" << where << ")";
    auto session = Session::Connect(NewStreamableHTTPTransport({.URL = server.URL()}), In(30));
    ASSERT_TRUE(session) << session.error().Text();
    Exercise(**session);
    (*session)->Close();
    EXPECT_TRUE((*session)->Closed());
  });
  // After the join, where can be read without a lock.
  runner.join();
  RecordProperty("network", where);
}

}  // namespace
}  // namespace zorvel::mcp
