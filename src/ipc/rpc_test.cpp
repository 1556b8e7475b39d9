// The client and the daemon's IPC server together over a real socket, and
// each of them against raw bytes on the wire.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "daemon/ipc_server.h"
#include "ipc/client.h"
#include "ipc/endpoint.h"
#include "ipc/test_env.h"

namespace zorvel::ipc {
namespace {

using daemon::IPCServer;
using ::testing::StartsWith;

// A raw connection to the endpoint: the test writes bytes and reads lines.
class RawConnOn {
 public:
  explicit RawConnOn(std::unique_ptr<platform::LocalConnection> conn) : conn_(std::move(conn)) {
    // The 10 s limit ends a read whose reply never comes, so the comparison on the line fails
    // instead of the test hanging.
    if (conn_) testenv::SetReadTimeout(conn_->fd(), 10);
  }
  // Adds no line feed of its own: the framing of requests is part of what the tests check, so each
  // caller sends its exact bytes.
  void Send(std::string_view bytes) { EXPECT_TRUE(conn_->Write(bytes)); }
  // The next line without its line feed; "<eof>" when the server closed.
  std::string Line() {
    // One pass takes a line from the buffer or reads one more chunk; the bound keeps a peer that
    // streams without a line feed from holding the test forever.
    for (int guard = 0; guard < 100000; ++guard) {
      // One read may bring several answers. With "A\nB\n" in the buffer this call returns "A" and
      // leaves "B\n", which the next call returns without touching the socket.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[4096];
      auto n = conn_->Read(chunk, sizeof chunk);
      // A reset is the server's close too (of a connection it had not
      // accepted yet, or with bytes of ours unread).
      if (!n && n.error().Kind() == ErrorKind::kNotRun) return buf_.empty() ? "<eof>" : "<partial>";
      if (!n) return "<error: " + n.error().Text() + ">";
      // Bytes left over without a line feed are shown as partial, so a test that expects "<eof>"
      // also proves that nothing followed the last full line.
      if (*n == 0) return buf_.empty() ? "<eof>" : "<partial: " + buf_ + ">";
      buf_.append(chunk, *n);
    }
    return "<no line>";
  }

 private:
  std::unique_ptr<platform::LocalConnection> conn_;
  std::string buf_;
};

std::unique_ptr<platform::LocalConnection> dialRaw() {
  auto c = platform::DialLocal(SocketPath(), kDialBusyLimit);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

// A raw connection to the endpoint.
class RawConn : public RawConnOn {
 public:
  RawConn() : RawConnOn(dialRaw()) {}
};

// Runs a started server on a private endpoint, with one method for each kind of outcome: a value,
// the raw or parsed params, no result, a reported error, an exception and a value JSON cannot
// express.
class RPCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.RegisterMethod("ps", [](std::string_view) -> Result<std::optional<base::Json>> {
      return base::Json{{"ok", true}};
    });
    server_.RegisterMethod("params", [](std::string_view p) -> Result<std::optional<base::Json>> {
      // Returns the params text as a string, which lets a test tell absent params (empty) from an
      // explicit null ("null").
      return base::Json{{"raw", std::string(p)}};
    });
    server_.RegisterMethod("echo", [](std::string_view p) -> Result<std::optional<base::Json>> {
      return base::ParseJSON(p);
    });
    server_.RegisterMethod("nothing", [](std::string_view) -> Result<std::optional<base::Json>> {
      return std::nullopt;
    });
    server_.RegisterMethod("fail", [](std::string_view) -> Result<std::optional<base::Json>> {
      return Fail(ServerNotFound("x"));
    });
    server_.RegisterMethod("throw", [](std::string_view) -> Result<std::optional<base::Json>> {
      throw std::runtime_error("boom");
    });
    server_.RegisterMethod("nan", [](std::string_view) -> Result<std::optional<base::Json>> {
      return base::Json{{"v", std::numeric_limits<double>::quiet_NaN()}};
    });
    auto st = server_.Start();
    ASSERT_TRUE(st) << st.error().Text();
  }

