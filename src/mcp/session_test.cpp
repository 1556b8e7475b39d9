/*
 * Drives real client sessions against the test MCP server, mostly as a child over stdio and in the
 * RawReplySession suite also over HTTP, and compares results, error texts and sent messages
 * exactly. Connect turns command-line flags into a server behaviour and hands back the session
 * with the command behind it, so a test can check both the protocol and the child process. Tests
 * that care what the client sent start the server with --record and read the file back through
 * Recorded and FindRecorded. Where a step needs a request to be in flight, the test usually polls
 * that file first, since a blocked CallTool cannot tell when the server has seen it.
 */
#include "mcp/session.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mcp/http_transport.h"
#include "mcp/stdio_transport.h"
#include "platform/process.h"
#include "support/fixture_server.h"
#include "support/test_support.h"

namespace zorvel::mcp {
namespace {

using namespace std::chrono_literals;
using base::Json;

// Signal 0 delivers nothing and only asks whether the pid exists. An ended child that has not been
// waited for still counts as existing, so true means the child has ended and been reaped.
bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The test server over stdio, with its command kept to look at the child.
struct Server {
  // Shared with the transport through its options, so the process it starts can be looked at here
  // even when the connect fails and leaves no session.
  std::shared_ptr<platform::Command> cmd;
  // Starts as an error, so a Server that was never connected, such as stdio_ in the HTTP cases,
  // holds no session.
  Result<std::shared_ptr<Session>> session = Fail(Error("not connected"));

  // -1 means no child was started. It must not go to Gone as if it were a pid, because kill reads
  // -1 as every process it may signal; FailedConnectEndsTheChild rules it out first.
  pid_t Pid() const { return cmd->Process() ? cmd->Process()->Pid() : -1; }
};

// The default deadline is worked out anew at each call, so it is 20 seconds from that call. A
// failed connect is returned inside the Server rather than asserted here, because some tests
// expect the failure and then examine the child.
Server Connect(std::vector<std::string> flags, Deadline deadline = Clock::now() + 20s,
               std::string stderr_path = "", const std::string& name = "") {
  Server s;
  s.cmd = std::make_shared<platform::Command>(testing::TestServerBinary(), std::move(flags),
                                              platform::CurrentEnvironment());
  StdioTransportOptions opts;
  opts.Command = s.cmd;
  opts.StderrPath = std::move(stderr_path);
  s.session = Session::Connect(NewStdioTransport(std::move(opts)), deadline, name);
  return s;
}

// The messages the test server recorded, one JSON value per line.
std::vector<Json> Recorded(const std::string& path) {
  std::vector<Json> out;
  std::istringstream in(testing::ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    // An empty line is not a JSON value, and parsing it would throw.
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

// Gives the first match in recorded order, or null. The pointer leads into msgs, so the vector
// must outlive it; passing a temporary is fine only when the result is merely compared with null
// in the same expression. The contains check comes first because indexing a const object by a
// missing key is not allowed.
const Json* FindRecorded(const std::vector<Json>& msgs, const std::string& key, const Json& value) {
  for (const auto& m : msgs) {
    if (m.contains(key) && m[key] == value) return &m;
  }
  return nullptr;
}

// Gives each test its own temporary directory and skips the test when the server binary is absent,
// since a skip in SetUp keeps the body from running.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::TestServerBinary().empty()) GTEST_SKIP() << "test MCP server not built";
  }
  testing::TempDir dir_;
};

// Walks one session through its whole life, in an order that matters: the recorded messages are
// checked by position, and the calls after Close must come last.
TEST_F(SessionTest, HandshakeListAndCall) {
  const std::string record = dir_.Join("record.jsonl");
  Server s = Connect({"--record", record});
  ASSERT_TRUE(s.session.has_value()) << s.session.error().Text();
  auto& session = *s.session;
  EXPECT_EQ(session->ServerInitializeResult()["serverInfo"]["name"], "mcp-test-server");

  auto tools = session->ListTools(Clock::now() + 10s);
  ASSERT_TRUE(tools.has_value()) << tools.error().Text();
  ASSERT_GE(tools->size(), 1u);
  // Tools come back whole, in the server's order.
  EXPECT_EQ(base::CompactJSON((*tools)[0]),
            R"({"name":"echo","description":"Returns its arguments as text","inputSchema":)"
            R"({"type":"object","properties":{"message":{"type":"string"}}}})");

  // The nullopt deadline lets the call wait without limit.
  auto echo = session->CallTool("echo", {{"message", "hi <b>"}, {"n", 1}}, std::nullopt);
  ASSERT_TRUE(echo.has_value()) << echo.error().Text();
  EXPECT_FALSE(echo->IsError);
  EXPECT_TRUE(echo->HasContent);
  ASSERT_EQ(echo->Content.size(), 1u);
  EXPECT_EQ(echo->Content[0]["type"], "text");
  // The echoed text is itself JSON, so it is parsed before comparing. Both the angle brackets and
  // the integer have to survive the trip in each direction.
  EXPECT_EQ(Json::parse(echo->Content[0]["text"].get<std::string>()),
            Json({{"message", "hi <b>"}, {"n", 1}}));

  // A tool that reports its own failure still yields a result: the call has a value and only
  // IsError is set, in contrast to the unknown tool below.
  auto fail = session->CallTool("fail", Json::object(), std::nullopt);
  ASSERT_TRUE(fail.has_value()) << fail.error().Text();
  EXPECT_TRUE(fail->IsError);

  // A JSON-RPC error is an error value, not isError.
  auto unknown = session->CallTool("nope", Json::object(), std::nullopt);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "server error -32602: unknown tool: nope");

