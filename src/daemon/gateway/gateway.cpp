#include "daemon/gateway/gateway.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "base/duration.h"
#include "base/log.h"
#include "base/text.h"
#include "daemon/gateway/api.h"
#include "daemon/gateway/console_page.h"
#include "daemon/gateway/mcp_endpoint.h"
#include "daemon/gateway/peer_socket.h"
#include "daemon/gateway/routing.h"
#include "daemon/settings_store.h"

namespace zorvel::daemon::gateway {
namespace {

using Clock = std::chrono::steady_clock;

// Inactivity limits of one read and one write: a long handler (a tool call
// that first starts its server) is never cut while the client waits.
constexpr time_t kIOTimeoutSeconds = 15;
// Short, so an idle browser connection does not hold up a stop.
constexpr time_t kKeepAliveSeconds = 3;
constexpr int kWorkers = 32;
constexpr auto kStopDeadline = std::chrono::seconds(5);
constexpr auto kStartWait = std::chrono::seconds(5);

constexpr std::string_view kAPIPrefix = "/api/v1/";

std::string digestBase64(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ::EVP_Digest(text.data(), text.size(), digest, &n, ::EVP_sha256(), nullptr);
  unsigned char out[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int len = ::EVP_EncodeBlock(out, digest, static_cast<int>(n));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
}

// The text between the first <tag> and its </tag>.
std::string_view element(std::string_view page, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const std::size_t a = page.find(open);
  if (a == std::string_view::npos) return {};
  const std::size_t b = page.find(close, a + open.size());
  if (b == std::string_view::npos) return {};
  return page.substr(a + open.size(), b - a - open.size());
}

// A path for the log: as it is, unless it holds bytes that could forge or
// garble a log line.
std::string loggable(std::string_view path) {
  for (const unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || c >= 0x80) return base::Quote(path);
  }
  return std::string(path);
}

void apply(const ApiReply& reply, httplib::Response& res) {
  res.status = reply.Status;
  for (const auto& [k, v] : reply.Headers) res.set_header(k, v);
  if (reply.Stream) {
    // The response owns the stream (and what it holds) until it is done.
    res.set_chunked_content_provider(
        reply.ContentType, [stream = reply.Stream](std::size_t, httplib::DataSink& sink) {
          // Runs after the handler's own guard, on the library's worker:
          // nothing may escape it. A failure ends the stream.
          try {
            const bool more =
                stream([&sink](std::string_view s) { return sink.write(s.data(), s.size()); });
            if (!more) sink.done();
            return true;
          } catch (...) {
            return false;
          }
        });
  } else if (!reply.ContentType.empty()) {
    res.set_content(reply.Body, reply.ContentType.c_str());
  } else if (!reply.Body.empty()) {
    res.set_content(reply.Body, "text/plain; charset=utf-8");
  }
}

enum class BodyRead { kOK, kTooLarge, kFailed };

// The request body, read by the API's handler itself: httplib would
// refuse a POST without a body and without Content-Length before any
// handler, and the size limit holds after decompression.
BodyRead readBody(const httplib::Request& req, const httplib::ContentReader* reader,
                  std::string* body) {
  if (reader == nullptr) return BodyRead::kOK;
  // No length and not chunked: HTTP/1.1 says there is no body.
  if (!req.has_header("Content-Length") && req.get_header_value("Transfer-Encoding").empty()) {
    return BodyRead::kOK;
  }
  // Refused before reading: the library skips such a body itself.
  if (req.has_header("Content-Length") &&
      req.get_header_value<uint64_t>("Content-Length") > kMaxBodyBytes) {
    return BodyRead::kTooLarge;
  }
  bool tooLarge = false;
  const bool ok = (*reader)([&](const char* data, std::size_t n) {
    if (body->size() + n > kMaxBodyBytes) {
      tooLarge = true;
      return false;
    }
    body->append(data, n);
    return true;
  });
  if (tooLarge) return BodyRead::kTooLarge;
  return ok ? BodyRead::kOK : BodyRead::kFailed;
}

// readBody, or the refusal in reply (false).
bool readBodyOrRefuse(const httplib::Request& req, const httplib::ContentReader* reader,
                      std::string* body, ApiReply& reply) {
  switch (readBody(req, reader, body)) {
    case BodyRead::kOK:
      return true;
    case BodyRead::kTooLarge:
      writeJSON(reply, 413, base::Json{{"error", "request body too large"}});
      return false;
    case BodyRead::kFailed:
      break;
  }
  writeJSON(reply, 400, base::Json{{"error", "failed to read request body"}});
  return false;
}

}  // namespace

std::string ConsolePolicy(std::string_view page) {
  return "default-src 'none'; script-src 'sha256-" + digestBase64(element(page, "script")) +
         "'; style-src 'sha256-" + digestBase64(element(page, "style")) +
         "'; connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
}

struct Gateway::Impl {
  Impl(LifecycleManager& lm, SettingsStore& s, ToolFinder* finder)
      : store(s), api(lm, s), mcp(lm, finder) {}

