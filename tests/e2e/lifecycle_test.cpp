// Starts, idles, stops and restarts as the real daemon makes them under
// concurrent callers, slow and silent servers, and a crash restart racing
// a `down`.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "e2e/daemon_fixture.h"

namespace zorvel::testing {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

base::Json one(const std::string& name, const base::Json& def) {
  base::Json j = base::Json::object();
  j[name] = def;
  return j;
}

// Lines in a file the test server appends to (--start-count, --record).
int lines(const std::string& path) {
  std::istringstream in(ReadFile(path));
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.empty() ? 0 : 1;
  return n;
}

std::chrono::milliseconds since(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t);
}

TEST(LifecycleTest, ConcurrencyOfExecCallsOnAnIdleServerStartsItOnce) {
  DaemonFixture d;
  const std::string starts = d.WorkDir() + "/starts";
  ASSERT_TRUE(d.StartWith(one("s", DaemonFixture::TestServer({"--start-count", starts}))))
      << d.Stderr();
  d.MustCall("up", R"({"servers":["s"],"lazy":true})");
  ASSERT_EQ(lines(starts), 1);

  constexpr int kRounds = 20;
  constexpr int kCallers = 8;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(d.StateOf("s"), "idle");
    std::atomic<int> ok{0};
    std::vector<std::string> failures(kCallers);
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        auto r = d.Call("exec", base::Json{{"tool", "s.echo"}, {"args", {{"c", c}}}});
        if (r && (*r)["content"][0]["text"] == base::CompactJSON(base::Json{{"c", c}})) {
          ++ok;
        } else {
          failures[static_cast<size_t>(c)] = r ? base::CompactJSON(*r) : r.error().Text();
        }
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(ok.load(), kCallers) << "round " << round << ": " << base::CompactJSON(failures);
    EXPECT_EQ(lines(starts), round + 2) << "round " << round;
    // A lazy `up` of the running server only idles it again.
    d.MustCall("up", R"({"servers":["s"],"lazy":true})");
    if (HasFailure()) break;
  }
  EXPECT_EQ(lines(starts), kRounds + 1);
}

