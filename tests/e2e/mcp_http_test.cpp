// The MCP server at the gateway's /mcp, over real HTTP on loopback: the
// session life (initialize, id required, DELETE), both surfaces, tool
// calls with their results and errors, cancelled calls, the gateway's
// filters, and the sessions' event streams.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "e2e/daemon_fixture.h"
#include "e2e/gateway_client.h"

namespace zorvel::testing {
namespace {

using base::Json;

const char kToken[] = "mcp-token";
const char kInit[] =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

struct Answer {
  int status = 0;
  std::string body;
  std::string session;  // the Mcp-Session-Id header
  std::string type;     // Content-Type
  Json JSON() const {
    auto j = base::ParseJSON(body);
    return j ? *j : Json("(not JSON) " + body);
  }
};

std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << a.status << " " << a.body;
}

Answer exchange(int port, const std::string& method, const std::string& path,
                const std::string& body, httplib::Headers headers) {
  auto c = GatewayClient(port);
  if (headers.find("Accept") == headers.end()) {
    headers.emplace("Accept", "application/json, text/event-stream");
  }
  httplib::Result r = method == "POST"     ? c->Post(path, headers, body, "application/json")
                      : method == "DELETE" ? c->Delete(path, headers)
                                           : c->Get(path, headers);
  Answer a;
  if (!r) return a;
  a.status = r->status;
  a.body = r->body;
  a.session = r->get_header_value("Mcp-Session-Id");
  a.type = r->get_header_value("Content-Type");
  return a;
}

// A session opened on the surface (the query "" when none is given).
struct McpSession {
  int port;
  std::string id;
  httplib::Headers auth;
  Answer Post(const std::string& body) {
    httplib::Headers h = auth;
    h.emplace("Mcp-Session-Id", id);
    h.emplace("MCP-Protocol-Version", "2025-06-18");
    return exchange(port, "POST", "/mcp", body, h);
  }
  Json Call(int id_, const std::string& method, const std::string& params = "{}") {
    return Post(R"({"jsonrpc":"2.0","id":)" + std::to_string(id_) + R"(,"method":")" + method +
                R"(","params":)" + params + "}")
        .JSON();
  }
};

McpSession open(int port, const std::string& query, httplib::Headers auth = {}) {
  const Answer a = exchange(port, "POST", "/mcp" + query, kInit, auth);
  EXPECT_EQ(a.status, 200) << a;
  EXPECT_EQ(a.type.rfind("application/json", 0), 0u) << a.type;
  EXPECT_EQ(a.JSON()["result"]["protocolVersion"], "2025-06-18") << a;
  EXPECT_EQ(a.session.size(), 32u) << a.session;
  McpSession s{port, a.session, auth};
  const Answer n = s.Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(n.status, 202) << n;
  EXPECT_EQ(n.body, "");
  return s;
}

std::set<std::string> names(const Json& list) {
  std::set<std::string> out;
  for (const auto& t : list["result"]["tools"]) out.insert(t["name"].get<std::string>());
  return out;
}

int startGateway(DaemonFixture& d, const std::string& section) {
  Json j = Json::object();
  j["run"] = DaemonFixture::TestServer();
  j["cached"] = DaemonFixture::TestServer({"--no-builtins", "--tool", "gamma:cached tool"});
  d.WriteSettings(DaemonFixture::Settings() + section);
  d.WriteServers(j);
  if (!d.Start()) {
    ADD_FAILURE() << "daemon did not start\n" << d.Stdout() << d.Stderr();
    return 0;
  }
  return GatewayPort(d.Stdout());
}

