// Tools and results pass through the daemon whole: every member a server
// gives a tool survives the cache (files written before these members were
// kept included), the command line shows titles, hints and structured
// results, and REST answers carry them.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "e2e/daemon_fixture.h"
#include "e2e/gateway_client.h"

namespace zorvel::testing {
namespace {

using base::Json;
using namespace std::chrono_literals;

// The weather tool exactly as the test server lists it.
const Json& weatherTool() {
  static const Json tool = Json::parse(R"js({
    "name": "weather", "title": "Weather Report",
    "description": "Current weather of a city",
    "inputSchema": {"type": "object", "properties": {"city": {"type": "string"}},
                    "required": ["city"]},
    "outputSchema": {"type": "object",
                     "properties": {"temperature": {"type": "number"},
                                    "conditions": {"type": "string"},
                                    "humidity": {"type": "integer"}},
                     "required": ["temperature", "conditions", "humidity"]},
    "annotations": {"title": "Weather", "readOnlyHint": true, "openWorldHint": false},
    "icons": [{"src": "data:image/png;base64,iVBORw0KGgo=", "mimeType": "image/png",
               "sizes": ["16x16"]}],
    "_meta": {"example.com/owner": "tests", "nested": {"n": 1}},
    "x-unknown-member": {"kept": [1, "two", null]}
  })js");
  return tool;
}

// Equal as JSON values, whatever the order of members.
::testing::AssertionResult same(const Json& a, const Json& b) {
  if (nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump())) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << a.dump() << "\n  vs\n" << b.dump();
}

Json named(const Json& list, const std::string& name) {
  for (const auto& t : list) {
    if (t.value("name", "") == name) return t;
  }
  return nullptr;
}

Json richServers() {
  Json j = Json::object();
  j["rich"] = DaemonFixture::TestServer({"--no-builtins", "--rich-tools"});
  return j;
}

Json definitionOf(const Json& catalogue, const std::string& server, const std::string& tool) {
  for (const auto& t : catalogue["tools"]) {
    if (t["server"] == server && t["name"] == tool) return t.value("definition", Json());
  }
  return nullptr;
}

std::string rfc3339Now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The cache keeps a Tool object whole, on disk and across daemons; a cache
// file written before tools were kept whole still reads.
TEST(WholeToolsTest, CacheRoundTripKeepsEveryMember) {
  DaemonFixture d;
  Json servers = richServers();
  // Its tools come only from the old file: it cannot start.
  servers["old"] = DaemonFixture::TestServer({"--fail-initialize"});
  d.WriteSettings(DaemonFixture::Settings());
  d.WriteServers(servers);
  const std::string cache = d.Home() + "/.zorvel/cache";
  ASSERT_EQ(std::system(("mkdir -p '" + cache + "'").c_str()), 0);
  WriteFile(cache + "/old.tools", R"({
  "name": "old",
  "tools": [
    {"name": "read_file", "description": "Read \u003ca\u003e \u0026 b",
     "inputSchema": {"type": "object", "properties": {"path": {"type": "string"}}}},
    {"name": "list", "inputSchema": {"type": "object"}}
  ],
  "description": "",
  "cached_at": ")" + rfc3339Now() + R"(",
  "server_type": "stdio",
  "last_health_check": "0001-01-01T00:00:00Z"
})");
  WriteFile(cache + "/index.json", R"({"version": 1, "servers": {"old": {
    "cache_file": "old.tools", "mtime": 4102444800, "cached_at": ")" +
                                       rfc3339Now() +
                                       R"(", "tool_count": 2, "ttl": 86400000000000}},
    "updated": ")" + rfc3339Now() + R"("})");
  ASSERT_TRUE(d.Start()) << d.Stderr();
  d.MustCall("load", R"({"servers":["rich"]})");  // started, listed, cached, stopped
  ASSERT_EQ(d.StateOf("rich"), "stopped");

  Json cat = d.MustCall("catalogue");
  EXPECT_EQ(definitionOf(cat, "rich", "weather"), weatherTool()) << cat;
  EXPECT_EQ(definitionOf(cat, "old", "read_file"),
            Json::parse(R"({"name":"read_file","description":"Read <a> & b","inputSchema":{"type":"object","properties":{"path":{"type":"string"}}}})"));
  EXPECT_EQ(definitionOf(cat, "old", "list"),
            Json::parse(R"({"name":"list","inputSchema":{"type":"object"}})"));

  // A new daemon reads the same from disk.
  ASSERT_EQ(d.Stop(), 0);
  ASSERT_TRUE(d.Start()) << d.Stderr();
  cat = d.MustCall("catalogue");
  EXPECT_EQ(definitionOf(cat, "rich", "weather"), weatherTool()) << cat;
  EXPECT_EQ(definitionOf(cat, "old", "list"), Json::parse(R"({"name":"list","inputSchema":{"type":"object"}})"));

  // `tools --json` (verbose) gives the whole object under the full name,
  // from the cache as from a running server.
  Json want = weatherTool();
  want["name"] = "rich.weather";
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "running" : "cached");
    if (running) d.MustCall("up", R"({"servers":["rich"]})");
    Json listed = d.MustCall("tools", R"({"server":"rich","verbose":true})");
    ASSERT_TRUE(listed.is_array()) << listed;
    EXPECT_TRUE(same(named(listed, "rich.weather"), want));
  }
}

