// The tool methods against the real daemon and test servers.
#include <gtest/gtest.h>

#include <set>

#include "e2e/daemon_fixture.h"

namespace zorvel::testing {
namespace {

// Returned as a set, so comparisons ignore the order in which the daemon lists the tools; a name
// listed twice would go unnoticed too.
std::set<std::string> names(const base::Json& list) {
  std::set<std::string> out;
  for (const auto& t : list) out.insert(t["name"].get<std::string>());
  return out;
}

// One server for each case of the catalogue test: started, started then stopped, and not started
// at all. A tool is given as name:description, so "beta:" has an empty description.
base::Json defs() {
  base::Json j = base::Json::object();
  j["run"] = DaemonFixture::TestServer({"--no-builtins", "--tool", "alpha:first tool", "--tool", "beta:"});
  j["cached"] = DaemonFixture::TestServer({"--no-builtins", "--tool", "gamma:cached tool"});
  j["never"] = DaemonFixture::TestServer({"--no-builtins", "--tool", "delta:never started"});
  return j;
}

// The order of calls matters: "up" must come before "down" for cached, since it is the run that
// makes its tool known, while never is named in neither call.
TEST(ToolMethodsTest, CatalogueAndToolListsPerServer) {
  DaemonFixture d;
  ASSERT_TRUE(d.StartWith(defs())) << d.Stderr();
  d.MustCall("up", R"({"servers":["run","cached"]})");
  d.MustCall("down", R"({"servers":["cached"]})");  // its tools stay in the cache

  // Whole lines are kept as compact text, so the comparisons also pin the member order and any
  // extra member. A server absent from the answer reads as an empty string and fails.
  std::map<std::string, std::string> catalogue;
  for (const auto& line : d.MustCall("tools", "{}")) catalogue[line["name"]] = base::CompactJSON(line);
  EXPECT_EQ(catalogue["run"], R"({"name":"run","type":"stdio","tool_count":2,"state":"running"})");
  EXPECT_EQ(catalogue["cached"], R"({"name":"cached","type":"stdio","tool_count":1,"state":"stopped"})");
  // The definition offers delta, yet the count is 0: the daemon learns of tools only by running
  // the server.
  EXPECT_EQ(catalogue["never"], R"({"name":"never","type":"stdio","tool_count":0,"state":"stopped"})");

  // The exact text shows two omissions: beta has no description member rather than an empty one,
  // and inputSchema is left out unless verbose is asked for.
  base::Json run = d.MustCall("tools", R"({"server":"run"})");
  EXPECT_EQ(base::CompactJSON(run),
            R"([{"name":"run.alpha","description":"first tool"},{"name":"run.beta"}])");
  base::Json verbose = d.MustCall("tools", R"({"server":"run","verbose":true})");
  ASSERT_EQ(verbose.size(), 2u);
  EXPECT_TRUE(verbose[0].contains("inputSchema"));

  EXPECT_EQ(base::CompactJSON(d.MustCall("tools", R"({"server":"cached"})")),
            R"([{"name":"cached.gamma","description":"cached tool"}])");
  // No known tools is an empty list, not an error.
  EXPECT_EQ(d.MustCall("tools", R"({"server":"never"})"), base::Json::array());
  // "all" lists registered tools only; "server" wins over it.
  EXPECT_EQ(names(d.MustCall("tools", R"({"all":true})")),
            (std::set<std::string>{"run.alpha", "run.beta"}));
  // Were "all" to win, this would give run.alpha and run.beta.
  EXPECT_EQ(names(d.MustCall("tools", R"({"all":true,"server":"cached"})")),
            (std::set<std::string>{"cached.gamma"}));
}

// one and two share a definition, so a bare "echo" matches both, while "only" exists in solo
// alone. never is configured but not brought up.
TEST(ToolMethodsTest, ExecByFullAndBareNameAndItsFailures) {
  DaemonFixture d;
  base::Json j = base::Json::object();
  j["one"] = DaemonFixture::TestServer();
  j["two"] = DaemonFixture::TestServer();
  j["solo"] = DaemonFixture::TestServer({"--no-builtins", "--tool", "only:"});
  j["never"] = DaemonFixture::TestServer();
  ASSERT_TRUE(d.StartWith(j)) << d.Stderr();
  d.MustCall("up", R"({"servers":["one","two","solo"]})");

  // echo answers with its arguments as text, so {"x":1} comes back as an escaped string.
  EXPECT_EQ(base::CompactJSON(d.MustCall("exec", R"({"tool":"one.echo","args":{"x":1}})")),
            R"({"content":[{"type":"text","text":"{\"x\":1}"}]})");
  // Leaving out "args" is accepted.
  EXPECT_EQ(d.MustCall("exec", R"({"tool":"only"})")["content"][0]["type"], "text");
  EXPECT_TRUE(d.WaitForLog("handleExec: resolved only to server=solo tool=only"));
  EXPECT_TRUE(d.WaitForLog("handleExec: tool one.echo executed successfully"));

