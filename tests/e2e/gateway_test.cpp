// The HTTP gateway of a real daemon, over real HTTP on loopback: start-up
// lines, routing, the filters (token, CORS, Host, Origin), the server
// lifecycle agreeing with the IPC methods, races, slow calls, hostile
// inputs, and the settings, search, ask and graph handlers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/daemon_fixture.h"
#include "e2e/gateway_client.h"
#include "fixtures/fake_llm.h"

namespace zorvel::testing {
namespace {

using namespace std::chrono_literals;
using base::Json;

// One answer: status 0 when the request got none.
struct Reply {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  std::string failure;  // the client's error when status is 0

  // Header names compare without regard to case in httplib's map, so tests may spell them freely.
  // This tells an absent header from one sent with an empty value, which Header() cannot do
  // because it gives an empty string for both.
  bool Has(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  // Parses the body anew on each call and returns a value, not a reference. A body that does not
  // parse becomes a JSON string with a marker in front, so a failed comparison prints the text
  // that really arrived instead of stopping at the parse.
  Json JSON() const {
    auto j = base::ParseJSON(body);
    return j ? *j : Json("(not JSON) " + body);
  }
  // The "error" member of a JSON body (plain-text errors are JSON texts too).
  std::string Error() const {
    // Only a string "error" member of an object counts. Everything else yields a text starting
    // with "(no error member)", and the lifecycle test checks for that prefix to prove that a
    // refusal carried a proper message.
    const Json j = JSON();
    if (j.is_object() && j.contains("error") && j["error"].is_string()) return j["error"];
    return "(no error member) " + body;
  }
};

// Lets a Reply be streamed straight into an assertion message. The body is cut at 500 characters
// so that the console page or a long tool list does not bury the failure.
std::ostream& operator<<(std::ostream& os, const Reply& r) {
  return os << r.status << " " << r.failure << " " << r.body.substr(0, 500);
}

// Makes one request on a client of its own and copies the result out. Since no connection or state
// is shared between calls, the concurrency tests may run it from many threads at once.
Reply send(int port, const std::string& method, const std::string& path,
           const std::string& body = "", const httplib::Headers& headers = {}) {
  // The request is built by hand instead of through Get or Post, so any method string can be sent
  // and a header given by the caller, Host included, takes the place of the library's default.
  auto client = GatewayClient(port);
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = headers;
  req.body = body;
  // JSON is the default type only for a request that has a body and no type of its own. The
  // cross-origin test depends on the second condition when it posts as text/plain.
  if (!body.empty() && !req.has_header("Content-Type")) {
    req.set_header("Content-Type", "application/json");
  }
  auto res = client->send(req);
  Reply r;
  // Without an answer the status stays 0, which equals no HTTP status, so a status check in the
  // caller fails and prints the client's error.
  if (!res) {
    r.failure = httplib::to_string(res.error());
    return r;
  }
  r.status = res->status;
  r.body = res->body;
  r.headers = res->headers;
  return r;
}

Reply get(int port, const std::string& path, const httplib::Headers& headers = {}) {
  return send(port, "GET", path, "", headers);
}
Reply post(int port, const std::string& path, const std::string& body = "",
           const httplib::Headers& headers = {}) {
  return send(port, "POST", path, body, headers);
}

// Writes bytes on a new loopback connection and reads until the server
// closes it; for requests the client library would not send as they are.
// The bytes go in pieces, and sending stops once the server has answered
// (it may refuse a large body before reading it) or closed.
std::string rawExchange(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  // Ten seconds for each blocking read or write. A peer that goes silent makes the call return -1,
  // which ends the loops below instead of hanging the test run.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    constexpr size_t kPiece = 64 * 1024;
    // The zero-timeout poll before each piece notices an early answer. For a body over the limit
    // the refusal may come after the first pieces, and going on to push the rest could end in a
    // connection reset that throws away the unread reply.
    for (size_t done = 0; done < bytes.size();) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) break;  // answered (or closed) early
      // A send may take fewer bytes than offered, so the position moves by the returned count.
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // would kill the test process.
      const ssize_t n =
          ::send(fd, bytes.data() + done, std::min(kPiece, bytes.size() - done), MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    char buf[4096];
    for (int i = 0; i < 1000; ++i) {  // bounded: 4 MB or a 10 s silence
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // May be empty or partial: a failed connect, a timeout and a reset are not told apart. Callers
  // compare the start of the status line, which an empty string fails.
  return out;
}

// Builds a definitions object from name and definition pairs. An empty list still gives an object
// and not null, and a repeated name keeps its last definition.
Json defs(std::initializer_list<std::pair<const char*, Json>> list) {
  Json j = Json::object();
  for (const auto& [name, def] : list) j[name] = def;
  return j;
}

// Starts the daemon with these definitions and settings lines after the
// daemon section; returns the gateway's port, 0 when it printed none.
int startGateway(DaemonFixture& d, const Json& servers, const std::string& sections) {
  // The sections are appended as plain text, so they may open new top-level keys or, when
  // indented, go on with the daemon section that ends the base settings. Both files are written
  // before Start() so that the daemon finds them when it comes up.
  d.WriteSettings(DaemonFixture::Settings() + sections);
  d.WriteServers(servers);
  // The fatal ASSERT macros need a void function, so a failed start is recorded as a plain failure
  // and reported as port 0. Each caller therefore has to follow up with ASSERT_GT(port, 0) to stop
  // its test there.
  if (!d.Start()) {
    ADD_FAILURE() << "daemon did not start\n" << d.Stdout() << d.Stderr();
    return 0;
  }
  const int port = GatewayPort(d.Stdout());
  EXPECT_GT(port, 0) << d.Stdout();
  return port;
}

const char kToken[] = "s3cret-token";
const httplib::Headers kAuth = {{"Authorization", std::string("Bearer ") + kToken}};

// Takes the headers by value and adds the valid token to the copy. The map allows repeated names,
// so passing a list that already has an Authorization header would send two of them.
httplib::Headers authWith(httplib::Headers more) {
  more.emplace("Authorization", std::string("Bearer ") + kToken);
  return more;
}

// Whether a listening IPv4 TCP socket of this port is bound to 127.0.0.1
// (read from /proc, so no packet leaves loopback to find out).
std::string listeningAddress(int port) {
  // Each row starts with a slot, the local address, the remote address and the state. The title
  // row needs no special skipping, because its fourth word is not the state code looked for below.
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char want[8];
  // The kernel prints the port as four upper-case hex digits after a colon: port 8080 is ":1F90".
  // Lower case or missing leading zeros would never match.
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state;
    fields >> sl >> local >> remote >> state;
    // State 0A is LISTEN. Without that test an ordinary connection to the gateway, which has the
    // same local port, could match first. The result is the part before the colon, eight hex
    // digits in the machine's byte order, so loopback reads 0100007F on a little-endian host.
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want) {
      return local.substr(0, local.size() - 5);
    }
  }
  return "";
}

// ---- start-up ----

TEST(GatewayTest, StartUpLinesAndLoopbackOnlyWithoutAToken) {
  DaemonFixture d;
  const int port = startGateway(d, Json::object(), GatewaySection(":0"));
  ASSERT_GT(port, 0);
  const std::string out = d.Stdout();
  const std::string listening =
      "HTTP gateway listening on 127.0.0.1:" + std::to_string(port) + "\n";
  const std::string web = "Web UI: http://localhost:" + std::to_string(port) + "/\n";
  // The three positions are compared further down to prove the order of the lines: the listening
  // address, then the web address, then the success message. Whoever waits for the success message
  // can thus rely on the port being printed already.
  const size_t at_listen = out.find(listening), at_web = out.find(web),
               at_started = out.find("Daemon started successfully");
  ASSERT_NE(at_listen, std::string::npos) << out;
  ASSERT_NE(at_web, std::string::npos) << out;
  EXPECT_LT(at_listen, at_web) << out;
  EXPECT_LT(at_web, at_started) << out;
  EXPECT_EQ(out.find("not started"), std::string::npos) << out;
  // ":0" with no token: loopback only, not every interface.
  EXPECT_EQ(listeningAddress(port), "0100007F");

  const Reply health = get(port, "/health");
  EXPECT_EQ(health.status, 200) << health;
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(health.Header("Content-Type"), "application/json");
  EXPECT_TRUE(d.WaitForLog("gateway: GET /health 200 ")) << d.Stderr();
}

// Each case starts a fresh daemon whose gateway must refuse to come up, then shows that the
// warning was printed, that no listening or web line appeared, and that a server can still be
// started over IPC.
TEST(GatewayTest, GatewayThatCannotStartLeavesTheDaemonRunning) {
  // A port this test holds open.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port field is still zero here, so the kernel picks a free port and getsockname reads it
  // back. The socket stays open until all cases are done; closing it sooner would free the port
  // and let the first case's gateway start.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::string section;
    std::string warning;  // the start of the line printed instead
  };
  // The first warning ends in a reason that comes from the failed bind, so only its beginning is
  // given. The other two are complete lines. The last address is not the wildcard, which shows
  // that any bind beyond loopback needs a token, not just one on all interfaces.
  const Case cases[] = {
      {GatewaySection(busy), "Warning: HTTP gateway not started: "},
      {GatewaySection("0.0.0.0:0"),
       "Warning: gateway not started: listening on 0.0.0.0:0 requires gateway.auth_token\n"},
      {GatewaySection("192.0.2.1:0"),
       "Warning: gateway not started: listening on 192.0.2.1:0 requires gateway.auth_token\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    DaemonFixture d;
    d.WriteSettings(DaemonFixture::Settings() + c.section);
    d.WriteServers(defs({{"a", DaemonFixture::TestServer()}}));
    ASSERT_TRUE(d.Start()) << d.Stderr();
    const std::string out = d.Stdout();
    const size_t warn = out.find(c.warning);
    ASSERT_NE(warn, std::string::npos) << out;
    EXPECT_LT(warn, out.find("Daemon started successfully")) << out;
    // For a warning given only in part, the line must go on after it. If the newline came directly
    // after "not started: ", its position would equal warn plus the prefix length and the strict
    // comparison would fail.
    if (c.warning.back() != '\n') {
      EXPECT_GT(out.find('\n', warn), warn + c.warning.size()) << "reason missing: " << out;
    }
    EXPECT_EQ(out.find("HTTP gateway listening"), std::string::npos) << out;
    EXPECT_EQ(out.find("Web UI:"), std::string::npos) << out;
    // The daemon still serves IPC.
    d.MustCall("up", R"({"servers":["a"]})");
    EXPECT_EQ(d.StateOf("a"), "running");
  }
  ::close(holder);
}

// ---- routing ----

TEST(GatewayTest, RoutingTable) {
  DaemonFixture d;
  const int port = startGateway(d, Json::object(), GatewaySection());
  ASSERT_GT(port, 0);

  // There are two kinds of 404: plain text for a path that matches no route, and a JSON text for a
  // path inside a known subtree whose remainder makes no sense. The trailing newline belongs to
  // each body, as the comparison is exact.
  const std::string notFound = "404 page not found\n";
  const std::string plain405 = "{\"error\":\"method not allowed\"}\n";
  const std::string plain404 = "{\"error\":\"not found\"}\n";
  const std::string nameRequired = "{\"error\":\"server name required\"}\n";
  struct Case {
    std::string method, path;
    int status;
    std::string body;  // exact; "" when only the status is checked
  };
  // No server is defined and no model is enabled here, so the 405 rows also show the order of
  // checks: the method is judged before the server name is looked up or a missing service is
  // reported.
  const Case cases[] = {
      {"GET", "/index.html", 404, notFound},
      {"GET", "/favicon.ico", 404, notFound},
      {"GET", "/api/v1/nope", 404, notFound},
      {"GET", "/api/v1/", 404, notFound},
      {"GET", "/api/v1/serversx", 404, notFound},
      {"GET", "/api/v1/servers/", 400, nameRequired},
      // Paths are cleaned by a redirect, as a request router does.
      {"GET", "/api/v1/servers//tools", 301, ""},
      {"GET", "/api/v1/servers/x/", 404, plain404},
      {"GET", "/api/v1/servers/x/nope", 404, plain404},
      {"GET", "/api/v1/servers/x/Tools", 404, plain404},
      {"POST", "/api/v1/servers/x/tool/t", 404, plain404},
      {"POST", "/api/v1/servers/x/tools/t/more", 404, plain404},
      {"GET", "/api/v1/graph/", 404, plain404},
      {"GET", "/api/v1/graph/other", 404, plain404},
      {"GET", "/api/v1/graph/neighbors/x", 404, plain404},
      // Wrong methods.
      {"DELETE", "/api/v1/servers", 405, plain405},
      {"PUT", "/api/v1/servers", 405, plain405},
      {"POST", "/api/v1/servers/x", 405, plain405},
      {"PATCH", "/api/v1/servers/x", 405, plain405},
      {"GET", "/api/v1/servers/x/up", 405, plain405},
      {"GET", "/api/v1/servers/x/down", 405, plain405},
      {"POST", "/api/v1/servers/x/tools", 405, plain405},
      {"GET", "/api/v1/servers/x/tools/echo", 405, plain405},
      {"GET", "/api/v1/index", 405, plain405},
      {"GET", "/api/v1/search", 405, plain405},
      {"GET", "/api/v1/ask", 405, plain405},
      {"POST", "/api/v1/graph", 405, plain405},
      {"GET", "/api/v1/graph/build", 405, plain405},
      {"POST", "/api/v1/graph/neighbors", 405, plain405},
      {"POST", "/api/v1/config", 405, plain405},
      {"DELETE", "/api/v1/config", 405, plain405},
      // Health answers every method.
      {"POST", "/health", 200, "{\"status\":\"ok\"}\n"},
      {"DELETE", "/health", 200, "{\"status\":\"ok\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The client does not follow redirects unless told to, so a 301 shows up here as itself and
    // not as the answer of its target.
    const Reply r = send(port, c.method, c.path);
    EXPECT_EQ(r.status, c.status) << r;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    // Error answers are labelled as plain text even where the body is JSON, so a client must not
    // choose its parser by the content type.
    if (c.status >= 400) {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
  }

  // The console page, for any method, with its protective headers.
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    const Reply page = send(port, method, "/");
    EXPECT_EQ(page.status, 200) << page;
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<html"), std::string::npos);
    EXPECT_EQ(page.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(page.Header("X-Content-Type-Options"), "nosniff");
    const std::string csp = page.Header("Content-Security-Policy");
    // The hash sources are matched only up to the start of the digest, so editing the page's
    // script or style does not break this test. A policy that lists hashes lets the page's own
    // inline blocks run without the blanket permission excluded below.
    for (const char* part : {"default-src 'none'", "script-src 'sha256-", "style-src 'sha256-",
                             "connect-src 'self'", "frame-ancestors 'none'"}) {
      EXPECT_NE(csp.find(part), std::string::npos) << part << " in " << csp;
    }
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
  }

  // The subtree root without its slash is redirected.
  const Reply moved = get(port, "/api/v1");
  EXPECT_EQ(moved.status, 301) << moved;
  EXPECT_EQ(moved.Header("Location"), "/api/v1/");

  // API answers are never cached.
  const Reply list = get(port, "/api/v1/servers");
  EXPECT_EQ(list.status, 200) << list;
  EXPECT_EQ(list.Header("Cache-Control"), "no-store");
  EXPECT_EQ(list.Header("Content-Type"), "application/json");
  EXPECT_EQ(list.body, "{\"count\":0,\"servers\":[]}\n");

  // One log line per request, without the query.
  get(port, "/api/v1/graph/neighbors?tool=secret");
  // The status is 503 because no model is enabled, which does not matter here. Waiting for this
  // line first is what gives the next check its meaning: the request is known to be logged before
  // the query text is searched for and not found.
  EXPECT_TRUE(d.WaitForLog("gateway: GET /api/v1/graph/neighbors 503 ")) << d.Stderr();
  EXPECT_EQ(d.CountInLog("tool=secret"), 0);
}

// ---- filters ----

TEST(GatewayTest, TokenGuardsTheApiOnly) {
  DaemonFixture d;
  const int port = startGateway(d, Json::object(), GatewaySection("127.0.0.1:0", kToken));
  ASSERT_GT(port, 0);
  EXPECT_EQ(d.Stdout().find("every local user"), std::string::npos) << d.Stdout();

  struct Case {
    // Unset means that no header is sent at all, while an empty string sends the header with an
    // empty value. Both have to be refused, and a plain string could not tell them apart.
    std::optional<std::string> authorization;
    int status;
  };
  const std::string t = kToken;
  // Spaces around a header's value are not part of it on the wire, so a
  // trailing space never reaches the filter; spaces inside count.
  const Case cases[] = {
      {std::nullopt, 401},
      {"", 401},
      {"bearer " + t, 401},
      {"BEARER " + t, 401},
      {"Bearer  " + t, 401},
      {"Bearer\t" + t, 401},
      {"Bearer " + t.substr(0, t.size() - 1), 401},
      {"Bearer " + t + "x", 401},
      {"Bearer " + std::string(t.size(), 'x'), 401},
      {"Basic " + t, 401},
      {"Bearer", 401},
      {"Bearer " + t, 200},
  };
  // The refused values include a shorter, a longer and a wholly different token of equal length,
  // so a comparison by prefix or by length alone would be caught. The only accepted form is the
  // exact scheme, one space and the exact token.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization.value_or("(none)"));
    httplib::Headers h;
    if (c.authorization) h.emplace("Authorization", *c.authorization);
    const Reply r = get(port, "/api/v1/servers", h);
    EXPECT_EQ(r.status, c.status) << r;
    if (c.status == 401) {
      EXPECT_EQ(r.body, "{\"error\":\"unauthorized\"}\n");
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // It requires the Bearer scheme in the challenge and leaves what follows it open.
      EXPECT_EQ(r.Header("WWW-Authenticate").rfind("Bearer", 0), 0u)
          << r.Header("WWW-Authenticate");
    }
  }
  // Unmatched API paths: 401 before 404; preflight needs the token too
  // while CORS is off.
  EXPECT_EQ(get(port, "/api/v1/nope").status, 401);
  // The same unknown path gives 404 once the token is sent, so the 401 above came from the token
  // check running before routing and not from the path.
  EXPECT_EQ(get(port, "/api/v1/nope", kAuth).status, 404);
  EXPECT_EQ(get(port, "/api/v1/servers/", kAuth).status, 400);
  EXPECT_EQ(send(port, "OPTIONS", "/api/v1/servers").status, 401);
  // The page and the health probe need none.
  EXPECT_EQ(get(port, "/").status, 200);
  const Reply health = get(port, "/health");
  EXPECT_EQ(health.status, 200) << health;
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
  // The token never reaches the log.
  ASSERT_TRUE(d.WaitForLog("gateway: GET /api/v1/servers 200 "));
  // By now whole tokens have been sent in refused forms, such as with a lower-case scheme, as well
  // as in accepted ones. A count of zero after the last awaited line covers both.
  EXPECT_EQ(d.CountInLog(kToken), 0) << d.Stderr();
}

TEST(GatewayTest, EmptyTokenWarnsThatEveryLocalUserCanReachTheApi) {
  DaemonFixture d;
  const int port = startGateway(d, Json::object(), GatewaySection("127.0.0.1:0"));
  ASSERT_GT(port, 0);
  const std::string out = d.Stdout();
  // The wording is the bootstrap's; what matters is that a line warns.
  bool warned = false;
  std::istringstream lines(out);
  // Goes line by line because both words must stand in the same line. Searching the whole output
  // for each would also pass on two unrelated lines.
  for (std::string line; std::getline(lines, line);) {
    warned = warned || (line.find("Warning") != std::string::npos &&
                        line.find("auth_token") != std::string::npos);
  }
  EXPECT_TRUE(warned) << out;
}

TEST(GatewayTest, HostAndOriginChecks) {
  DaemonFixture d;
  const int port = startGateway(d, Json::object(), GatewaySection());
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);

  struct HostCase {
    std::string host;
    bool allowed;
  };
  // The host name alone decides. Loopback names pass with the right port, with no port and with
  // port 1, while names that merely begin with a loopback name are refused, so a prefix comparison
  // would not do.
  const HostCase hosts[] = {
      {"localhost:" + p, true},
      {"127.0.0.1:" + p, true},
      {"[::1]:" + p, true},
      {"localhost", true},
      {"127.0.0.1:1", true},
      {"evil.example:" + p, false},
      {"evil.example", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.nip.example:" + p, false},
  };
  // Each host is tried on the page, the health probe and an API route, since this filter covers
  // all three. The token and Origin checks, by contrast, apply to API routes only.
  for (const HostCase& c : hosts) {
    for (const char* path : {"/", "/health", "/api/v1/servers"}) {
      SCOPED_TRACE(c.host + " " + path);
      const Reply r = get(port, path, {{"Host", c.host}});
      if (c.allowed) {
        EXPECT_EQ(r.status, 200) << r;
      } else {
        EXPECT_EQ(r.status, 403) << r;
        EXPECT_EQ(r.Error(), "forbidden host");
        EXPECT_EQ(r.body.find("<html"), std::string::npos);
      }
    }
  }

  struct OriginCase {
    httplib::Headers headers;
    bool allowed;
  };
  // An Origin must agree in scheme, host and port: the same address with https or with another
  // port is refused. A request with neither header passes, which is how command-line clients look.
  // In the last row a matching Origin does not make up for a cross-site mark.
  const OriginCase origins[] = {
      {{}, true},
      {{{"Origin", "http://127.0.0.1:" + p}}, true},
      {{{"Sec-Fetch-Site", "same-origin"}}, true},
      {{{"Sec-Fetch-Site", "none"}}, true},
      {{{"Origin", "http://evil.example"}}, false},
      {{{"Origin", "null"}}, false},
      {{{"Origin", "http://127.0.0.1:1"}}, false},
      {{{"Origin", "https://127.0.0.1:" + p}}, false},
      {{{"Sec-Fetch-Site", "cross-site"}}, false},
      {{{"Origin", "http://127.0.0.1:" + p}, {"Sec-Fetch-Site", "cross-site"}}, false},
  };
  for (const OriginCase& c : origins) {
    std::string trace;
    for (const auto& [k, v] : c.headers) trace += k + ": " + v + "; ";
    SCOPED_TRACE(trace);
    const Reply r = get(port, "/api/v1/servers", c.headers);
    if (c.allowed) {
      EXPECT_EQ(r.status, 200) << r;
    } else {
      EXPECT_EQ(r.status, 403) << r;
      EXPECT_EQ(r.Error(), "cross-origin request refused");
    }
  }

  // The attack the Origin check is for: a page posting a server with a
  // command as text/plain (no preflight). Nothing reaches the file.
  const std::string before = ReadFile(d.WorkDir() + "/mcpserver.json");
  const Reply planted =
      post(port, "/api/v1/servers", R"({"name":"evil","config":{"command":"/bin/true"}})",
           {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}});
  EXPECT_EQ(planted.status, 403) << planted;
  // No server of this name exists, so an answer of 403 also shows that the origin is judged before
  // the name is looked up.
  EXPECT_EQ(post(port, "/api/v1/servers/evil/up", "", {{"Origin", "http://evil.example"}}).status,
            403);
  EXPECT_EQ(ReadFile(d.WorkDir() + "/mcpserver.json"), before);
  // The health probe and the page are not API routes.
  EXPECT_EQ(get(port, "/health", {{"Origin", "http://evil.example"}}).status, 200);
}

// With both a token and CORS enabled, the token takes over the job of the origin check. The
// preflight, an ordinary request, a request without the token and one with a foreign Host are
// tried in turn.
TEST(GatewayTest, CorsWithATokenAllowsOtherOriginsAndPreflight) {
  DaemonFixture d;
  const int port = startGateway(d, Json::object(), GatewaySection("127.0.0.1:0", kToken, true));
  ASSERT_GT(port, 0);
  const httplib::Headers preflight = {{"Origin", "http://app.example"},
                                      {"Access-Control-Request-Method", "PUT"},
                                      {"Access-Control-Request-Headers", "authorization"}};
  // Browsers send a preflight without the Authorization header, so it has to succeed with none.
  // With CORS off, the same method gets 401, as the token test shows.
  const Reply pre = send(port, "OPTIONS", "/api/v1/config", "", preflight);
  EXPECT_EQ(pre.status, 204) << pre;
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Origin"), "*");
  const std::string methods = pre.Header("Access-Control-Allow-Methods");
  for (const char* m : {"GET", "POST", "PUT", "DELETE", "OPTIONS"}) {
    EXPECT_NE(methods.find(m), std::string::npos) << m << " in " << methods;
  }
  EXPECT_EQ(pre.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  // Browsers reject the wildcard origin combined with this header. Its absence also means that
  // cookies and other stored credentials play no part; the token has to be set by the calling
  // script.
  EXPECT_FALSE(pre.Has("Access-Control-Allow-Credentials"));

  // Another origin with the token is served, with the CORS headers; without
  // the token it gets 401, still with them.
  const Reply ok =
      get(port, "/api/v1/servers",
          authWith({{"Origin", "http://app.example"}, {"Sec-Fetch-Site", "cross-site"}}));
  EXPECT_EQ(ok.status, 200) << ok;
  EXPECT_EQ(ok.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(ok.Has("Access-Control-Allow-Credentials"));
  const Reply denied = get(port, "/api/v1/servers", {{"Origin", "http://app.example"}});
  EXPECT_EQ(denied.status, 401) << denied;
  // The header is needed on refusals too: without it a browser hides the status from the calling
  // page, which would see a bare network failure and not a 401.
  EXPECT_EQ(denied.Header("Access-Control-Allow-Origin"), "*");
  // The Host check still holds.
  EXPECT_EQ(get(port, "/api/v1/servers", authWith({{"Host", "evil.example"}})).status, 403);
}

// The setting by itself opens nothing. Without a token there would be no other check on a foreign
// page, so the origin filter stays in force, while a request carrying no Origin is still answered.
TEST(GatewayTest, CorsWithoutATokenStillRefusesOtherOrigins) {
  DaemonFixture d;
  const int port = startGateway(d, Json::object(), GatewaySection("127.0.0.1:0", "", true));
  ASSERT_GT(port, 0);
  const Reply r = get(port, "/api/v1/servers", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(r.status, 403) << r;
  EXPECT_EQ(r.Error(), "cross-origin request refused");
  EXPECT_EQ(get(port, "/api/v1/servers").status, 200);
}

// ---- the server lifecycle ----

std::string readDefinitions(const DaemonFixture& d) {
  return ReadFile(d.WorkDir() + "/mcpserver.json");
}

// Turns the IPC listing into a map from name to state, so it can be compared as a whole with the
// HTTP listing whatever order either one uses.
std::map<std::string, std::string> psStates(DaemonFixture& d) {
  std::map<std::string, std::string> out;
  for (const auto& s : d.MustCall("ps", "{}")) out[s["name"]] = s["state"];
  return out;
}

// Collects the full names, such as "made.echo", that the daemon's registry offers over IPC. It
// serves to show that deleting a server over HTTP also removes its tools.
std::set<std::string> registeredTools(DaemonFixture& d) {
  std::set<std::string> out;
  for (const auto& t : d.MustCall("tools", R"({"all":true})")) out.insert(t["name"]);
  return out;
}

// One server is created, started, called, stopped, updated and deleted over HTTP, with IPC and the
// file on disk read in between. Each step builds on the state left by the one before, so the steps
// cannot be reordered or cut out one by one.
TEST(GatewayTest, ServerLifecycleAgreesWithIpc) {
  DaemonFixture d;
  const std::string bin = TestServerBinary();
  const int port = startGateway(d, defs({{"keep", DaemonFixture::TestServer()}}), GatewaySection());
  ASSERT_GT(port, 0);
  const std::string path = d.WorkDir() + "/mcpserver.json";
  // Sets a mode that can be recognised afterwards. If the file were replaced by a new one with
  // default permissions, the mode check after the create would show it.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

  // Create: 201, and the file holds exactly both definitions (the existing
  // one as it was written, with its empty "args"), its mode kept.
  const Reply created = post(port, "/api/v1/servers",
                             R"({"name":"made","config":{"command":")" + bin +
                                 R"(","args":["--tools","2"],"env":{"A":"1"}}})");
  EXPECT_EQ(created.status, 201) << created;
  EXPECT_EQ(created.body,
            "{\"message\":\"server created, restart daemon to apply\",\"name\":\"made\","
            "\"status\":\"ok\"}\n");
  // The whole file is compared as text, so the two-space indent, the order of members and the lack
  // of a final newline are all part of what is checked.
  const std::string expected = "{\n  \"mcpServers\": {\n    \"keep\": {\n      \"command\": \"" +
                               bin +
                               "\",\n      \"args\": []\n    },\n"
                               "    \"made\": {\n      \"command\": \"" +
                               bin +
                               "\",\n      \"args\": [\n        \"--tools\",\n        \"2\"\n"
                               "      ],\n      \"env\": {\n        \"A\": \"1\"\n      }\n    }\n"
                               "  }\n}";
  EXPECT_EQ(readDefinitions(d), expected);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // No temporary file with this suffix may be left beside the definitions once the change is
  // complete.
  EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);

