// Start-up and shutdown of the real daemon process.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "e2e/daemon_fixture.h"
#include "ipc/client.h"

namespace zorvel::testing {
namespace {

using namespace std::chrono_literals;

// Each test runs a real daemon under its own fixture and judges it by exit status, captured output
// and answers to calls. Settings and server definitions go to disk before the start, because the
// daemon reads them while starting; this first test leaves the settings out and expects status 1
// with nothing on standard output. The later tests end the daemon by a call, by a signal or
// through the fixture, and an orderly end gives status 0. Nothing is shared between tests, so they
// can run in any order.
TEST(DaemonStartupTest, MissingSettingsFailsBeforeTheReport) {
  DaemonFixture d;
  d.Spawn();
  ASSERT_EQ(d.WaitExit(30s), 1);
  EXPECT_EQ(d.Stdout(), "");
  EXPECT_NE(d.Stderr().find("Error: failed to load config: no config file found (searched: "
                            "./zorvel.yml, ~/.zorvel/zorvel.yml)"),
            std::string::npos)
      << d.Stderr();
}

TEST(DaemonStartupTest, ReportsStartAndShutsDownOnRequest) {
  DaemonFixture d;
  d.WriteSettings(DaemonFixture::Settings("  idle_check_interval: 45s\n"));
  d.WriteServers(base::Json::object());
  ASSERT_TRUE(d.Start()) << d.Stderr();
  const std::string out = d.Stdout();
  // The flag as given (none), then the file read.
  EXPECT_EQ(out.rfind("Starting zorvel daemon...\nConfig: \nSettings: " + d.WorkDir() +
                          "/zorvel.yml\n",
                      0),
            0u)
      << out;
  // The 45s comes from the settings line added above, so this also shows that the file's value
  // reached the idle checker.
  EXPECT_NE(out.find("Daemon started successfully\n"
                     "Idle checker running (interval: 45s, timeout: 5m0s)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("HTTP gateway"), std::string::npos);

  // The caller still gets its answer, a success holding JSON null, although the call ends the
  // process; the exit is awaited separately.
  auto r = d.Call("shutdown");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->is_null());
  ASSERT_EQ(d.WaitExit(30s), 0) << d.Stderr();
  EXPECT_NE(d.Stdout().find("\nShutting down daemon...\n"), std::string::npos);
}

TEST(DaemonStartupTest, ConfigFlagIsEchoedAndBareDaemonRuns) {
  DaemonFixture d;
  // The settings exist only under this name, so the start depends on the flag being followed.
  WriteFile(d.WorkDir() + "/other.yml", DaemonFixture::Settings());
  d.WriteServers(base::Json::object());
  ASSERT_TRUE(d.Start({"--config", "other.yml", "daemon"})) << d.Stderr();
  EXPECT_NE(d.Stdout().find("Config: other.yml\nSettings: " + d.WorkDir() + "/other.yml\n"),
            std::string::npos)
      << d.Stdout();
  EXPECT_EQ(d.Stop(), 0);
}

TEST(DaemonStartupTest, SecondDaemonOfTheSameUserFailsAndFirstKeepsServing) {
  DaemonFixture first;
  first.WriteSettings(DaemonFixture::Settings());
  first.WriteServers(base::Json::object());
  ASSERT_TRUE(first.Start()) << first.Stderr();

  // The same home, directory, socket and user: a second run of one user.
  EXPECT_EQ(first.RunOnce({"daemon", "run"}, "second"), 1);
  EXPECT_NE(first.Output("second").find("Starting zorvel daemon...\n"), std::string::npos);
  EXPECT_EQ(first.Output("second").find("Daemon started successfully"), std::string::npos);
  EXPECT_NE(first.ErrorOutput("second").find("Error: failed to start IPC server: failed to listen: "),
            std::string::npos)
      << first.ErrorOutput("second");

  // Asked after the second run has exited, so it would show if that run had taken the endpoint
  // from the first on its way out.
  auto ps = first.Call("ps", base::Json::object());
  EXPECT_TRUE(ps) << ps.error().Text();
}

TEST(DaemonStartupTest, TerminateSignalEndsWithStatusZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    DaemonFixture d;
    d.WriteSettings(DaemonFixture::Settings());
    d.WriteServers(base::Json::object());
    ASSERT_TRUE(d.Start()) << d.Stderr();
    d.Signal(sig);
    EXPECT_EQ(d.WaitExit(30s), 0) << sig;
    EXPECT_NE(d.Stdout().find("\nShutting down daemon...\n"), std::string::npos);
  }
}

// The shutdown waits for a call that was running when it began (an idle
// connection does not hold it up), and a second interrupt does not cut that
// wait short.
TEST(DaemonStartupTest, SecondInterruptDoesNotCutShutdownShort) {
  DaemonFixture d;
  base::Json servers = base::Json::object();
  servers["run"] = DaemonFixture::TestServer();
  ASSERT_TRUE(d.StartWith(servers)) << d.Stderr();
  d.MustCall("up", R"({"servers":["run"]})");
  auto idle = d.Connect();  // open, between calls
  ASSERT_TRUE(idle) << idle.error().Text();
  ASSERT_TRUE((*idle)->Call("ps", base::Json::object()));
  // The call blocks for about 4 s, so it needs its own thread. The future is destroyed before the
  // fixture and its destructor waits for that thread, so the lambda does not outlive d.
  auto running = std::async(std::launch::async, [&] {
    return d.Call("exec", base::Json{{"tool", "run.slow"}, {"args", {{"ms", 4000}}}});
  });
  // Signalling before the tool call has reached its handler could start the shutdown with nothing
  // to wait for.
  ASSERT_TRUE(d.WaitForLog("handleExec: executing tool run.slow")) << d.Stderr();
  d.Signal(SIGINT);
  ASSERT_TRUE(WaitFor([&] { return d.Stdout().find("Shutting down daemon") != std::string::npos; }));
  // Sent only once the first has taken effect, since two pending signals of the same kind may
  // merge into one.
  d.Signal(SIGINT);
  // No status within 1 s means the process still runs; an exit with status 0 would be a set
  // optional and fail here.
  EXPECT_FALSE(d.WaitExit(1s)) << "ended while a call was running";
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  auto answer = running.get();
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ((*answer)["content"][0]["text"], "slept 4000 ms") << *answer;
  EXPECT_EQ(d.WaitExit(30s), 0);
}

}  // namespace
}  // namespace zorvel::testing