  auto msgs = Recorded(record);
  ASSERT_GE(msgs.size(), 2u);
  // Comparing compact text pins the member order as well as the values. The handshake takes id 1,
  // which the cancellation check in FailedConnectEndsTheChild also relies on.
  EXPECT_EQ(base::CompactJSON(msgs[0]),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)"
            R"("protocolVersion":"2025-11-25","capabilities":{},)"
            R"("clientInfo":{"name":"zorvel","version":"v1.0.0"}}})");
  EXPECT_EQ(base::CompactJSON(msgs[1]),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // The calls ran one after another, so the first tools/call on record is the echo and not fail or
  // nope.
  const Json* call = FindRecorded(msgs, "method", "tools/call");
  ASSERT_NE(call, nullptr);
  EXPECT_EQ((*call)["params"]["name"], "echo");

  pid_t pid = s.Pid();
  session->Close();
  EXPECT_TRUE(session->Closed());
  EXPECT_TRUE(Gone(pid));
  // With no deadline given, this call can only end because a closed session refuses it.
  auto after = session->ListTools(std::nullopt);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Text(), "session closed");
}

// A response nested deeper than the JSON bound fails its own call at once
// with the reason; the session stays usable.
TEST_F(SessionTest, ResponseNestedTooDeepIsRefusedWithItsReason) {
  struct Case {
    int nested;  // the message is this plus two levels deep
    std::string error;
  };
  // The two cases sit on either side of the bound. With kMaxJSONDepth - 2 the message is exactly
  // kMaxJSONDepth levels deep and is accepted; one more level makes it kMaxJSONDepth + 1 and it is
  // refused.
  const std::vector<Case> cases = {
      {base::kMaxJSONDepth - 2, ""},
      {base::kMaxJSONDepth - 1,
       "server error -32700: response refused: json: nesting depth exceeds " +
           std::to_string(base::kMaxJSONDepth)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nested);
    Server s = Connect({"--deep-result", std::to_string(c.nested)});
    ASSERT_TRUE(s.session.has_value()) << s.session.error().Text();
    // Without the refusal the call would wait out this deadline.
    auto call = (*s.session)->CallTool("echo", Json::object(), Clock::now() + 60s);
    if (c.error.empty()) {
      ASSERT_TRUE(call.has_value()) << call.error().Text();
      EXPECT_EQ(call->Content[0]["text"], "deep");
    } else {
      ASSERT_FALSE(call.has_value());
      EXPECT_EQ(call.error().Text(), c.error);
    }
    // Asked on the same session after either outcome, to show that a refused response does not end
    // it.
    auto tools = (*s.session)->ListTools(Clock::now() + 10s);
    EXPECT_TRUE(tools.has_value());
    (*s.session)->Close();
  }
}

