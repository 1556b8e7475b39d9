/*
 * Tests the transport end to end against a local fixture server, plus a few cases that need no
 * listener. A typical test waits for the fixture to be ready, builds a transport with
 * NewHTTPTransport, connects an mcp::Session over it and judges by the fixture's answers or by the
 * requests it recorded. HTTPRecords reads those records back and Sent picks out one header, so the
 * header tests see what really went over the wire.
 */
#include "daemon/transport/http_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "mcp/session.h"
#include "support/fixture_server.h"
#include "support/test_support.h"

namespace zorvel::daemon::transport {
namespace {

using base::Json;
using testing::FixtureHTTPServer;

// An absolute deadline counted from this call, so each use starts a fresh allowance.
mcp::Deadline In(std::chrono::seconds s) { return mcp::Clock::now() + s; }

// The record file holds one JSON object per line. It is read afresh on each call, so call this
// after the requests of interest are done.
std::vector<Json> HTTPRecords(const FixtureHTTPServer& server) {
  std::vector<Json> out;
  std::istringstream in(testing::ReadFile(server.HTTPRecordPath()));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

// Every header of one recorded request whose name matches, ignoring case,
// as "Name: value" with the name as sent.
std::vector<std::string> Sent(const Json& record, const std::string& name) {
  // A list, not a single value, so that a header sent twice shows up as two entries.
  std::vector<std::string> out;
  for (const auto& kv : record["headers"]) {
    std::string n = kv[0];
    if (mcp::CanonicalHeaderKey(n) == mcp::CanonicalHeaderKey(name)) {
      out.push_back(n + ": " + kv[1].get<std::string>());
    }
  }
  return out;
}


TEST(HTTPTransport, ZeroFieldsTakeTheDefaults) {
  // Only the stored configuration is examined; no session is connected to this address.
  auto t = NewHTTPTransport({.URL = "http://127.0.0.1:1/mcp"});
  EXPECT_EQ(t->GetURL(), "http://127.0.0.1:1/mcp");
  EXPECT_EQ(t->Config().MaxIdleConns, 3);
  EXPECT_EQ(t->Config().IdleConnTimeout, std::chrono::seconds(30));
  EXPECT_EQ(t->Config().MaxConnLifetime, std::chrono::minutes(5));
  EXPECT_EQ(t->Config().RequestTimeout, std::chrono::seconds(60));
  // Fields that are set must survive the filling in of defaults.
  auto set = NewHTTPTransport({.URL = "http://x/", .MaxIdleConns = 7, .RequestTimeout = std::chrono::seconds(2)});
  EXPECT_EQ(set->Config().MaxIdleConns, 7);
  EXPECT_EQ(set->Config().RequestTimeout, std::chrono::seconds(2));
}

TEST(HTTPTransport, DefinitionHeadersAreSentCanonicalAndReplaceTheClientsOwn) {
  FixtureHTTPServer server;
  ASSERT_TRUE(server.Ready());
  // "accept" is also set by the MCP client; the definition's value wins.
  auto t = NewHTTPTransport({.URL = server.URL(),
                             .Headers = {{"x-api-key", "k-123"}, {"accept", "application/json, text/event-stream, */*"}}});
  auto session = mcp::Session::Connect(t->Connect(), In(std::chrono::seconds(30)));
  ASSERT_TRUE(session) << session.error().Text();
  auto tools = (*session)->ListTools(In(std::chrono::seconds(30)));
  ASSERT_TRUE(tools) << tools.error().Text();
  (*session)->Close();
  t->Close();
  auto records = HTTPRecords(server);
  // The handshake's initialize request and initialized notification, then the tool listing, make
  // at least three requests.
  ASSERT_GE(records.size(), 3u);
  for (const auto& r : records) {
    // Configured in lower case, the header must arrive once, in canonical form, on every request
    // whatever its method.
    EXPECT_EQ(Sent(r, "x-api-key"), std::vector<std::string>{"X-Api-Key: k-123"}) << r.dump();
    if (r["method"] == "POST") {
      // A single entry shows that the configured value replaced the client's own and did not join
      // it.
      EXPECT_EQ(Sent(r, "accept"), std::vector<std::string>{"Accept: application/json, text/event-stream, */*"});
    }
  }
}

TEST(HTTPTransport, WithoutHeadersNothingIsAdded) {
  FixtureHTTPServer server;
  ASSERT_TRUE(server.Ready());
  auto t = NewHTTPTransport({.URL = server.URL()});
  auto session = mcp::Session::Connect(t->Connect(), In(std::chrono::seconds(30)));
  ASSERT_TRUE(session) << session.error().Text();
  (*session)->Close();
  // Names from all requests are pooled in canonical form, so neither letter case nor the request
  // that carried a header matters.
  std::set<std::string> names;
  for (const auto& r : HTTPRecords(server)) {
    for (const auto& kv : r["headers"]) names.insert(mcp::CanonicalHeaderKey(kv[0].get<std::string>()));
  }
  // What curl and the MCP client set, and nothing else.
  const std::set<std::string> allowed = {"Host", "Content-Type", "Accept", "Content-Length", "Mcp-Session-Id",
                                         "Mcp-Protocol-Version"};
  // Looks for extras only: an allowed name that was never sent does not fail the test.
  for (const auto& n : names) EXPECT_TRUE(allowed.count(n)) << n;
}

TEST(HTTPTransport, RefusedEndpointFailsTheHandshakeAndTellsTheHealthCallback) {
  zorvel::testing::RefusingPort closed;
  auto t = NewHTTPTransport({.URL = fmt::format("http://127.0.0.1:{}/mcp", closed.Port())});
  std::vector<std::string> told;
  // Guards told in case the callback runs on another thread than the test's.
  std::mutex mu;
  t->SetHealthCallback([&](const Error& e) {
    std::lock_guard<std::mutex> lock(mu);
    told.push_back(e.Text());
  });
  auto session = mcp::Session::Connect(t->Connect(), In(std::chrono::seconds(30)));
  ASSERT_FALSE(session);
  EXPECT_NE(session.error().Text().find("connection refused"), std::string::npos) << session.error().Text();
  std::lock_guard<std::mutex> lock(mu);
  // One refused handshake must be reported exactly once.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("connection refused"), std::string::npos) << told[0];
}

TEST(HTTPTransport, HealthCallbackIsQuietWhenTheConnectionOpens) {
  FixtureHTTPServer server({"--sse"});
  ASSERT_TRUE(server.Ready());
  auto t = NewHTTPTransport({.URL = server.URL()});
  std::atomic<int> told{0};
  t->SetHealthCallback([&](const Error&) { ++told; });
  auto session = mcp::Session::Connect(t->Connect(), In(std::chrono::seconds(30)));
  ASSERT_TRUE(session) << session.error().Text();
  (*session)->Close();
  // Read after the session is closed, so an ordinary close must not be reported as a failure
  // either.
  EXPECT_EQ(told.load(), 0);
}

TEST(HTTPTransport, ToolCallPastTheRequestTimeoutFails) {
  FixtureHTTPServer server;
  ASSERT_TRUE(server.Ready());
  auto t = NewHTTPTransport({.URL = server.URL(), .RequestTimeout = std::chrono::seconds(1)});
  auto session = mcp::Session::Connect(t->Connect(), In(std::chrono::seconds(30)));
  ASSERT_TRUE(session) << session.error().Text();
  // Asks for 20000 ms against a request limit of one second. No deadline is passed for the call
  // itself, so the transport's own limit is what has to end it.
  auto r = (*session)->CallTool("slow", {{"ms", 20000}}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsTimeout()) << r.error().Text();
  // A quick call on the same session still works afterwards.
  auto quick = (*session)->CallTool("echo", {{"a", 1}}, std::nullopt);
  ASSERT_TRUE(quick) << quick.error().Text();
  (*session)->Close();
}

TEST(HTTPTransportConcurrency, DefaultPoolServesFourCallsOverAtMostThreeConnections) {
  FixtureHTTPServer server;
  ASSERT_TRUE(server.Ready());
  auto t = NewHTTPTransport({.URL = server.URL()});
  auto session = mcp::Session::Connect(t->Connect(), In(std::chrono::seconds(30)));
  ASSERT_TRUE(session) << session.error().Text();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // Four overlapping calls against a default pool of three: the one left over has to wait for a
  // connection and still succeed.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // Successes are counted here and checked after the joins, which keeps the assertions on the
      // test's own thread.
      if ((*session)->CallTool("slow", {{"ms", 400}}, In(std::chrono::seconds(30)))) ++ok;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 4);
  auto stats = (*session)->CallTool("connections", Json::object(), In(std::chrono::seconds(30)));
  ASSERT_TRUE(stats) << stats.error().Text();
  // The tool's answer is JSON carried as text in the first content item, so it needs a parse of
  // its own.
  Json s = Json::parse(stats->Content.at(0)["text"].get<std::string>());
  // Upper bounds only, because the threads are not guaranteed to overlap fully and fewer
  // connections may do.
  EXPECT_LE(s["connections"].get<int>(), 3) << s.dump();
  EXPECT_LE(s["max_in_flight"].get<int>(), 3) << s.dump();
  (*session)->Close();
}

TEST(HTTPTransport, CloseOnANeverConnectedTransportSucceeds) {
  // Close is called twice before any session exists and once more after an unused session
  // transport is closed. There is no assertion; getting through the calls is the check.
  auto t = NewHTTPTransport({.URL = "http://127.0.0.1:1/mcp"});
  t->Close();
  t->Close();
  auto unused = t->Connect();
  unused->Close();
  t->Close();
}

}  // namespace
}  // namespace zorvel::daemon::transport