  // Duplicate, invalid names and invalid definitions: refused, file unchanged.
  const std::string cmd = R"("config":{"command":")" + bin + R"("}})";
  struct Refused {
    std::string body;
    int status;
    std::string error;  // "" when only the status is checked
  };
  // Most bodies are an opening with a name joined to cmd, which supplies the valid config and both
  // closing braces, so the name is the only thing wrong with them. The run of 65 letters is
  // rejected as too long, and the upper-case spelling shows that the reserved name is matched
  // without regard to case.
  const Refused refused[] = {
      {R"({"name":"made",)" + cmd, 409, "server already exists"},
      {R"({"name":"keep",)" + cmd, 409, "server already exists"},
      {R"({"name":"../x",)" + cmd, 400, "invalid server name: \"../x\""},
      {R"({"name":"a b",)" + cmd, 400, "invalid server name: \"a b\""},
      {R"({"name":"a.b",)" + cmd, 400, "invalid server name: \"a.b\""},
      {R"({"name":"a/b",)" + cmd, 400, "invalid server name: \"a/b\""},
      {R"({"name":"a\"b",)" + cmd, 400, "invalid server name: \"a\\\"b\""},
      {R"({"name":")" + std::string(65, 'n') + R"(",)" + cmd, 400,
       "invalid server name: \"" + std::string(65, 'n') + "\""},
      // Its log file would be the daemon's own.
      {R"({"name":"zorvel",)" + cmd, 400,
       "server name \"zorvel\" is reserved: zorvel.log is the daemon's own log"},
      {R"({"name":"Zorvel",)" + cmd, 400,
       "server name \"Zorvel\" is reserved: zorvel.log is the daemon's own log"},
      {R"({"name":"",)" + cmd, 400, "server name required"},
      {"{" + cmd, 400, "server name required"},
      {R"({"name":"nocmd","config":{}})", 400, "stdio server requires 'command' field"},
      {R"({"name":"web","config":{"type":"http"}})", 400, "HTTP server requires 'url' field"},
      {R"({"name":"envkey","config":{"command":"x","env":{"A=B":"1"}}})", 400, ""},
      {R"({"name":"envkey","config":{"command":"x","env":{"":"1"}}})", 400, ""},
      {R"({"name":"hdr","config":{"url":"http://127.0.0.1:1/mcp","headers":{"X-A":"v\r\nX-B: 1"}}})",
       400, ""},
      {R"({"name":"hdr","config":{"url":"http://127.0.0.1:1/mcp","headers":{"X-A\nB":"v"}}})", 400,
       ""},
      {"", 400, ""},
      {"{", 400, ""},
      {"[]", 400, ""},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.body);
    const Reply r = post(port, "/api/v1/servers", c.body);
    EXPECT_EQ(r.status, c.status) << r;
    if (!c.error.empty()) {
      EXPECT_EQ(r.Error(), c.error);
    }
    // Applies to the rows without a pinned message as well: whatever the reason, the refusal must
    // be a JSON object that a client can parse.
    EXPECT_TRUE(r.JSON().is_object()) << r;
  }
  EXPECT_EQ(readDefinitions(d), expected);
  // A body-less POST without Content-Length reaches the handler too.
  const std::string raw = rawExchange(
      port, "POST /api/v1/servers HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  // The client library adds a Content-Length of zero to an empty POST, hence the hand-written
  // request. It asks for the connection to be closed so that the reader stops at the end of the
  // stream and need not wait out its ten-second timeout.
  EXPECT_EQ(raw.rfind("HTTP/1.1 400", 0), 0u) << raw;
  EXPECT_NE(raw.find("\"error\""), std::string::npos) << raw;

  // Up, list, get, tools: all agree with IPC.
  const Reply up = post(port, "/api/v1/servers/made/up");
  EXPECT_EQ(up.status, 200) << up;
  EXPECT_EQ(up.body, "{\"server\":\"made\",\"state\":\"running\",\"status\":\"ok\"}\n");
  EXPECT_EQ(d.StateOf("made"), "running");
  const Reply list = get(port, "/api/v1/servers");
  ASSERT_EQ(list.status, 200) << list;
  EXPECT_EQ(list.JSON()["count"], 2);
  std::map<std::string, std::string> listed;
  // Kept in a variable because the loop walks a member of it. Looping over list.JSON()["servers"]
  // directly would, before C++23, destroy the temporary document ahead of the first iteration.
  const Json listJSON = list.JSON();
  for (const auto& s : listJSON["servers"]) listed[s["name"]] = s["state"];
  EXPECT_EQ(listed, psStates(d));
  EXPECT_EQ(listed["made"], "running");

  const Json one = get(port, "/api/v1/servers/made").JSON();
  EXPECT_EQ(one["name"], "made");
  EXPECT_EQ(one["state"], "running");
  EXPECT_EQ(one["type"], "stdio");
  EXPECT_EQ(one["tool_count"], 7);  // two plus the five built-ins
  // A name without a definition is not an error on this route; it reads as a stopped stdio server.
  // Comparing the compact text also shows that no tool count is given for it. The tools route
  // further down answers 404 for the same name.
  EXPECT_EQ(base::CompactJSON(get(port, "/api/v1/servers/ghost").JSON()),
            R"({"name":"ghost","state":"stopped","type":"stdio"})");

  const Reply tools = get(port, "/api/v1/servers/made/tools");
  ASSERT_EQ(tools.status, 200) << tools;
  std::set<std::string> names;
  for (const auto& t : tools.JSON()) names.insert(t["name"]);
  EXPECT_EQ(names, (std::set<std::string>{"made.tool0", "made.tool1", "made.echo", "made.fail",
                                          "made.slow", "made.exit", "made.connections"}));
  const Reply unknownTools = get(port, "/api/v1/servers/ghost/tools");
  EXPECT_EQ(unknownTools.status, 404) << unknownTools;

  // Calls: with arguments, with no body (null arguments), with a broken body.
  d.MustCall("up", R"({"servers":["keep"]})");
  struct Call {
    std::string path, body;
    int status;
    std::string text;  // the first content block's text, or the error
  };
  // The echo tool returns its arguments as text, so the expected text shows what reached the
  // server. A body of {"args":{"n":1}} arrives as {"n":1}, while an empty body and a body without
  // "args" both arrive as {}. A broken body must be refused and not treated as empty.
  const Call calls[] = {
      {"/api/v1/servers/made/tools/echo", R"({"args":{"say":"<b>&"}})", 200, R"({"say":"<b>&"})"},
      {"/api/v1/servers/made/tools/made.echo", R"({"args":{"n":1}})", 200, R"({"n":1})"},
      // The tool segment names another server's registered tool: that
      // server runs it (the path's server has no tool of that name).
      {"/api/v1/servers/made/tools/keep.echo", R"({"args":{"on":"keep"}})", 200,
       R"({"on":"keep"})"},
      {"/api/v1/servers/made/tools/echo", "", 200, "{}"},
      {"/api/v1/servers/made/tools/echo", R"({"other":1})", 200, "{}"},
      {"/api/v1/servers/made/tools/echo", "{\"args\":", 400, ""},
      {"/api/v1/servers/made/tools/echo", "not json", 400, ""},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.path + " " + c.body);
    const Reply r = post(port, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r;
    if (c.status == 200) {
      EXPECT_EQ(r.JSON()["content"][0]["text"], c.text) << r;
      // On success the member is left out and not set to false, so clients must treat a missing
      // "is_error" as success.
      EXPECT_FALSE(r.JSON().contains("is_error")) << r;
    } else {
      EXPECT_NE(r.Error().rfind("(no error member)", 0), 0u) << r;
    }
  }
  // "<", ">" and "&" in strings are escaped.
  const Reply escaped = post(port, "/api/v1/servers/made/tools/echo", R"({"args":{"s":"<x>&"}})");
  // Checked on the raw body, because parsing would turn the escapes back into the characters and
  // hide the difference.
  EXPECT_NE(escaped.body.find("\\u003cx\\u003e\\u0026"), std::string::npos) << escaped.body;
  EXPECT_EQ(escaped.body.find('<'), std::string::npos) << escaped.body;
  const Reply failed = post(port, "/api/v1/servers/made/tools/fail", "{}");
  // A tool that reports failure is still a call that was carried out, so the HTTP status is 200
  // and the failure shows only in the body. Clients have to look at both.
  EXPECT_EQ(failed.status, 200) << failed;
  EXPECT_EQ(failed.JSON()["is_error"], true);

  // Down, and down again.
  const Reply down = post(port, "/api/v1/servers/made/down");
  EXPECT_EQ(down.status, 200) << down;
  EXPECT_EQ(down.body, "{\"server\":\"made\",\"status\":\"ok\"}\n");
  EXPECT_EQ(d.StateOf("made"), "stopped");
  // Stopping is not idempotent over HTTP: a second request for a server that is already down is
  // reported as an error.
  EXPECT_EQ(post(port, "/api/v1/servers/made/down").status, 500);
  EXPECT_EQ(get(port, "/api/v1/servers/made/tools").status, 200);  // the cached list

  // Update: replaces the whole entry; an unknown name is 404.
  const Reply updated =
      send(port, "PUT", "/api/v1/servers/made", R"({"config":{"command":")" + bin + R"("}})");
  EXPECT_EQ(updated.status, 200) << updated;
  EXPECT_EQ(updated.JSON()["message"], "server updated, restart daemon to apply");
  EXPECT_EQ(send(port, "PUT", "/api/v1/servers/ghost", R"({"config":{"command":"x"}})").Error(),
            "server not found");
  EXPECT_EQ(send(port, "PUT", "/api/v1/servers/made", R"({"config":{}})").status, 400);

  // Delete a running server: stopped, its tools leave the registry.
  ASSERT_EQ(post(port, "/api/v1/servers/made/up").status, 200);
  // Confirms that the tool is registered while the server runs. Without this, the count of zero
  // after the delete could pass for a tool that was never there.
  ASSERT_EQ(registeredTools(d).count("made.echo"), 1u);
  const Reply deleted = send(port, "DELETE", "/api/v1/servers/made");
  EXPECT_EQ(deleted.status, 200) << deleted;
  EXPECT_EQ(deleted.body, "{\"message\":\"server deleted\",\"name\":\"made\",\"status\":\"ok\"}\n");
  EXPECT_NE(d.StateOf("made"), "running");
  EXPECT_EQ(registeredTools(d).count("made.echo"), 0u);
  EXPECT_EQ(readDefinitions(d).find("\"made\""), std::string::npos);
  const Reply again = send(port, "DELETE", "/api/v1/servers/made");
  EXPECT_EQ(again.status, 404) << again;
  EXPECT_EQ(again.Error(), "server not found");
}