// Whatever shape a server gives its answer, the call ends with a result or
// an error, never a crash (the first case was found by fuzzing: an error
// object without "code").
TEST_F(SessionTest, OddlyShapedAnswersToACall) {
  struct Case {
    std::string reply;
    std::string want;  // the error text, or "ok"
  };
  // The wanted texts follow two rules: a code that is missing or not a number reads as 0, and a
  // message that is missing or not a string is replaced by the whole error value as compact JSON.
  // So code "x" with message 5 gives "server error 0: " and then the object itself. A result
  // without content is accepted, while content of the wrong type is not.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":$ID,"error":{}})", "server error 0: {}"},
      {R"({"jsonrpc":"2.0","id":$ID,"error":{"message":"no code"}})", "server error 0: no code"},
      {R"({"jsonrpc":"2.0","id":$ID,"error":{"code":7}})", R"(server error 7: {"code":7})"},
      {R"({"jsonrpc":"2.0","id":$ID,"error":{"code":"x","message":5}})",
       R"(server error 0: {"code":"x","message":5})"},
      {R"({"jsonrpc":"2.0","id":$ID,"error":"plain"})", R"(server error 0: "plain")"},
      {R"({"jsonrpc":"2.0","id":$ID})", "invalid response from server: no result or error"},
      {R"([[{"jsonrpc":"2.0","id":$ID,"result":{}}]])", "request timed out"},  // no nested batches
      {R"({"jsonrpc":"2.0","id":$ID,"result":{"content":"x"}})",
       "invalid tools/call result: content is not an array"},
      {R"({"jsonrpc":"2.0","id":$ID,"result":{}})", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Server s = Connect({"--call-reply", c.reply});
    ASSERT_TRUE(s.session.has_value()) << s.session.error().Text();
    // Kept short because the nested batch case matches no waiting call and really does wait until
    // this deadline.
    auto call = (*s.session)->CallTool("echo", Json::object(), Clock::now() + 2s);
    EXPECT_EQ(call ? "ok" : call.error().Text(), c.want);
    (*s.session)->Close();
  }
}

// How the test server carries its answers to the session.
enum class Carrier { kStdio, kJSON, kEventStream, kEventStreamHeldOpen };

// The result becomes part of a test name, so each carrier needs a distinct one made only of
// letters, digits or underscores.
std::string CarrierName(Carrier c) {
  switch (c) {
    case Carrier::kStdio:
      return "Stdio";
    case Carrier::kJSON:
      return "JSON";
    case Carrier::kEventStream:
      return "EventStream";
    case Carrier::kEventStreamHeldOpen:
      return "EventStreamHeldOpen";
  }
  // Reached only with a value outside the enumerators, as each of those returns above.
  return "";
}

