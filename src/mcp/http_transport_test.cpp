/*
 * Drives the HTTP transport against real local servers, a fixture process and an in-process
 * httplib server, and checks both what callers get back and what reached the wire. A test usually
 * starts a server, plugs an Inbox into the transport as its message handler, runs the handshake
 * and then sends requests through Call, which picks the answer out of the Inbox by id. The fixture
 * writes down the messages and HTTP requests it receives; tests read those records after Close,
 * because Close itself sends the last request of a session. Handlers can run on several threads,
 * so what they collect is kept under a mutex. Header and URL helpers are checked at the end
 * without any server.
 */
#include "mcp/http_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/fixture_server.h"
#include "support/test_support.h"

namespace zorvel::mcp {
namespace {

using base::Json;
using testing::FixtureHTTPServer;
using testing::WaitFor;

// The id is a Json value because JSON-RPC allows both numbers and strings; the tests use both, for
// example 2 and "c-3".
Json Request(const Json& id, const std::string& method, Json params = Json::object()) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// Without an id there is no response to look up, so callers check only the status of Send.
Json Notification(const std::string& method) { return {{"jsonrpc", "2.0"}, {"method", method}}; }

// Uses the fixed id 1. Requests that follow it on the same Inbox take other ids, otherwise
// ResponseTo would find the initialize answer first.
Json InitializeRequest() {
  return Request(1, "initialize",
                 {{"protocolVersion", "2025-06-18"},
                  {"capabilities", {{"roots", {{"listChanged", true}}}}},
                  {"clientInfo", {{"name", "zorvel"}, {"version", "v1.0.0"}}}});
}

// Keeps every message the transport hands on.
struct Inbox {
  // Guards messages: the handler may run on a transport-owned thread or for several concurrent
  // Sends while a test is searching the list.
  std::mutex mu;
  std::vector<Json> messages;

  // The returned handler keeps a pointer to this Inbox, so the Inbox has to stay alive for as long
  // as the transport can still deliver messages.
  MessageHandler Handler() {
    return [this](Json m) {
      std::lock_guard<std::mutex> lock(mu);
      messages.push_back(std::move(m));
    };
  }
  // Gives a copy of the first match, or nothing. Messages with a method are skipped because a
  // server's own request also has an id, which could equal one of ours. Ids compare by JSON type
  // as well, so 5 does not match "5".
  std::optional<Json> ResponseTo(const Json& id) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& m : messages) {
      if (!m.contains("method") && m.value("id", Json()) == id) return m;
    }
    return std::nullopt;
  }
  // Responses have no method and count as the empty string here, so they never match a real method
  // name.
  bool HasMethod(const std::string& method) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& m : messages) {
      if (m.value("method", "") == method) return true;
    }
    return false;
  }
};

// Sends a request and gives back the result member of its response.
Result<Json> Call(Transport& t, Inbox& inbox, const Json& request, Deadline deadline = {}) {
  // Send returns only after the answer has gone through the handler, which is why the lookup below
  // needs no waiting. A failed Send ends the call here with its own error.
  ZV_TRY(t.Send(request, deadline));
  auto r = inbox.ResponseTo(request["id"]);
  if (!r) return Failf("no response");
  // A JSON-RPC error counts as a successful Send, so it is turned into a failure here. The text
  // keeps the compact error object, which lets a test compare code and message exactly.
  if (r->contains("error")) return Failf("error {}", base::CompactJSON((*r)["error"]));
  return (*r)["result"];
}

// The order matters: the protocol version is set last, so the initialize and initialized requests
// go out without the version header and the requests after them carry it.
Status Handshake(Transport& t, Inbox& inbox) {
  ZV_TRY(Call(t, inbox, InitializeRequest()));
  ZV_TRY(t.Send(Notification("notifications/initialized"), {}));
  t.SetProtocolVersion("2025-06-18");
  return {};
}

