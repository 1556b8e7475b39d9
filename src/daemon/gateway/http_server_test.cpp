/*
 * Drives a real HttpServer over loopback sockets and checks how it starts, answers and stops. Each
 * test supplies its own handler pair, listens on port 0 and uses the port that Listen returns, so
 * no fixed port is needed. The client side is plain blocking sockets, which lets the tests see the
 * exact bytes received and the moment the server closes a connection. One test holds a handler
 * blocked across Stop and the server's destruction; the other stops a server whose only client is
 * idle.
 */
#include "daemon/gateway/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "support/test_support.h"

namespace zorvel::daemon::gateway {
namespace {

using namespace std::chrono_literals;

// Returns a connected descriptor the caller must close, or -1 when either the socket or the
// connect fails, so -1 can also serve as a sign that nobody is listening.
int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes (true) or the bound passes (false).
bool readToEnd(int fd, std::string& got, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Leaving at zero also keeps a negative timeout from poll, which would wait without limit.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // An orderly end (0) and an error such as a reset (-1) both count as closed.
    if (n <= 0) return true;
    got.append(buf, static_cast<size_t>(n));
  }
}

// A handler still running past the stop's deadline: Stop reports it,
// closes its client's connection instead of waiting, and the handler
// finishes later with what it holds still alive.
TEST(HttpServerTest, ConcurrencyStopPastItsDeadlineLeavesTheHandlerToFinish) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false, finished = false;
  };
  // The handler captures this pointer by value, so the mutex and condition variable outlive
  // whichever of the test and the worker ends first.
  auto shared = std::make_shared<Shared>();
  HttpHandlers handlers{[](const HttpRequest&, ApiReply&) { return false; },
                        [shared](const HttpRequest&, ApiReply& reply) {
                          std::unique_lock lock(shared->mu);
                          shared->entered = true;
                          shared->cv.notify_all();
                          // The wait gives up the mutex, so the test can take it to see entered
                          // and later to set release.
                          shared->cv.wait(lock, [&] { return shared->release; });
                          writeJSON(reply, 200, base::Json{{"late", true}});
                          shared->finished = true;
                          shared->cv.notify_all();
                        }};
  auto server = std::make_unique<HttpServer>(std::move(handlers));
  auto port = server->Listen("127.0.0.1", 0, "127.0.0.1:0");
  ASSERT_TRUE(port) << port.error().Text();

  const int fd = connectTo(*port);
  ASSERT_GE(fd, 0);
  const std::string req = "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  {
    // Stop must meet a request already in its handler; called earlier, it might find nothing to
    // wait for.
    std::unique_lock lock(shared->mu);
    ASSERT_TRUE(shared->cv.wait_for(lock, 10s, [&] { return shared->entered; }));
  }

  const auto st = server->Stop(HttpServer::Clock::now() + 200ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "context deadline exceeded");
  std::string got;
  EXPECT_TRUE(readToEnd(fd, got, 5s)) << "the connection was not closed";
  // release is still false here, so the handler has written no reply and the client must see a
  // bare close.
  EXPECT_EQ(got, "");
  EXPECT_EQ(connectTo(*port), -1) << "still listening";
  // The server goes while its handler is still blocked; only afterwards is the handler released,
  // and it must still reach finished.
  server.reset();

  {
    std::lock_guard lock(shared->mu);
    shared->release = true;
    shared->cv.notify_all();
  }
  std::unique_lock lock(shared->mu);
  EXPECT_TRUE(shared->cv.wait_for(lock, 10s, [&] { return shared->finished; }));
  ::close(fd);
}

// Stopping with requests answered and idle kept-alive connections is
// quick and clean; a port in use is an error with the address in it.
TEST(HttpServerTest, StopsCleanlyAndRefusesAPortInUse) {
  HttpHandlers handlers{[](const HttpRequest& req, ApiReply& reply) {
                          if (req.Path != "/quick") return false;
                          writeJSON(reply, 200, base::Json{{"ok", true}});
                          return true;
                        },
                        [](const HttpRequest& req, ApiReply& reply) {
                          writeJSON(reply, 200, base::Json{{"body", req.Body}});
                        }};
  // Passed as a copy because the second server takes the same handlers.
  HttpServer server(handlers);
  auto port = server.Listen("127.0.0.1", 0, "127.0.0.1:0");
  ASSERT_TRUE(port) << port.error().Text();

  HttpServer second(handlers);
  const std::string where = "127.0.0.1:" + std::to_string(*port);
  auto refused = second.Listen("127.0.0.1", *port, where);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "listen tcp " + where + ": Address already in use");

  const int fd = connectTo(*port);
  ASSERT_GE(fd, 0);
  // Both requests go out in one send: the first is answered by Triage, the second falls through to
  // Serve, which echoes its two-byte body.
  const std::string reqs =
      "GET /quick HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi";
  ASSERT_EQ(::send(fd, reqs.data(), reqs.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reqs.size()));
  std::string got;
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        return got.find("{\"body\":\"hi\"}\n") != std::string::npos;
      },
      10s))
      << got;
  // HTTP/1.1 answers come in request order, so once the echo has arrived this one must already be
  // in got.
  EXPECT_NE(got.find("{\"ok\":true}\n"), std::string::npos) << got;

  EXPECT_TRUE(server.Stop(HttpServer::Clock::now() + 5s));
  EXPECT_TRUE(readToEnd(fd, got, 5s)) << "the idle connection was left open";
  ::close(fd);
}

}  // namespace
}  // namespace zorvel::daemon::gateway