// A session named "raw" with the test server offering raw_reply, over the
// carrier asked for.
class RawReplySession : public ::testing::TestWithParam<Carrier> {
 protected:
  // Leaves session_ set for whichever carrier the parameter names. A failed assertion or a skip
  // here prevents the test body from running, so the tests need not check session_ again.
  void SetUp() override {
    if (testing::TestServerBinary().empty()) GTEST_SKIP() << "test MCP server not built";
    std::vector<std::string> flags = {"--raw-reply-tool", "--record", dir_.Join("record.jsonl")};
    if (GetParam() == Carrier::kStdio) {
      stdio_ = Connect(flags, Clock::now() + 20s, "", "raw");
      ASSERT_TRUE(stdio_.session) << stdio_.session.error().Text();
      session_ = *stdio_.session;
      return;
    }
    // kJSON adds no flag: a plain JSON body is what the server sends when neither stream flag is
    // given.
    if (GetParam() == Carrier::kEventStream) flags.push_back("--sse");
    if (GetParam() == Carrier::kEventStreamHeldOpen) flags.push_back("--sse-hold-open");
    http_ = std::make_unique<testing::FixtureHTTPServer>(flags);
    ASSERT_TRUE(http_->Ready());
    auto s = Session::Connect(NewStreamableHTTPTransport({.URL = http_->URL()}), Clock::now() + 20s,
                              "raw");
    ASSERT_TRUE(s) << s.error().Text();
    session_ = *s;
  }
  void TearDown() override {
    // TearDown also runs after SetUp has skipped or failed, and then session_ is still null.
    if (session_) session_->Close();
  }

  // raw_reply answering with line; the call's text or its error.
  std::string CallRaw(const std::string& line, Deadline deadline) {
    // Folds every outcome into one string so that a case needs a single expected value. Content
    // that is empty or has no text string gives a marker instead of failing inside the helper.
    auto r = session_->CallTool("raw_reply", {{"line", line}}, deadline);
    if (!r) return r.error().Text();
    if (r->Content.empty() || !r->Content[0]["text"].is_string()) return "<no text>";
    return r->Content[0]["text"].get<std::string>();
  }

  // Members are destroyed from the last to the first, so the session reference goes before the
  // HTTP server it talks to, and the directory holding the record goes after both.
  testing::TempDir dir_;
  Server stdio_;
  std::unique_ptr<testing::FixtureHTTPServer> http_;
  std::shared_ptr<Session> session_;
};

// An answer the JSON parser refuses ends its call at once, over every
// carrier: with U+FFFD in place of broken text, or with the server's name
// and why it is no message. The session goes on.
TEST_P(RawReplySession, UnreadableAnswerEndsItsCallAtOnce) {
  const std::string answer = R"({"jsonrpc":"2.0","id":{id},"result":{"content":[{"type":"text",)";
  const std::string invalid = R"(server "raw" sent an invalid message: )";
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string line;
    std::string want;
  };
  // Bytes E9 and FF are not valid UTF-8 where they stand, so each becomes one U+FFFD. The two
  // surrogate escapes have a "b" between them and form no pair, so each is replaced on its own.
  // Column 72 holds while the call's id has one digit: the prefix is then 60 characters, the cut
  // member adds 11, and the input ends at the next column. Many more cases placed before that one
  // would shift it.
  const std::vector<Case> cases = {
      {answer + R"("text":"caf{xe9} {xff}.txt"}]}})", "caf" + r + " " + r + ".txt"},
      {answer + R"("text":"a\ud800b\udc00"}]}})", "a" + r + "b" + r},
      {answer + R"("text":"cut)",
       invalid + "parse error at line 1, column 72: syntax error while parsing value - invalid "
                 "string: missing closing quote; last read: '\"cut'"},
      {answer + R"("text":"big"}],"n":1e400}})", invalid + "number overflow parsing '1e400'"},
      {"garbage", invalid + "parse error at line 1, column 1: syntax error while parsing value - "
                            "invalid literal; last read: 'g'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Without the decoder's help a stdio call or a stream held open waits
    // out this deadline, and a JSON body ends with "did not include a response".
    EXPECT_EQ(CallRaw(c.line, Clock::now() + 10s), c.want);
    // A normal call after each bad answer shows that the session recovers from every case, not
    // just from the last.
    auto echo = session_->CallTool("echo", {{"after", 1}}, Clock::now() + 10s);
    ASSERT_TRUE(echo) << echo.error().Text();
    EXPECT_EQ(echo->Content[0]["text"], R"({"after":1})");
  }
  EXPECT_FALSE(session_->Closed());
}