// The definitions file is shared with other MCP clients: a change over
// HTTP keeps every member it does not touch, and the order of keys.
TEST(GatewayTest, ServerChangesKeepWhatZorvelDoesNotModel) {
  DaemonFixture d;
  const std::string bin = TestServerBinary();
  const int port = startGateway(d, Json::object(), GatewaySection());
  ASSERT_GT(port, 0);
  // This document is the test's model of the file. It mixes known members with unknown ones,
  // inside the servers and beside them, and one server spells "Command" with a capital, so any
  // loss, reordering or respelling shows as a text difference.
  Json file = Json::parse(R"({
    "$schema": "https://example.test/mcp.schema.json",
    "mcpServers": {
      "zeta": {"disabled": true, "type": "stdio", "command": "BIN", "timeout": 60000,
               "args": ["--tools", "1"], "cwd": "/srv", "x-editor": {"pinned": [2, 1]}},
      "alpha": {"Command": "BIN", "env": {"B": "2", "A": "1"}, "autoApprove": ["echo"]},
      "web": {"url": "http://127.0.0.1:1/mcp", "transport": "streamable",
              "oauth": {"client_id": "c", "scopes": ["s"]}}
    },
    "inputs": [{"id": "key", "type": "promptString", "password": true}],
    "editor.theme": "dark"
  })");
  file["mcpServers"]["zeta"]["command"] = bin;
  file["mcpServers"]["alpha"]["Command"] = bin;
  const std::string path = d.WorkDir() + "/mcpserver.json";
  // Replaces the file while the daemon is already running with no servers. The first step can pass
  // only if the handler works from what is on disk at the time of the request and not from what
  // was read at start-up.
  WriteFile(path, base::IndentJSON(file));

  struct Step {
    std::string method, path, body;
    int status;
    // Edits the model in the same way as the request should edit the file. The edits add up from
    // step to step, so each comparison also covers all the changes before it.
    std::function<void(Json&)> change;  // what the file must show after the step
  };
  const Step steps[] = {
      {"POST", "/api/v1/servers",
       R"({"name":"made","config":{"command":")" + bin + R"(","args":["x"]}})", 201,
       [&](Json& f) {
         f["mcpServers"]["made"] = Json{{"command", bin}, {"args", {"x"}}};
       }},
      // Modelled members are replaced whole (the omitted "type" goes), in
      // their places; the new "env" comes last; the rest stays.
      {"PUT", "/api/v1/servers/zeta",
       R"({"config":{"command":")" + bin + R"(","args":["--tools","2"],"env":{"K":"v"}}})", 200,
       [&](Json& f) {
         // The reference edits the model in place. Erasing and assigning keep the other members
         // where they are. In these assignments a braced list of two plain strings becomes an
         // array, while a list holding a name and value pair becomes an object.
         Json& z = f["mcpServers"]["zeta"];
         z.erase("type");
         z["args"] = {"--tools", "2"};
         z["env"] = {{"K", "v"}};
       }},
      // A member given with the same value stays as written; the key keeps
      // its spelling.
      {"PUT", "/api/v1/servers/alpha",
       R"({"config":{"command":"/bin/true","env":{"A":"1","B":"2"}}})", 200,
       [&](Json& f) { f["mcpServers"]["alpha"]["Command"] = "/bin/true"; }},
      // The console's form has no OAuth client: an edit without one keeps it.
      {"PUT", "/api/v1/servers/web", R"({"config":{"url":"http://127.0.0.1:2/mcp"}})", 200,
       [&](Json& f) { f["mcpServers"]["web"]["url"] = "http://127.0.0.1:2/mcp"; }},
      {"PUT", "/api/v1/servers/web",
       R"({"config":{"url":"http://127.0.0.1:2/mcp","oauth":{"client_id":"d"}}})", 200,
       [&](Json& f) { f["mcpServers"]["web"]["oauth"] = {{"client_id", "d"}}; }},
      {"DELETE", "/api/v1/servers/web", "", 200, [&](Json& f) { f["mcpServers"].erase("web"); }},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.method + " " + st.path);
    const Reply r = send(port, st.method, st.path, st.body);
    // Fatal, because after a step that was not applied the model and the file would differ for all
    // later steps and the real cause would be lost among them.
    ASSERT_EQ(r.status, st.status) << r;
    st.change(file);
    EXPECT_EQ(readDefinitions(d), base::IndentJSON(file));
  }
  const Reply list = get(port, "/api/v1/servers");
  // Three servers at the start, plus "made", minus "web". The listing follows the edited file
  // without a restart.
  EXPECT_EQ(list.JSON()["count"], 3) << list;
}

