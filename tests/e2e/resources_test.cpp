// What servers offer besides tools, through the real daemon and test
// servers: reads routed by listing, by URI template and on a clash, the
// -32002 answer, prompts and completion, subscriptions and their updates,
// the cache round trip (an older cache file included), and the CLI's
// resources, prompts and read commands.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>

#include "base/timefmt.h"
#include "e2e/daemon_fixture.h"

namespace zorvel::testing {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Two servers listing the same URIs (a and b, with the same template) and
// one with URIs of its own (c, a template only matches its items).
Json offerServers() {
  Json j = Json::object();
  j["a"] = DaemonFixture::TestServer({"--resources", "--resource-tag", "A"});
  j["b"] = DaemonFixture::TestServer({"--resources", "--resource-tag", "B"});
  j["c"] = DaemonFixture::TestServer(
      {"--resources", "--resource-scheme", "other", "--resource-tag", "C"});
  j["plain"] = DaemonFixture::TestServer();
  return j;
}

std::string readText(const Json& answer) {
  return answer["result"]["contents"][0].value("text", "");
}

TEST(ResourcesTest, ReadsPromptsAndCompletionAreRouted) {
  DaemonFixture d;
  ASSERT_TRUE(d.StartWith(offerServers())) << d.Stderr();
  d.MustCall("up", R"({"servers":["a","b"]})");
  d.MustCall("load", R"({"servers":["c"]})");  // cached, not running

  // Every page of each server's list, in name order, whole.
  Json offers = d.MustCall("catalogue.offers", "{}");
  std::vector<std::string> uris;
  for (const auto& r : offers["resources"]) {
    uris.push_back(r["server"].get<std::string>() + " " + r["resource"]["uri"].get<std::string>());
  }
  EXPECT_EQ(uris, (std::vector<std::string>{
                      "a test://static/alpha", "a test://static/beta", "a test://static/gamma",
                      "b test://static/alpha", "b test://static/beta", "b test://static/gamma",
                      "c other://static/alpha", "c other://static/beta", "c other://static/gamma"}));
  EXPECT_EQ(base::CompactJSON(offers["resources"][0]["resource"]),
            R"({"uri":"test://static/alpha","name":"alpha","title":"Alpha","description":"A text resource","mimeType":"text/plain","annotations":{"audience":["user"],"priority":0.5}})");
  EXPECT_EQ(offers["templates"].size(), 3u);
  EXPECT_EQ(offers["prompts"].size(), 6u);
  EXPECT_EQ(base::CompactJSON(offers["capabilities"]),
            R"({"resources":true,"subscribe":true,"prompts":true,"completions":true})");
  EXPECT_EQ(d.MustCall("catalogue.offers", R"({"server":"plain"})")["resources"], Json::array());
  EXPECT_EQ(d.CallError("catalogue.offers", R"({"server":"nope"})")
                .rfind("server \"nope\" not found in config", 0),
            0u);

  // A URI two servers list goes to the first by name, with one warning
  // however often it is read.
  for (int i = 0; i < 3; ++i) {
    Json r = d.MustCall("catalogue.read", R"({"uri":"test://static/alpha"})");
    EXPECT_EQ(r["server"], "a");
    EXPECT_EQ(readText(r), "alpha from A");
  }
  EXPECT_EQ(d.CountInLog("is listed by servers a and b"), 1) << d.Stderr();

  // Not listed: the first server whose template matches; the cached one
  // is started for it.
  struct Case {
    std::string uri, server, text;
  };
  for (const Case& c : std::vector<Case>{{"test://items/9", "a", "item 9 from A"},
                                         {"other://items/7", "c", "item 7 from C"},
                                         {"other://static/beta", "c", ""}}) {
    Json r = d.MustCall("catalogue.read", Json{{"uri", c.uri}}.dump());
    EXPECT_EQ(r["server"], c.server) << c.uri;
    if (!c.text.empty()) {
      EXPECT_EQ(readText(r), c.text) << c.uri;
    }
  }
  EXPECT_EQ(d.StateOf("c"), "running");
  // A blob is passed on as the server sent it.
  EXPECT_EQ(base::CompactJSON(d.MustCall("catalogue.read", R"({"uri":"other://static/beta"})")),
            R"({"server":"c","result":{"contents":[{"uri":"other://static/beta","mimeType":"application/octet-stream","blob":"AAECAw=="}]}})");

  // Nobody lists or matches it: -32002, without asking any server.
  for (const char* uri : {"nowhere://x", "test://items/", "test://items/1/2"}) {
    EXPECT_EQ(base::CompactJSON(d.MustCall("catalogue.read", Json{{"uri", uri}}.dump())),
              R"({"error":{"code":-32002,"message":"Resource not found","data":{"uri":")" +
                  std::string(uri) + R"("}}})");
  }
  EXPECT_EQ(d.CallError("catalogue.read", "{}"), "invalid params: uri is required");

  // Prompts: the result whole, the server's error object whole.
  EXPECT_EQ(
      base::CompactJSON(d.MustCall(
          "catalogue.prompt", R"({"server":"b","name":"greet","arguments":{"name":"Ada"}})")),
      R"({"server":"b","result":{"description":"A greeting","messages":[{"role":"user","content":{"type":"text","text":"Hello Ada"}}]}})");
  EXPECT_EQ(base::CompactJSON(d.MustCall("catalogue.prompt", R"({"server":"b","name":"greet"})")),
            R"({"server":"b","error":{"code":-32602,"message":"missing argument name"}})");

  // Completion: a prompt's by its server, a template's by its text.
  EXPECT_EQ(base::CompactJSON(d.MustCall(
                "catalogue.complete",
                R"({"server":"a","params":{"ref":{"type":"ref/prompt","name":"greet"},"argument":{"name":"style","value":"f"}}})")),
            R"({"server":"a","result":{"completion":{"values":["formal","friendly","funny"],"total":3,"hasMore":false}}})");
  EXPECT_EQ(base::CompactJSON(d.MustCall(
                "catalogue.complete",
                R"({"params":{"ref":{"type":"ref/resource","uri":"other://items/{id}"},"argument":{"name":"id","value":"4"}}})")),
            R"({"server":"c","result":{"completion":{"values":["42"],"total":1,"hasMore":false}}})");
}

TEST(ResourcesTest, SubscriptionsAndListChanges) {
  DaemonFixture d;
  ASSERT_TRUE(d.StartWith(offerServers())) << d.Stderr();
  d.MustCall("up", R"({"servers":["a"]})");
  const std::string uri = "test://static/gamma";
  const Json seq = d.MustCall("catalogue.updates", "{}")["seq"];

  // Two subscribers, one subscribe upstream; the server's update reaches
  // the feed as it was sent.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(base::CompactJSON(d.MustCall("catalogue.subscribe", Json{{"uri", uri}}.dump())),
              R"({"server":"a","result":{}})");
  }
  auto waiter = std::async(std::launch::async, [&] {
    return d.Call("catalogue.updates", Json{{"after", seq}, {"timeout_ms", 20000}});
  });
  Json touched = d.MustCall("catalogue.call",
                            Json{{"server", "a"}, {"tool", "touch"}, {"arguments", {{"uri", uri}}}}.dump());
  EXPECT_EQ(touched["content"][0]["text"], "updated " + uri);
  ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
  auto got = waiter.get();
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ((*got)["updates"].size(), 1u) << *got;
  EXPECT_EQ(base::CompactJSON((*got)["updates"][0]),
            R"({"server":"a","params":{"uri":"test://static/gamma","title":"touched"}})");
  EXPECT_GT((*got)["seq"].get<int64_t>(), seq.get<int64_t>());

  // The server hears the unsubscribe only when the last subscriber leaves.
  const Json off = Json{{"uri", uri}, {"subscribe", false}};
  const Json touch = Json{{"server", "a"}, {"tool", "touch"}, {"arguments", {{"uri", uri}}}};
  d.MustCall("catalogue.subscribe", off.dump());
  EXPECT_EQ(d.MustCall("catalogue.call", touch.dump())["content"][0]["text"], "updated " + uri);
  d.MustCall("catalogue.subscribe", off.dump());
  EXPECT_EQ(d.MustCall("catalogue.call", touch.dump())["content"][0]["text"],
            "not subscribed: " + uri);

  // A list change moves the version, and the next listing has the new items.
  const Json v0 = d.MustCall("catalogue", "{}")["version"];
  d.MustCall("catalogue.call", R"({"server":"a","tool":"change_offers"})");
  Json moved = d.MustCall("catalogue.wait", Json{{"version", v0}, {"timeout_ms", 10000}}.dump());
  EXPECT_GT(moved["version"].get<int64_t>(), v0.get<int64_t>());
  Json offers = d.MustCall("catalogue.offers", R"({"server":"a"})");
  ASSERT_EQ(offers["resources"].size(), 4u) << offers;
  EXPECT_EQ(offers["resources"][3]["resource"]["uri"], "test://static/added");
  EXPECT_EQ(offers["prompts"].back()["prompt"]["name"], "added");
}

TEST(ResourcesTest, CacheKeepsOffersAndReadsOlderFiles) {
  DaemonFixture d;
  // An entry written before offers were cached: tools only.
  const std::string dir = d.Home() + "/.zorvel/cache";
  std::filesystem::create_directories(dir);
  const std::string now = base::FormatRFC3339Nano(std::chrono::system_clock::now());
  WriteFile(dir + "/old.tools", R"({"name":"old","tools":[{"name":"t","inputSchema":{"type":"object"}}],)"
                                R"("description":"","cached_at":")" + now + R"(","server_type":"stdio",)"
                                R"("last_health_check":"0001-01-01T00:00:00Z"})");
  WriteFile(dir + "/index.json",
            R"({"version":1,"servers":{"old":{"cache_file":"old.tools","mtime":4102444800,"cached_at":")" +
                now + R"(","tool_count":1,"ttl":86400000000000}},"updated":")" + now + R"("})");
  Json servers = offerServers();
  servers["old"] = DaemonFixture::TestServer();
  ASSERT_TRUE(d.StartWith(servers)) << d.Stderr();
  d.MustCall("load", R"({"servers":["a"]})");  // started, listed, cached, stopped
  ASSERT_EQ(d.Stop(), 0);

  // A new daemon knows both from the cache alone.
  ASSERT_TRUE(d.Start()) << d.Stderr();
  Json cat = d.MustCall("catalogue", "{}");
  std::set<std::string> tools;
  for (const auto& t : cat["tools"]) tools.insert(t["server"].get<std::string>() + "." + t["name"].get<std::string>());
  EXPECT_TRUE(tools.count("old.t")) << cat;
  EXPECT_TRUE(tools.count("a.touch")) << cat;
  Json offers = d.MustCall("catalogue.offers", "{}");
  std::set<std::string> servers_with;
  for (const auto& r : offers["resources"]) servers_with.insert(r["server"].get<std::string>());
  EXPECT_EQ(servers_with, std::set<std::string>{"a"});
  EXPECT_EQ(offers["resources"].size(), 3u);
  EXPECT_EQ(offers["templates"][0]["template"]["uriTemplate"], "test://items/{id}");
  EXPECT_EQ(offers["prompts"].size(), 2u);
  EXPECT_EQ(offers["capabilities"]["subscribe"], true);
  EXPECT_NE(d.StateOf("a"), "running");
  // Reading a cached resource starts its server.
  EXPECT_EQ(readText(d.MustCall("catalogue.read", R"({"uri":"test://static/alpha"})")),
            "alpha from A");
}

TEST(ResourcesTest, CliCommands) {
  DaemonFixture d;
  ASSERT_TRUE(d.StartWith(offerServers())) << d.Stderr();
  d.MustCall("up", R"({"servers":["a","c"]})");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // expected in standard output (or, failing, in standard error)
  };
  const std::vector<Case> cases = {
      {{"resources"}, 0,
       "SERVER  URI                   NAME   MIME TYPE                 DESCRIPTION\n"
       "a       test://static/alpha   alpha  text/plain                A text resource\n"
       "a       test://static/beta    beta   application/octet-stream  \n"},
      {{"resources"}, 0, "c       other://items/{id}    item   text/plain                An item by id\n"},
      {{"resources", "c"}, 0, "c       other://static/alpha"},
      {{"resources", "plain"}, 0, "No resources found.\n"},
      {{"prompts"}, 0,
       "PROMPT   ARGUMENTS     DESCRIPTION\n"
       "a.greet  name*, style  Greets someone\n"
       "a.plain  -             No arguments\n"},
      {{"prompts", "c"}, 0, "c.plain  -             No arguments\n"},
      {{"read", "test://static/alpha"}, 0, "alpha from A\n"},
      {{"read", "other://items/5"}, 0, "item 5 from C\n"},
      {{"read", "test://static/beta"}, 0, "[binary application/octet-stream, 8 bytes of base64]\n"},
      {{"read", "nowhere://x"}, 1, "Error: failed to read resource \"nowhere://x\": Resource not found"},
      {{"read"}, 1, "accepts 1 arg(s), received 0"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string tag = "cli" + std::to_string(++n);
    auto status = d.RunOnce(c.args, tag);
    ASSERT_TRUE(status) << c.args[0];
    EXPECT_EQ(*status, c.status) << c.args[0] << "\n" << d.Output(tag) << d.ErrorOutput(tag);
    const std::string text = c.status == 0 ? d.Output(tag) : d.ErrorOutput(tag);
    EXPECT_NE(text.find(c.out), std::string::npos) << "want: " << c.out << "\ngot:\n" << text;
  }

  // --json: the lists whole, with their servers; a read's result whole.
  ASSERT_EQ(d.RunOnce({"resources", "a", "--json"}, "json1"), 0);
  auto listed = base::ParseJSON(d.Output("json1"));
  ASSERT_TRUE(listed) << d.Output("json1");
  EXPECT_EQ((*listed)["resources"].size(), 3u);
  EXPECT_EQ(base::CompactJSON((*listed)["resources"][1]),
            R"({"resource":{"mimeType":"application/octet-stream","name":"beta","size":4,"uri":"test://static/beta"},"server":"a"})");
  EXPECT_EQ((*listed)["templates"][0]["template"]["uriTemplate"], "test://items/{id}");
  ASSERT_EQ(d.RunOnce({"prompts", "--json"}, "json2"), 0);
  auto prompts = base::ParseJSON(d.Output("json2"));
  ASSERT_TRUE(prompts) << d.Output("json2");
  EXPECT_EQ(prompts->size(), 4u);
  EXPECT_EQ((*prompts)[0]["prompt"]["arguments"][0]["required"], true);
  ASSERT_EQ(d.RunOnce({"read", "test://static/beta", "--json"}, "json3"), 0);
  auto read = base::ParseJSON(d.Output("json3"));
  ASSERT_TRUE(read) << d.Output("json3");
  EXPECT_EQ((*read)["contents"][0]["blob"], "AAECAw==");
}

}  // namespace
}  // namespace zorvel::testing