  // Member order matters: the endpoint's environment is in place before the server starts, and
  // since members are destroyed in reverse, the server goes first, while the counter its callback
  // uses and its socket directory still exist.
  testenv::PrivateEndpoint ep_;
  std::atomic<int> shutdowns_{0};
  IPCServer server_{[this] { shutdowns_.fetch_add(1); }};
};

TEST_F(RPCTest, AnswersEachRequestWithItsExactResponse) {
  const std::string not_found = R"("error":{"code":-32601,"message":"Method not found"})";
  struct Case {
    std::string request;
    std::string response;
  };
  // Method names are case-sensitive ("PS" is not found), a missing id is answered as null, and the
  // id is echoed whatever its JSON type. A bare null request acts as one without a method.
  // "nothing" and "nan" both yield a reply with neither result nor error.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","method":"ps","id":1})",
       R"({"jsonrpc":"2.0","result":{"ok":true},"id":1})"},
      {R"({"method":"ps","id":"a"})", R"({"jsonrpc":"2.0","result":{"ok":true},"id":"a"})"},
      {R"({"method":"ps"})", R"({"jsonrpc":"2.0","result":{"ok":true},"id":null})"},
      {R"({"method":"PS","id":2})", R"({"jsonrpc":"2.0",)" + not_found + R"(,"id":2})"},
      {R"({"method":"nope","id":{"k":[1]}})",
       R"({"jsonrpc":"2.0",)" + not_found + R"(,"id":{"k":[1]}})"},
      {"null", R"({"jsonrpc":"2.0",)" + not_found + R"(,"id":null})"},
      {R"({"method":"params","id":3})", R"({"jsonrpc":"2.0","result":{"raw":""},"id":3})"},
      {R"({"method":"params","params":{},"id":3})",
       R"({"jsonrpc":"2.0","result":{"raw":"{}"},"id":3})"},
      {R"({"method":"params","params":null,"id":3})",
       R"({"jsonrpc":"2.0","result":{"raw":"null"},"id":3})"},
      {R"({"method":"echo","params":{"b":"<&>","a":[1.5]},"id":4})",
       R"({"jsonrpc":"2.0","result":{"b":"\u003c\u0026\u003e","a":[1.5]},"id":4})"},
      {R"({"method":"nothing","id":5})", R"({"jsonrpc":"2.0","id":5})"},
      {R"({"method":"nan","id":6})", R"({"jsonrpc":"2.0","id":6})"},
      {R"({"method":"fail","id":7})",
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"server \"x\" not found in config\n\n)"
       R"(Suggestion: Check available servers with: zorvel ps"},"id":7})"},
      {R"({"method":"throw","id":8})",
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"internal error: boom"},"id":8})"},
  };
  // All cases share one connection, so each answer also shows that the failure before it, even a
  // thrown exception, did not end the connection.
  RawConn conn;
  for (const auto& c : cases) {
    conn.Send(c.request + "\n");
    EXPECT_EQ(conn.Line(), c.response) << c.request;
  }
}

TEST_F(RPCTest, ReadsRequestsHoweverTheyAreFramed) {
  RawConn conn;
  // Back to back with no white space, then one split into single bytes.
  conn.Send(R"({"method":"ps","id":1}{"method":"nothing","id":2})");
  EXPECT_EQ(conn.Line(), R"({"jsonrpc":"2.0","result":{"ok":true},"id":1})");
  EXPECT_EQ(conn.Line(), R"({"jsonrpc":"2.0","id":2})");
  // White space around the request and between its tokens, including a line break, must not be
  // taken for the end of a request; only the closing brace ends it.
  const std::string split = " \t{\"method\" : \"ps\",\r\n \"id\":3} ";
  for (char b : split) conn.Send(std::string(1, b));
  EXPECT_EQ(conn.Line(), R"({"jsonrpc":"2.0","result":{"ok":true},"id":3})");
}

