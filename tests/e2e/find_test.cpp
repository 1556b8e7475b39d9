// The tool finder through the real client and daemon: `zorvel find` and the
// "find" method rank the tools of running servers and of servers known
// only from the cache, and leave out servers the daemon has never seen.
#include <gtest/gtest.h>

#include "e2e/daemon_fixture.h"
#include "fixtures/fake_llm.h"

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

// With --rerank the configured model orders the finder's best candidates;
// a model that fails leaves the finder's order; without a model the flag
// is refused and no search runs.
TEST(FindTest, RerankAsksTheModel) {
  FakeLLM llm;
  ASSERT_TRUE(llm.Ready());
  DaemonFixture d;
  d.WriteSettings(DaemonFixture::Settings() + "llm:\n  enabled: true\n  base_url: " +
                  llm.BaseURL() + "\n  api_key: test-key\n  model: fake-model\n");
  d.WriteServers(servers());
  ASSERT_TRUE(d.Start()) << d.Stderr();
  d.MustCall("up", R"({"servers":["fs","git"]})");
  const auto reranks = [&] {
    int n = 0;
    for (const auto& r : llm.Requests()) n += r["op"] == "rerank";
    return n;
  };

  const auto plain = names(d.MustCall("find", R"({"query":"read or write a file","top_k":2})"));
  ASSERT_EQ(plain, (std::vector<std::string>{"fs.read_file", "fs.write_file"}));
  EXPECT_EQ(reranks(), 0);

  llm.Script({{"rerank", {{"content", "[2, 1]"}}}});
  EXPECT_EQ(names(d.MustCall("find", R"({"query":"read or write a file","top_k":2,"rerank":true})")),
            (std::vector<std::string>{"fs.write_file", "fs.read_file"}));
  EXPECT_EQ(reranks(), 1);
  // The model's prompt names the candidates by their full names.
  EXPECT_NE(llm.Requests().back()["body"].get<std::string>().find("fs.write_file"),
            std::string::npos);

  // top_k cuts after the model's order.
  ASSERT_EQ(d.RunOnce({"find", "read or write a file", "--rerank", "-k", "1"}, "cli"), 0)
      << d.ErrorOutput("cli");
  EXPECT_NE(d.Output("cli").find("fs.write_file"), std::string::npos) << d.Output("cli");
  EXPECT_EQ(d.Output("cli").find("fs.read_file"), std::string::npos) << d.Output("cli");

  llm.Script({{"rerank", {{"status", 500}, {"error", "overloaded"}}}});
  EXPECT_EQ(names(d.MustCall("find", R"({"query":"read or write a file","top_k":2,"rerank":true})")), plain);

  DaemonFixture bare;
  ASSERT_TRUE(bare.StartWith(servers())) << bare.Stderr();
  const std::string refused = "LLM not enabled. Run 'zorvel config set llm.enabled=true' first";
  EXPECT_EQ(bare.CallError("find", R"({"query":"file","rerank":true})"), refused);
  EXPECT_EQ(bare.RunOnce({"find", "file", "--rerank"}, "refused"), 1);
  EXPECT_NE(bare.ErrorOutput("refused").find(refused), std::string::npos)
      << bare.ErrorOutput("refused");
}

}  // namespace
}  // namespace zorvel::testing