TEST(LifecycleTest, UpAndRefreshOfARunningServerLeaveItAlone) {
  DaemonFixture d;
  const std::string starts = d.WorkDir() + "/starts";
  ASSERT_TRUE(d.StartWith(one("s", DaemonFixture::TestServer({"--start-count", starts}))))
      << d.Stderr();
  d.MustCall("up", R"({"servers":["s"]})");
  // A call in flight across the second `up` must not fail.
  std::optional<Result<base::Json>> slow;
  std::thread caller(
      [&] { slow = d.Call("exec", base::Json::parse(R"({"tool":"s.slow","args":{"ms":1500}})")); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(base::CompactJSON(d.MustCall("up", R"({"servers":["s"]})")),
            R"({"status":"ok","started":["s"]})");
  caller.join();
  ASSERT_TRUE(slow && *slow) << (slow ? slow->error().Text() : "");
  EXPECT_EQ(lines(starts), 1);
  EXPECT_EQ(d.StateOf("s"), "running");

  // refresh lists the tools again from the live session.
  EXPECT_EQ(base::CompactJSON(d.MustCall("refresh", R"({"servers":["s"]})")),
            R"({"loaded":{"s":{"tool_count":5}},"failed":{}})");
  EXPECT_EQ(lines(starts), 1);
  EXPECT_EQ(d.StateOf("s"), "running");
}

TEST(LifecycleTest, DownRightAfterUpAnswersTheServersLateRequests) {
  // The server asks for roots a moment after the handshake and, like a
  // server whose pending request keeps it alive, ignores the end of its
  // input until answered.
  DaemonFixture d;
  const std::string record = d.WorkDir() + "/record";
  ASSERT_TRUE(
      d.StartWith(one("s", DaemonFixture::TestServer({"--ask-client", "--ask-delay", "150",
                                                      "--await-answers", "--record", record}))))
      << d.Stderr();
  d.MustCall("up", R"({"servers":["s"]})");
  const auto t0 = SteadyClock::now();
  d.MustCall("down", R"({"servers":["s"]})");
  // Within the termination grace (5 s) by a wide margin.
  EXPECT_LT(since(t0), 3s);
  const std::string rec = ReadFile(record);
  EXPECT_NE(rec.find(R"("result":{"roots":[]})"), std::string::npos) << rec;
}

TEST(LifecycleTest, AStartThatNeverAnswersIsBoundedAndBlocksNoStatus) {
  // The server answers initialize on its first run only: `up --lazy` works,
  // the restart by exec never gets an answer.
  DaemonFixture d;
  const std::string once = d.WorkDir() + "/initialized-once";
  base::Json defs = one("mute", DaemonFixture::TestServer({"--initialize-once", once}));
  defs["other"] = DaemonFixture::TestServer();
  ASSERT_TRUE(d.StartWith(defs)) << d.Stderr();
  d.MustCall("up", R"({"servers":["mute"],"lazy":true})");
  d.MustCall("up", R"({"servers":["other"]})");
  ASSERT_EQ(d.StateOf("mute"), "idle");

  std::optional<Result<base::Json>> exec;
  const auto t0 = SteadyClock::now();
  std::thread caller([&] { exec = d.Call("exec", base::Json::parse(R"({"tool":"mute.echo"})")); });
  ASSERT_TRUE(d.WaitForLog("handleExec: server mute is idle, restarting"));
  // Status and tool lookups and calls on a running server go on meanwhile.
  const auto t1 = SteadyClock::now();
  EXPECT_EQ(d.StateOf("other"), "running");
  EXPECT_EQ(d.MustCall("tools", R"({"server":"other"})").size(), 5u);
  EXPECT_TRUE(d.MustCall("exec", R"({"tool":"other.echo"})").contains("content"));
  EXPECT_LT(since(t1), 10s);
  EXPECT_FALSE(exec.has_value());

  caller.join();
  ASSERT_TRUE(exec && !*exec);
  EXPECT_EQ(exec->error().Text(),
            "RPC error -32000: failed to restart server mute: failed to connect to MCP server: "
            "failed to initialize: request timed out");
  EXPECT_GE(since(t0), 29s);
  EXPECT_LT(since(t0), 60s);
  EXPECT_EQ(d.StateOf("mute"), "idle");  // a failed start leaves the idle entry

  // A shutdown while such a start is pending still ends the daemon.
  std::thread again([&] { (void)d.Call("exec", base::Json::parse(R"({"tool":"mute.echo"})")); });
  ASSERT_TRUE(
      WaitFor([&] { return d.CountInLog("handleExec: server mute is idle, restarting") == 2; }));
  (void)d.Call("shutdown");
  EXPECT_TRUE(d.WaitExit(20s).has_value()) << d.Stderr();
  again.join();
}

TEST(LifecycleTest, TheIdleCheckerLeavesALongCallAlone) {
  DaemonFixture d;
  ASSERT_TRUE(d.StartWith(one("s", DaemonFixture::TestServer()),
                          "  default_idle_timeout: 1s\n  idle_check_interval: 200ms\n"))
      << d.Stderr();
  d.MustCall("up", R"({"servers":["s"]})");
  // Most of the timeout passes before the call; the call outlasts it.
  std::this_thread::sleep_for(800ms);
  auto r = d.Call("exec", base::Json::parse(R"({"tool":"s.slow","args":{"ms":2500}})"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)["content"][0]["text"], "slept 2500 ms");
  EXPECT_EQ(d.StateOf("s"), "running");
  // Idle after the call as usual.
  EXPECT_TRUE(WaitFor([&] { return d.StateOf("s") == "idle"; }, 10s));
}

TEST(LifecycleTest, DownDuringTheRestartDelayIsNotUndone) {
  DaemonFixture d;
  ASSERT_TRUE(d.StartWith(one("s", DaemonFixture::TestServer()),
                          "  restart_policy:\n    default: always\n"))
      << d.Stderr();
  d.MustCall("up", R"({"servers":["s"]})");
  (void)d.Call("exec", base::Json::parse(R"({"tool":"s.exit","args":{"code":2}})"));
  ASSERT_TRUE(d.WaitForLog("Restarting server s in 1s (attempt 1/3)", 15s)) << d.Stderr();
  d.MustCall("down", R"({"servers":["s"]})");
  ASSERT_TRUE(d.WaitForLog(
      "Server s was stopped or replaced during the restart delay, restart dropped", 15s))
      << d.Stderr();
  EXPECT_EQ(d.StateOf("s"), "stopped");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(d.StateOf("s"), "stopped");
  EXPECT_EQ(d.CountInLog("Successfully restarted server s"), 0);
}

}  // namespace
}  // namespace zorvel::testing
