// Servers whose answers the JSON parser refuses, against the real daemon on
// every face (exec, `zorvel mcp`, REST, /mcp): each call ends at once, with
// U+FFFD in place of text that is not UTF-8, or with the server's name and
// "invalid message"; nothing is left waiting for an answer that cannot come.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "e2e/daemon_fixture.h"
#include "e2e/gateway_client.h"
#include "support/fixture_server.h"

namespace zorvel::testing {
namespace {

using base::Json;
using namespace std::chrono_literals;

// raw_reply's lines: "{id}" is the request's id, "{xe9}" the byte 0xE9
// (Latin-1 "é").
const std::string kAnswer =
    R"({"jsonrpc":"2.0","id":{id},"result":{"content":[{"type":"text","text":)";
const std::string kLatin1 = kAnswer + R"("caf{xe9}.txt"}]}})";
const std::string kCut = kAnswer + R"("cut)";
const std::string kLatin1Text = "caf\xEF\xBF\xBD.txt";  // U+FFFD in its place
const std::string kCutWhy =
    "parse error at line 1, column 72: syntax error while parsing value - invalid string: "
    "missing closing quote; last read: '\"cut'";

std::string invalid(const std::string& server) {
  return "server \"" + server + "\" sent an invalid message: " + kCutWhy;
}

Json parsed(const std::string& body) {
  auto j = base::ParseJSON(body);
  return j ? *j : Json("(not JSON) " + body);
}

// A tool result holding one text, compact; the raw replies give no isError,
// and results pass on as their server gave them.
std::string textResult(const std::string& text) {
  Json r = {{"content", {{{"type", "text"}, {"text", text}}}}};
  return base::CompactJSON(r);
}

// The JSON-RPC error answering id with the tool call's failure, compact.
std::string callError(int id, const std::string& server) {
  return base::CompactJSON(Json{
      {"jsonrpc", "2.0"},
      {"id", id},
      {"error", {{"code", -32603}, {"message", "tool execution failed: " + invalid(server)}}}});
}

std::string args(const std::string& line) { return base::CompactJSON(Json{{"line", line}}); }

Json definitions(const FixtureHTTPServer& web) {
  Json defs = Json::object();
  defs["raw"] = DaemonFixture::TestServer({"--raw-reply-tool"});
  defs["web"] = Json{{"url", web.URL()}};
  return defs;
}

// The daemon stops at once: no call is left hanging in it.
void expectCleanStop(DaemonFixture& d) {
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(30s), 0);
  EXPECT_EQ(d.CountInLog("exiting without waiting"), 0) << d.Stderr();
}

TEST(InvalidReplyTest, ExecThroughStdioAndHTTPServers) {
  // The event stream stays open after the answer, as a server may keep it.
  FixtureHTTPServer web({"--raw-reply-tool", "--sse-hold-open"});
  ASSERT_TRUE(web.Ready());
  DaemonFixture d;
  ASSERT_TRUE(d.StartWith(definitions(web))) << d.Stderr();
  EXPECT_EQ(d.MustCall("up", "{}")["status"], "ok");
  for (const std::string server : {"raw", "web"}) {
    SCOPED_TRACE(server);
    // Before, the stdio call waited for good and the HTTP one for the
    // request's 60 s limit: the bound ends them as failures.
    const std::string tool = server + ".raw_reply";
    ASSERT_EQ(d.RunOnce({"exec", tool, args(kLatin1)}, server + "-latin1", 15s), 0)
        << d.ErrorOutput(server + "-latin1");
    EXPECT_NE(d.Output(server + "-latin1").find("\"text\": \"" + kLatin1Text + "\""),
              std::string::npos)
        << d.Output(server + "-latin1");

    ASSERT_EQ(d.RunOnce({"exec", tool, args(kCut)}, server + "-cut", 15s), 1);
    const std::string err = d.ErrorOutput(server + "-cut");
    EXPECT_EQ(err.substr(0, err.find('\n')),
              "Error: RPC error -32000: tool execution failed: " + invalid(server));
    // The session goes on.
    EXPECT_EQ(d.StateOf(server), server == "raw" ? "running" : "available");
    ASSERT_EQ(d.RunOnce({"exec", server + ".echo", R"({"n":1})"}, server + "-echo", 15s), 0);
  }
  expectCleanStop(d);
}