std::vector<Json> ReadJSONLines(const std::string& path) {
  std::vector<Json> out;
  std::istringstream in(testing::ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    // Each line is one JSON document of its own; empty lines are skipped because they would not
    // parse.
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

// All values a recorded HTTP request carried under name, exact case.
std::vector<std::string> HeaderValues(const Json& record, const std::string& name) {
  std::vector<std::string> out;
  // Headers are recorded as name and value pairs, not as an object, so a header sent twice shows
  // up as two values and a test can insist on exactly one.
  for (const auto& kv : record["headers"]) {
    if (kv[0] == name) out.push_back(kv[1]);
  }
  return out;
}

// Fetches with a client of its own, so a transport under test neither lends its connection nor
// sees the request. Gives an empty string if no headers arrive; a read that fails later ends the
// loop and leaves the text as it is.
std::string GetText(const std::string& url) {
  auto client = HTTPClient::New({});
  HTTPRequest req;
  req.Method = "GET";
  req.URL = url;
  auto call = client->Start(req);
  std::string body;
  if (!call->WaitHeaders()) return "";
  // The loop ends at the first failed read or when Read reports that nothing more follows; the
  // count bounds it in case neither happens.
  for (int i = 0; i < 100; ++i) {
    auto more = call->Read(body);
    if (!more || !*more) break;
  }
  return body;
}

Json GetStats(const FixtureHTTPServer& server) {
  return Json::parse(GetText(server.Base() + "/stats"));
}

// The echo tool gives its arguments back as JSON text in the first content item, so a call with n
// = 7 yields the string {"n":7}.
std::string EchoText(const Json& result) { return result["content"][0]["text"]; }


// The parameter chooses the answer form: false for a plain JSON body, true for an event stream.
// The same expectations must hold for both.
class StreamableHTTPForms : public ::testing::TestWithParam<bool> {};

// Walks one session from initialize to Close and then checks the headers of each HTTP request in
// the order the server saw them.
TEST_P(StreamableHTTPForms, HandshakeListCallAndCloseCarryTheSession) {
  std::vector<std::string> flags;
  if (GetParam()) flags.push_back("--sse");
  FixtureHTTPServer server(flags);
  ASSERT_TRUE(server.Ready());
  Inbox inbox;
  auto t = NewStreamableHTTPTransport({.URL = server.URL()});
  ASSERT_TRUE(t->Start(inbox.Handler(), nullptr));
  auto init = Call(*t, inbox, InitializeRequest());
  ASSERT_TRUE(init) << init.error().Text();
  EXPECT_EQ((*init)["protocolVersion"], "2025-06-18");
  ASSERT_TRUE(t->Send(Notification("notifications/initialized"), {}));
  // Comes after the initialized notification, so the version header is expected from the third
  // recorded request on.
  t->SetProtocolVersion("2025-06-18");
  auto list = Call(*t, inbox, Request(2, "tools/list"));
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ((*list)["tools"][0]["name"], "echo");
  auto echo = Call(
      *t, inbox,
      Request("c-3", "tools/call", {{"name", "echo"}, {"arguments", {{"b", 1}, {"a", "é<"}}}}));
  ASSERT_TRUE(echo) << echo.error().Text();
  // Compares parsed values, not text, so member order and the way "é" or "<" are escaped make no
  // difference.
  EXPECT_EQ(Json::parse(EchoText(*echo)), Json({{"b", 1}, {"a", "é<"}}));
  // Has to happen before the record is read, since the DELETE it sends is the fifth entry.
  t->Close();

  auto http = ReadJSONLines(server.HTTPRecordPath());
  ASSERT_EQ(http.size(), 5u);  // initialize, initialized, list, call, DELETE
  // The first request cannot carry a session id: the server hands one out in its answer to
  // initialize.
  EXPECT_TRUE(HeaderValues(http[0], "Mcp-Session-Id").empty());
  EXPECT_TRUE(HeaderValues(http[0], "MCP-Protocol-Version").empty());
  auto sid = HeaderValues(http[1], "Mcp-Session-Id");
  ASSERT_EQ(sid.size(), 1u);
  EXPECT_FALSE(sid[0].empty());
  // Entry 0 has no session id and entries 1 to 4 must repeat the one taken from entry 1. Entries 0
  // to 3 are the POSTs, and entries 2 to 4 carry the negotiated version, the DELETE included.
  for (size_t i = 0; i < http.size(); ++i) {
    EXPECT_EQ(HeaderValues(http[i], "Mcp-Session-Id"), i == 0 ? std::vector<std::string>{} : sid)
        << i;
    if (i < 4) {
      EXPECT_EQ(http[i]["method"], "POST");
      EXPECT_EQ(HeaderValues(http[i], "Content-Type"),
                std::vector<std::string>{"application/json"});
      EXPECT_EQ(HeaderValues(http[i], "Accept"),
                std::vector<std::string>{"application/json, text/event-stream"});
    }
    if (i >= 2) {
      EXPECT_EQ(HeaderValues(http[i], "MCP-Protocol-Version"),
                std::vector<std::string>{"2025-06-18"})
          << i;
    }
  }
  EXPECT_EQ(http[4]["method"], "DELETE");
}

// The last argument names the instances, so a failing run shows JSON or EventStream at the end of
// the test name instead of 0 or 1.
INSTANTIATE_TEST_SUITE_P(AnswerForm, StreamableHTTPForms, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "EventStream" : "JSON"; });

TEST(StreamableHTTP, ResponseNestedTooDeepBecomesAnErrorResponse) {
  // As JSON and as an event stream, just within the bound and one level past.
  for (const bool sse : {false, true}) {
    for (const int nested : {base::kMaxJSONDepth - 2, base::kMaxJSONDepth - 1}) {
      SCOPED_TRACE(std::to_string(nested) + (sse ? " sse" : " json"));
      std::vector<std::string> flags = {"--deep-result", std::to_string(nested)};
      if (sse) flags.push_back("--sse");
      FixtureHTTPServer server(flags);
      ASSERT_TRUE(server.Ready());
      Inbox inbox;
      auto t = NewStreamableHTTPTransport({.URL = server.URL()});
      ASSERT_TRUE(t->Start(inbox.Handler(), nullptr));
      ASSERT_TRUE(Handshake(*t, inbox));
      auto call = Call(*t, inbox, Request(5, "tools/call", {{"name", "echo"}}));
      if (nested < base::kMaxJSONDepth - 1) {
        ASSERT_TRUE(call) << call.error().Text();
        EXPECT_EQ(EchoText(*call), "deep");
      } else {
        // The refused answer still reaches the Inbox as an error response under id 5. Send
        // therefore succeeds and Call fails with "error ..." rather than "no response"; whoever
        // waits for that id is not left hanging.
        ASSERT_FALSE(call);
        EXPECT_EQ(
            call.error().Text(),
            R"(error {"code":-32700,"message":"response refused: json: nesting depth exceeds )" +
                std::to_string(base::kMaxJSONDepth) + R"("})");
      }
      t->Close();
    }
  }
}