  void handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader);
  void serve(const httplib::Request& req, const httplib::ContentReader* reader, ApiReply& reply);
  void serveAPI(const httplib::Request& req, const httplib::ContentReader* reader, ApiReply& reply);
  void serveMCP(const httplib::Request& req, const httplib::ContentReader* reader, ApiReply& reply);
  // The Origin, CORS and token checks of the API and /mcp; false when the
  // reply is already made (a refusal, a preflight).
  // mcp: the /mcp session headers are allowed and exposed too.
  bool admit(const httplib::Request& req, ApiReply& reply, bool mcp);

  SettingsStore& store;
  Api api;
  McpEndpoint mcp;
  // Constant once Start has run.
  httplib::Server server;
  std::string bindHost;
  bool cors = false;
  std::string policy;
  int listenFd = -1;  // the socket last created for listening; set during Start
  std::thread thread;
  std::future<void> done;  // ready when the serving thread has ended
};

void Gateway::Impl::handle(const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader* reader) {
  const auto start = Clock::now();
  ApiReply reply;
  try {
    serve(req, reader, reply);
  } catch (const std::exception& e) {
    base::Logf("gateway: {} {}: {}", req.method, loggable(req.path), e.what());
    reply = ApiReply{};
    writeJSON(reply, 500, base::Json{{"error", "internal error"}});
  } catch (...) {
    base::Logf("gateway: {} {}: unknown exception", req.method, loggable(req.path));
    reply = ApiReply{};
    writeJSON(reply, 500, base::Json{{"error", "internal error"}});
  }
  apply(reply, res);
  base::Logf("gateway: {} {} {} {}", req.method, loggable(req.path), reply.Status,
             base::FormatDuration(Clock::now() - start));
}

void Gateway::Impl::serve(const httplib::Request& req, const httplib::ContentReader* reader,
                          ApiReply& reply) {
  // A page on another site that rebinds its DNS name to this machine sends
  // its own name here.
  if (!HostAllowed(req.get_header_value("Host"), bindHost)) {
    return writeJSON(reply, 403, base::Json{{"error", "forbidden host"}});
  }
  const std::string clean = CleanURLPath(req.path);
  if (clean != req.path) {
    reply.Status = 301;
    reply.Headers.emplace_back("Location", clean);
    return;
  }
  static const Router root({"/", "/health", std::string(kAPIPrefix), "/mcp"});
  const Router::Match m = root.Find(req.path);
  if (!m.Redirect.empty()) {
    reply.Status = 301;
    reply.Headers.emplace_back("Location", m.Redirect);
    return;
  }
  if (m.Index == 1) return writeJSON(reply, 200, base::Json{{"status", "ok"}});
  if (m.Index == 2) return serveAPI(req, reader, reply);
  if (m.Index == 3) return serveMCP(req, reader, reply);
  if (req.path != "/") return writePlainError(reply, "404 page not found", 404);
  reply.Status = 200;
  reply.ContentType = "text/html; charset=utf-8";
  reply.Body = std::string(ConsolePage());
  reply.Headers.emplace_back("Content-Security-Policy", policy);
  reply.Headers.emplace_back("X-Frame-Options", "DENY");
}

bool Gateway::Impl::admit(const httplib::Request& req, ApiReply& reply, bool mcp) {
  reply.Headers.emplace_back("Cache-Control", "no-store");
  const std::string token = [&] {
    auto cfg = store.Get();
    return cfg.Gateway.AuthToken;
  }();
  // A web page may send simple requests (a text/plain POST) to any address
  // without a preflight; only the console's own origin is served, unless
  // cross-origin use is switched on and guarded by a token.
  if (!(cors && !token.empty()) &&
      CrossOrigin(req.get_header_value("Origin"), req.get_header_value("Sec-Fetch-Site"),
                  req.get_header_value("Host"))) {
    writeJSON(reply, 403, base::Json{{"error", "cross-origin request refused"}});
    return false;
  }
  if (cors) {
    reply.Headers.emplace_back("Access-Control-Allow-Origin", "*");
    reply.Headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    reply.Headers.emplace_back(
        "Access-Control-Allow-Headers",
        mcp ? "Content-Type, Authorization, Mcp-Session-Id, MCP-Protocol-Version"
            : "Content-Type, Authorization");
    if (mcp) reply.Headers.emplace_back("Access-Control-Expose-Headers", "Mcp-Session-Id");
    if (req.method == "OPTIONS") {
      reply.Status = 204;
      return false;
    }
  }
  if (!token.empty() && !BearerMatches(req.get_header_value("Authorization"), token)) {
    reply.Headers.emplace_back("WWW-Authenticate", "Bearer");
    writePlainError(reply, R"({"error":"unauthorized"})", 401);
    return false;
  }
  return true;
}