TEST(McpHttpTest, SessionsSurfacesAndCalls) {
  DaemonFixture d;
  const int port = startGateway(d, GatewaySection());
  ASSERT_GT(port, 0) << d.Stdout();
  d.MustCall("load", R"({"servers":["cached"]})");
  d.MustCall("up", R"({"servers":["run"]})");

  McpSession all = open(port, "");
  EXPECT_EQ(names(all.Call(2, "tools/list")),
            (std::set<std::string>{"cached__gamma", "run__echo", "run__fail", "run__slow",
                                   "run__exit", "run__connections"}));
  struct Case {
    std::string params, want;
  };
  const std::vector<Case> cases = {
      {R"({"name":"cached__gamma","arguments":{"k":"v"}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"called gamma with {\"k\":\"v\"}"}]}})"},
      {R"({"name":"run__fail"})",
       R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"tool failed on purpose"}],"isError":true}})"},
      {R"({"name":"run.echo"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Unknown tool: run.echo"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::CompactJSON(all.Call(3, "tools/call", c.params)), c.want) << c.params;
  }
  EXPECT_EQ(base::CompactJSON(all.Call(4, "ping")), R"({"jsonrpc":"2.0","id":4,"result":{}})");

  McpSession discover = open(port, "?surface=discover");
  EXPECT_EQ(names(discover.Call(2, "tools/list")),
            (std::set<std::string>{"find_tools", "call_tool"}));
  const Json found = discover.Call(
      3, "tools/call",
      R"({"name":"find_tools","arguments":{"query":"returns its arguments as text","count":3}})");
  ASSERT_EQ(found["result"]["isError"], false) << found;
  std::set<std::string> hits;
  for (const auto& t : found["result"]["structuredContent"]["tools"])
    hits.insert(t["name"].get<std::string>());
  EXPECT_LE(hits.size(), 3u);
  EXPECT_EQ(hits.count("run.echo"), 1u) << found;
  const Json called =
      discover.Call(4, "tools/call",
                    R"({"name":"call_tool","arguments":{"name":"run.echo","arguments":{"m":1}}})");
  EXPECT_EQ(called["result"]["content"][0]["text"], R"({"m":1})") << called;

  // The session id is required, must be known, and ends with DELETE.
  const std::string list = R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})";
  Answer a = exchange(port, "POST", "/mcp", list, {});
  EXPECT_EQ(a.status, 400) << a;
  EXPECT_EQ(a.JSON()["error"]["message"], "Bad Request: Mcp-Session-Id header is required");
  a = exchange(port, "POST", "/mcp", list, {{"Mcp-Session-Id", "0123"}});
  EXPECT_EQ(a.status, 404) << a;
  // A GET that does not take an event stream has nothing to get.
  a = exchange(port, "GET", "/mcp", "",
               {{"Mcp-Session-Id", all.id}, {"Accept", "application/json"}});
  EXPECT_EQ(a.status, 405) << a;
  a = exchange(port, "POST", "/mcp", "{nope", {{"Mcp-Session-Id", all.id}});
  EXPECT_EQ(a.status, 400) << a;
  EXPECT_EQ(a.JSON()["error"]["code"], -32700);
  a = all.Post(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])");
  EXPECT_EQ(a.status, 400) << a;
  EXPECT_EQ(exchange(port, "POST", "/mcp?surface=some", kInit, {}).status, 400);
  a = exchange(port, "DELETE", "/mcp", "", {{"Mcp-Session-Id", all.id}});
  EXPECT_EQ(a.status, 204) << a;
  EXPECT_EQ(all.Post(list).status, 404);
  EXPECT_EQ(discover.Post(list).status, 200);  // other sessions live on
}