TEST(StreamableHTTP, ServerRequestsInAStreamAreHandedOnAndAnswered) {
  FixtureHTTPServer server({"--sse", "--ask-client", "--list-changed"});
  ASSERT_TRUE(server.Ready());
  Inbox inbox;
  // Shared so that the handler can hold a weak reference. A strong one would let the transport own
  // a handler that owns the transport, and neither would ever be freed.
  std::shared_ptr<Transport> t = NewStreamableHTTPTransport({.URL = server.URL()});
  std::atomic<int> answered{0};
  std::weak_ptr<Transport> weak = t;
  MessageHandler keep = inbox.Handler();
  ASSERT_TRUE(t->Start(
      [&, weak, keep](Json m) {
        // Only a request has both a method and an id. Notifications lack the id and responses lack
        // the method, so neither gets an answer.
        if (m.contains("method") && m.contains("id")) {
          // Answer from the handler itself, as a session does.
          Json result =
              m["method"] == "roots/list" ? Json{{"roots", Json::array()}} : Json::object();
          // Gives null once the transport is gone, in which case the message is kept but not
          // answered.
          if (auto tt = weak.lock()) {
            if (tt->Send({{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", result}}, {})) ++answered;
          }
        }
        // Goes last because it moves the message away, and the answer above still needs its id.
        keep(std::move(m));
      },
      nullptr));
  ASSERT_TRUE(Handshake(*t, inbox));
  // The server's own messages ride on the next request's stream.
  auto list = Call(*t, inbox, Request(2, "tools/list"));
  ASSERT_TRUE(list) << list.error().Text();
  // The answers are sent from a transport-owned thread, so tools/list can return before they are
  // out. Waiting for both keeps Close from cutting them off and makes sure the record holds them.
  ASSERT_TRUE(WaitFor([&] { return answered.load() == 2; }));
  EXPECT_TRUE(inbox.HasMethod("notifications/tools/list_changed"));
  t->Close();
  auto received = ReadJSONLines(server.RecordPath());
  std::set<std::string> answers;
  for (const auto& m : received) {
    // The server's record mixes requests, notifications and answers; only our answers have a
    // result, and the server's own request ids are strings.
    if (m.contains("result") && m["id"].is_string()) answers.insert(m["id"]);
  }
  EXPECT_EQ(answers, (std::set<std::string>{"srv-1", "srv-2"}));
}

// Ids 1000 to 1099 run at once over a few shared connections. Each call carries its own number, so
// an answer delivered to the wrong caller shows up as a wrong n.
TEST(StreamableHTTPConcurrency, HundredCallsOnOneSessionEachGetTheirOwnAnswer) {
  FixtureHTTPServer server({"--sse"});
  ASSERT_TRUE(server.Ready());
  Inbox inbox;
  auto t = NewStreamableHTTPTransport({.URL = server.URL()});
  ASSERT_TRUE(t->Start(inbox.Handler(), nullptr));
  ASSERT_TRUE(Handshake(*t, inbox));
  constexpr int kCalls = 100;
  // Sized up front so that each thread writes only its own element; no lock is needed and the
  // vector never reallocates under them.
  std::vector<std::string> got(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      auto r = Call(*t, inbox,
                    Request(1000 + i, "tools/call", {{"name", "echo"}, {"arguments", {{"n", i}}}}),
                    Clock::now() + std::chrono::seconds(60));
      got[i] = r ? EchoText(*r) : r.error().Text();
    });
  }
  for (auto& th : threads) th.join();
  // Doubled braces are literal ones in a format string, so i = 7 expects {"n":7}. A failed call
  // leaves its error text here, which then appears in the mismatch.
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(got[i], fmt::format("{{\"n\":{}}}", i));
  t->Close();
  EXPECT_LE(GetStats(server)["connections"].get<int>(), 3);
}

// Each call takes 400 ms on the server, so all four overlap. With three connections at most, the
// fourth has to wait for a free one and must still succeed.
TEST(StreamableHTTP, FourConcurrentRequestsShareAtMostThreeConnections) {
  FixtureHTTPServer server;
  ASSERT_TRUE(server.Ready());
  Inbox inbox;
  auto t = NewStreamableHTTPTransport({.URL = server.URL()});
  ASSERT_TRUE(t->Start(inbox.Handler(), nullptr));
  ASSERT_TRUE(Handshake(*t, inbox));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      if (Call(*t, inbox,
               Request(10 + i, "tools/call", {{"name", "slow"}, {"arguments", {{"ms", 400}}}})))
        ++ok;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 4);
  Json stats = GetStats(server);
  EXPECT_LE(stats["connections"].get<int>(), 3);
  EXPECT_LE(stats["max_in_flight"].get<int>(), 3);
}

TEST(StreamableHTTP, RequestPastItsTimeLimitFailsWithATimeout) {
  FixtureHTTPServer server({"--sse"});
  ASSERT_TRUE(server.Ready());
  struct Case {
    const char* name;
    std::chrono::milliseconds request_timeout;
    Deadline deadline;
  };
  // The tool runs for 20 seconds, far beyond either limit. First the client's 1 second applies
  // with no deadline, then the caller's deadline must win over a 60 second client limit. That
  // deadline is counted from here, so the first case uses up about one of its three seconds.
  const Case cases[] = {
      {"client limit", std::chrono::seconds(1), std::nullopt},
      {"caller deadline", std::chrono::seconds(60), Clock::now() + std::chrono::seconds(3)},
  };
  for (const auto& c : cases) {
    Inbox inbox;
    auto t = NewStreamableHTTPTransport(
        {.URL = server.URL(), .Client = HTTPClient::New({.RequestTimeout = c.request_timeout})});
    ASSERT_TRUE(t->Start(inbox.Handler(), nullptr));
    ASSERT_TRUE(Handshake(*t, inbox)) << c.name;
    auto r = t->Send(Request(5, "tools/call", {{"name", "slow"}, {"arguments", {{"ms", 20000}}}}),
                     c.deadline);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().IsTimeout()) << c.name << ": " << r.error().Text();
    EXPECT_NE(r.error().Text().find("timed out"), std::string::npos) << r.error().Text();
    t->Close();
  }
}