INSTANTIATE_TEST_SUITE_P(Carriers, RawReplySession,
                         ::testing::Values(Carrier::kStdio, Carrier::kJSON, Carrier::kEventStream,
                                           Carrier::kEventStreamHeldOpen),
                         [](const auto& info) { return CarrierName(info.param); });

// Over stdio a line without a readable id may answer any request: every
// call waiting on the session fails with it, not only the one that asked.
TEST_F(SessionTest, LineWithoutAnIdFailsEveryWaitingCall) {
  // CallTool blocks, so the slow call runs on a thread of its own while this one sends the call
  // that draws the broken line.
  const std::string record = dir_.Join("record.jsonl");
  Server s = Connect({"--raw-reply-tool", "--record", record}, Clock::now() + 20s, "", "raw");
  ASSERT_TRUE(s.session.has_value()) << s.session.error().Text();
  auto& session = *s.session;
  std::string slow_error;
  std::thread slow([&] {
    auto r = session->CallTool("slow", {{"ms", 60000}}, Clock::now() + 30s);
    slow_error = r ? "succeeded" : r.error().Text();
  });
  // Waits until the server has recorded the slow call. Without this the broken line could arrive
  // before that call was waiting, and it would then not be failed by it.
  ASSERT_TRUE(testing::WaitFor([&] {
    auto msgs = Recorded(record);
    return std::any_of(msgs.begin(), msgs.end(), [](const Json& m) {
      return m.value("method", "") == "tools/call" && m["params"]["name"] == "slow";
    });
  }));
  const auto began = Clock::now();
  auto raw = session->CallTool("raw_reply", {{"line", "{\"jsonrpc\":\"2.0\",\"result\":{}, oops"}},
                               Clock::now() + 30s);
  // The join comes before slow_error is read, since the other thread writes it without a lock.
  slow.join();
  // Column 31 is the "o" of oops: the jsonrpc member with its brace and comma takes 17 characters,
  // the result member and comma 12 more, and the space is the 30th.
  const std::string want =
      "server \"raw\" sent an invalid message: parse error at line 1, column 31: syntax error "
      "while parsing object key - invalid literal; last read: '\"result\":{}, o'; expected string "
      "literal";
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().Text(), want);
  EXPECT_EQ(slow_error, want);
  // Far below the 30 second deadlines and the 60 seconds the slow tool was asked for, so neither
  // of those can be what ended the calls.
  EXPECT_LT(Clock::now() - began, 5s);  // generous: "at once"
  EXPECT_FALSE(session->Closed());
}

// Accepts each entry of kProtocolVersions, older ones included, and refuses a version outside that
// list. Add a case here when the list changes.
TEST_F(SessionTest, ProtocolVersionOfTheServer) {
  struct Case {
    std::string version;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"2025-11-25", ""},
      {"2025-06-18", ""},
      {"2025-03-26", ""},
      {"2024-11-05", ""},
      {"1999-01-01", "failed to initialize: unsupported protocol version \"1999-01-01\""},
  };
  for (const auto& c : cases) {
    Server s = Connect({"--protocol-version", c.version});
    if (c.error.empty()) {
      ASSERT_TRUE(s.session.has_value()) << c.version << ": " << s.session.error().Text();
      EXPECT_EQ((*s.session)->ServerInitializeResult()["protocolVersion"], c.version);
      (*s.session)->Close();
    } else {
      ASSERT_FALSE(s.session.has_value()) << c.version;
      EXPECT_EQ(s.session.error().Text(), c.error);
    }
    // Closed or refused, the child has been ended and reaped.
    EXPECT_TRUE(Gone(s.Pid())) << c.version;
  }
}