// A lazy start registers a server's tools while leaving it idle, with no running state to stop.
// The delete must clear the registry in that state too, not only as a side effect of stopping a
// process.
TEST(GatewayTest, DeletingAnIdleServerTakesItsToolsOutOfTheRegistry) {
  DaemonFixture d;
  const int port = startGateway(
      d, defs({{"lazy", DaemonFixture::TestServer()}, {"other", DaemonFixture::TestServer()}}),
      GatewaySection());
  ASSERT_GT(port, 0);
  d.MustCall("up", R"({"servers":["lazy"],"lazy":true})");
  ASSERT_EQ(d.StateOf("lazy"), "idle");
  ASSERT_EQ(registeredTools(d).count("lazy.echo"), 1u);
  const Reply r = send(port, "DELETE", "/api/v1/servers/lazy");
  EXPECT_EQ(r.status, 200) << r;
  EXPECT_EQ(registeredTools(d).count("lazy.echo"), 0u);
  EXPECT_NE(d.StateOf("lazy"), "idle");
  // A later call of the deleted server's tool is not served from a stale entry.
  EXPECT_NE(post(port, "/api/v1/servers/lazy/tools/echo", "{}").status, 200);
}

// ---- races ----

TEST(GatewayTest, ConcurrencyCallsOnAnIdleServerStartItOnce) {
  TempDir tmp;
  const std::string starts = tmp.Join("starts");
  DaemonFixture d;
  const int port = startGateway(
      d, defs({{"once", DaemonFixture::TestServer({"--start-count", starts})}}), GatewaySection());
  ASSERT_GT(port, 0);
  // The first round calls a server that was never brought up; the second calls one put back as
  // idle by a lazy start. Both ways of starting on demand must let eight simultaneous calls share
  // a single start.
  for (const bool lazy : {false, true}) {
    SCOPED_TRACE(lazy ? "idle entry" : "no entry");
    if (lazy) {
      d.MustCall("down", R"({"servers":["once"]})");
      d.MustCall("up", R"({"servers":["once"],"lazy":true})");
      ASSERT_EQ(d.StateOf("once"), "idle");
    }
    // The test server adds a line to this file on each start, so newlines count starts. The file
    // carries over from round to round, which is why each round compares against the count taken
    // at its own beginning.
    auto startCount = [&] {
      const std::string text = ReadFile(starts);
      return std::count(text.begin(), text.end(), '\n');
    };
    const auto before = startCount();
    constexpr int kCallers = 8;
    // Sized before any thread starts and never resized afterwards. Each thread writes only its own
    // element and the elements are read after the joins, so no lock is needed.
    std::vector<Reply> replies(kCallers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i) {
      threads.emplace_back([&, i] {
        // Each caller sends its own index and expects it back, so a reply handed to the wrong
        // caller is noticed even though all calls succeed.
        replies[i] = post(port, "/api/v1/servers/once/tools/echo",
                          R"({"args":{"i":)" + std::to_string(i) + "}}");
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kCallers; ++i) {
      EXPECT_EQ(replies[i].status, 200) << i << ": " << replies[i];
      EXPECT_EQ(replies[i].JSON()["content"][0]["text"], R"({"i":)" + std::to_string(i) + "}");
    }
    EXPECT_EQ(startCount() - before, 1) << "starts: " << ReadFile(starts);
    EXPECT_EQ(d.StateOf("once"), "running");
  }
}

// Eight creates each read the definitions, add one entry and write the file back. If two of them
// overlapped, the later write would drop the other's entry although both had answered 201, so the
// names in the file are checked and not just the statuses.
TEST(GatewayTest, ConcurrencyCreatesAllLandInTheFile) {
  DaemonFixture d;
  const int port =
      startGateway(d, defs({{"first", DaemonFixture::TestServer()}}), GatewaySection());
  ASSERT_GT(port, 0);
  constexpr int kCreators = 8;
  std::vector<Reply> replies(kCreators);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCreators; ++i) {
    threads.emplace_back([&, i] {
      replies[i] = post(port, "/api/v1/servers",
                        R"({"name":"s)" + std::to_string(i) + R"(","config":{"command":"x"}})");
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCreators; ++i) EXPECT_EQ(replies[i].status, 201) << i << ": " << replies[i];
  auto doc = base::ParseJSON(readDefinitions(d));
  ASSERT_TRUE(doc) << readDefinitions(d);
  std::set<std::string> names;
  for (const auto& [name, def] : (*doc)["mcpServers"].items()) names.insert(name);
  EXPECT_EQ(names,
            (std::set<std::string>{"first", "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7"}));
  // The existing server and the eight new ones. The listing has to agree with the file at once,
  // without a restart.
  EXPECT_EQ(get(port, "/api/v1/servers").JSON()["count"], 9);
}

// ---- slow calls ----

TEST(GatewayTest, HealthAnswersWhileTenSlowCallsRun) {
  TempDir tmp;
  const std::string record = tmp.Join("record");
  DaemonFixture d;
  const int port = startGateway(
      d, defs({{"slow", DaemonFixture::TestServer({"--record", record})}}), GatewaySection());
  ASSERT_GT(port, 0);
  ASSERT_EQ(post(port, "/api/v1/servers/slow/up").status, 200);

  constexpr int kSlow = 10;
  std::vector<Reply> replies(kSlow);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSlow; ++i) {
    threads.emplace_back([&, i] {
      replies[i] = post(port, "/api/v1/servers/slow/tools/slow", R"({"args":{"ms":20000}})");
    });
  }
  // Every slow call reaches the server while the first ones still sleep:
  // none waits for a free worker.
  auto callsSeen = [&] {
    // Counts the tool calls the server has recorded so far. Resuming the search one character past
    // each match finds the next one and keeps the loop moving forward.
    int n = 0;
    const std::string text = ReadFile(record);
    for (size_t at = text.find("\"tools/call\""); at != std::string::npos;
         at = text.find("\"tools/call\"", at + 1)) {
      ++n;
    }
    return n;
  };
  // Each call sleeps for 20 s, longer than this 15 s bound. A call held back until an earlier one
  // finished could not show up in the record in time, so seeing all ten proves that they run side
  // by side.
  EXPECT_TRUE(WaitFor([&] { return callsSeen() >= kSlow; }, 15s)) << callsSeen();
  for (int i = 0; i < 3; ++i) {
    auto client = GatewayClient(port, 5s);  // generous: proves it did not queue behind them
    auto r = client->Get("/health");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    auto list = client->Get("/api/v1/servers");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->status, 200);
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kSlow; ++i) {
    EXPECT_EQ(replies[i].status, 200) << i << ": " << replies[i];
    EXPECT_EQ(replies[i].JSON()["content"][0]["text"], "slept 20000 ms");
  }
}

// ---- slow and silent clients ----

// A loopback connection to the gateway that sends nothing by itself; -1
// when it could not connect.
int openConnection(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On success the caller owns the descriptor and has to close it. On failure it is closed here,
  // so a result of -1 leaves nothing to clean up.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has closed the connection (end of stream or reset);
// reads and drops whatever else it sent.
bool closedByServer(int fd) {
  char buf[256];
  // The zero-timeout poll keeps this from ever waiting, so hundreds of connections can be checked
  // in a row. One call drops at most 64 reads of 256 bytes, 16 KiB; if more is pending it answers
  // false and the next call goes on from there.
  for (int i = 0; i < 64; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // A read of zero bytes is an orderly close, and an error other than "nothing to read yet"
    // means the connection was reset. Both count as closed.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    if (n < 0) return false;
  }
  return false;
}

// One GET from a new client with a 2 s bound on the whole exchange.
void expectQuickAnswer(int port, const std::string& path) {
  // Must be called from a test whose other clients are still connected; the point is that a
  // newcomer is answered in spite of them.
  SCOPED_TRACE(path);
  const auto start = std::chrono::steady_clock::now();
  auto client = GatewayClient(port, 2s);
  client->set_connection_timeout(2, 0);
  client->set_write_timeout(2, 0);
  auto r = client->Get(path);
  // In a void helper a fatal assertion leaves only the helper. The calling test goes on, which
  // matters because it still has a running thread to join.
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200) << r->body;
  // The three timeouts limit the connect, the write and each read separately, so together they
  // could exceed 2 s. The elapsed time is what limits the exchange as a whole.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Clients that send a request head a byte every two seconds, or nothing at
// all, hold no worker: new clients are answered at once, and each of those
// connections is closed once its head has taken 10 s.
TEST(GatewayTest, SlowAndSilentClientsAreAnsweredAroundAndClosedAfterTheHeadLimit) {
  DaemonFixture d;
  const int port = startGateway(d, defs({{"a", DaemonFixture::TestServer()}}), GatewaySection());
  ASSERT_GT(port, 0);

  // Together 240 connections, fewer than the connection cap that the next test exceeds, so none of
  // them is closed merely to make room and the head limit is the only cause left.
  constexpr int kSlow = 40, kSilent = 200;
  std::vector<int> slow, silent;
  for (int i = 0; i < kSlow; ++i) slow.push_back(openConnection(port));
  for (int i = 0; i < kSilent; ++i) silent.push_back(openConnection(port));
  ASSERT_EQ(std::count(slow.begin(), slow.end(), -1), 0);
  ASSERT_EQ(std::count(silent.begin(), silent.end(), -1), 0);
  const auto opened = std::chrono::steady_clock::now();

  // A head that never ends: a request line, then one long header a byte at
  // a time.
  const std::string head =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(200, 'a');
  // Shared with the thread below, which checks it while the main thread sets it, so it has to be
  // atomic.
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    // The head is over 200 bytes and has no closing blank line. At two seconds a byte it would
    // take more than 400 s, so it cannot be complete at any point in this test.
    for (size_t at = 0; at < head.size() && !stop; ++at) {
      // The result is ignored on purpose, since the server is expected to close these sockets
      // while bytes are still being sent. The flags keep a closed socket from raising SIGPIPE and
      // a full one from holding up the others.
      for (const int fd : slow) (void)!::send(fd, &head[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      // Twenty naps of 100 ms make up the two seconds between bytes. Looking at the flag after
      // each nap lets the join return within about a tenth of a second.
      for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });

  // The rounds begin about one, two and three seconds after opening, well before the 10 s limit,
  // so the answers come while the slow and silent connections are still held open.
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(1s);
    expectQuickAnswer(port, "/health");
    expectQuickAnswer(port, "/api/v1/servers");
  }

  // Every one of them is closed after the head limit, however slowly it
  // was still sending (generous bound: the limit is 10 s).
  std::vector<int> all = slow;
  all.insert(all.end(), silent.begin(), silent.end());
  // A set that shrinks: a descriptor found closed is dropped and not looked at again, and the
  // number left is what the failure message reports. Dropping it here does not close the
  // descriptor on this side.
  std::set<int> open(all.begin(), all.end());
  EXPECT_TRUE(WaitFor(
      [&] {
        for (auto it = open.begin(); it != open.end();) {
          it = closedByServer(*it) ? open.erase(it) : std::next(it);
        }
        return open.empty();
      },
      25s))
      << open.size() << " connections still open";
  EXPECT_LT(std::chrono::steady_clock::now() - opened, 25s);
  stop = true;
  drip.join();
  // Closed only after the sending thread has been joined. Were a descriptor closed earlier, its
  // number could be given to a new connection and the thread would send its bytes there.
  for (const int fd : all) ::close(fd);
  expectQuickAnswer(port, "/health");
}

// Over the connection cap, each new connection closes the one that has
// waited longest for a request head: a flood of idle sockets never locks
// other clients out.
TEST(GatewayTest, PastTheConnectionCapTheLongestIdleIsClosed) {
  DaemonFixture d;
  const int port = startGateway(d, Json::object(), GatewaySection());
  ASSERT_GT(port, 0);
  // That is 32 more than the cap, so the 32 oldest connections have to give way. The two looked at
  // below, numbers 0 and 15, are both among them, and the five seconds allowed are half the head
  // limit.
  constexpr int kFlood = 480;  // the cap on idle connections is 448
  std::vector<int> fds;
  for (int i = 0; i < kFlood; ++i) {
    fds.push_back(openConnection(port));
    ASSERT_GE(fds.back(), 0) << i;
  }
  // The first ones go, long before the head limit.
  EXPECT_TRUE(WaitFor([&] { return closedByServer(fds[0]) && closedByServer(fds[15]); }, 5s));
  // The gateway is still full at this point, so these two requests are themselves newcomers over
  // the cap and have to be let in at the cost of another idle connection.
  expectQuickAnswer(port, "/health");
  expectQuickAnswer(port, "/api/v1/servers");
  for (const int fd : fds) ::close(fd);
}

// Calls through the gateway count as activity, as exec does: a server
// called more often than its idle timeout stays running, and idles once the
// calls stop.
TEST(GatewayTest, CallsKeepTheServerFromIdling) {
  DaemonFixture d;
  // The two indented lines come first because they continue the daemon section that the settings
  // end with. Placed after the gateway section they would become members of that section.
  const int port =
      startGateway(d, defs({{"busy", DaemonFixture::TestServer()}}),
                   "  default_idle_timeout: 2s\n  idle_check_interval: 200ms\n" + GatewaySection());
  ASSERT_GT(port, 0);
  ASSERT_EQ(post(port, "/api/v1/servers/busy/up").status, 200);
  // Three idle timeouts' worth of calls, a sixth of the timeout apart.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(post(port, "/api/v1/servers/busy/tools/echo", "{}").status, 200) << i;
    ASSERT_EQ(d.StateOf("busy"), "running") << "idled after call " << i;
    std::this_thread::sleep_for(300ms);
  }
  // The timeout is 2 s with a check every 200 ms, so the change is due soon after the last call.
  // Without this part the test would also pass if idling never happened at all.
  EXPECT_TRUE(WaitFor([&] { return d.StateOf("busy") == "idle"; }, 15s));
}

// Request timeouts limit silence on the connection, not the whole request:
// a call whose server takes longer than them to start still gets its answer.
TEST(GatewayTest, CallWaitingOnASlowStartGetsItsAnswer) {
  DaemonFixture d;
  const int port = startGateway(
      d, defs({{"late", DaemonFixture::TestServer({"--init-delay", "17000"})}}), GatewaySection());
  ASSERT_GT(port, 0);
  // The server has not been started, so this call both starts it and waits 17 s for its handshake.
  // The test client's own read limit of 60 s leaves room for that.
  const Reply r = post(port, "/api/v1/servers/late/tools/echo", R"({"args":{"x":1}})");
  EXPECT_EQ(r.status, 200) << r;
  EXPECT_EQ(r.JSON()["content"][0]["text"], R"({"x":1})");
  EXPECT_EQ(d.StateOf("late"), "running");
}

TEST(GatewayTest, ShutdownDuringASlowCallEndsTheDaemon) {
  TempDir tmp;
  const std::string record = tmp.Join("record");
  DaemonFixture d;
  const int port = startGateway(
      d, defs({{"slow", DaemonFixture::TestServer({"--record", record})}}), GatewaySection());
  ASSERT_GT(port, 0);
  ASSERT_EQ(post(port, "/api/v1/servers/slow/up").status, 200);
  Reply reply;
  std::thread caller(
      [&] { reply = post(port, "/api/v1/servers/slow/tools/slow", R"({"args":{"ms":120000}})"); });
  // The signal must arrive while the call is in progress. The record shows that the request has
  // reached the server, whereas the thread having started would prove nothing.
  EXPECT_TRUE(
      WaitFor([&] { return ReadFile(record).find("\"tools/call\"") != std::string::npos; }, 20s));
  d.Signal(SIGTERM);
  const auto status = d.WaitExit(15s);
  // Not fatal on purpose: the thread still has to be joined, since destroying a joinable
  // std::thread ends the whole test program.
  EXPECT_TRUE(status.has_value()) << "daemon still running 15 s after SIGTERM";
  caller.join();  // the connection ends with the daemon
  EXPECT_NE(reply.status, 200) << reply;
}

// ---- hostile inputs ----

TEST(GatewayTest, HostileBodiesAreRefusedAndTheDaemonLivesOn) {
  DaemonFixture d;
  const int port = startGateway(d, defs({{"a", DaemonFixture::TestServer()}}), GatewaySection());
  ASSERT_GT(port, 0);

  // Over 8 MiB, plain and as a small gzip body that inflates past it.
  const std::string big = R"({"name":"big","config":{"command":"x","args":[")" +
                          std::string((8u << 20) + 16, 'a') + R"("]}})";
  // Sent as raw bytes because the server may refuse on the announced length alone and answer
  // before the body is through. rawExchange copes with that by looking for an answer between
  // pieces.
  const std::string plain =
      rawExchange(port,
                  "POST /api/v1/servers HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                  "Content-Type: application/json\r\nContent-Length: " +
                      std::to_string(big.size()) + "\r\n\r\n" + big);
  EXPECT_EQ(plain.substr(0, 12), "HTTP/1.1 413") << plain.substr(0, 300);
  // Chunked: the size shows only while the body is read.
  std::string chunked =
      "POST /api/v1/servers HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Cuts the body into pieces of 64 KiB, 129 in all: 128 full ones and a short rest. No total is
  // announced, so the limit has to be enforced by counting during the read.
  for (size_t at = 0; at < big.size(); at += 65536) {
    const std::string piece = big.substr(at, 65536);
    char size[16];
    // Chunk sizes are written in hexadecimal, so a full piece of 65536 bytes is announced as
    // "10000". The zero-length chunk added at the end finishes the body.
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  const std::string refused = rawExchange(port, chunked + "0\r\n\r\n");
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 413") << refused.substr(0, 300);
  {
    auto client = GatewayClient(port);
    // The repeated letter compresses to a tiny body that is itself far below the limit. A 413 here
    // shows that the size is measured after decompression.
    client->set_compress(true);
    auto r = client->Post("/api/v1/servers", big, "application/json");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 413);
  }
  // Just under the limit is read (and refused only for what it says).
  const std::string under = R"({"name":"big","config":{"command":"x","args":[")" +
                            std::string((8u << 20) - 4096, 'a') + R"("]}})";
  // The filler stops 4096 bytes short of 8 MiB, which leaves room for the JSON around it. With the
  // refusals above this brackets the limit from both sides.
  const Reply near = post(port, "/api/v1/servers", under);
  EXPECT_EQ(near.status, 201) << near;
  ASSERT_EQ(send(port, "DELETE", "/api/v1/servers/big").status, 200);

  // Deep nesting, on every handler that decodes a body.
  const std::string before = readDefinitions(d);
  // One hundred thousand opening and as many closing brackets make 200 KB, far below the size
  // limit, so a refusal is due to the nesting and not to the length. A decoder that recursed
  // without a bound could run out of stack on it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deepArgs = R"({"args":)" + deep + "}";
  struct Case {
    std::string method, path, body;
  };
  // No model and no event bus is set up here, yet the search, ask and index rows expect 400 and
  // not 503: the body is decoded before the service is looked for.
  const Case cases[] = {
      {"POST", "/api/v1/servers", deep},
      {"POST", "/api/v1/servers", R"({"name":"x","config":)" + deep + "}"},
      {"PUT", "/api/v1/servers/a", deep},
      {"POST", "/api/v1/servers/a/tools/echo", deepArgs},
      {"POST", "/api/v1/search", deep},
      {"POST", "/api/v1/ask", deep},
      {"POST", "/api/v1/index", deep},
      {"PUT", "/api/v1/config", deep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const Reply r = send(port, c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << r;
  }
  EXPECT_EQ(readDefinitions(d), before);
  EXPECT_TRUE(d.Running());
  EXPECT_EQ(get(port, "/health").status, 200);
}

// ---- settings ----

TEST(GatewayTest, ConfigShowsNoSecretsAndUpdatesOnlyTheLlmSection) {
  FakeLLM llm;
  ASSERT_TRUE(llm.Ready());
  DaemonFixture d;
  const std::string graph = d.Home() + "/graph-kept.json";
  const std::string llmLines =
      "llm:\n  enabled: true\n  base_url: " + llm.BaseURL() +
      "\n  api_key: sk-secret-key\n  model: fake-model\n  graph_path: " + graph + "\n";
  const int port =
      startGateway(d, Json::object(), GatewaySection("127.0.0.1:0", kToken) + llmLines);
  ASSERT_GT(port, 0);
  const std::string settings = d.WorkDir() + "/zorvel.yml";

  const Reply shown = get(port, "/api/v1/config", kAuth);
  ASSERT_EQ(shown.status, 200) << shown;
  // Looks for the secrets both by value and by member name, so neither a masked nor an empty field
  // is allowed. The answer tells only whether a key is set, through "has_key".
  EXPECT_EQ(shown.body.find(kToken), std::string::npos) << shown.body;
  EXPECT_EQ(shown.body.find("sk-secret-key"), std::string::npos) << shown.body;
  EXPECT_EQ(shown.body.find("auth_token"), std::string::npos) << shown.body;
  EXPECT_EQ(shown.body.find("api_key"), std::string::npos) << shown.body;
  const Json cfg = shown.JSON();
  EXPECT_EQ(cfg["llm"]["has_key"], true);
  EXPECT_EQ(cfg["llm"]["model"], "fake-model");
  EXPECT_EQ(cfg["gateway"]["enabled"], true);
  EXPECT_EQ(cfg["gateway"]["bind"], "127.0.0.1:0");
  EXPECT_EQ(cfg["gateway"]["cors"], false);
  EXPECT_EQ(cfg["daemon"]["mode"], "local");
  // The file the definitions are read from, absolute, beside server_path as set.
  EXPECT_EQ(cfg["daemon"]["server_path"], "./mcpserver.json");
  EXPECT_EQ(cfg["daemon"]["server_path_in_use"], d.WorkDir() + "/mcpserver.json");

  // Refusals leave the file as it was.
  const std::string original = ReadFile(settings);
  struct Refused {
    std::string body, error;
  };
  // A body must carry an "llm" section that is not null, and its base address must be a web one:
  // the file and ftp schemes are refused. Where the message is left empty only the status matters.
  const Refused refused[] = {
      {"{}", "no config to update"},
      {R"({"llm":null})", "no config to update"},
      {R"({"llm":{"enabled":true,"base_url":"file:///etc/passwd"}})", ""},
      {R"({"llm":{"enabled":true,"base_url":"ftp://127.0.0.1/"}})", ""},
      {"", ""},
      {"{", ""},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.body);
    const Reply r = send(port, "PUT", "/api/v1/config", c.body, kAuth);
    EXPECT_EQ(r.status, 400) << r;
    if (!c.error.empty()) {
      EXPECT_EQ(r.Error(), c.error);
    }
  }
  EXPECT_EQ(ReadFile(settings), original);

  // An update naming another graph file and leaving out the key.
  const Reply put = send(port, "PUT", "/api/v1/config",
                         R"({"llm":{"enabled":true,"base_url":")" + llm.BaseURL() +
                             R"(","model":"m2","graph_path":"/tmp/elsewhere.json"}})",
                         kAuth);
  EXPECT_EQ(put.status, 200) << put;
  EXPECT_EQ(put.body,
            "{\"message\":\"LLM config updated, saved, and re-initialized\",\"status\":\"ok\"}\n");
  const std::string saved = ReadFile(settings);
  struct stat st {};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  // The settings file holds the gateway token and possibly a model key, so after a rewrite it must
  // be readable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(saved.find("m2"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("sk-secret-key"), std::string::npos) << saved;  // omitted: cleared
  EXPECT_EQ(saved.find("elsewhere"), std::string::npos) << saved;
  // The graph path sent in the request is ignored and the configured one stays. The handler
  // changes model settings but does not let a client choose where the daemon writes a file.
  EXPECT_NE(saved.find(graph), std::string::npos) << saved;
  EXPECT_NE(saved.find(kToken), std::string::npos) << "the gateway section was lost:\n" << saved;
  // Polled because the daemon's output is read separately from the HTTP reply and may lag behind
  // it.
  EXPECT_TRUE(WaitFor(
      [&] { return d.Stdout().find("LLM re-initialized (model: m2)") != std::string::npos; }, 10s))
      << d.Stdout();
  const Json after = get(port, "/api/v1/config", kAuth).JSON();
  EXPECT_EQ(after["llm"]["has_key"], false);
  EXPECT_EQ(after["llm"]["model"], "m2");
  EXPECT_EQ(d.MustCall("config.show", "{}")["llm"]["model"], "m2");  // the daemon's one record
}