TEST(StreamableHTTP, ProxyVariablesOfTheEnvironmentAreIgnored) {
  FixtureHTTPServer server;
  ASSERT_TRUE(server.Ready());
  const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  // Points every variable at a local port where no proxy is expected, so a transport that honoured
  // them would fail its handshake.
  for (const char* n : names) setenv(n, "http://127.0.0.1:1", 1);
  Inbox inbox;
  auto t = NewStreamableHTTPTransport({.URL = server.URL()});
  ASSERT_TRUE(t->Start(inbox.Handler(), nullptr));
  auto st = Handshake(*t, inbox);
  // The environment belongs to the whole process, so the variables are removed before the outcome
  // is checked and do not reach later tests.
  for (const char* n : names) unsetenv(n);
  EXPECT_TRUE(st) << st.error().Text();
  t->Close();
}

TEST(StreamableHTTP, RefusedConnectionIsNamedAndReported) {
  std::vector<std::string> reported;
  // Provides a port that refuses connections; it has to stay in scope until the request has been
  // made.
  zorvel::testing::RefusingPort closed;
  std::string url = fmt::format("http://127.0.0.1:{}/mcp", closed.Port());
  auto t = NewStreamableHTTPTransport(
      {.URL = url, .OnConnectFailure = [&](const Error& e) { reported.push_back(e.Text()); }});
  Inbox inbox;
  ASSERT_TRUE(t->Start(inbox.Handler(), nullptr));
  auto r = t->Send(InitializeRequest(), Clock::now() + std::chrono::seconds(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to connect to " + url + ": connection refused");
  // Exactly one report, with the same text the caller gets from Send.
  EXPECT_EQ(reported, std::vector<std::string>{r.error().Text()});
  t->Close();
}

TEST(StreamableHTTP, FailuresOtherThanConnectingAreErrorsWithoutTheReport) {
  FixtureHTTPServer server({"--fail-initialize"});
  ASSERT_TRUE(server.Ready());
  int reported = 0;
  auto t = NewStreamableHTTPTransport(
      {.URL = server.URL(), .OnConnectFailure = [&](const Error&) { ++reported; }});
  Inbox inbox;
  ASSERT_TRUE(t->Start(inbox.Handler(), nullptr));
  // No session yet: the server refuses with 400 and says why.
  auto r = t->Send(Request(2, "tools/list"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "server answered HTTP 400: Bad Request: unknown or missing session");
  // A JSON-RPC error is an answer, handed on like any other.
  ASSERT_TRUE(t->Send(InitializeRequest(), {}));
  auto init = inbox.ResponseTo(1);
  ASSERT_TRUE(init);
  EXPECT_EQ((*init)["error"]["message"], "initialize refused on purpose");
  // The server was reached both times, so neither the HTTP 400 nor the JSON-RPC error counts as a
  // connect failure.
  EXPECT_EQ(reported, 0);
  t->Close();
}

TEST(StreamableHTTP, CloseWithoutSessionSucceedsAndEndsSending) {
  zorvel::testing::RefusingPort closed;
  std::string url = fmt::format("http://127.0.0.1:{}/mcp", closed.Port());
  auto never_started = NewStreamableHTTPTransport({.URL = url});
  // Close is allowed before Start and may be repeated. The Send after it reports the closed
  // transport, not the refused port, which shows that closing takes precedence.
  never_started->Close();
  never_started->Close();
  auto r = never_started->Send(InitializeRequest(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "transport closed");

  // A bad URL does not stop the transport from being made; the error comes from Start.
  auto bad = NewStreamableHTTPTransport({.URL = "ftp://127.0.0.1/x"});
  auto st = bad->Start([](Json) {}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid MCP endpoint URL \"ftp://127.0.0.1/x\"");
}

// What a transport told its owner about its end.
struct EndReports {
  std::mutex mu;
  std::vector<std::string> closed;
  std::vector<std::string> lost;

  // Like the handler of Inbox, this one and OnLost point back to the object, which must outlive
  // the transport's use of them.
  ClosedHandler OnClosed() {
    return [this](const Error& e) {
      std::lock_guard<std::mutex> lock(mu);
      closed.push_back(e.Text());
    };
  }
  SessionLostHandler OnLost() {
    return [this](const Error& e) {
      std::lock_guard<std::mutex> lock(mu);
      lost.push_back(e.Text());
    };
  }
};

int CountMethod(const std::vector<Json>& messages, const std::string& method) {
  return static_cast<int>(std::count_if(messages.begin(), messages.end(), [&](const Json& m) {
    return m.value("method", "") == method;
  }));
}

// The parameter is the answer form again: true runs the fixture with event streams, so the renewal
// has to read its initialize answer in either form.
class SessionRenewal : public ::testing::TestWithParam<bool> {};

TEST_P(SessionRenewal, ForgottenSessionIsRenewedOnceAndEveryWaitingRequestSentAgain) {
  std::vector<std::string> flags;
  if (GetParam()) flags.push_back("--sse");
  FixtureHTTPServer server(flags);
  ASSERT_TRUE(server.Ready());
  Inbox inbox;
  EndReports ends;
  auto t = NewStreamableHTTPTransport({.URL = server.URL(), .OnSessionLost = ends.OnLost()});
  ASSERT_TRUE(t->Start(inbox.Handler(), ends.OnClosed()));
  ASSERT_TRUE(Handshake(*t, inbox));
  ASSERT_TRUE(Call(*t, inbox, Request(2, "tools/list")));
  // Makes the server drop its sessions behind the transport's back. The reply confirms that one
  // session existed and is gone, so the next request is bound to meet a 404.
  EXPECT_EQ(GetText(server.Base() + "/forget"), "forgot 1 sessions\n");

  // Four requests meet the 404 at about the same time; one new session
  // serves them all.
  std::vector<std::thread> threads;
  std::vector<std::string> got(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto r = Call(*t, inbox,
                    Request(10 + i, "tools/call", {{"name", "echo"}, {"arguments", {{"n", i}}}}),
                    Clock::now() + std::chrono::seconds(20));
      got[i] = r ? EchoText(*r) : r.error().Text();
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], fmt::format("{{\"n\":{}}}", i));
  t->Close();

  auto received = ReadJSONLines(server.RecordPath());
  // One initialize from the handshake and one from the renewal. Four separate renewals would make
  // it five.
  EXPECT_EQ(CountMethod(received, "initialize"), 2);
  EXPECT_EQ(CountMethod(received, "notifications/initialized"), 2);
  // The repeated initialize is the first one with an id of its own.
  std::vector<Json> inits;
  for (const auto& m : received) {
    if (m.value("method", "") == "initialize") inits.push_back(m);
  }
  ASSERT_EQ(inits.size(), 2u);
  EXPECT_EQ(inits[1]["params"], inits[0]["params"]);
  EXPECT_NE(inits[1]["id"], inits[0]["id"]);
  // The session never sees the renewal's own answer.
  EXPECT_FALSE(inbox.ResponseTo(inits[1]["id"]));
  // The request that met the 404 went again under the new session id.
  auto http = ReadJSONLines(server.HTTPRecordPath());
  std::set<std::string> sessions;
  for (const auto& r : http) {
    for (const auto& v : HeaderValues(r, "Mcp-Session-Id")) sessions.insert(v);
  }
  // The id from the handshake and the one from the renewal; a third would mean that a request had
  // started a session of its own.
  EXPECT_EQ(sessions.size(), 2u);
  EXPECT_EQ(HeaderValues(http.back(), "Mcp-Session-Id").size(), 1u);
  EXPECT_EQ(http.back()["method"], "DELETE");
  // A renewal that works is invisible to the owner, and a Close the owner asked for is not
  // reported back either.
  EXPECT_TRUE(ends.closed.empty());
  EXPECT_TRUE(ends.lost.empty());
}

INSTANTIATE_TEST_SUITE_P(AnswerForm, SessionRenewal, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "EventStream" : "JSON"; });

TEST(SessionRenewal, RenewalRefusedEndsTheTransportAndIsReportedOnce) {
  // The server counts requests per session: initialized, list, then the
  // call is the one after the session was forgotten.
  FixtureHTTPServer server({"--max-sessions", "1", "--forget-after", "2"});
  ASSERT_TRUE(server.Ready());
  Inbox inbox;
  EndReports ends;
  auto t = NewStreamableHTTPTransport({.URL = server.URL(), .OnSessionLost = ends.OnLost()});
  ASSERT_TRUE(t->Start(inbox.Handler(), ends.OnClosed()));
  ASSERT_TRUE(Handshake(*t, inbox));
  ASSERT_TRUE(Call(*t, inbox, Request(2, "tools/list")));
  auto r = t->Send(Request(3, "tools/call", {{"name", "echo"}}),
                   Clock::now() + std::chrono::seconds(20));
  ASSERT_FALSE(r);
  const std::string want =
      "the server ended the MCP session and a new one could not be started: "
      "server answered HTTP 503: Service Unavailable: no more sessions";
  // The caller, the closed handler and the lost handler all get the same text, each exactly once.
  EXPECT_EQ(r.error().Text(), want);
  EXPECT_EQ(ends.closed, std::vector<std::string>{want});
  EXPECT_EQ(ends.lost, std::vector<std::string>{want});
  // Later requests fail without another attempt.
  EXPECT_FALSE(t->Send(Request(4, "tools/list"), Clock::now() + std::chrono::seconds(20)));
  EXPECT_EQ(ends.lost.size(), 1u);
  t->Close();
  // The handshake and the one failed renewal. The request with id 4 must not have caused a third.
  EXPECT_EQ(CountMethod(ReadJSONLines(server.RecordPath()), "initialize"), 2);
}

TEST(StreamableHTTP, StreamsHeldOpenAfterTheAnswerDoNotExhaustThePool) {
  FixtureHTTPServer server({"--sse-hold-open"});
  ASSERT_TRUE(server.Ready());
  Inbox inbox;
  auto t = NewStreamableHTTPTransport({.URL = server.URL()});  // 3 connections per host
  ASSERT_TRUE(t->Start(inbox.Handler(), nullptr));
  const auto began = Clock::now();
  ASSERT_TRUE(Handshake(*t, inbox));
  // Five calls on top of the handshake are more than the three connections allowed, so held
  // streams have to be ended and their connections freed along the way.
  for (int i = 0; i < 5; ++i) {
    auto r = Call(*t, inbox,
                  Request(10 + i, "tools/call", {{"name", "echo"}, {"arguments", {{"n", i}}}}),
                  Clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(r) << i << ": " << r.error().Text();
    EXPECT_EQ(EchoText(*r), fmt::format("{{\"n\":{}}}", i));
  }
  // Generous for five echoes; with the streams left running a call waits
  // for a connection until an earlier call's time limit ends its stream.
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(10));
  t->Close();
}

// Answers every POST with one JSON-RPC response whose text is exactly the
// size asked for in the path: /json/N (Content-Length), /chunked/N
// (no length given) or /sse/N (one event whose data is N bytes).
class SizedAnswerServer {
 public:
  SizedAnswerServer() {
    svr_.Post(
        R"(/(json|chunked|sse)/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
          const std::string form = req.matches[1];
          const size_t size = std::stoull(req.matches[2]);
          // The answer must carry the id of the request or the transport could not match it. The
          // text is shared because the content provider below runs after this handler has returned
          // and needs it to stay alive.
          auto text = std::make_shared<std::string>(Message(Json::parse(req.body)["id"], size));
          if (form == "json") {
            res.set_content(*text, "application/json");
            return;
          }
          // The framing comes on top of the asked size: only the data of the event is N bytes
          // long, and that is what the cap is measured against.
          if (form == "sse") *text = "event: message\ndata: " + *text + "\n\n";
          res.set_chunked_content_provider(form == "sse" ? "text/event-stream" : "application/json",
                                           [text](size_t offset, httplib::DataSink& sink) {
                                             // The offset is the number of bytes already sent.
                                             // Pieces are at most 1 MiB, so an answer of 64 MiB
                                             // plus one byte goes out as 64 full pieces and one of
                                             // a single byte, then done ends the body.
                                             if (offset >= text->size()) {
                                               sink.done();
                                               return true;
                                             }
                                             size_t n =
                                                 std::min<size_t>(1 << 20, text->size() - offset);
                                             return sink.write(text->data() + offset, n);
                                           });
        });
    // Binding comes before the thread starts, so the port is known and set when URL is called. A
    // failed bind leaves a negative port, which Ready turns into false.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    ready_ = WaitFor([this] { return svr_.is_running(); });
  }
  ~SizedAnswerServer() {
    // Makes the listening call in the thread return; without it the join would wait forever.
    svr_.stop();
    thread_.join();
  }
  bool Ready() const { return ready_ && port_ > 0; }
  std::string URL(const std::string& form, size_t size) const {
    return fmt::format("http://127.0.0.1:{}/{}/{}", port_, form, size);
  }

  // {"jsonrpc":"2.0","id":ID,"result":{"pad":"xxx..."}} of exactly size bytes.
  static std::string Message(const Json& id, size_t size) {
    std::string text = Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"pad", ""}}}}.dump();
    // The text ends in "}} with the empty pad value just before it, so inserting three characters
    // from the end fills pad. With id 7 the bare message is 44 bytes, and a size of 65536 adds
    // 65492 times x. An x needs no escaping and counts as one byte. A size below the bare length
    // leaves the text as it is, longer than asked.
    if (size > text.size()) text.insert(text.size() - 3, size - text.size(), 'x');
    return text;
  }

 private:
  httplib::Server svr_;
  int port_ = -1;
  bool ready_ = false;
  std::thread thread_;
};