// The bad input sits between two good requests. Request 1 must still be answered, and the end of
// the stream right after it shows that neither the bad one nor request 3 got a reply.
TEST_F(RPCTest, UnreadableRequestClosesOnlyItsConnection) {
  for (const std::string bad :
       {"[1,2]", "\"ps\"", "42", R"({"method":5,"id":2})", R"({"method":"ps",,})", "}"}) {
    RawConn conn;
    // Opened before the bad bytes are sent, so its answer afterwards shows that a connection
    // already open at that time survives.
    RawConn other;
    conn.Send(R"({"method":"ps","id":1})" + bad + R"({"method":"ps","id":3})");
    EXPECT_EQ(conn.Line(), R"({"jsonrpc":"2.0","result":{"ok":true},"id":1})") << bad;
    EXPECT_EQ(conn.Line(), "<eof>") << bad;
    other.Send(R"({"method":"nothing","id":9})");
    EXPECT_EQ(other.Line(), R"({"jsonrpc":"2.0","id":9})") << bad;
  }
}

TEST_F(RPCTest, MalformedPrefixClosesItsConnectionAtOnce) {
  // The client keeps its end open after the bad bytes: only the server can
  // end the connection, and RawConn's 10 s read time-out proves it did not
  // wait for more.
  const std::string deep = std::string(1000, '[');
  // No further bytes could turn these into a valid request, for instance "tru_" or an object key
  // with no colon after it. The last one is well-formed so far and is refused only for its depth,
  // so 1000 levels must exceed the server's limit.
  const std::vector<std::string> bads = {
      "{oops\n", "[1,,", "{\"a\" 1", "tru_", "}", "{\"method\":\"ps\",\"params\":" + deep};
  for (const std::string& bad : bads) {
    RawConn conn;
    RawConn other;
    conn.Send(R"({"method":"ps","id":1})" + bad);
    EXPECT_EQ(conn.Line(), R"({"jsonrpc":"2.0","result":{"ok":true},"id":1})") << bad;
    // The text is cut to 40 characters to keep the thousand brackets out of the failure message.
    EXPECT_EQ(conn.Line(), "<eof>") << bad.substr(0, 40);
    other.Send(R"({"method":"nothing","id":9})");
    EXPECT_EQ(other.Line(), R"({"jsonrpc":"2.0","id":9})") << bad.substr(0, 40);
  }
}

TEST_F(RPCTest, SlowRequestSplitAcrossManyWritesIsAnswered) {
  RawConn conn;
  const std::string req =
      R"({"method":"echo","params":{"s":"\u00e9\"x","n":[-1.5e3,true]},"id":7})";
  for (char b : req) {
    conn.Send(std::string(1, b));
    // The pause keeps the writes from merging into one read, so the server has to keep its parsing
    // state between reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(conn.Line(), R"({"jsonrpc":"2.0","result":{"s":"é\"x","n":[-1500,true]},"id":7})");
}

TEST_F(RPCTest, NestingIsBoundedOnEveryRequest) {
  // The whole request counts: its object is one level, "params" the rest.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The request object takes one level, so params nested kMaxJSONDepth - 1 deep reach the limit
  // exactly and pass; one level more, as in request 2, closes the connection.
  const int inner = base::kMaxJSONDepth - 1;
  RawConn conn;
  conn.Send(R"({"method":"echo","params":)" + nested(inner) + R"(,"id":1})");
  EXPECT_EQ(conn.Line(), R"({"jsonrpc":"2.0","result":)" + nested(inner) + R"(,"id":1})");
  conn.Send(R"({"method":"echo","params":)" + nested(inner + 1) + R"(,"id":2})");
  EXPECT_EQ(conn.Line(), "<eof>");
  RawConn other;
  other.Send(R"({"method":"ps","id":3})");
  EXPECT_EQ(other.Line(), R"({"jsonrpc":"2.0","result":{"ok":true},"id":3})");
}