// ---- search, ask, graph, index ----

TEST(GatewayTest, SearchAskAndGraphThroughTheModelService) {
  FakeLLM llm;
  ASSERT_TRUE(llm.Ready());
  DaemonFixture d;
  // Built-in tools are switched off so that the server has exactly the three tools named here; the
  // counts of analysed tools and graph nodes below depend on it.
  const Json servers =
      defs({{"fs", DaemonFixture::TestServer({"--no-builtins", "--tool", "read_file:Read a <file>",
                                              "--tool", "write_file:Write a file", "--tool",
                                              "list_dir:List a directory"})}});
  const int port =
      startGateway(d, servers,
                   GatewaySection() + "llm:\n  enabled: true\n  base_url: " + llm.BaseURL() +
                       "\n  api_key: k\n  model: fake-model\n");
  ASSERT_GT(port, 0);

  // Before a build both members are present as empty arrays, so a client can loop over them
  // without a check for null.
  EXPECT_EQ(get(port, "/api/v1/graph").body, "{\"edges\":[],\"nodes\":[]}\n");
  ASSERT_EQ(post(port, "/api/v1/servers/fs/up").status, 200);
  const Reply built = post(port, "/api/v1/graph/build");
  ASSERT_EQ(built.status, 200) << built;
  EXPECT_EQ(built.JSON()["tools_analyzed"], 3);

  const Json graph = get(port, "/api/v1/graph").JSON();
  ASSERT_EQ(graph["nodes"].size(), 3u) << graph;
  std::map<std::string, Json> nodes;
  for (const auto& n : graph["nodes"]) nodes[n["id"]] = n;
  EXPECT_EQ(nodes["fs.read_file"]["label"], "read_file");
  EXPECT_EQ(nodes["fs.read_file"]["server"], "fs");
  EXPECT_EQ(nodes["fs.read_file"]["description"], "Read a <file>");
  // The parsed description above holds the angle brackets, while the raw text must not: they
  // travel escaped, as in tool call results.
  EXPECT_EQ(get(port, "/api/v1/graph").body.find("<file>"), std::string::npos);
  // Which edges exist depends on what the model service answered, so none is required by name.
  // What must hold is that both ends of each edge are nodes of the same graph.
  for (const auto& e : graph["edges"]) {
    EXPECT_TRUE(nodes.count(e["from"]) && nodes.count(e["to"])) << e;
  }

  const Reply nb = get(port, "/api/v1/graph/neighbors?tool=fs.list_dir");
  EXPECT_EQ(nb.status, 200) << nb;
  EXPECT_TRUE(nb.JSON()["neighbors"].is_array()) << nb;
  const Reply nbMissing = get(port, "/api/v1/graph/neighbors");
  EXPECT_EQ(nbMissing.status, 400);
  EXPECT_EQ(nbMissing.Error(), "tool parameter required");
  EXPECT_EQ(get(port, "/api/v1/graph/neighbors?tool=").Error(), "tool parameter required");

  // A top_k of zero stands for the default and not for no results: the list must not be empty, and
  // further down its length is compared with an IPC search that names no top_k.
  const Reply found = post(port, "/api/v1/search", R"({"query":"read file","top_k":0})");
  ASSERT_EQ(found.status, 200) << found;
  ASSERT_FALSE(found.JSON()["results"].empty()) << found;
  EXPECT_EQ(found.JSON()["results"][0]["document_id"], "fs.read_file");
  EXPECT_NE(found.JSON().value("source", ""), "finder") << found;  // the model's sources answer
  EXPECT_EQ(post(port, "/api/v1/search", R"({"query":""})").Error(), "query is required");

  const Reply asked = post(port, "/api/v1/ask", R"({"query":"read file","top_k":2})");
  ASSERT_EQ(asked.status, 200) << asked;
  EXPECT_EQ(asked.JSON()["recommended"][0]["full_name"], "fs.read_file") << asked;
  EXPECT_EQ(post(port, "/api/v1/ask", R"({"query":""})").Error(), "query is required");

  // The same answers as IPC gives.
  EXPECT_EQ(found.JSON()["results"].size(),
            d.MustCall("search", R"({"query":"read file"})").size());

  // No event bus in these settings.
  const Reply index = post(port, "/api/v1/index", R"({"all":true})");
  EXPECT_EQ(index.status, 503) << index;
  EXPECT_EQ(index.Error(), "EventBus not configured or not connected");
}