// notifications/cancelled, posted on another connection, ends the POST of
// the call it names at once with 202 and no body; the session goes on, a
// new request under the same id gets its own answer, and the daemon still
// stops cleanly while the given-up call runs on in its server.
TEST(McpHttpTest, CancelledCallEndsItsPostWithoutAnAnswer) {
  using namespace std::chrono_literals;
  DaemonFixture d;
  const std::string record = d.WorkDir() + "/run.record";
  Json j = Json::object();
  j["run"] = DaemonFixture::TestServer({"--record", record});
  d.WriteSettings(DaemonFixture::Settings() + GatewaySection());
  d.WriteServers(j);
  ASSERT_TRUE(d.Start()) << d.Stderr();
  const int port = GatewayPort(d.Stdout());
  ASSERT_GT(port, 0) << d.Stdout();
  d.MustCall("up", R"({"servers":["run"]})");
  McpSession s = open(port, "");

  // How many slow calls the server has been sent.
  const auto slowCalls = [&] {
    const std::string seen = ReadFile(record);
    const std::string key = R"("name":"slow")";
    std::size_t n = 0;
    for (auto at = seen.find(key); at != std::string::npos; at = seen.find(key, at + 1)) ++n;
    return n;
  };
  // Each case cancels a slow call (3 s) by its id, of either id type.
  std::size_t sent = 0;
  for (const std::string id : {"5", R"("c-1")"}) {
    const std::string call =
        R"({"jsonrpc":"2.0","id":)" + id +
        R"(,"method":"tools/call","params":{"name":"run__slow","arguments":{"ms":3000}}})";
    Answer slow;
    std::chrono::steady_clock::time_point ended;
    std::thread caller([&] {
      slow = s.Post(call);
      ended = std::chrono::steady_clock::now();
    });
    // The call is in flight once its server has it.
    ++sent;
    EXPECT_TRUE(WaitFor([&] { return slowCalls() >= sent; }, 30s)) << ReadFile(record);
    const auto cancelled_at = std::chrono::steady_clock::now();
    const Answer note =
        s.Post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
               id + R"(,"reason":"user"}})");
    EXPECT_EQ(note.status, 202) << note;
    caller.join();
    EXPECT_EQ(slow.status, 202) << id << ": " << slow;
    EXPECT_EQ(slow.body, "") << id;
    EXPECT_LT(ended - cancelled_at, 2s) << id;

    // The same id again is a new request with its own answer.
    const Answer again =
        s.Post(R"({"jsonrpc":"2.0","id":)" + id +
               R"(,"method":"tools/call","params":{"name":"run__echo","arguments":{"m":1}}})");
    EXPECT_EQ(again.status, 200) << again;
    EXPECT_EQ(base::CompactJSON(again.JSON()),
              R"({"jsonrpc":"2.0","id":)" + id +
                  R"(,"result":{"content":[{"type":"text","text":"{\"m\":1}"}]}})");
  }
  // A cancellation of nothing in flight changes nothing.
  EXPECT_EQ(
      s.Post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})")
          .status,
      202);
  EXPECT_EQ(base::CompactJSON(s.Call(7, "ping")), R"({"jsonrpc":"2.0","id":7,"result":{}})");

  // The stop waits for the calls given up (they end within their 3 s).
  ASSERT_EQ(d.RunOnce({"daemon", "stop"}, "stop"), 0) << d.ErrorOutput("stop");
  EXPECT_EQ(d.WaitExit(20s), 0) << d.Stderr();
  EXPECT_EQ(d.CountInLog("exiting without waiting"), 0) << d.Stderr();
}

