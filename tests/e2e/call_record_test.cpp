// The record of tool calls, logs/calls.jsonl: one line per call through
// `zorvel exec`, the REST API, `zorvel mcp` and /mcp, each naming its
// caller; arguments and results only when the settings ask; rotation at
// 10 MiB keeping three old files; `zorvel logs --calls [-f]`.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "base/timefmt.h"
#include "e2e/daemon_fixture.h"
#include "e2e/gateway_client.h"

namespace zorvel::testing {
namespace {

using base::Json;
using namespace std::chrono_literals;

// The record's lines. Each is written before its call is answered.
std::vector<Json> records(const DaemonFixture& d) {
  std::vector<Json> out;
  std::istringstream in(ReadFile(d.WorkDir() + "/logs/calls.jsonl"));
  for (std::string line; std::getline(in, line);) {
    auto j = base::ParseJSON(line);
    EXPECT_TRUE(j) << line;
    if (j) out.push_back(*j);
  }
  return out;
}

// The Mcp-Session-Id of a new /mcp session and the answer of one call in it.
std::pair<std::string, std::string> callOverHttp(int port, const std::string& name,
                                                 const Json& args) {
  auto c = GatewayClient(port);
  const httplib::Headers accept = {{"Accept", "application/json, text/event-stream"}};
  auto init = c->Post(
      "/mcp", accept,
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
      "application/json");
  if (!init) return {"", ""};
  const std::string session = init->get_header_value("Mcp-Session-Id");
  httplib::Headers h = accept;
  h.emplace("Mcp-Session-Id", session);
  (void)c->Post("/mcp", h, R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                "application/json");
  Json call = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"}};
  call["params"] = {{"name", name}, {"arguments", args}};
  auto r = c->Post("/mcp", h, base::CompactJSON(call), "application/json");
  return {session, r ? r->body : ""};
}

// Every member but the time and duration, which vary.
Json fixed(Json j) {
  EXPECT_TRUE(base::ParseRFC3339(j.value("time", ""))) << j;
  EXPECT_TRUE(j["duration_ms"].is_number() && j["duration_ms"].get<double>() >= 0) << j;
  j.erase("time");
  j.erase("duration_ms");
  return j;
}

TEST(CallRecordTest, EveryFaceRecordsItsCallsWithoutArguments) {
  DaemonFixture d;
  d.WriteSettings(DaemonFixture::Settings() + GatewaySection());
  d.WriteServers({{"t", DaemonFixture::TestServer()}});
  ASSERT_TRUE(d.Start()) << d.Stderr();
  d.MustCall("up", R"({"servers":["t"]})");
  const int port = GatewayPort(d.Stdout());
  ASSERT_GT(port, 0) << d.Stdout();

  ASSERT_EQ(d.RunOnce({"exec", "t.echo", R"({"message":"cli-secret"})"}, "exec"), 0)
      << d.ErrorOutput("exec");
  // An error result: exec prints it and exits 1.
  ASSERT_EQ(d.RunOnce({"exec", "t.fail"}, "fail"), 1) << d.ErrorOutput("fail");
  auto rest = GatewayClient(port)->Post(
      "/api/v1/servers/t/tools/echo", R"({"args":{"message":"rest-secret"}})", "application/json");
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->status, 200) << rest->body;
  const std::string stdio = d.CallOverMcp("t__echo", {{"message", "stdio-secret"}});
  EXPECT_NE(stdio.find("stdio-secret"), std::string::npos) << stdio;
  const auto [session, http] = callOverHttp(port, "t__echo", {{"message", "http-secret"}});
  EXPECT_NE(http.find("http-secret"), std::string::npos) << http;
  ASSERT_EQ(session.size(), 32u);
  // A call the server refuses, whose long error text is cut to 200 bytes.
  const std::string longName(300, 'n');
  EXPECT_NE(d.CallError("catalogue.call", R"({"server":"t","tool":")" + longName + R"("})"), "");

  const auto got = records(d);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(fixed(got[0]), Json({{"caller", "cli"}, {"tool", "t.echo"}, {"outcome", "ok"}}));
  EXPECT_EQ(fixed(got[1]), Json({{"caller", "cli"}, {"tool", "t.fail"}, {"outcome", "isError"}}));
  EXPECT_EQ(fixed(got[2]), Json({{"caller", "rest"}, {"tool", "t.echo"}, {"outcome", "ok"}}));
  // `zorvel mcp` names its own session, the same for each of its calls.
  Json viaStdio = fixed(got[3]);
  const std::string stdioSession = viaStdio.value("session", "");
  EXPECT_EQ(stdioSession.size(), 8u) << viaStdio;
  EXPECT_EQ(viaStdio, Json({{"caller", "mcp"},
                            {"profile", ""},
                            {"session", stdioSession},
                            {"tool", "t.echo"},
                            {"outcome", "ok"}}));
  // /mcp names the session by the start of its id: enough to tell, too
  // little to use.
  EXPECT_EQ(fixed(got[4]), Json({{"caller", "mcp"},
                                 {"profile", ""},
                                 {"session", session.substr(0, 8)},
                                 {"tool", "t.echo"},
                                 {"outcome", "ok"}}));
  Json failed = fixed(got[5]);
  const std::string error = failed.value("error", "");
  EXPECT_EQ(error.size(), 200u) << failed;
  EXPECT_EQ(error.rfind("tool execution failed: ", 0), 0u) << error;
  failed.erase("error");
  EXPECT_EQ(failed, Json({{"caller", "mcp"},
                          {"profile", ""},
                          {"session", ""},
                          {"tool", "t." + longName},
                          {"outcome", "error"}}));