TEST(StreamableHTTP, MessagesAreCappedInEveryAnswerForm) {
  SizedAnswerServer server;
  ASSERT_TRUE(server.Ready());
  constexpr size_t kCap = 64 * 1024;
  struct Case {
    const char* form;
    size_t size;
    size_t cap;
    bool ok;
  };
  // The cap is inclusive: 65536 bytes pass and 65537 are refused, whether the length is announced,
  // unknown or that of an event's data.
  const Case cases[] = {
      {"json", kCap, kCap, true},
      {"json", kCap + 1, kCap, false},
      {"chunked", kCap, kCap, true},
      {"chunked", kCap + 1, kCap, false},
      {"sse", kCap, kCap, true},
      {"sse", kCap + 1, kCap, false},
      // The real limit, once each way, in the form that has no length up front.
      {"sse", kMaxMessageBytes, kMaxMessageBytes, true},
      {"chunked", kMaxMessageBytes + 1, kMaxMessageBytes, false},
  };
  for (const auto& c : cases) {
    const std::string url = server.URL(c.form, c.size);
    const std::string name = fmt::format("{} {} bytes, cap {}", c.form, c.size, c.cap);
    Inbox inbox;
    // No handshake here, since this server answers any POST to its paths and knows no sessions.
    auto t = NewStreamableHTTPTransport({.URL = url, .MaxMessageBytes = c.cap});
    ASSERT_TRUE(t->Start(inbox.Handler(), nullptr));
    auto r = t->Send(Request(7, "tools/list"), Clock::now() + std::chrono::seconds(60));
    if (c.ok) {
      ASSERT_TRUE(r) << name << ": " << r.error().Text();
      auto answer = inbox.ResponseTo(7);
      ASSERT_TRUE(answer) << name;
      // Writing the parsed message out again must give the served length, which shows that nothing
      // was cut off.
      EXPECT_EQ(answer->dump().size(), c.size) << name;
    } else {
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().Text(),
                fmt::format("answer from {} is larger than the {} limit for an MCP message", url,
                            FormatByteSize(c.cap)))
          << name;
      // A message over the cap is dropped whole; the handler gets neither a part of it nor an
      // error response in its place.
      EXPECT_FALSE(inbox.ResponseTo(7)) << name;
    }
    t->Close();
  }
  EXPECT_EQ(FormatByteSize(kMaxMessageBytes), "64 MiB");
  EXPECT_EQ(FormatByteSize(kCap), "64 KiB");
  // 1000 bytes do not fill a KiB, so the count is written out instead of being rounded.
  EXPECT_EQ(FormatByteSize(1000), "1000 bytes");
}