TEST(McpHttpTest, BehindTheGatewaysFilters) {
  DaemonFixture d;
  const int port = startGateway(d, GatewaySection("127.0.0.1:0", kToken));
  ASSERT_GT(port, 0) << d.Stdout();
  const httplib::Headers auth = {{"Authorization", std::string("Bearer ") + kToken}};
  struct Case {
    std::string name;
    httplib::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", {}, 401},
      {"wrong token", {{"Authorization", "Bearer nope"}}, 401},
      {"another site",
       {{"Authorization", std::string("Bearer ") + kToken}, {"Origin", "http://evil.example"}},
       403},
      {"a rebinding host",
       {{"Authorization", std::string("Bearer ") + kToken}, {"Host", "evil.example"}},
       403},
      {"the token", {{"Authorization", std::string("Bearer ") + kToken}}, 200},
  };
  for (const auto& c : cases) {
    const Answer a = exchange(port, "POST", "/mcp", kInit, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a;
    EXPECT_EQ(a.session.empty(), c.status != 200) << c.name;
  }
  McpSession s = open(port, "", auth);
  EXPECT_EQ(names(s.Call(2, "tools/list")), std::set<std::string>{});
  // A known session id is no substitute for the token.
  const Answer a = exchange(port, "POST", "/mcp", R"({"jsonrpc":"2.0","id":3,"method":"ping"})",
                            {{"Mcp-Session-Id", s.id}});
  EXPECT_EQ(a.status, 401) << a;
}

// A GET /mcp event stream read over a plain socket, so the test sees the
// bytes as they arrive and when the server ends the stream.
class EventStream {
 public:
  EventStream(int port, const std::string& session) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string req = "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nAccept: text/event-stream\r\nMcp-Session-Id: " + session +
                            "\r\n\r\n";
    (void)!::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~EventStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Reads until the text has arrived (true) or the stream ended or the
  // bound passed (false).
  bool WaitFor(const std::string& text, std::chrono::seconds bound = std::chrono::seconds(30)) {
    return readUntil([&] { return got_.find(text) != std::string::npos; }, bound);
  }
  // Reads until the server closes the stream: its last chunk or the end of
  // the connection.
  bool WaitEnd(std::chrono::seconds bound = std::chrono::seconds(10)) {
    return readUntil([&] { return ended_ || got_.find("\r\n0\r\n\r\n") != std::string::npos; },
                     bound);
  }
  const std::string& Got() const { return got_; }

 private:
  template <typename Done>
  bool readUntil(Done done, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (ended_ || fd_ < 0) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        ended_ = true;
      } else {
        got_.append(buf, static_cast<std::size_t>(n));
      }
    }
    return true;
  }

  int fd_ = -1;
  std::string got_;
  bool ended_ = false;
};

const char kOpened[] = "HTTP/1.1 200 OK";
const char kListChanged[] =
    R"(data: {"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";

// The session's stream tells of a server started by another client, one
// stream per session, and the stream ends with its session.
TEST(McpHttpTest, EventStreamTellsOfListChanges) {
  DaemonFixture d;
  Json j = Json::object();
  j["run"] = DaemonFixture::TestServer();
  j["later"] = DaemonFixture::TestServer({"--no-builtins", "--tool", "late:started later"});
  d.WriteSettings(DaemonFixture::Settings() + GatewaySection());
  d.WriteServers(j);
  ASSERT_TRUE(d.Start()) << d.Stderr();
  const int port = GatewayPort(d.Stdout());
  ASSERT_GT(port, 0) << d.Stdout();

  McpSession s = open(port, "");
  EventStream stream(port, s.id);
  ASSERT_TRUE(stream.WaitFor("\r\n\r\n")) << stream.Got();
  EXPECT_EQ(stream.Got().rfind(kOpened, 0), 0u) << stream.Got();
  EXPECT_NE(stream.Got().find("Content-Type: text/event-stream"), std::string::npos)
      << stream.Got();

  const std::string sse = "text/event-stream";
  struct Case {
    std::string name;
    httplib::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"a second stream", {{"Mcp-Session-Id", s.id}, {"Accept", sse}}, 409},
      // Before initialize there is no stream to give: 405 lets the client
      // go on with POST alone.
      {"no session", {{"Accept", sse}}, 405},
      {"an unknown session", {{"Mcp-Session-Id", "0123"}, {"Accept", sse}}, 404},
  };
  for (const auto& c : cases) {
    const Answer a = exchange(port, "GET", "/mcp", "", c.headers);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a;
  }

  ASSERT_EQ(d.RunOnce({"up", "later"}, "up"), 0) << d.ErrorOutput("up");
  EXPECT_TRUE(stream.WaitFor(kListChanged)) << stream.Got();
  EXPECT_EQ(names(s.Call(2, "tools/list")).count("later__late"), 1u);

  const Answer gone = exchange(port, "DELETE", "/mcp", "", {{"Mcp-Session-Id", s.id}});
  EXPECT_EQ(gone.status, 204) << gone;
  EXPECT_TRUE(stream.WaitEnd()) << stream.Got();

  // The stream's place is free again: another session streams.
  McpSession t = open(port, "");
  EventStream again(port, t.id);
  EXPECT_TRUE(again.WaitFor(": open")) << again.Got();
}

