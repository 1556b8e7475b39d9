/*
 * Runs real child processes through the stdio transport and checks how messages are framed, how
 * writes fail, where standard error goes and how closing ends the child. The plain tests drive
 * /bin/sh scripts and gather handler calls in a Collector. The StdioServerTest cases connect a
 * Session to the test server binary instead. Tests that check how a child ended keep the Command,
 * because the started process is reached through it after Close.
 */
#include "mcp/stdio_transport.h"

#include <errno.h>
#include <signal.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/session.h"
#include "support/test_support.h"

namespace zorvel::mcp {
namespace {

using namespace std::chrono_literals;
using base::Json;

// Signal 0 delivers nothing and only probes the pid. An exited child that nobody has waited for
// still has its pid, so ESRCH shows that the child was reaped as well as ended.
bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::shared_ptr<platform::Command> Sh(const std::string& script) {
  return std::make_shared<platform::Command>("/bin/sh", std::vector<std::string>{"-c", script},
                                             platform::CurrentEnvironment());
}

// Collects what a transport hands to its handlers.
struct Collector {
  // Guards both vectors: the handlers append on the reader thread while the test thread polls.
  std::mutex mu;
  std::vector<Json> messages;
  std::vector<std::string> closed;

  // The handler holds a bare pointer to this Collector, which must therefore stay alive until
  // Close has returned.
  MessageHandler OnMessage() {
    return [this](Json m) {
      std::lock_guard<std::mutex> lock(mu);
      messages.push_back(std::move(m));
    };
  }
  ClosedHandler OnClosed() {
    return [this](const Error& e) {
      std::lock_guard<std::mutex> lock(mu);
      closed.push_back(e.Text());
    };
  }
  size_t ClosedCount() {
    std::lock_guard<std::mutex> lock(mu);
    return closed.size();
  }
};

TEST(StdioTransportTest, SplitsTheOutputIntoMessages) {
  // Messages cut across writes, blank lines, CRLF, a stray non-JSON line and
  // a 1 MiB message; the trailing partial line at exit is not a message.
  auto cmd = Sh(
      "printf '{\"a\":'; sleep 0.2; printf '1}\\n\\n  \\n{\"b\":2}\\r\\nnot json\\n';"
      "printf '{\"s\":\"'; head -c 1048576 /dev/zero | tr '\\0' x; printf '\"}\\n';"
      "printf '{\"c\":'");
  StdioTransportOptions opts;
  opts.Command = cmd;
  auto transport = NewStdioTransport(opts);
  Collector got;
  ASSERT_TRUE(transport->Start(got.OnMessage(), got.OnClosed()).has_value());
  // The script ends by itself, so this wait checks that the transport reports the exit without
  // being closed first.
  ASSERT_TRUE(testing::WaitFor([&] { return got.ClosedCount() == 1; }));
  transport->Close();
  // The three are {"a":1}, joined from two writes 0.2 s apart, {"b":2} despite its carriage
  // return, and the long string. The blank lines, "not json" and the unfinished {"c": add nothing.
  ASSERT_EQ(got.messages.size(), 3u);
  EXPECT_EQ(got.messages[0], Json({{"a", 1}}));
  EXPECT_EQ(got.messages[1], Json({{"b", 2}}));
  EXPECT_EQ(got.messages[2]["s"].get<std::string>(), std::string(1 << 20, 'x'));
  EXPECT_EQ(got.closed[0], "server exited (exit status 0)");
}

TEST(StdioTransportTest, WritesWholeLinesAndFailsAfterClose) {
  testing::TempDir dir;
  const std::string out = dir.Join("in.txt");
  // cat ends when its input is closed, so once Close has returned the file holds everything that
  // was sent.
  auto cmd = Sh("cat > '" + out + "'");
  StdioTransportOptions opts;
  opts.Command = cmd;
  auto transport = NewStdioTransport(opts);
  Collector got;
  ASSERT_TRUE(transport->Start(got.OnMessage(), got.OnClosed()).has_value());
  ASSERT_TRUE(transport->Send({{"x", "<&>"}}, std::nullopt).has_value());
  ASSERT_TRUE(transport->Send(Json::array({1, 2}), std::nullopt).has_value());
  transport->Close();
  EXPECT_EQ(testing::ReadFile(out), "{\"x\":\"\\u003c\\u0026\\u003e\"}\n[1,2]\n");
  auto after = transport->Send({{"y", 1}}, std::nullopt);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Text(), "transport closed");
  EXPECT_TRUE(Gone(cmd->Process()->Pid()));
}

TEST(StdioTransportTest, WriteDeadlineToAChildThatDoesNotRead) {
  // exec replaces the shell, so the signal sent on Close reaches sleep itself, which never reads
  // its input.
  auto cmd = Sh("exec sleep 100");
  StdioTransportOptions opts;
  opts.Command = cmd;
  opts.CloseGrace = 200ms;
  auto transport = NewStdioTransport(opts);
  Collector got;
  ASSERT_TRUE(transport->Start(got.OnMessage(), got.OnClosed()).has_value());
  // Far more than a pipe holds: the write stops part way.
  auto st = transport->Send({{"big", std::string(4 << 20, 'x')}}, Clock::now() + 300ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().IsTimeout());
  EXPECT_EQ(st.error().Text(), "timed out writing to server");
  // Half a message went out, so the stream cannot carry another one.
  auto next = transport->Send({{"y", 1}}, std::nullopt);
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().Text(), "transport closed");
  transport->Close();
  // sleep does not notice its closed input, so the first 200 ms wait runs out and SIGTERM ends it.
  EXPECT_EQ(cmd->Process()->GetExitStatus()->Text(), "signal: terminated");
}

class StdioServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running at all.
    if (testing::TestServerBinary().empty()) GTEST_SKIP() << "test MCP server not built";
  }
};

TEST_F(StdioServerTest, StderrGoesToTheServerLog) {
  testing::TempDir dir;
  const std::string log = ServerLogPath(dir.path(), "fs");
  EXPECT_EQ(log, dir.path() + "/fs.log");
  EXPECT_EQ(ServerLogPath("", "fs"), "");
  // Two servers in turn use the same log, which shows that a new start appends and does not
  // truncate.
  for (const char* text : {"first start", "second start"}) {
    StdioTransportOptions opts;
    opts.Command = std::make_shared<platform::Command>(
        testing::TestServerBinary(), std::vector<std::string>{"--stderr", text},
        platform::CurrentEnvironment());
    opts.StderrPath = log;
    auto session = Session::Connect(NewStdioTransport(opts), Clock::now() + 20s);
    ASSERT_TRUE(session.has_value()) << session.error().Text();
    (*session)->Close();
  }
  EXPECT_EQ(testing::ReadFile(log), "first start\nsecond start\n");
}

TEST_F(StdioServerTest, CloseEscalates) {
  struct Case {
    std::vector<std::string> flags;
    std::string status;  // how the child ended
  };
  // One row for each stage of Close: the first child leaves when its input closes, the second
  // after one 300 ms wait and SIGTERM, the third after both waits, about 600 ms, by a kill.
  const std::vector<Case> cases = {
      {{}, "exit status 0"},
      {{"--ignore-stdin-close"}, "signal: terminated"},
      {{"--ignore-stdin-close", "--ignore-sigterm"}, "signal: killed"},
  };
  for (const auto& c : cases) {
    StdioTransportOptions opts;
    opts.Command = std::make_shared<platform::Command>(testing::TestServerBinary(), c.flags,
                                                       platform::CurrentEnvironment());
    opts.CloseGrace = 300ms;
    // The handshake proves the server has set up its signal handling.
    auto session = Session::Connect(NewStdioTransport(opts), Clock::now() + 20s);
    ASSERT_TRUE(session.has_value()) << session.error().Text();
    (*session)->Close();
    // The transport received a copy of opts, but both copies share one Command, so the child is
    // still reachable here.
    auto child = opts.Command->Process();
    ASSERT_TRUE(child->Exited()) << c.status;
    EXPECT_EQ(child->GetExitStatus()->Text(), c.status);
    EXPECT_TRUE(Gone(child->Pid())) << c.status;
  }
}

}  // namespace
}  // namespace zorvel::mcp
