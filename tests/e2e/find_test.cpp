// The tool finder through the real client and daemon: `zorvel find` and the
// "find" method rank the tools of running servers and of servers known
// only from the cache, and leave out servers the daemon has never seen.
#include <gtest/gtest.h>

#include "e2e/daemon_fixture.h"

namespace zorvel::testing {
namespace {

base::Json servers() {
  base::Json j = base::Json::object();
  j["fs"] = DaemonFixture::TestServer({"--no-builtins", "--tool", "read_file:Read a file from disk",
                                       "--tool", "write_file:Write a file to disk"});
  j["git"] = DaemonFixture::TestServer({"--no-builtins", "--tool",
                                        "commit:Record changes to the repository", "--tool",
                                        "status:Show the working tree status"});
  j["weather"] = DaemonFixture::TestServer(
      {"--no-builtins", "--tool", "forecast:Weather forecast for a city"});
  return j;
}

std::vector<std::string> names(const base::Json& result) {
  std::vector<std::string> out;
  for (const auto& r : result["results"]) out.push_back(r["name"].get<std::string>());
  return out;
}

TEST(FindTest, RanksRunningAndCachedToolsOnly) {
  DaemonFixture d;
  ASSERT_TRUE(d.StartWith(servers())) << d.Stderr();
  // Never started, never cached: nothing to find yet.
  EXPECT_TRUE(names(d.MustCall("find", R"({"query":"read a file"})")).empty());

  d.MustCall("up", R"({"servers":["fs"]})");     // running
  d.MustCall("load", R"({"servers":["git"]})");  // cached, not running
  ASSERT_EQ(d.StateOf("git"), "stopped");

  auto hit = d.MustCall("find", R"({"query":"read a file","top_k":1})");
  ASSERT_EQ(names(hit), std::vector<std::string>{"fs.read_file"});
  EXPECT_EQ(hit["results"][0]["server"], "fs");
  EXPECT_EQ(hit["results"][0]["tool"], "read_file");
  EXPECT_EQ(hit["results"][0]["description"], "Read a file from disk");
  EXPECT_TRUE(hit["results"][0]["inputSchema"].is_object());
  EXPECT_GT(hit["results"][0]["score"].get<double>(), 0);

  EXPECT_EQ(names(d.MustCall("find", R"({"query":"record my changes in the repository"})"))[0],
            "git.commit");
  EXPECT_TRUE(names(d.MustCall("find", R"({"query":"forecast"})")).empty());

  // A server started later joins the index at the next query.
  d.MustCall("up", R"({"servers":["weather"]})");
  EXPECT_EQ(names(d.MustCall("find", R"({"query":"will it rain, weather forecast"})"))[0],
            "weather.forecast");

  EXPECT_EQ(d.CallError("find", R"({"query":"  "})"), "query is required");
  EXPECT_EQ(d.CallError("find", R"({"query":"x","top_k":"ten"})"),
            "invalid params: cannot unmarshal string into field FindParams.top_k of type int");
}

TEST(FindTest, Command) {
  DaemonFixture d;
  ASSERT_TRUE(d.StartWith(servers())) << d.Stderr();
  d.MustCall("up", R"({"servers":["fs","git"]})");

  ASSERT_EQ(d.RunOnce({"find", "write", "a", "file", "-k", "1"}, "table"), 0)
      << d.ErrorOutput("table");
  EXPECT_EQ(d.Output("table").substr(0, d.Output("table").find('\n')),
            "TOOL           SCORE  DESCRIPTION");
  EXPECT_NE(d.Output("table").find("fs.write_file"), std::string::npos) << d.Output("table");
  EXPECT_EQ(d.Output("table").find("git."), std::string::npos) << d.Output("table");

  ASSERT_EQ(d.RunOnce({"find", "repository status", "--json"}, "json"), 0);
  auto parsed = base::ParseJSON(d.Output("json"));
  ASSERT_TRUE(parsed) << d.Output("json");
  ASSERT_TRUE(parsed->is_array());
  EXPECT_EQ((*parsed)[0]["name"], "git.status");

  ASSERT_EQ(d.RunOnce({"find", "zzzz"}, "none"), 0);
  EXPECT_EQ(d.Output("none"), "No tools found.\n");
  EXPECT_EQ(d.RunOnce({"find"}, "noargs"), 1);
}

}  // namespace
}  // namespace zorvel::testing