// A stream whose client hangs up gives its place back within about a
// second, well before its next keep-alive line would have found the
// client gone: the session can stream again at once.
TEST(McpHttpTest, EventStreamOfAClientThatHungUpIsFreedSoon) {
  DaemonFixture d;
  d.WriteSettings(DaemonFixture::Settings() + GatewaySection());
  d.WriteServers(Json::object());
  ASSERT_TRUE(d.Start()) << d.Stderr();
  const int port = GatewayPort(d.Stdout());
  ASSERT_GT(port, 0) << d.Stdout();

  McpSession s = open(port, "");
  auto first = std::make_unique<EventStream>(port, s.id);
  ASSERT_TRUE(first->WaitFor(": open")) << first->Got();
  first.reset();  // the client closes its connection
  const auto closed = std::chrono::steady_clock::now();

  std::string status;
  for (int i = 0; i < 20 && std::chrono::steady_clock::now() - closed < std::chrono::seconds(2);
       ++i) {
    EventStream again(port, s.id);
    ASSERT_TRUE(again.WaitFor("\r\n\r\n")) << again.Got();
    status = again.Got().substr(0, again.Got().find("\r\n"));
    if (status == kOpened) break;
    EXPECT_EQ(status, "HTTP/1.1 409 Conflict");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, kOpened) << "the hung-up stream still held its place 2 s later";
}

// Streams are capped so the API keeps workers; a stream that ends frees
// its place, and stopping the daemon ends every stream at once.
TEST(McpHttpTest, EventStreamsAreCappedAndEndAtStop) {
  DaemonFixture d;
  d.WriteSettings(DaemonFixture::Settings() + GatewaySection());
  d.WriteServers(Json::object());
  ASSERT_TRUE(d.Start()) << d.Stderr();
  const int port = GatewayPort(d.Stdout());
  ASSERT_GT(port, 0) << d.Stdout();

  constexpr int kCap = 16;
  std::vector<McpSession> sessions;
  std::vector<std::unique_ptr<EventStream>> streams;
  for (int i = 0; i < kCap + 1; ++i) sessions.push_back(open(port, ""));
  for (int i = 0; i < kCap; ++i) {
    streams.push_back(std::make_unique<EventStream>(port, sessions[i].id));
    ASSERT_TRUE(streams.back()->WaitFor(": open")) << i << ": " << streams.back()->Got();
  }
  const httplib::Headers extra = {{"Mcp-Session-Id", sessions[kCap].id},
                                  {"Accept", "text/event-stream"}};
  const Answer refused = exchange(port, "GET", "/mcp", "", extra);
  EXPECT_EQ(refused.status, 503) << refused;
  // The rest of the gateway still answers.
  EXPECT_EQ(exchange(port, "GET", "/health", "", {}).status, 200);
  EXPECT_EQ(sessions[0].Call(5, "ping")["result"], Json::object());

  ASSERT_EQ(exchange(port, "DELETE", "/mcp", "", {{"Mcp-Session-Id", sessions[0].id}}).status, 204);
  ASSERT_TRUE(streams[0]->WaitEnd()) << streams[0]->Got();
  EventStream last(port, sessions[kCap].id);
  ASSERT_TRUE(last.WaitFor(": open")) << last.Got();

  ASSERT_EQ(d.RunOnce({"daemon", "stop"}, "stop"), 0) << d.ErrorOutput("stop");
  EXPECT_EQ(d.WaitExit(std::chrono::seconds(10)), 0) << d.Stderr();
  for (int i = 1; i < kCap; ++i) EXPECT_TRUE(streams[i]->WaitEnd()) << i;
  EXPECT_TRUE(last.WaitEnd());
  EXPECT_EQ(d.CountInLog("exiting without waiting"), 0) << d.Stderr();
}

