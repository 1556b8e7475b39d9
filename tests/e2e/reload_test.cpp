// Reloading the server definitions: the "reload" method and SIGHUP.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>

#include "e2e/daemon_fixture.h"

namespace zorvel::testing {
namespace {

using namespace std::chrono_literals;

// Starts a daemon on small sets of server definitions, reloads them and reads the outcome from the
// log and the server states. A reload's answer carries just a status, so the started and stopped
// counts have to come from the log. The definitions are built afresh on each call, which lets a
// test add or erase an entry before writing them out.
base::Json three() {
  base::Json j = base::Json::object();
  for (const char* name : {"a", "b", "c"}) j[name] = DaemonFixture::TestServer({"--no-builtins", "--tool", "t:"});
  return j;
}

TEST(ReloadTest, StartsTheMissingAndStopsTheRemoved) {
  DaemonFixture d;
  ASSERT_TRUE(d.StartWith(three())) << d.Stderr();
  // With a running, the reload has b and c left to start, hence 2 in the log line below.
  d.MustCall("up", R"({"servers":["a"]})");
  EXPECT_EQ(base::CompactJSON(d.MustCall("reload", "{}")), R"({"status":"ok"})");
  EXPECT_TRUE(d.WaitForLog("Config reload complete: 2 servers started, 0 servers stopped"));
  EXPECT_TRUE(d.WaitForLog("Starting server b (added to config)"));
  for (const char* name : {"a", "b", "c"}) EXPECT_EQ(d.StateOf(name), "running") << name;

  base::Json fewer = three();
  fewer.erase("b");
  d.WriteServers(fewer);
  d.MustCall("reload", "{}");
  EXPECT_TRUE(d.WaitForLog("Stopping server b (removed from config)"));
  EXPECT_TRUE(d.WaitForLog("Config reload complete: 0 servers started, 1 servers stopped"));
  // The tool list has to lose b.t along with the server.
  std::set<std::string> registered;
  for (const auto& t : d.MustCall("tools", R"({"all":true})")) registered.insert(t["name"]);
  EXPECT_EQ(registered, (std::set<std::string>{"a.t", "c.t"}));
}

TEST(ReloadTest, UnreadableDefinitionsFailAndChangeNothing) {
  DaemonFixture d;
  ASSERT_TRUE(d.StartWith(three())) << d.Stderr();
  d.MustCall("up", R"({"servers":["a"]})");
  WriteFile(d.WorkDir() + "/mcpserver.json", "{not json");
  EXPECT_EQ(d.CallError("reload", "{}").rfind("failed to load MCP server config: ", 0), 0u)
      << d.CallError("reload", "{}");
  EXPECT_EQ(d.CountInLog("Config reload complete"), 0);
  d.WriteServers(three());
  EXPECT_EQ(d.StateOf("a"), "running");
  // A reload that went through would have started b, as in the first test.
  EXPECT_EQ(d.StateOf("b"), "stopped");
}

TEST(ReloadTest, HangUpSignalReloadsAndCountsFailedStarts) {
  DaemonFixture d;
  base::Json defs = three();
  defs["broken"] = DaemonFixture::TestServer({"--fail-initialize"});
  ASSERT_TRUE(d.StartWith(defs)) << d.Stderr();
  d.Signal(SIGHUP);
  EXPECT_TRUE(d.WaitForLog("Received SIGHUP, reloading configuration...", 15s)) << d.Stderr();
  // The count covers attempted starts: three good servers and broken make 4, although broken
  // fails.
  EXPECT_TRUE(d.WaitForLog("Config reload complete: 4 servers started, 0 servers stopped", 30s))
      << d.Stderr();
  EXPECT_TRUE(d.WaitForLog("Failed to start server broken: "));
  EXPECT_EQ(d.StateOf("c"), "running");
  EXPECT_TRUE(d.Running());
}

}  // namespace
}  // namespace zorvel::testing