// Covers a refused initialize, a child that exits first, an answer that comes too late and a
// program that cannot be started. In the first three a child did run and must be gone when Connect
// returns, with no Close by the caller.
TEST_F(SessionTest, FailedConnectEndsTheChild) {
  struct Case {
    std::vector<std::string> flags;
    Deadline deadline;
    std::string error;
    // Whether the error must also report itself as a timeout; callers can then tell a passed
    // deadline from a refusal without reading the text.
    bool timeout;
  };
  const std::vector<Case> cases = {
      {{"--fail-initialize"},
       Clock::now() + 20s,
       "failed to initialize: server error -32603: initialize refused on purpose",
       false},
      {{"--exit-after", "0", "--exit-code", "4"},
       Clock::now() + 20s,
       "failed to initialize: connection closed: server exited (exit status 4)",
       false},
      // The answer comes after the deadline.
      {{"--init-delay", "1500"},
       Clock::now() + 300ms,
       "failed to initialize: request timed out",
       true},
  };
  for (const auto& c : cases) {
    // Every case uses the same path, so the file is removed at the end of each round; otherwise
    // one case would find messages of the one before.
    const std::string record = dir_.Join("record.jsonl");
    std::vector<std::string> flags = c.flags;
    flags.insert(flags.end(), {"--record", record});
    Server s = Connect(flags, c.deadline);
    ASSERT_FALSE(s.session.has_value()) << c.error;
    EXPECT_EQ(s.session.error().Text(), c.error);
    EXPECT_EQ(s.session.error().IsTimeout(), c.timeout) << c.error;
    ASSERT_NE(s.Pid(), -1);
    EXPECT_TRUE(s.cmd->Process()->Exited()) << c.error;
    EXPECT_TRUE(Gone(s.Pid())) << c.error;
    if (c.timeout) {
      // The server was told the request was given up.
      auto msgs = Recorded(record);
      // The cancelled request is initialize itself, hence requestId 1.
      const Json* cancel = FindRecorded(msgs, "method", "notifications/cancelled");
      ASSERT_NE(cancel, nullptr);
      EXPECT_EQ(cancel->at("params"), Json({{"requestId", 1}, {"reason", "request timed out"}}));
    }
    ::unlink(record.c_str());
  }

  // No child exists here, so only the error is checked. It lacks the "failed to initialize" prefix
  // of the cases above because starting the program fails before any request is sent.
  Server missing;
  missing.cmd = std::make_shared<platform::Command>(
      "/nonexistent/zv-server", std::vector<std::string>{}, platform::CurrentEnvironment());
  StdioTransportOptions opts;
  opts.Command = missing.cmd;
  auto r = Session::Connect(NewStdioTransport(opts), std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "failed to start \"/nonexistent/zv-server\": no such file or directory");
}

TEST_F(SessionTest, AnswersTheServersRequests) {
  const std::string record = dir_.Join("record.jsonl");
  Server s = Connect({"--ask-client", "--list-changed", "--record", record});
  ASSERT_TRUE(s.session.has_value()) << s.session.error().Text();
  // Declared outside the wait so that the last snapshot read is still there for the checks below,
  // which point into it.
  std::vector<Json> msgs;
  ASSERT_TRUE(testing::WaitFor([&] {
    msgs = Recorded(record);
    // Waits for both answers because the client sends them on its own time, after Connect may
    // already have returned.
    return FindRecorded(msgs, "id", "srv-1") != nullptr &&
           FindRecorded(msgs, "id", "srv-2") != nullptr;
  }));
  EXPECT_EQ(base::CompactJSON(*FindRecorded(msgs, "id", "srv-1")),
            R"({"jsonrpc":"2.0","id":"srv-1","result":{}})");
  EXPECT_EQ(base::CompactJSON(*FindRecorded(msgs, "id", "srv-2")),
            R"({"jsonrpc":"2.0","id":"srv-2","result":{"roots":[]}})");
  // The notification was ignored and the session still works.
  auto tools = (*s.session)->ListTools(Clock::now() + 10s);
  EXPECT_TRUE(tools.has_value());
}