  // Only the two candidate servers are checked, so the message may be reworded freely.
  const std::string ambiguous = d.CallError("exec", R"({"tool":"echo"})");
  EXPECT_NE(ambiguous.find("one"), std::string::npos) << ambiguous;
  EXPECT_NE(ambiguous.find("two"), std::string::npos) << ambiguous;
  // Not found, with what to do when the server is only stopped.
  const std::vector<std::pair<std::string, std::string>> unknown = {
      {"never.echo",
       "tool \"never.echo\" not found\n\nSuggestion: server never is stopped: run `zorvel up never`"},
      {"one.nope", "tool \"one.nope\" not found"},
      {"ghost.echo", "tool \"ghost.echo\" not found"},
      {".echo", "tool \".echo\" not found"},
  };
  // Only never is both configured and stopped, so only it gets the suggestion; one is running,
  // ghost is not configured and ".echo" has an empty server part.
  for (const auto& [tool, text] : unknown) {
    EXPECT_EQ(d.CallError("exec", base::CompactJSON(base::Json{{"tool", tool}})), text) << tool;
  }
  EXPECT_TRUE(d.WaitForLog("handleExec: failed to resolve tool never.echo: "));

  // A tool that reports failure still makes a successful call: MustCall passes and the failure
  // shows as is_error in the result.
  base::Json failed = d.MustCall("exec", R"({"tool":"one.fail"})");
  EXPECT_EQ(base::CompactJSON(failed),
            R"({"content":[{"type":"text","text":"tool failed on purpose"}],"is_error":true})");

  // nullopt stands for no params at all, unlike "{}", and is reported as a parse of empty input.
  EXPECT_EQ(d.CallError("exec", std::nullopt), "invalid params: unexpected end of JSON input");
  EXPECT_TRUE(d.WaitForLog("handleExec: invalid params: unexpected end of JSON input"));
}

TEST(ToolMethodsTest, ExecRestartsAnIdleServer) {
  DaemonFixture d;
  base::Json j = base::Json::object();
  j["sleepy"] = DaemonFixture::TestServer();
  ASSERT_TRUE(d.StartWith(j)) << d.Stderr();
  d.MustCall("up", R"({"lazy":true})");
  // Guards the premise: with the server already running, the exec below would succeed without any
  // restart.
  ASSERT_EQ(d.StateOf("sleepy"), "idle");
  EXPECT_EQ(d.MustCall("exec", R"({"tool":"sleepy.echo","args":{}})")["content"][0]["text"], "{}");
  EXPECT_TRUE(d.WaitForLog("handleExec: server sleepy is idle, restarting"));
  EXPECT_EQ(d.StateOf("sleepy"), "running");
}

TEST(ToolMethodsTest, ExecOfAStoppedServersToolIsNotFound) {
  // Stopping unregisters the tools (unlike idling), so nothing resolves;
  // the error says how to start the server.
  DaemonFixture d;
  base::Json j = base::Json::object();
  j["s"] = DaemonFixture::TestServer();
  ASSERT_TRUE(d.StartWith(j)) << d.Stderr();
  d.MustCall("up", "{}");
  d.MustCall("down", R"({"servers":["s"]})");
  EXPECT_EQ(d.CallError("exec", R"({"tool":"s.echo"})"),
            "tool \"s.echo\" not found\n\nSuggestion: server s is stopped: run `zorvel up s`");
}

// A minimal stdio MCP server whose only tool answers with an empty result
// (no "content" member), which our test server never does.
constexpr char kQuietServer[] = R"(while IFS= read -r line; do
  id=$(printf '%s\n' "$line" | sed -n 's/.*"id":\([^,}]*\).*/\1/p')
  case "$line" in
    *'"method":"initialize"'*) printf '{"jsonrpc":"2.0","id":%s,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"quiet","version":"1"}}}\n' "$id";;
    *'"method":"tools/list"'*) printf '{"jsonrpc":"2.0","id":%s,"result":{"tools":[{"name":"hush","inputSchema":{"type":"object"}}]}}\n' "$id";;
    *'"method":"tools/call"'*) printf '{"jsonrpc":"2.0","id":%s,"result":{}}\n' "$id";;
  esac
done
)";

// The script copies each request's id into its reply and stays silent on any other method.
TEST(ToolMethodsTest, ExecOfAToolWithoutContent) {
  DaemonFixture d;
  // The definition names quiet.sh by a relative path, so the script has to lie in the directory
  // the server is run from, and be there before "up".
  WriteFile(d.WorkDir() + "/quiet.sh", kQuietServer);
  base::Json j = base::Json::object();
  j["quiet"] = base::Json::parse(R"({"command":"/bin/sh","args":["quiet.sh"]})");
  ASSERT_TRUE(d.StartWith(j)) << d.Stderr();
  d.MustCall("up", "{}");
  // The empty result passes through as it is, with no "content" or "is_error" member added.
  EXPECT_EQ(base::CompactJSON(d.MustCall("exec", R"({"tool":"quiet.hush"})")), "{}");
}

}  // namespace
}  // namespace zorvel::testing
