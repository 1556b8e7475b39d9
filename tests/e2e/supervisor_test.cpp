// Crash restarts of the real daemon's supervisor, with test servers that
// exit when their "exit" tool is called.
#include <gtest/gtest.h>

#include "e2e/daemon_fixture.h"

namespace zorvel::testing {
namespace {

using namespace std::chrono_literals;

base::Json one(const char* name, const base::Json& def) {
  base::Json j = base::Json::object();
  j[name] = def;
  return j;
}

// For "s" this sends {"tool":"s.exit","args":{"code":2}}. The name goes in unescaped, so it must
// hold no quotes or backslashes. Nothing here waits for the daemon to notice the exit; callers
// wait for a log line or a state.
void crash(DaemonFixture& d, const std::string& server) {
  // The call itself fails when the child goes away under it.
  (void)d.Call("exec", base::Json::parse(R"({"tool":")" + server + R"(.exit","args":{"code":2}})"));
}

// The first delay is 1s, the second is held to the backoff_max of 1500ms. A successful restart
// does not reset the count: it goes from 1/2 to 2/2, and the third crash exceeds the limit.
TEST(SupervisorE2ETest, RestartsWithGrowingDelaysThenGivesUp) {
  DaemonFixture d;
  ASSERT_TRUE(d.StartWith(one("s", DaemonFixture::TestServer()),
                          "  restart_policy:\n    default: always\n    max_retries: 2\n"
                          "    backoff_max: 1500ms\n"))
      << d.Stderr();
  d.MustCall("up", "{}");

  crash(d, "s");
  ASSERT_TRUE(d.WaitForLog("Restarting server s in 1s (attempt 1/2)", 15s)) << d.Stderr();
  // The next crash needs a live process, so each round waits for its restart. The count covers the
  // whole log, hence 1 here and 2 in the next round.
  ASSERT_TRUE(WaitFor([&] { return d.CountInLog("Successfully restarted server s") == 1; }, 15s));
  EXPECT_EQ(d.StateOf("s"), "running");
  EXPECT_EQ(d.CountInLog("has exited unexpectedly"), 1);

  crash(d, "s");
  ASSERT_TRUE(d.WaitForLog("Restarting server s in 1.5s (attempt 2/2)", 15s)) << d.Stderr();
  ASSERT_TRUE(WaitFor([&] { return d.CountInLog("Successfully restarted server s") == 2; }, 15s));

  crash(d, "s");
  ASSERT_TRUE(d.WaitForLog("Server s exceeded max retries (2), giving up", 15s)) << d.Stderr();
  EXPECT_EQ(d.StateOf("s"), "error");
  EXPECT_EQ(d.CountInLog("Restarting server s"), 2);
  // A call to a server left in "error" goes to its dead session.
  EXPECT_EQ(d.CallError("exec", R"({"tool":"s.echo"})").rfind("tool execution failed: ", 0), 0u);
}

TEST(SupervisorE2ETest, AStartByAnyoneElseResetsTheRestartCount) {
  DaemonFixture d;
  ASSERT_TRUE(d.StartWith(one("s", DaemonFixture::TestServer()),
                          "  restart_policy:\n    default: always\n"))
      << d.Stderr();
  d.MustCall("up", "{}");
  crash(d, "s");
  ASSERT_TRUE(WaitFor([&] { return d.CountInLog("Successfully restarted server s") == 1; }, 15s))
      << d.Stderr();
  // A fresh start, not the supervisor's (an `up` alone leaves it running).
  d.MustCall("down", R"({"servers":["s"]})");
  d.MustCall("up", R"({"servers":["s"]})");
  crash(d, "s");
  ASSERT_TRUE(WaitFor([&] { return d.CountInLog("Successfully restarted server s") == 2; }, 15s))
      << d.Stderr();
  // Both crashes are logged as attempt 1 of 3; without the reset the second would be attempt 2/3.
  EXPECT_EQ(d.CountInLog("Restarting server s in 1s (attempt 1/3)"), 2) << d.Stderr();
  EXPECT_EQ(d.CountInLog("attempt 2/3"), 0);
}

TEST(SupervisorE2ETest, NeverPolicyMarksErrorWithoutRestart) {
  DaemonFixture d;
  ASSERT_TRUE(d.StartWith(one("s", DaemonFixture::TestServer()),
                          "  restart_policy:\n    default: never\n"))
      << d.Stderr();
  d.MustCall("up", "{}");
  crash(d, "s");
  ASSERT_TRUE(WaitFor([&] { return d.StateOf("s") == "error"; }, 15s));
  EXPECT_TRUE(d.WaitForLog("Server s crashed but restart policy is 'never'"));
  // The text leaves out the server name, so a restart of any server would be counted.
  EXPECT_EQ(d.CountInLog("Restarting server"), 0);
}

TEST(SupervisorE2ETest, FailedRestartLeavesErrorAndNoFurtherAttempt) {
  DaemonFixture d;
  ASSERT_TRUE(d.StartWith(one("s", DaemonFixture::TestServer()),
                          "  restart_policy:\n    default: on-failure\n"))
      << d.Stderr();
  d.MustCall("up", "{}");
  // This must come after up, which needs the definition, and before the crash, so that the restart
  // already meets the empty set.
  d.WriteServers(base::Json::object());  // the restart will not find it
  crash(d, "s");
  ASSERT_TRUE(d.WaitForLog("Failed to restart server s: server \"s\" not found in config", 15s))
      << d.Stderr();
  EXPECT_EQ(d.StateOf("s"), "error");
  // Later polls leave the "error" entry alone.
  EXPECT_FALSE(d.WaitForLog("attempt 2/3", 2500ms));
  EXPECT_EQ(d.CountInLog("has exited unexpectedly"), 1);
}

// The policy is always, so an idle or stopped server taken for a crash would be logged and
// restarted.
TEST(SupervisorE2ETest, IdledAndStoppedServersAreNotCrashes) {
  DaemonFixture d;
  base::Json defs = one("idle", DaemonFixture::TestServer());
  defs["gone"] = DaemonFixture::TestServer();
  ASSERT_TRUE(d.StartWith(defs, "  restart_policy:\n    default: always\n")) << d.Stderr();
  d.MustCall("up", R"({"servers":["idle"],"lazy":true})");
  d.MustCall("up", R"({"servers":["gone"]})");
  d.MustCall("down", R"({"servers":["gone"]})");
  // Absence can be shown only by waiting, so a passing run spends the full 2.5 seconds here.
  EXPECT_FALSE(d.WaitForLog("has exited unexpectedly", 2500ms)) << d.Stderr();
  EXPECT_EQ(d.StateOf("idle"), "idle");
}

}  // namespace
}  // namespace zorvel::testing