TEST_F(RPCTest, ClientCallsAndReportsErrors) {
  auto client = Client::NewClient();
  ASSERT_TRUE(client) << client.error().Text();
  Client& c = **client;

  auto echoed = c.Call("echo", base::Json{{"n", 3}, {"list", {1, 2}}, {"s", "t"}});
  ASSERT_TRUE(echoed) << echoed.error().Text();
  // The keys were given as n, list, s and come back as list, n, s: the client writes object keys
  // in sorted order.
  EXPECT_EQ(base::CompactJSON(*echoed), R"({"list":[1,2],"n":3,"s":"t"})");
  EXPECT_TRUE((*echoed)["n"].is_number_float());  // generic results carry doubles
  EXPECT_TRUE((*echoed)["list"][1].is_number_float());

  auto none = c.Call("nothing");
  ASSERT_TRUE(none);
  // A reply with neither result nor error reaches the caller as a JSON null, not as a failure.
  EXPECT_TRUE(none->is_null());

  struct Case {
    std::string method;
    std::optional<base::Json> params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"PS", std::nullopt, "RPC error -32601: Method not found"},
      {"fail", std::nullopt,
       "RPC error -32000: server \"x\" not found in config\n\nSuggestion: Check available "
       "servers with: zorvel ps"},
      {"throw", std::nullopt, "RPC error -32000: internal error: boom"},
  };
  for (const auto& k : cases) {
    auto r = c.Call(k.method, k.params);
    ASSERT_FALSE(r) << k.method;
    EXPECT_EQ(r.error().Text(), k.error);
  }
  // NaN has no JSON form, so the call fails while its params are being encoded.
  auto nan = c.Call("echo", base::Json(std::numeric_limits<double>::quiet_NaN()));
  ASSERT_FALSE(nan);
  EXPECT_THAT(nan.error().Text(), StartsWith("failed to marshal params: "));
  // The connection is still good after every error.
  EXPECT_TRUE(c.Call("ps"));
  EXPECT_TRUE(c.Close());
}

TEST_F(RPCTest, ShutdownIsAnsweredAndRaisedOnce) {
  // Both on one connection, sent together: the stopping server answers the
  // second too, then closes the connection.
  RawConn conn;
  conn.Send(R"({"jsonrpc":"2.0","method":"shutdown","id":1})"
            "\n"
            R"({"jsonrpc":"2.0","method":"shutdown","id":2})"
            "\n");
  EXPECT_EQ(conn.Line(), R"({"jsonrpc":"2.0","id":1})");
  EXPECT_EQ(conn.Line(), R"({"jsonrpc":"2.0","id":2})");
  EXPECT_EQ(conn.Line(), "<eof>");
  // Two shutdown requests were answered, yet the callback ran once.
  EXPECT_EQ(shutdowns_.load(), 1);
}

// A stopping server takes no new work: its endpoint goes at once, an idle
// connection is closed (a request sent on it is not run), a request already
// running is answered, and one read after the stop began is refused as not
// run, on the same connection.
TEST(RPCStop, StopTakesNoNewWorkAndAnswersWhatRuns) {
  testenv::PrivateEndpoint ep;
  std::atomic<bool> release{false};
  std::atomic<int> holds{0};
  std::atomic<int> pings{0};
  IPCServer s([] {});
  s.RegisterMethod("hold", [&](std::string_view) -> Result<std::optional<base::Json>> {
    holds.fetch_add(1);
    // Waits for the release but gives up after 3000 steps of 10 ms, about 30 s, so a failed check
    // elsewhere cannot keep the handler running for good.
    for (int i = 0; i < 3000 && !release.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return base::Json("held");
  });
  s.RegisterMethod("ping", [&](std::string_view) -> Result<std::optional<base::Json>> {
    pings.fetch_add(1);
    return base::Json("pong");
  });
  ASSERT_TRUE(s.Start());
  auto idle = Client::NewClient();
  ASSERT_TRUE(idle);
  // A completed call proves the server has accepted this connection, so the later failure comes
  // from closing an established connection. It also accounts for the single ping counted at the
  // end.
  ASSERT_TRUE((*idle)->Call("ping"));
  RawConn busy;
  // Both requests go out together, but the ping is not taken up until "hold" has been answered,
  // which is after the stop began.
  busy.Send(R"({"jsonrpc":"2.0","method":"hold","id":1})"
            "\n"
            R"({"jsonrpc":"2.0","method":"ping","id":2})"
            "\n");
  // Stopping before the handler has started would test a queued request instead of a running one.
  ASSERT_TRUE(zorvel::testing::WaitFor([&] { return holds.load() == 1; }));

  std::atomic<bool> stopped{false};
  // Stop blocks until the running request is done, and that request waits for this thread to
  // release it, so Stop needs a thread of its own.
  std::thread stopper([&] {
    EXPECT_TRUE(s.Stop());
    stopped = true;
  });
  // A failing dial is the outside sign that the stop has begun. The checks below depend on it:
  // until then a ping would still be served.
  EXPECT_TRUE(zorvel::testing::WaitFor([] { return !Dial(); }));
  auto late = (*idle)->Call("ping");
  ASSERT_FALSE(late);
  // This kind tells the caller that the request never ran and may be sent again.
  EXPECT_EQ(late.error().Kind(), ErrorKind::kNotRun) << late.error().Text();
  EXPECT_FALSE(stopped.load()) << "did not wait for the running request";

  release = true;
  EXPECT_EQ(busy.Line(), R"({"jsonrpc":"2.0","result":"held","id":1})");
  EXPECT_EQ(
      busy.Line(),
      R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"daemon is shutting down"},"id":2})");
  EXPECT_EQ(busy.Line(), "<eof>");
  // Waits with a limit before joining, so a Stop that is late is recorded as a failure of its own.
  EXPECT_TRUE(zorvel::testing::WaitFor([&] { return stopped.load(); }));
  stopper.join();
  EXPECT_EQ(pings.load(), 1);  // only the one before the stop
}

