// Start-up and shutdown of the real daemon process.
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/daemon_fixture.h"
#include "ipc/client.h"

namespace zorvel::testing {
namespace {

using namespace std::chrono_literals;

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
  EXPECT_EQ(out.rfind("Starting zorvel daemon...\nConfig: \n", 0), 0u) << out;
  EXPECT_NE(out.find("Daemon started successfully\n"
                     "Idle checker running (interval: 45s, timeout: 5m0s)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("HTTP gateway"), std::string::npos);

  auto r = d.Call("shutdown");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->is_null());
  ASSERT_EQ(d.WaitExit(30s), 0) << d.Stderr();
  EXPECT_NE(d.Stdout().find("\nShutting down daemon...\n"), std::string::npos);
}

TEST(DaemonStartupTest, ConfigFlagIsEchoedAndBareDaemonRuns) {
  DaemonFixture d;
  WriteFile(d.WorkDir() + "/other.yml", DaemonFixture::Settings());
  d.WriteServers(base::Json::object());
  ASSERT_TRUE(d.Start({"--config", "other.yml", "daemon"})) << d.Stderr();
  EXPECT_NE(d.Stdout().find("Config: other.yml\n"), std::string::npos) << d.Stdout();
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

TEST(DaemonStartupTest, SecondInterruptDoesNotCutShutdownShort) {
  DaemonFixture d;
  d.WriteSettings(DaemonFixture::Settings());
  d.WriteServers(base::Json::object());
  ASSERT_TRUE(d.Start()) << d.Stderr();
  auto held = d.Connect();  // an open connection the shutdown must wait for
  ASSERT_TRUE(held) << held.error().Text();
  ASSERT_TRUE((*held)->Call("ps", base::Json::object()));
  d.Signal(SIGINT);
  ASSERT_TRUE(WaitFor([&] { return d.Stdout().find("Shutting down daemon") != std::string::npos; }));
  d.Signal(SIGINT);
  EXPECT_FALSE(d.WaitExit(1s)) << "ended while a connection was open";
  held->reset();  // closing the connection lets the shutdown finish
  EXPECT_EQ(d.WaitExit(30s), 0);
}

}  // namespace
}  // namespace zorvel::testing