void Gateway::Impl::serveMCP(const httplib::Request& req, const httplib::ContentReader* reader,
                             ApiReply& reply) {
  if (!admit(req, reply, true)) return;
  McpRequest r{req.method,
               req.get_param_value("surface"),
               req.get_header_value("Mcp-Session-Id"),
               req.get_header_value("MCP-Protocol-Version"),
               req.get_header_value("Accept"),
               {}};
  if (!readBodyOrRefuse(req, reader, &r.Body, reply)) return;
  mcp.Serve(r, reply);
}

void Gateway::Impl::serveAPI(const httplib::Request& req, const httplib::ContentReader* reader,
                             ApiReply& reply) {
  if (!admit(req, reply, false)) return;
  ApiRequest r{req.method, req.path, req.get_param_value("tool"), {},
               PeerGoneCheck(req.remote_addr, req.remote_port, req.local_port)};
  if (!readBodyOrRefuse(req, reader, &r.Body, reply)) return;
  api.ServeAPI(r, reply);
}

Gateway::Gateway(LifecycleManager& lm, SettingsStore& store, ToolFinder* finder)
    : impl_(std::make_shared<Impl>(lm, store, finder)) {}

Gateway::~Gateway() {
  if (impl_ && impl_->thread.joinable()) (void)Stop();
}

Result<std::string> Gateway::Start(const ListenPlan& plan) {
  Impl& g = *impl_;
  g.bindHost = plan.Host;
  g.cors = g.store.Get().Gateway.CORS;
  g.policy = ConsolePolicy(ConsolePage());

  httplib::Server& srv = g.server;
  srv.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  // SO_REUSEADDR only: the library's default SO_REUSEPORT would let a
  // second daemon bind a port already in use.
  Impl* self = impl_.get();
  srv.set_socket_options([self](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    self->listenFd = sock;
  });
  // Headers and body go out in separate writes; with Nagle on, a kept-alive
  // connection waits out the client's delayed ACK (40 ms) on every answer.
  srv.set_tcp_nodelay(true);
  srv.set_read_timeout(kIOTimeoutSeconds);
  srv.set_write_timeout(kIOTimeoutSeconds);
  srv.set_keep_alive_timeout(kKeepAliveSeconds);
  srv.set_keep_alive_max_count(100);
  srv.set_payload_max_length(kMaxBodyBytes);
  srv.set_default_headers(
      {{"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}});

  const std::string every = "[\\s\\S]*";  // "." stops at a line feed, which a decoded path may hold
  auto plain = [self](const httplib::Request& req, httplib::Response& res) {
    self->handle(req, res, nullptr);
  };
  auto withBody = [self](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) { self->handle(req, res, &reader); };
  srv.Get(every, plain);
  srv.Options(every, plain);
  srv.Post(every, withBody);
  srv.Put(every, withBody);
  srv.Delete(every, withBody);
  srv.Patch(every, withBody);

  const std::string where = plan.Host.find(':') != std::string::npos
                                ? "[" + plan.Host + "]:" + std::to_string(plan.Port)
                                : plan.Host + ":" + std::to_string(plan.Port);
  errno = 0;
  int port = plan.Port;
  if (plan.Port == 0) {
    port = srv.bind_to_any_port(plan.Host);
  } else if (!srv.bind_to_port(plan.Host, plan.Port)) {
    port = -1;
  }
  if (port < 0) {
    const int err = errno;
    return Failf("listen tcp {}: {}", where, err != 0 ? std::strerror(err) : "cannot bind");
  }
  // The library listens with a backlog of 5: a burst of new connections (a
  // browser opens several) would see dropped SYNs and a 1 s retry. Listening
  // again on the bound socket raises it.
  if (g.listenFd >= 0) ::listen(g.listenFd, SOMAXCONN);

  std::promise<void> ended;
  g.done = ended.get_future();
  // The thread shares ownership: after a stop that timed out, it and the
  // requests still running keep the server alive.
  g.thread = std::thread([keep = impl_, ended = std::move(ended)]() mutable {
    keep->server.listen_after_bind();
    ended.set_value();
  });
  // stop() before the accept loop has begun would be lost.
  const auto deadline = Clock::now() + kStartWait;
  while (!srv.is_running() && Clock::now() < deadline &&
         g.done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
  }
  if (!srv.is_running()) {
    (void)Stop();
    return Failf("listen tcp {}: the server did not start", where);
  }
  const std::string host = where.substr(0, where.rfind(':'));
  return host + ":" + std::to_string(port);
}

Status Gateway::Stop() {
  Impl& g = *impl_;
  if (!g.thread.joinable()) return {};
  // Event streams end on their own only when their client goes.
  g.mcp.Close();
  g.server.stop();
  if (g.done.wait_for(kStopDeadline) != std::future_status::ready) {
    // Requests still run on the workers; they hold impl_ through the
    // thread, which is left to the process's end.
    g.thread.detach();
    return Failf("context deadline exceeded");
  }
  g.thread.join();
  return {};
}

}  // namespace zorvel::daemon::gateway