TEST(HTTPHeaders, NamesAreMadeCanonicalAndReplaceEarlierValues) {
  // The first letter and each letter after a hyphen become upper case and the rest lower case. An
  // empty part between two hyphens and an empty name pass through unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"x-api-key", "X-Api-Key"},
      {"AUTHORIZATION", "Authorization"},
      {"mcp-session-id", "Mcp-Session-Id"},
      {"a--b", "A--B"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
  HeaderList h = {{"X-API-KEY", "old"}, {"Accept", "*/*"}, {"x-api-key", "older"}};
  // Both spellings of the old header go, whatever their case, and the new value is added at the
  // end under the canonical name.
  SetHeader(h, "x-api-key", "new");
  EXPECT_EQ(h, (HeaderList{{"Accept", "*/*"}, {"X-Api-Key", "new"}}));
  EXPECT_EQ(FindHeader(h, "X-API-key"), "new");
}

TEST(HTTPHeaders, PasswordsInURLsAreNotShown) {
  // Everything from the first colon after the user name to the @ that ends the user part is
  // hidden, so "p:q" disappears as a whole. An @ in the path or query does not count, and a user
  // name without a password stays visible.
  const std::pair<const char*, const char*> cases[] = {
      {"http://u:secret@h:1/mcp?q=a@b", "http://u:xxxxx@h:1/mcp?q=a@b"},
      {"https://u:p:q@h", "https://u:xxxxx@h"},
      {"http://user@h/x", "http://user@h/x"},
      {"http://h/x@y", "http://h/x@y"},
      {"not a url", "not a url"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactedURL(in), want) << in;
}

}  // namespace
}  // namespace zorvel::mcp