// "shutdown" releases the endpoint before it answers: a client told the
// daemon stopped cannot reach it again, and another daemon can listen.
TEST_F(RPCTest, ShutdownReleasesTheEndpointBeforeItAnswers) {
  auto client = Client::NewClient();
  ASSERT_TRUE(client);
  auto r = (*client)->Call("shutdown");
  ASSERT_TRUE(r) << r.error().Text();
  // Dials straight away with no waiting loop: if the endpoint were released only after the answer,
  // this could still get through.
  auto dial = Dial();
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().Kind(), ErrorKind::kNotFound);
  // Listens on the same path while the fixture's stopped server object still exists, so the
  // release cannot depend on that object's destruction.
  IPCServer next([] {});
  EXPECT_TRUE(next.Start());
  EXPECT_TRUE(Client::NewClient());
  EXPECT_TRUE(next.Stop());
}

TEST_F(RPCTest, StopClosesConnectionsStillOpenAfterTheGrace) {
  auto client = Client::NewClient();
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Call("ps"));
  RawConn silent;  // connected, never sends a byte
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(server_.Stop(std::chrono::milliseconds(300)));
  // The grace is 300 ms; the wide limit leaves room for a slow machine and still catches a Stop
  // that waits for the silent client.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(silent.Line(), "<eof>");
  EXPECT_FALSE((*client)->Call("ps"));
}

TEST_F(RPCTest, StopReportsAHandlerStillRunningAfterTheGrace) {
  // Declared outside the block because the handler refers to it and may run until the server
  // inside is destroyed.
  std::atomic<bool> release{false};
  {
    // A second server on its own endpoint, so the fixture's stays usable.
    testenv::PrivateEndpoint ep;
    // Held by pointer so the test can choose when it is destroyed: after the release, and before
    // the private endpoint goes and the fixture's environment is restored.
    auto s = std::make_unique<IPCServer>([] {});
    s->RegisterMethod("hang", [&](std::string_view) -> Result<std::optional<base::Json>> {
      for (int i = 0; i < 3000 && !release.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return std::nullopt;
    });
    ASSERT_TRUE(s->Start());
    RawConn conn;
    conn.Send(R"({"jsonrpc":"2.0","method":"hang","id":1})");
    // Gives the server time to read the request and enter the handler; otherwise Stop could find
    // nothing running and succeed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto st = s->Stop(std::chrono::milliseconds(200));
    ASSERT_FALSE(st);
    // The text carries the number of requests still running and the grace in milliseconds.
    EXPECT_EQ(st.error().Text(), "1 IPC request(s) still running after 200 ms");
    release = true;
    s.reset();  // waits for the handler
  }
}

TEST_F(RPCTest, SecondServerOfTheSameUserFailsToListen) {
  // Uses the fixture's environment and therefore the same socket path, which is what makes the two
  // servers collide.
  IPCServer second([] {});
  auto st = second.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "failed to listen: " + SocketPath() + " is already served by another process");
  EXPECT_TRUE(Client::NewClient());  // the first one still serves
}

