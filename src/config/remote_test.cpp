// Remote mode against a real HTTP server on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "base/json.h"
#include "config/http_fetch.h"
#include "config/servers.h"
#include "config/settings.h"
#include "support/test_support.h"

namespace zorvel::config {
namespace {

// The smallest definitions used here: one server, "web", with a url. sizedDoc relies on the text
// ending in "}".
constexpr const char* kDoc = R"({"mcpServers":{"web":{"url":"http://127.0.0.1:9/mcp"}}})";

// kDoc with an unknown "pad" member that brings it to exactly size bytes.
std::string sizedDoc(size_t size) {
  // Drops the closing brace, adds the member and closes again, which gives 64 bytes. For size
  // 1000, 936 letters go in before the final quote and brace. A size up to 64 gives those 64
  // bytes.
  std::string text = std::string(kDoc, std::strlen(kDoc) - 1) + ",\"pad\":\"\"}";
  if (size > text.size()) text.insert(text.size() - 2, size - text.size(), 'x');
  return text;
}

// Runs an HTTP server on its own thread for the life of the object, with one route for each kind
// of answer the loader must handle. A test checks ready() first, then builds addresses with url().
class DefinitionsServer {
 public:
  DefinitionsServer() {
    svr_.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kDoc, "application/json");
    });
    svr_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    // The redirect routes differ in their end: /moved reaches a document, /loop runs into the
    // redirect limit, and /to-ftp points to a scheme the fetch does not follow.
    svr_.Get("/moved",
             [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok"); });
    svr_.Get("/loop",
             [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    svr_.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("ftp://127.0.0.1/mcpserver.json");
    });
    svr_.Get("/garbage", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html>", "text/html");
    });
    svr_.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      // Promises 1000 bytes, sends a few, then drops the connection.
      res.set_content_provider(1000, "application/json",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 // The 13 bytes are the whole literal. Returning false then makes
                                 // the server give up the answer, so the client has a 200 head and
                                 // too short a body.
                                 sink.write("{\"mcpServers\"", 13);
                                 return false;
                               });
    });
    // A valid document of exactly N bytes, with its length stated (/sized)
    // or sent in chunks without one (/sized-chunked).
    svr_.Get(R"(/sized(-chunked)?/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // The first group is the optional "-chunked", the second the number of bytes.
      const bool chunked = req.matches[1].length() > 0;
      // The chunked provider runs after this handler has returned, so the text is shared with its
      // lambda instead of living on the handler's stack.
      auto text = std::make_shared<std::string>(sizedDoc(std::stoull(req.matches[2])));
      if (!chunked) {
        res.set_content(*text, "application/json");
        return;
      }
      res.set_chunked_content_provider(
          "application/json", [text](size_t offset, httplib::DataSink& sink) {
            // offset counts the bytes already sent; once it reaches the size, done() ends the
            // chunked body.
            if (offset >= text->size()) {
              sink.done();
              return true;
            }
            // Sends pieces of at most 1 MiB, so a large document arrives in several writes.
            size_t n = std::min<size_t>(1 << 20, text->size() - offset);
            return sink.write(text->data() + offset, n);
          });
    });
    // Nested as deep as JSON may be, and one level more.
    for (const int depth : {base::kMaxJSONDepth, base::kMaxJSONDepth + 1}) {
      // Three levels are already open around the value of "x": the document, "mcpServers" and
      // "web". The brackets supply the rest, so the total is exactly depth.
      const int inner = depth - 3;
      const std::string doc = R"({"mcpServers":{"web":{"url":"http://127.0.0.1:9/mcp","x":)" +
                              std::string(inner, '[') + std::string(inner, ']') + "}}}";
      // doc ends with each turn of the loop, so the handler keeps its own copy.
      svr_.Get("/depth-" + std::to_string(depth),
               [doc](const httplib::Request&, httplib::Response& res) {
                 res.set_content(doc, "application/json");
               });
    }
    svr_.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
      // Waits before any head is sent, well beyond the 100 ms the time limit test allows.
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      res.set_content(kDoc, "application/json");
    });
    // Binding comes before the thread starts, so the port chosen by the system is known to url()
    // as soon as the constructor returns.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    // Waits until the server runs, so that a test's first request does not come too early.
    ready_ = testing::WaitFor([this] { return svr_.is_running(); });
  }
  // stop() ends the listening loop, and only then can join() return. Destroying a thread that is
  // still joinable would end the program.
  ~DefinitionsServer() {
    svr_.stop();
    thread_.join();
  }
  bool ready() const { return ready_ && port_ > 0; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server svr_;
  int port_ = -1;
  bool ready_ = false;
  std::thread thread_;
};

// A loopback port that refuses connections: bound, never listening.
class RefusingPort {
 public:
  // The port in addr stays 0, which lets the system pick a free one; getsockname then tells which.
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Holding the socket until here keeps the port taken, so no other program can start listening on
  // it during the test.
  ~RefusingPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Settings that make LoadMcpServers fetch its definitions from url.
ZorvelConfig remote(const std::string& url) {
  ZorvelConfig cfg;
  cfg.Daemon.Mode = "remote";
  cfg.Daemon.ServerPath = url;
  return cfg;
}

// Runs the loader against good answers, then refused URLs and failed fetches, and checks the error
// text of each failure.
TEST(RemoteDefinitionsTest, Answers) {
  DefinitionsServer srv;
  ASSERT_TRUE(srv.ready());
  RefusingPort refusing;
  const std::string refused = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/x";

  // One direct answer, one behind a redirect, and one nested exactly as deep as the parser allows;
  // the failing cases below include one level more.
  const std::vector<std::string> good = {"/ok", "/moved",
                                         "/depth-" + std::to_string(base::kMaxJSONDepth)};
  for (const std::string& path : good) {
    SCOPED_TRACE(path);
    auto got = LoadMcpServers(remote(srv.url(path)));
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->McpServers.count("web"), 1u);
    EXPECT_TRUE(got->McpServers.at("web").IsHTTP());
  }

