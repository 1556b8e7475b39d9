// HTTP MCP servers and remote definitions against the real daemon, with the
// test MCP server in HTTP mode standing in for the remote endpoints.
#include <gtest/gtest.h>

#include "config/http_fetch.h"
#include "e2e/daemon_fixture.h"
#include "support/fixture_server.h"

namespace zorvel::testing {
namespace {

// Any failure, whether the fetch itself or a status other than 200, comes back as an empty string,
// so a caller comparing the body fails on the comparison.
std::string Get(const std::string& url) {
  auto got = config::HttpGet(url, {});
  return got && got->status == 200 ? got->body : "";
}

base::Json HTTPServer(const FixtureHTTPServer& server) {
  base::Json def = base::Json::object();
  def["url"] = server.URL();
  return def;
}

// The tool's text, or the method's error text.
std::string Exec(DaemonFixture& d, const std::string& tool) {
  // The fixed argument is what the echo tool sends back, so a successful echo call yields {"n":1}.
  auto r = d.Call("exec", base::Json{{"tool", tool}, {"args", {{"n", 1}}}});
  if (!r) return "error: " + r.error().Text();
  return (*r)["content"][0]["text"];
}

// A library loaded at run time appears by file name in the process's memory map, so this sees
// libcurl even when the executable is not linked to it.
bool mapsLibcurl(pid_t pid) {
  return ReadFile("/proc/" + std::to_string(pid) + "/maps").find("libcurl") != std::string::npos;
}

TEST(HTTPServersTest, LibcurlIsLoadedOnlyWhenAnHTTPServerStarts) {
  FixtureHTTPServer web;
  ASSERT_TRUE(web.Ready());
  DaemonFixture d;
  base::Json defs = base::Json::object();
  defs["local"] = DaemonFixture::TestServer();
  defs["web"] = HTTPServer(web);
  ASSERT_TRUE(d.StartWith(defs)) << d.Stderr();
  // The stdio server has to start first: the check that libcurl is absent means something only
  // while no HTTP server has been started.
  EXPECT_EQ(d.MustCall("up", R"({"servers":["local"]})")["status"], "ok");
  EXPECT_FALSE(mapsLibcurl(d.Pid()));
  EXPECT_EQ(d.MustCall("up", R"({"servers":["web"]})")["status"], "ok");
  EXPECT_TRUE(mapsLibcurl(d.Pid()));
  EXPECT_EQ(Exec(d, "web.echo"), R"({"n":1})");
}

TEST(HTTPServersTest, ForgottenSessionIsRenewedAndAFailedRenewalMarksTheServerUnhealthy) {
  FixtureHTTPServer renews;
  // The one session allowed is spent by the first `up`; forgetting it does not give the allowance
  // back, so the renewal is refused with 503.
  FixtureHTTPServer once({"--max-sessions", "1"});
  ASSERT_TRUE(renews.Ready() && once.Ready());
  DaemonFixture d;
  base::Json defs = base::Json::object();
  defs["renews"] = HTTPServer(renews);
  defs["once"] = HTTPServer(once);
  ASSERT_TRUE(d.StartWith(defs)) << d.Stderr();
  EXPECT_EQ(d.MustCall("up", "{}")["status"], "ok");

  // Round 0 echoes on the session from `up` and then drops it; round 1 must renew before it can
  // echo. The echo after the loop needs a second renewal, so a renewed session is shown to be
  // renewable too.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Exec(d, "renews.echo"), R"({"n":1})") << round;
    EXPECT_EQ(Get(renews.Base() + "/forget"), "forgot 1 sessions\n") << round;
  }
  EXPECT_EQ(Exec(d, "renews.echo"), R"({"n":1})");
  EXPECT_EQ(d.StateOf("renews"), "available");

  EXPECT_EQ(Exec(d, "once.echo"), R"({"n":1})");
  EXPECT_EQ(Get(once.Base() + "/forget"), "forgot 1 sessions\n");
  EXPECT_EQ(Exec(d, "once.echo"),
            "error: RPC error -32000: tool execution failed: connection closed: the server ended "
            "the MCP session and a new one could not be started: server answered HTTP 503: "
            "Service Unavailable: no more sessions");
  EXPECT_EQ(d.StateOf("once"), "unhealthy");
  // The failed renewal of one server leaves the other's state untouched.
  EXPECT_EQ(d.StateOf("renews"), "available");
}

TEST(HTTPServersTest, RemoteRequestsFetchTheDefinitionsOnceEach) {
  TempDir dir;
  const std::string file = dir.Join("mcpserver.json");
  FixtureHTTPServer web({"--serve-definitions", file});
  ASSERT_TRUE(web.Ready());
  base::Json servers = base::Json::object();
  for (const char* name : {"a", "b", "c"}) servers[name] = DaemonFixture::TestServer();
  // The web server was given this path before the file existed; it must be filled before the
  // daemon starts and asks for definitions.
  WriteFile(file, base::Json{{"mcpServers", servers}}.dump());

  DaemonFixture d;
  d.WriteSettings(
      "version: \"1\"\n"
      "daemon:\n"
      "  mode: remote\n"
      "  server_path: " +
      web.Base() +
      "/definitions\n"
      "  log_dir: ./logs\n");
  ASSERT_TRUE(d.Start()) << d.Stderr();
  // The counter is cumulative, so the checks below compare differences.
  auto gets = [&] {
    return base::Json::parse(Get(web.Base() + "/stats"))["definition_gets"].get<int>();
  };
  // Taken after the start, so fetches made while starting are not counted.
  const int before = gets();
  base::Json ps = d.MustCall("ps", "{}");
  ASSERT_EQ(ps.size(), 3u);
  EXPECT_EQ(gets() - before, 1);
  EXPECT_EQ(d.MustCall("ps", R"({"server":"b"})")["name"], "b");
  // Still measured from the first reading: one fetch for each of the two `ps` calls.
  EXPECT_EQ(gets() - before, 2);

  // Requests that start several servers read them once as well.
  struct Case {
    const char* method;
    const char* params;
  };
  for (const Case& c : {Case{"load", "{}"}, Case{"up", "{}"},
                        Case{"up", R"({"servers":["a","b"]})"}, Case{"refresh", "{}"}}) {
    const int start = gets();
    base::Json r = d.MustCall(c.method, c.params);
    // The replies report failures differently: an "errors" key counts by its presence, while
    // "failed" may be there and empty, as in refresh's {"failed":{}}.
    EXPECT_FALSE(r.contains("errors") || (r.contains("failed") && !r["failed"].empty()))
        << c.method << " " << r.dump();
    EXPECT_EQ(gets() - start, 1) << c.method << " " << c.params;
  }
}

}  // namespace
}  // namespace zorvel::testing