TEST_F(RPCTest, ConnectionFromAnotherUserIsClosedUnanswered) {
  // Open the way to the socket so only the peer check stands in between.
  ASSERT_EQ(::chmod(SocketDir().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(SocketPath().c_str(), 0666), 0);
  const std::string path = SocketPath();
  // The child reports only through its exit code: 0 for closed unanswered, 3 and 4 for the
  // failures named below, 77 when it cannot change user. It leaves by _exit so that it never runs
  // the test framework's remaining code or the parent's clean-up.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is changed first, because a process that has given up its root user may no longer
    // change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
    // Dial itself refuses a daemon of another user; connect by hand.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays terminated even if it is
    // cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    testenv::SetReadTimeout(fd, 10);
    const char req[] = "{\"method\":\"ps\",\"id\":1}\n";
    // MSG_NOSIGNAL turns a write to a closed socket into an error. A SIGPIPE would kill the child,
    // and the parent would see no normal exit.
    if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) < 0) ::_exit(0);  // already closed
    char buf[256];
    // Zero bytes is an orderly close and ECONNRESET a close with our request unread; both pass.
    // Received data or a read that times out gives 4.
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot change uid here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not connect, 4: got an answer";
  EXPECT_TRUE(Client::NewClient());  // this user is still served
}

// The client against a scripted server: what it writes, and how it reads
// the replies it gets.
TEST(Client, WritesRequestsAndReadsRepliesAsSent) {
  testenv::PrivateEndpoint ep;
  auto listener = Listen();
  ASSERT_TRUE(listener) << listener.error().Text();
  const std::vector<std::string> replies = {
      // Another id than the request's, split over two writes, no line feed.
      R"({"jsonrpc":"2.0","result":{"a":1},)",
      R"("id":99})",
      // Both result and error: the error wins.
      R"( {"jsonrpc":"2.0","result":{"a":1},"error":{"code":-32000,"message":"bad"},"id":2})",
      R"({"jsonrpc":"2.0","result":null,"id":3})",
  };
  // Filled by the server thread and read only after the join, so it needs no lock.
  std::vector<std::string> requests;
  std::thread server([&] {
    auto accepted = (*listener)->Accept();
    if (!accepted) return;
    RawConnOn conn(std::move(*accepted));
    requests.push_back(conn.Line());
    conn.Send(replies[0]);
    conn.Send(replies[1]);
    requests.push_back(conn.Line());
    conn.Send(replies[2]);
    requests.push_back(conn.Line());
    conn.Send(replies[3]);
    requests.push_back(conn.Line());  // then close without answering
  });
  auto client = Client::NewClient();
  ASSERT_TRUE(client) << client.error().Text();
  // The reply carries id 99 for request 1 and is accepted: the client takes the next reply on the
  // connection without matching its id.
  auto first = (*client)->Call("m");
  auto second = (*client)->Call("m", base::Json::object());
  auto third = (*client)->Call("m", base::Json{{"b", "<x>"}, {"a", 1}});
  auto fourth = (*client)->Call("m");
  // Joining here, before the first ASSERT, keeps an early return from destroying a thread that is
  // still joinable.
  server.join();

  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(base::CompactJSON(*first), R"({"a":1})");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "RPC error -32000: bad");
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_TRUE(third->is_null());
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().Text(), "failed to decode response: EOF");
  // Ids count up from 1 on each client. Omitted params leave the member out, while an empty object
  // is sent as {}.
  EXPECT_EQ(requests,
            (std::vector<std::string>{
                R"({"jsonrpc":"2.0","method":"m","id":1})",
                R"({"jsonrpc":"2.0","method":"m","params":{},"id":2})",
                R"({"jsonrpc":"2.0","method":"m","params":{"a":1,"b":"\u003cx\u003e"},"id":3})",
                R"({"jsonrpc":"2.0","method":"m","id":4})",
            }));
}