  struct Case {
    std::string url;
    std::string want;  // the whole text, or its start when prefix is set
    bool prefix = false;
  } cases[] = {
      {"", "remote mode requires server_path (HTTP URL)"},
      {"ftp://127.0.0.1/mcpserver.json", "remote mode requires HTTP URL"},
      {"HTTP://127.0.0.1/x", "remote mode requires HTTP URL"},
      {srv.url("/depth-" + std::to_string(base::kMaxJSONDepth + 1)),
       "failed to parse remote config: json: nesting depth exceeds " +
           std::to_string(base::kMaxJSONDepth)},
      {srv.url("/missing"), "remote config returned status: 404"},
      {srv.url("/garbage"), "failed to parse remote config: ", true},
      {srv.url("/loop"), "failed to fetch remote config: ", true},
      {srv.url("/to-ftp"), "failed to fetch remote config: ", true},
      {refused, "failed to fetch remote config: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = LoadMcpServers(remote(c.url));
    ASSERT_FALSE(got);
    // Where the cause comes from a library, only the loader's own start of the text is fixed. The
    // size check makes sure that some cause follows it.
    if (c.prefix) {
      EXPECT_TRUE(got.error().Text().starts_with(c.want)) << got.error().Text();
      EXPECT_GT(got.error().Text().size(), c.want.size()) << "cause missing";
    } else {
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }

  // A body cut short after a 200 head is a read failure, passed on as is.
  auto cut = LoadMcpServers(remote(srv.url("/cut")));
  ASSERT_FALSE(cut);
  EXPECT_FALSE(cut.error().Text().starts_with("failed to")) << cut.error().Text();
}

// Tries the limit from both sides, through the loader and through HttpGet itself.
TEST(RemoteDefinitionsTest, DocumentsAreCappedAtEightMiB) {
  DefinitionsServer srv;
  ASSERT_TRUE(srv.ready());
  // Checks the helper first: if its sizes were off, the tests at the limit would measure something
  // else.
  ASSERT_EQ(sizedDoc(1000).size(), 1000u);
  // The two forms meet different guards: a stated length is refused before the body is read, a
  // chunked body only while it is being collected.
  for (const std::string form : {"/sized/", "/sized-chunked/"}) {
    SCOPED_TRACE(form);
    auto at_limit = LoadMcpServers(remote(srv.url(form + std::to_string(kMaxDefinitionsBytes))));
    ASSERT_TRUE(at_limit) << at_limit.error().Text();
    EXPECT_EQ(at_limit->McpServers.size(), 1u);
    // One byte over the limit must fail, just as the exact limit above must pass.
    auto over = LoadMcpServers(remote(srv.url(form + std::to_string(kMaxDefinitionsBytes + 1))));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().Text(), "remote config is larger than the 8 MiB limit");
  }
  // The fetch itself stops at the limit it is given.
  FetchOptions opts;
  // A small limit of its own shows that HttpGet obeys its options and not a fixed size.
  opts.max_body = 100;
  auto got = HttpGet(srv.url("/sized-chunked/101"), opts);
  ASSERT_TRUE(got);
  // With 101 bytes against 100 the call still returns a result: the flag is set, and the part
  // already received is thrown away.
  EXPECT_TRUE(got->too_large);
  EXPECT_TRUE(got->body.empty());
  got = HttpGet(srv.url("/sized-chunked/100"), opts);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->too_large);
  // A body of exactly max_body bytes is kept whole.
  EXPECT_EQ(got->body.size(), 100u);
}

TEST(RemoteDefinitionsTest, EnvironmentProxyIsIgnored) {
  DefinitionsServer srv;
  ASSERT_TRUE(srv.ready());
  // A proxy that refuses connections makes the mistake visible: if the fetch used it, the load
  // would fail.
  RefusingPort proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy",
                         "ALL_PROXY",  "no_proxy",   "NO_PROXY"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    // nullopt marks a variable that was not set, so that it is removed again later and not left as
    // an empty text.
    saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(n);
  }
  ::setenv("http_proxy", proxy_url.c_str(), 1);
  ::setenv("ALL_PROXY", proxy_url.c_str(), 1);
  auto got = LoadMcpServers(remote(srv.url("/ok")));
  // The environment is put back before the checks, because a failing ASSERT leaves the function at
  // once and would pass the changed variables on to later tests.
  for (const auto& [n, v] : saved) {
    if (v) {
      ::setenv(n.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(n.c_str());
    }
  }
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->McpServers.size(), 1u);
}

// The server answers after 800 ms, but the fetch may take only 100.
TEST(RemoteDefinitionsTest, FetchEndsAtItsTimeLimit) {
  DefinitionsServer srv;
  ASSERT_TRUE(srv.ready());
  FetchOptions opts;
  opts.timeout = std::chrono::milliseconds(100);
  auto got = HttpGet(srv.url("/stall"), opts);
  ASSERT_TRUE(got) << got.error().Text();
  // No head arrived in time, so status is still 0 and the timeout counts as a transport error, not
  // a body error.
  EXPECT_EQ(got->status, 0);
  EXPECT_FALSE(got->transport_error.empty());
}

}  // namespace
}  // namespace zorvel::config