  // Neither arguments nor results are written by default.
  const std::string text = ReadFile(d.WorkDir() + "/logs/calls.jsonl");
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat((d.WorkDir() + "/logs/calls.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // `logs --calls` shows the record as it is.
  ASSERT_EQ(d.RunOnce({"logs", "--calls"}, "logs"), 0) << d.ErrorOutput("logs");
  EXPECT_EQ(d.Output("logs"), text);
  EXPECT_EQ(d.RunOnce({"logs", "--calls", "t"}, "both"), 1);
  EXPECT_NE(d.ErrorOutput("both").find("Error: --calls takes no server name"), std::string::npos)
      << d.ErrorOutput("both");
}

TEST(CallRecordTest, ArgumentsAndResultWhenAsked) {
  DaemonFixture d;
  d.WriteSettings(DaemonFixture::Settings() + "audit:\n  arguments: true\n");
  d.WriteServers({{"t", DaemonFixture::TestServer()}});
  ASSERT_TRUE(d.Start()) << d.Stderr();
  d.MustCall("up", R"({"servers":["t"]})");
  ASSERT_EQ(d.RunOnce({"exec", "t.echo", R"({"message":"kept"})"}, "exec"), 0)
      << d.ErrorOutput("exec");
  const auto got = records(d);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["arguments"], Json({{"message", "kept"}})) << got[0];
  EXPECT_EQ(got[0]["result"]["content"][0]["text"], R"({"message":"kept"})") << got[0];
}

// The file rotates before it would pass 10 MiB: calls.jsonl.1 is the full
// file, the older ones shift, and the fourth oldest is gone. A follower
// (`logs --calls -f`) goes on with the new file.
TEST(CallRecordTest, RotatesAtTenMegabytesKeepingThree) {
  DaemonFixture d;
  d.WriteServers({{"t", DaemonFixture::TestServer()}});
  d.WriteSettings(DaemonFixture::Settings());
  const std::string dir = d.WorkDir() + "/logs";
  ::mkdir(dir.c_str(), 0755);
  const std::string path = dir + "/calls.jsonl";
  const std::string full = std::string(10 * 1024 * 1024 - 40, 'x') + "\n";
  WriteFile(path, full);
  WriteFile(path + ".1", "one\n");
  WriteFile(path + ".2", "two\n");
  WriteFile(path + ".3", "three\n");
  ASSERT_TRUE(d.Start()) << d.Stderr();
  d.MustCall("up", R"({"servers":["t"]})");

  // The follower prints only lines written after it started: calls go on
  // until one shows (a few at most).
  const PipedChild f = SpawnPiped({ZorvelBinary(), "logs", "--calls", "-f"}, d.Environment(),
                                  d.WorkDir(), d.WorkDir() + "/follow.err");
  std::string followed;
  for (int i = 0; i < 20 && followed.find("t.echo") == std::string::npos; ++i) {
    ASSERT_EQ(d.RunOnce({"exec", "t.echo", "{}"}, "exec"), 0) << d.ErrorOutput("exec");
    pollfd p{f.out, POLLIN, 0};
    for (int j = 0; j < 10 && ::poll(&p, 1, 100) > 0; ++j) {
      char buf[4096];
      const ssize_t n = ::read(f.out, buf, sizeof buf);
      if (n <= 0) break;
      followed.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(f.in);
  ::close(f.out);
  ::kill(f.pid, SIGKILL);
  ::waitpid(f.pid, nullptr, 0);
  EXPECT_NE(followed.find("\"tool\":\"t.echo\""), std::string::npos) << followed;
  EXPECT_EQ(followed.find("xxx"), std::string::npos);

  EXPECT_EQ(ReadFile(path + ".1").size(), full.size());
  EXPECT_EQ(ReadFile(path + ".2"), "one\n");
  EXPECT_EQ(ReadFile(path + ".3"), "two\n");
  EXPECT_NE(::access((path + ".4").c_str(), F_OK), 0);
  const auto got = records(d);
  ASSERT_GE(got.size(), 1u);
  for (const auto& r : got) EXPECT_EQ(r["tool"], "t.echo");
}

}  // namespace
}  // namespace zorvel::testing