// `tools -v` shows the title and marks read-only and destructive tools;
// every other line is as before.
TEST(WholeToolsTest, VerboseToolsShowTitleAndHints) {
  DaemonFixture d;
  ASSERT_TRUE(d.StartWith(richServers())) << d.Stderr();
  d.MustCall("load", R"({"servers":["rich"]})");
  ASSERT_EQ(d.RunOnce({"tools", "rich", "-v"}, "tools"), 0) << d.ErrorOutput("tools");
  EXPECT_EQ(d.Output("tools"),
            "TOOL: rich.weather\n"
            "TITLE: Weather Report\n"
            "ACCESS: read-only\n"
            "DESCRIPTION: Current weather of a city\n"
            "PARAMETERS:\n"
            "  - city (string, required): \n"
            "\n"
            "TOOL: rich.media\n"
            "ACCESS: destructive\n"
            "DESCRIPTION: Answers every kind of content\n"
            "\n"
            "TOOL: rich.big_text\n"
            "DESCRIPTION: Answers bytes characters of text\n"
            "PARAMETERS:\n"
            "  - bytes (integer, optional): \n");
}

// `exec` prints what it always printed, with the structured result added;
// the IPC answer and REST carry the rest of the result too.
TEST(WholeToolsTest, ExecResultsCarryStructuredContent) {
  DaemonFixture d;
  d.WriteSettings(DaemonFixture::Settings() + GatewaySection());
  d.WriteServers(richServers());
  ASSERT_TRUE(d.Start()) << d.Stderr();
  d.MustCall("up", R"({"servers":["rich"]})");

  ASSERT_EQ(d.RunOnce({"exec", "rich.weather", R"({"city":"Oslo"})"}, "weather"), 0)
      << d.ErrorOutput("weather");
  EXPECT_EQ(d.Output("weather"),
            "{\n"
            "  \"content\": [\n"
            "    {\n"
            "      \"text\": \"{\\\"temperature\\\":22.5,\\\"conditions\\\":\\\"Partly cloudy "
            "\\u003c\\u0026\\u003e\\\",\\\"humidity\\\":65}\",\n"
            "      \"type\": \"text\"\n"
            "    }\n"
            "  ],\n"
            "  \"structuredContent\": {\n"
            "    \"conditions\": \"Partly cloudy \\u003c\\u0026\\u003e\",\n"
            "    \"humidity\": 65,\n"
            "    \"temperature\": 22.5\n"
            "  }\n"
            "}\n");
  // Every content type as sent; _meta and unknown members are not for
  // the terminal.
  ASSERT_EQ(d.RunOnce({"exec", "rich.media"}, "media"), 0) << d.ErrorOutput("media");
  auto media = base::ParseJSON(d.Output("media"));
  ASSERT_TRUE(media) << d.Output("media");
  EXPECT_EQ(media->size(), 1u) << *media;
  ASSERT_EQ((*media)["content"].size(), 6u);
  std::vector<std::string> types;
  for (const auto& c : (*media)["content"]) types.push_back(c["type"].get<std::string>());
  EXPECT_EQ(types, (std::vector<std::string>{"text", "image", "audio", "resource_link", "resource",
                                             "resource"}));

  // The IPC's ExecResult: the whole result, the error flag in its own form.
  Json exec = d.MustCall("exec", R"({"tool":"rich.media"})");
  EXPECT_EQ(exec["_meta"], Json::parse(R"({"trace":"abc-123"})"));
  EXPECT_EQ(exec["x-unknown-result"], Json::parse(R"({"depth":[1,{"two":2}]})"));
  EXPECT_FALSE(exec.contains("isError"));
  EXPECT_FALSE(exec.contains("is_error"));
  EXPECT_TRUE(same(exec["content"], media->at("content")));
  // catalogue.call: the result as the server sent it.
  Json whole = d.MustCall("catalogue.call", R"({"server":"rich","tool":"weather","arguments":{"city":"Oslo"}})");
  EXPECT_TRUE(same(whole, Json::parse(R"({"content":[{"type":"text","text":"{\"temperature\":22.5,\"conditions\":\"Partly cloudy <&>\",\"humidity\":65}"}],)"
                                      R"("structuredContent":{"temperature":22.5,"conditions":"Partly cloudy <&>","humidity":65},"_meta":{"city":"Oslo"}})")));

  // REST: the tool list items whole, the call result as exec gives it.
  const int port = GatewayPort(d.Stdout());
  ASSERT_GT(port, 0) << d.Stdout();
  auto http = GatewayClient(port);
  auto listed = http->Get("/api/v1/servers/rich/tools");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200) << listed->body;
  Json want = weatherTool();
  want["name"] = "rich.weather";
  EXPECT_TRUE(same(named(Json::parse(listed->body), "rich.weather"), want));
  auto called = http->Post("/api/v1/servers/rich/tools/weather", R"({"args":{"city":"Oslo"}})",
                           "application/json");
  ASSERT_TRUE(called);
  ASSERT_EQ(called->status, 200) << called->body;
  const Json result = Json::parse(called->body);
  EXPECT_EQ(result["structuredContent"],
            Json::parse(R"({"temperature":22.5,"conditions":"Partly cloudy <&>","humidity":65})"));
  EXPECT_EQ(result["_meta"], Json::parse(R"({"city":"Oslo"})"));
}