// The slow tool needs 3000 ms and the call allows 200, so the deadline always falls first and the
// answer arrives when nobody waits for it.
TEST_F(SessionTest, DeadlineOfACallCancelsIt) {
  const std::string record = dir_.Join("record.jsonl");
  Server s = Connect({"--record", record});
  ASSERT_TRUE(s.session.has_value()) << s.session.error().Text();
  auto& session = *s.session;
  auto slow = session->CallTool("slow", {{"ms", 3000}}, Clock::now() + 200ms);
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().IsTimeout());
  EXPECT_EQ(slow.error().Text(), "request timed out");
  // The server may record the notification a little after the call has returned, so the file is
  // polled rather than read once.
  ASSERT_TRUE(testing::WaitFor([&] {
    return FindRecorded(Recorded(record), "method", "notifications/cancelled") != nullptr;
  }));
  // The late answer is dropped and the session goes on.
  auto echo = session->CallTool("echo", Json::object(), Clock::now() + 10s);
  ASSERT_TRUE(echo.has_value()) << echo.error().Text();
  // The echo of empty arguments shows that this call received its own answer and not the late one
  // of the slow tool.
  EXPECT_EQ(echo->Content[0]["text"], "{}");
}

// A task call honours the call's deadline and its Cancelled hook: either
// way the task is cancelled on its server.
TEST_F(SessionTest, TaskCallEndsAtDeadlineOrCancelAndCancelsItsTask) {
  const std::string cancels = dir_.Join("cancels");
  const std::string record = dir_.Join("record.jsonl");
  Server s = Connect({"--task-tool", "--protocol-version", "2025-11-25", "--task-poll", "20",
                      "--cancel-log", cancels, "--record", record});
  ASSERT_TRUE(s.session.has_value()) << s.session.error().Text();
  auto& session = *s.session;
  // Has to come before the calls: the session learns from the tool list that task_only must be
  // called as a task.
  ASSERT_TRUE(session->ListTools(Clock::now() + 10s).has_value());

  auto late = session->CallTool("task_only", {{"ms", 60000}}, Clock::now() + 300ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().IsTimeout()) << late.error().Text();
  // Read once, without polling, so the server must have logged the cancellation by the time
  // CallTool returns.
  EXPECT_NE(testing::ReadFile(cancels).find("task-cancelled task-1"), std::string::npos);

  // Cancelled once the second task is being polled.
  const auto polls = [&] {
    int n = 0;
    for (const auto& m : Recorded(record)) n += m.value("method", "") == "tasks/get";
    return n;
  };
  // Polls of the first task are already on record, so the second task is recognised by the count
  // rising above this number.
  const int polled = polls();
  // Atomic because the canceller thread sets it while the waiting call reads it through the hook.
  std::atomic<bool> stop{false};
  CallHooks hooks;
  hooks.Cancelled = [&] { return stop.load(); };
  std::thread canceller([&] {
    // The result of the wait is not used: stop is set even if no poll was seen, so the call below
    // is always told to end.
    testing::WaitFor([&] { return polls() > polled; });
    stop = true;
  });
  auto cancelled = session->CallTool("task_only", {{"ms", 60000}}, Clock::now() + 30s, hooks);
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().Text(), "cancelled");
  EXPECT_NE(testing::ReadFile(cancels).find("task-cancelled task-2"), std::string::npos);

  // The session goes on: a task that ends gives its result.
  auto done = session->CallTool("task_only", {{"ms", 10}}, Clock::now() + 30s);
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  EXPECT_EQ(done->Content[0]["text"], R"(task done with {"ms":10})");
}