TEST(Client, DialErrorIsReturnedUnchanged) {
  // Nothing listens on this fresh endpoint, so the dial fails for want of a socket.
  testenv::PrivateEndpoint ep;
  auto client = Client::NewClient();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Kind(), ErrorKind::kNotFound);
  EXPECT_THAT(client.error().Text(), StartsWith("connect " + SocketPath() + ": "));
}

// What the client makes of a daemon that stops under a call: only what it
// knows did not run is marked so (and may be sent again).
TEST(Client, MarksOnlyRequestsThatDidNotRun) {
  struct Case {
    std::string name;
    // What the scripted daemon does once the request has arrived.
    enum { kRefuse, kCloseUnread, kCloseAfterReading, kHandlerError } daemon;
    std::string want_text;
    bool not_run;
  };
  // A refusal with code -32001 and a reset with the request unread both prove that nothing ran. A
  // plain end of stream does not, since the daemon had read the request and may have acted on it.
  const std::vector<Case> cases = {
      {"refused while stopping", Case::kRefuse, "RPC error -32001: daemon is shutting down", true},
      {"closed unread", Case::kCloseUnread,
       "failed to decode response: read: connection reset by peer", true},
      {"closed after reading", Case::kCloseAfterReading, "failed to decode response: EOF", false},
      {"handler error", Case::kHandlerError, "RPC error -32000: bad", false},
  };
  for (const auto& c : cases) {
    testenv::PrivateEndpoint ep;
    auto listener = Listen();
    ASSERT_TRUE(listener) << listener.error().Text();
    std::thread server([&] {
      auto accepted = (*listener)->Accept();
      if (!accepted) return;
      const int fd = (*accepted)->fd();
      // Waits until the request has arrived without reading it. Closing a socket that still holds
      // unread bytes is what gives the client a reset; closing earlier would not produce that case
      // reliably.
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 10000);  // the request is there, unread
      if (c.daemon == Case::kCloseUnread) return;
      RawConnOn conn(std::move(*accepted));
      // Taking the request out of the socket makes the close at the end of this thread an orderly
      // end of stream instead of a reset.
      conn.Line();
      if (c.daemon == Case::kRefuse) {
        conn.Send(
            R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"daemon is shutting down"},"id":1})");
      } else if (c.daemon == Case::kHandlerError) {
        conn.Send(R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"bad"},"id":1})");
      }
    });
    auto client = Client::NewClient();
    ASSERT_TRUE(client) << client.error().Text();
    auto r = (*client)->Call("m");
    server.join();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want_text) << c.name;
    EXPECT_EQ(r.error().Kind() == ErrorKind::kNotRun, c.not_run) << c.name;
  }
}

TEST_F(RPCTest, ManyClientsAtOnceConcurrency) {
  constexpr int kClients = 50;
  std::vector<std::thread> threads;
  // Sized in advance, with one slot per thread, so the threads write without a lock. The slots are
  // read after the joins.
  std::vector<std::string> failures(kClients);
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([i, &failures] {
      auto client = Client::NewClient();
      if (!client) {
        failures[i] = client.error().Text();
        return;
      }
      for (int call = 0; call < 5; ++call) {
        auto r = (*client)->Call("echo", base::Json{{"client", i}, {"call", call}});
        if (!r) {
          failures[i] = r.error().Text();
          return;
        }
        // Each answer must carry this thread's own numbers, which would expose replies crossing
        // between connections. The comparison uses double because generic results carry doubles.
        if ((*r)["client"] != double(i) || (*r)["call"] != double(call)) {
          failures[i] = "wrong answer " + base::CompactJSON(*r);
          return;
        }
      }
      (*client)->Close();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(failures[i], "") << "client " << i;
}

}  // namespace
}  // namespace zorvel::ipc