// For scripts: a tool's error result still prints, and fails the command;
// --raw prints only the text contents, plainly, and names what it left out.
TEST(WholeToolsTest, ExecExitsOnErrorResultsAndPrintsRawText) {
  DaemonFixture d;
  Json servers = richServers();
  servers["plain"] = DaemonFixture::TestServer();
  d.WriteSettings(DaemonFixture::Settings());
  d.WriteServers(servers);
  ASSERT_TRUE(d.Start()) << d.Stderr();
  d.MustCall("up", R"({"servers":["rich","plain"]})");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{"exec", "plain.fail"},
       1,
       "{\n  \"content\": [\n    {\n      \"text\": \"tool failed on purpose\",\n"
       "      \"type\": \"text\"\n    }\n  ],\n  \"is_error\": true\n}\n",
       ""},
      {{"exec", "-r", "plain.fail"}, 1, "tool failed on purpose\n", ""},
      {{"exec", "--raw", "plain.echo", R"({"a":"<b>\n"})"}, 0, "{\"a\":\"<b>\\n\"}\n", ""},
      {{"exec", "-r", "rich.media"},
       0,
       "all kinds\n",
       "(a \"image\" content item is not text)\n(a \"audio\" content item is not text)\n"
       "(a \"resource_link\" content item is not text)\n"
       "(a \"resource\" content item is not text)\n(a \"resource\" content item is not text)\n"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string tag = "exec" + std::to_string(i);
    EXPECT_EQ(d.RunOnce(c.args, tag), c.status) << tag << ": " << d.ErrorOutput(tag);
    EXPECT_EQ(d.Output(tag), c.out) << tag;
    EXPECT_EQ(d.ErrorOutput(tag), c.err) << tag;
  }
}

}  // namespace
}  // namespace zorvel::testing