// Calls on one session, each with its own progress hook: each hook gets
// its own call's progress only, in order, before the call returns.
TEST_F(SessionTest, ConcurrencyProgressOfCallsStaysApart) {
  Server s = Connect({"--progress-tool"});
  ASSERT_TRUE(s.session.has_value()) << s.session.error().Text();
  auto& session = *s.session;
  constexpr int kCalls = 4;
  // Sized before the threads start, so each caller touches only its own element and no lock is
  // needed. Growing the vector while they run would break that.
  std::vector<std::vector<Json>> got(kCalls);
  std::vector<std::string> answers(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    callers.emplace_back([&, i] {
      CallHooks hooks;
      // The hook runs on the calling thread and CallTool has not yet returned, so this push_back
      // races neither with the session's reader nor with the checks after the join.
      hooks.OnProgress = [&, i](const Json& p) { got[i].push_back(p); };
      hooks.Cancelled = [] { return false; };
      // Each call asks for a different number of steps, from 3 to 6, so a notification given to
      // the wrong call shows up in the count or in the total.
      auto r = session->CallTool("progress", {{"steps", 3 + i}, {"ms", 10}},
                                 Clock::now() + 30s, hooks);
      answers[i] = r ? r->Content[0].value("text", "") : r.error().Text();
    });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(answers[i], fmt::format("done {} steps", 3 + i));
    // Fatal on a mismatch, as the loop below indexes up to this size. For i = 1 it expects four
    // notifications with progress 1, 2, 3, 4 and total 4, all carrying one token.
    ASSERT_EQ(got[i].size(), static_cast<std::size_t>(3 + i)) << i;
    for (int k = 0; k < 3 + i; ++k) {
      EXPECT_EQ(got[i][k]["progress"], k + 1) << i;
      EXPECT_EQ(got[i][k]["total"], 3 + i) << i;
      EXPECT_EQ(got[i][k]["progressToken"], got[i][0]["progressToken"]) << i;
    }
  }
}

// Each thread sends its own number and must get that number back, so an answer matched to the
// wrong id is caught: caller 7 expects {"i":7}.
TEST_F(SessionTest, ConcurrencyManyCallsOnOneSession) {
  Server s = Connect({});
  ASSERT_TRUE(s.session.has_value()) << s.session.error().Text();
  auto& session = *s.session;
  constexpr int kCalls = 100;
  std::vector<std::string> got(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      auto r = session->CallTool("echo", {{"i", i}}, Clock::now() + 60s);
      got[i] = r ? r->Content.at(0)["text"].get<std::string>() : r.error().Text();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(got[i], "{\"i\":" + std::to_string(i) + "}");
}

// Calls without a deadline must still end when the server dies, each with the reason for the
// death, and later calls must give the same reason.
TEST_F(SessionTest, ConcurrencyTransportDeathFailsEveryWaiter) {
  Server s = Connect({});
  ASSERT_TRUE(s.session.has_value()) << s.session.error().Text();
  auto& session = *s.session;
  constexpr int kWaiters = 5;
  std::atomic<int> failed{0};
  std::vector<std::string> errors(kWaiters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      // No deadline: only the transport's death can end these.
      auto r = session->CallTool("slow", {{"ms", 120000}}, std::nullopt);
      errors[i] = r ? "succeeded" : r.error().Text();
      // Raised after the error is stored, so the count reaches kWaiters only when every text is in
      // place.
      failed++;
    });
  }
  // Let every call reach the server, then end it.
  std::this_thread::sleep_for(200ms);
  // The server exits instead of answering, so this call fails as well.
  auto exit = session->CallTool("exit", {{"code", 3}}, std::nullopt);
  ASSERT_FALSE(exit.has_value());
  // The waiters have no deadline of their own, so this bounded wait comes before the join, which
  // would otherwise block for as long as one of them hung.
  ASSERT_TRUE(testing::WaitFor([&] { return failed.load() == kWaiters; }, 20s));
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "connection closed: server exited (exit status 3)");
  EXPECT_TRUE(session->Closed());
  // Close has not been called yet, so the error names the server's exit and not "session closed".
  auto later = session->ListTools(std::nullopt);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().Text(), "connection closed: server exited (exit status 3)");
  EXPECT_EQ(s.cmd->Process()->GetExitStatus()->Code, 3);
  // Closing after the transport has died must still work and leave no child behind.
  session->Close();
  EXPECT_TRUE(Gone(s.Pid()));
}

}  // namespace
}  // namespace zorvel::mcp