// The messages of an event-stream body, in order.
std::vector<Json> events(const std::string& body) {
  std::vector<Json> out;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("data: ", 0) != 0) continue;
    auto j = base::ParseJSON(line.substr(6));
    out.push_back(j ? *j : Json("(not JSON) " + line));
  }
  return out;
}

// The ids (as JSON) of the tools/call requests a test server recorded.
std::vector<std::string> recordedCalls(const std::string& record) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(record));
  std::string line;
  while (std::getline(in, line)) {
    auto m = base::ParseJSON(line);
    if (m && m->is_object() && m->value("method", "") == "tools/call") {
      out.push_back(base::CompactJSON((*m)["id"]));
    }
  }
  return out;
}

// A tools/call asking for progress is answered as an event stream: the
// server's progress with the client's token, in order, then the answer;
// two at once keep their tokens apart. A client that cannot take a stream
// gets the answer alone. A cancelled streamed call reaches its server as
// notifications/cancelled for the server's own request, and its stream
// ends with no answer.
TEST(McpHttpTest, ProgressOnTheAnswerStreamAndCancelReachesTheServer) {
  using namespace std::chrono_literals;
  DaemonFixture d;
  const std::string record = d.WorkDir() + "/slow.record";
  const std::string cancels = d.WorkDir() + "/slow.cancels";
  Json j = Json::object();
  j["slow"] = DaemonFixture::TestServer(
      {"--progress-tool", "--record", record, "--cancel-log", cancels});
  d.WriteSettings(DaemonFixture::Settings() + GatewaySection());
  d.WriteServers(j);
  ASSERT_TRUE(d.Start()) << d.Stderr();
  const int port = GatewayPort(d.Stdout());
  ASSERT_GT(port, 0) << d.Stdout();
  d.MustCall("up", "{}");
  McpSession s = open(port, "");

  const auto progressCall = [](const std::string& id, const std::string& token, int steps,
                               int ms) {
    return R"({"jsonrpc":"2.0","id":)" + id +
           R"(,"method":"tools/call","params":{"name":"slow__progress","arguments":{"steps":)" +
           std::to_string(steps) + R"(,"ms":)" + std::to_string(ms) +
           R"(},"_meta":{"progressToken":)" + token + "}}}";
  };
  struct Case {
    std::string id, token;
    int steps;
  };
  const std::vector<Case> cases = {{"1", R"("tok-a")", 3}, {R"("two")", "5", 5}};
  std::vector<Answer> answers(cases.size());
  {
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      callers.emplace_back([&, i] {
        answers[i] = s.Post(progressCall(cases[i].id, cases[i].token, cases[i].steps, 30));
      });
    }
    for (auto& t : callers) t.join();
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.id);
    EXPECT_EQ(answers[i].status, 200) << answers[i];
    EXPECT_EQ(answers[i].type, "text/event-stream");
    const std::vector<Json> got = events(answers[i].body);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(c.steps) + 1) << answers[i];
    for (int k = 0; k < c.steps; ++k) {
      EXPECT_EQ(base::CompactJSON(got[k]),
                R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":)" +
                    c.token + R"(,"progress":)" + std::to_string(k + 1) + R"(,"total":)" +
                    std::to_string(c.steps) + R"(,"message":"step )" + std::to_string(k + 1) +
                    R"("}})");
    }
    EXPECT_EQ(base::CompactJSON(got.back()["id"]), c.id);
    EXPECT_EQ(got.back()["result"]["content"][0]["text"],
              "done " + std::to_string(c.steps) + " steps");
  }

  // Without text/event-stream in Accept: the answer alone, as JSON.
  {
    httplib::Headers h{{"Mcp-Session-Id", s.id}, {"Accept", "application/json"}};
    const Answer a = exchange(port, "POST", "/mcp", progressCall("3", "1", 2, 10), h);
    EXPECT_EQ(a.status, 200) << a;
    EXPECT_EQ(a.type.rfind("application/json", 0), 0u) << a.type;
    EXPECT_EQ(a.JSON()["result"]["content"][0]["text"], "done 2 steps") << a;
  }

  // A long streamed call, cancelled once its progress flows.
  const std::size_t callsBefore = recordedCalls(record).size();
  Answer cancelled;
  std::thread caller([&] { cancelled = s.Post(progressCall(R"("long")", R"("L")", 1000, 100)); });
  ASSERT_TRUE(WaitFor([&] { return recordedCalls(record).size() > callsBefore; }, 30s))
      << ReadFile(record);
  const std::string upstream = recordedCalls(record).at(callsBefore);
  const Answer note = s.Post(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"long"}})");
  EXPECT_EQ(note.status, 202) << note;
  caller.join();
  EXPECT_TRUE(WaitFor([&] { return ReadFile(cancels).find("cancelled " + upstream) !=
                                   std::string::npos; },
                      10s))
      << ReadFile(cancels) << d.Stderr();
  for (const auto& m : events(cancelled.body)) {
    EXPECT_FALSE(m.contains("id")) << cancelled;
  }
  EXPECT_EQ(base::CompactJSON(s.Call(7, "ping")), R"({"jsonrpc":"2.0","id":7,"result":{}})");
}