TEST(GatewayTest, AbsentServicesAnswer503) {
  DaemonFixture d;
  const int port = startGateway(d, Json::object(), GatewaySection());
  ASSERT_GT(port, 0);
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  // The two index rows show the order of checks: an empty body is refused as unreadable before the
  // missing event bus is reported. The settings update comes last and succeeds with no model in
  // use, so updating them does not depend on a running model service.
  const Case cases[] = {
      {"GET", "/api/v1/graph", "", 503, "LLM not enabled"},
      {"POST", "/api/v1/graph/build", "", 503, "LLM not enabled"},
      {"GET", "/api/v1/graph/neighbors?tool=a.b", "", 503, "LLM not enabled"},
      // The model-free finder answers what no other source can.
      {"POST", "/api/v1/search", R"({"query":"x"})", 200, ""},
      {"POST", "/api/v1/ask", R"({"query":"x"})", 503,
       "LLM not enabled. Run 'zorvel config set llm.enabled=true' first"},
      {"POST", "/api/v1/index", "{}", 503, "EventBus not configured or not connected"},
      {"POST", "/api/v1/index", "", 400, "EOF"},
      {"PUT", "/api/v1/config", R"({"llm":{"enabled":false}})", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const Reply r = send(port, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r;
    if (!c.error.empty()) {
      EXPECT_EQ(r.Error(), c.error);
    }
  }
  const Reply found = post(port, "/api/v1/search", R"({"query":"x"})");
  EXPECT_EQ(found.JSON()["source"], "finder") << found;
  // No server is defined, so there is nothing to find. The member must still be an array, not null
  // or left out.
  EXPECT_TRUE(found.JSON()["results"].is_array()) << found;
  // The IPC method keeps its refusal.
  EXPECT_EQ(d.CallError("search", R"({"query":"x"})"),
            "search not available. Enable LLM or EventBus in config");
}

}  // namespace
}  // namespace zorvel::testing