// `zorvel mcp` with its standard input and output on pipes.
class McpPipe {
 public:
  explicit McpPipe(const DaemonFixture& d) {
    const PipedChild c =
        SpawnPiped({ZorvelBinary(), "mcp"}, d.Environment(), d.WorkDir(), d.WorkDir() + "/mcp.err");
    pid_ = c.pid;
    in_ = c.in;
    out_ = c.out;
  }
  ~McpPipe() {
    CloseInput();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void Send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The answer to id; null when none came within the bound.
  Json Answer(int id, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (int i = 0; i < 1000; ++i) {
      for (size_t nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n')) {
        auto m = base::ParseJSON(buf_.substr(0, nl));
        buf_.erase(0, nl + 1);
        if (m && m->is_object() && m->value("id", Json()) == id) return *m;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf_.append(chunk, static_cast<size_t>(n));
    }
    return nullptr;
  }
  bool ExitsWithin(std::chrono::milliseconds bound) {
    for (int64_t i = 0; i <= bound / 10ms; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return exited_ = true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool exited_ = false;
  std::string buf_;
};

std::string call(int id, const std::string& tool, const std::string& line) {
  return base::CompactJSON(Json{{"jsonrpc", "2.0"},
                                {"id", id},
                                {"method", "tools/call"},
                                {"params", {{"name", tool}, {"arguments", {{"line", line}}}}}});
}

TEST(InvalidReplyTest, ZorvelMcpAnswersAndEndsWithItsInput) {
  FixtureHTTPServer web({"--raw-reply-tool", "--sse"});
  ASSERT_TRUE(web.Ready());
  DaemonFixture d;
  ASSERT_TRUE(d.StartWith(definitions(web))) << d.Stderr();
  EXPECT_EQ(d.MustCall("up", "{}")["status"], "ok");
  McpPipe mcp(d);
  mcp.Send(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  ASSERT_FALSE(mcp.Answer(0, 20s).is_null());
  mcp.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  mcp.Send(call(1, "raw__raw_reply", kLatin1));
  EXPECT_EQ(base::CompactJSON(mcp.Answer(1, 15s)),
            R"({"jsonrpc":"2.0","id":1,"result":)" + textResult(kLatin1Text) + "}");
  for (const std::string server : {"raw", "web"}) {
    mcp.Send(call(2, server + "__raw_reply", kCut));
    EXPECT_EQ(base::CompactJSON(mcp.Answer(2, 15s)), callError(2, server));
  }
  // Nothing is left waiting: the end of its input ends it.
  mcp.CloseInput();
  EXPECT_TRUE(mcp.ExitsWithin(10s));
  expectCleanStop(d);
}

TEST(InvalidReplyTest, RestAndMcpEndpointCalls) {
  FixtureHTTPServer web({"--raw-reply-tool"});
  ASSERT_TRUE(web.Ready());
  DaemonFixture d;
  d.WriteSettings(DaemonFixture::Settings() + GatewaySection());
  d.WriteServers(definitions(web));
  ASSERT_TRUE(d.Start()) << d.Stderr();
  const int port = GatewayPort(d.Stdout());
  ASSERT_GT(port, 0) << d.Stdout();
  // Both running: the bare tool name is ambiguous, so the path's server is the one called.
  EXPECT_EQ(d.MustCall("up", "{}")["status"], "ok");
  auto client = GatewayClient(port, 15s);  // the bound: before, these waited for good

  struct Case {
    std::string server, line;
    int status;
    std::string want;  // the body, compact
  };
  const std::string latin1 = textResult(kLatin1Text);
  const std::vector<Case> cases = {
      {"raw", kLatin1, 200, latin1},
      {"raw", kCut, 500, base::CompactJSON(Json{{"error", invalid("raw")}})},
      {"web", kLatin1, 200, latin1},
      {"web", kCut, 500, base::CompactJSON(Json{{"error", invalid("web")}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " " + c.line);
    auto r =
        client->Post("/api/v1/servers/" + c.server + "/tools/raw_reply",
                     base::CompactJSON(Json{{"args", {{"line", c.line}}}}), "application/json");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(base::CompactJSON(parsed(r->body)), c.want);
  }

  // The gateway's own MCP server passes them on the same way.
  const httplib::Headers accept = {{"Accept", "application/json, text/event-stream"}};
  auto init = client->Post(
      "/mcp", accept,
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
      "application/json");
  ASSERT_TRUE(init);
  ASSERT_EQ(init->status, 200) << init->body;
  httplib::Headers session = accept;
  session.emplace("Mcp-Session-Id", init->get_header_value("Mcp-Session-Id"));
  session.emplace("MCP-Protocol-Version", "2025-06-18");
  ASSERT_TRUE(client->Post("/mcp", session,
                           R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                           "application/json"));
  auto text = client->Post("/mcp", session, call(2, "raw__raw_reply", kLatin1), "application/json");
  ASSERT_TRUE(text);
  EXPECT_EQ(base::CompactJSON(parsed(text->body)),
            R"({"jsonrpc":"2.0","id":2,"result":)" + textResult(kLatin1Text) + "}");
  auto cut = client->Post("/mcp", session, call(3, "web__raw_reply", kCut), "application/json");
  ASSERT_TRUE(cut);
  EXPECT_EQ(base::CompactJSON(parsed(cut->body)), callError(3, "web"));
  expectCleanStop(d);
}

}  // namespace
}  // namespace zorvel::testing