// /mcp?profile= narrows a session to the profile's tools on both
// surfaces; an unknown profile is answered 404 and opens no session.
TEST(McpHttpTest, ProfileNarrowsTheSessionAndAnUnknownOneIs404) {
  DaemonFixture d;
  const int port = startGateway(d, GatewaySection() +
                                       "profiles:\n"
                                       "  narrow:\n"
                                       "    allow: [\"run.e*\", \"cached.*\"]\n"
                                       "    deny: [\"run.exit\", \"cached.gamma\"]\n");
  ASSERT_GT(port, 0) << d.Stdout();
  d.MustCall("load", R"({"servers":["cached"]})");
  d.MustCall("up", R"({"servers":["run"]})");

  McpSession narrow = open(port, "?profile=narrow");
  EXPECT_EQ(names(narrow.Call(2, "tools/list")), std::set<std::string>{"run__echo"});
  EXPECT_EQ(
      narrow.Call(3, "tools/call",
                  R"({"name":"run__echo","arguments":{"m":2}})")["result"]["content"][0]["text"],
      R"({"m":2})");
  for (const char* name : {"run__exit", "cached__gamma", "run__fail"}) {
    EXPECT_EQ(narrow.Call(4, "tools/call", Json{{"name", name}}.dump())["error"]["message"],
              "Unknown tool: " + std::string(name));
  }

  McpSession discover = open(port, "?surface=discover&profile=narrow");
  const Json found = discover.Call(
      2, "tools/call", R"({"name":"find_tools","arguments":{"query":"cached tool echo text"}})");
  std::set<std::string> hits;
  for (const auto& t : found["result"]["structuredContent"]["tools"]) {
    hits.insert(t["name"].get<std::string>());
  }
  EXPECT_EQ(hits, std::set<std::string>{"run.echo"}) << found;
  EXPECT_EQ(discover.Call(
                3, "tools/call",
                R"({"name":"call_tool","arguments":{"name":"cached.gamma"}})")["error"]["message"],
            "Unknown tool: cached.gamma");

  const Answer a = exchange(port, "POST", "/mcp?profile=nope", kInit, {});
  EXPECT_EQ(a.status, 404) << a;
  EXPECT_EQ(a.JSON()["error"]["message"], "unknown profile \"nope\" (defined: narrow)") << a;
  EXPECT_EQ(a.session, "");
  // The sessions without a profile see every tool still.
  EXPECT_EQ(names(open(port, "").Call(2, "tools/list")).count("cached__gamma"), 1u);
}

}  // namespace
}  // namespace zorvel::testing
