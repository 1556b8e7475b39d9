#include "daemon/gateway/gateway.h"

#include <openssl/evp.h>

#include <chrono>

#include "daemon/gateway/api.h"
#include "daemon/gateway/console_page.h"
#include "daemon/gateway/http_server.h"
#include "daemon/gateway/mcp_endpoint.h"
#include "daemon/gateway/routing.h"
#include "daemon/settings_store.h"

namespace zorvel::daemon::gateway {
namespace {

constexpr auto kStopDeadline = std::chrono::seconds(5);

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
  // Appended piece by piece: g++ 12 at -O3 warns (wrongly) on "<" + string.
  std::string open = "<", close = "</";
  open.append(tag).append(">");
  close.append(tag).append(">");
  const std::size_t a = page.find(open);
  if (a == std::string_view::npos) return {};
  const std::size_t b = page.find(close, a + open.size());
  if (b == std::string_view::npos) return {};
  return page.substr(a + open.size(), b - a - open.size());
}

}  // namespace

std::string ConsolePolicy(std::string_view page) {
  return "default-src 'none'; script-src 'sha256-" + digestBase64(element(page, "script")) +
         "'; style-src 'sha256-" + digestBase64(element(page, "style")) +
         "'; connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
}

namespace {

// What the gateway serves, apart from the HTTP server: shared with the
// server's workers, which keep it alive past a stop that timed out.
struct Routes {
  Routes(LifecycleManager& lm, SettingsStore& s, ToolFinder* finder)
      : store(s), api(lm, s, finder), mcp(lm, finder) {}

  // The answers that cannot block: refusals, redirects, the health probe
  // and the page. False when the request goes on to serve.
  bool triage(const HttpRequest& req, ApiReply& reply);
  void serve(const HttpRequest& req, ApiReply& reply);
  // The Origin, CORS and token checks of the API and /mcp; false when the
  // reply is already made (a refusal, a preflight).
  // mcp: the /mcp session headers are allowed and exposed too.
  bool admit(const HttpRequest& req, ApiReply& reply, bool mcp);

  SettingsStore& store;
  Api api;
  McpEndpoint mcp;
  // Constant once Start has run.
  std::string bindHost;
  bool cors = false;
  std::string policy;
};

enum Route { kPage = 0, kHealth = 1, kAPI = 2, kMCP = 3 };

const Router& rootRouter() {
  static const Router root({"/", "/health", std::string(kAPIPrefix), "/mcp"});
  return root;
}

bool Routes::triage(const HttpRequest& req, ApiReply& reply) {
  // A page on another site that rebinds its DNS name to this machine sends
  // its own name here.
  if (!HostAllowed(req.Header("Host"), bindHost)) {
    writeJSON(reply, 403, base::Json{{"error", "forbidden host"}});
    return true;
  }
  const std::string clean = CleanURLPath(req.Path);
  if (clean != req.Path) {
    reply.Status = 301;
    reply.Headers.emplace_back("Location", clean);
    return true;
  }
  const Router::Match m = rootRouter().Find(req.Path);
  if (!m.Redirect.empty()) {
    reply.Status = 301;
    reply.Headers.emplace_back("Location", m.Redirect);
    return true;
  }
  switch (m.Index) {
    case kHealth:
      writeJSON(reply, 200, base::Json{{"status", "ok"}});
      return true;
    case kAPI:
      return !admit(req, reply, false);
    case kMCP:
      return !admit(req, reply, true);
    default:
      break;
  }
  if (req.Path != "/") {
    writePlainError(reply, "404 page not found", 404);
    return true;
  }
  reply.Status = 200;
  reply.ContentType = "text/html; charset=utf-8";
  reply.Body = std::string(ConsolePage());
  reply.Headers.emplace_back("Content-Security-Policy", policy);
  reply.Headers.emplace_back("X-Frame-Options", "DENY");
  return true;
}

void Routes::serve(const HttpRequest& req, ApiReply& reply) {
  if (rootRouter().Find(req.Path).Index == kMCP) {
    McpRequest r{req.Method,
                 req.QueryValue("surface"),
                 req.Header("Mcp-Session-Id"),
                 req.Header("MCP-Protocol-Version"),
                 req.Header("Accept"),
                 req.Body};
    r.Profile = req.QueryValue("profile");
    return mcp.Serve(r, reply);
  }
  api.ServeAPI(ApiRequest{req.Method, req.Path, req.QueryValue("tool"), req.Body, req.CallerGone},
               reply);
}

bool Routes::admit(const HttpRequest& req, ApiReply& reply, bool mcp) {
  reply.Headers.emplace_back("Cache-Control", "no-store");
  const std::string token = [&] {
    auto cfg = store.Get();
    return cfg.Gateway.AuthToken;
  }();
  // A web page may send simple requests (a text/plain POST) to any address
  // without a preflight; only the console's own origin is served, unless
  // cross-origin use is switched on and guarded by a token.
  if (!(cors && !token.empty()) &&
      CrossOrigin(req.Header("Origin"), req.Header("Sec-Fetch-Site"), req.Header("Host"))) {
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
    if (req.Method == "OPTIONS") {
      reply.Status = 204;
      return false;
    }
  }
  if (!token.empty() && !BearerMatches(req.Header("Authorization"), token)) {
    reply.Headers.emplace_back("WWW-Authenticate", "Bearer");
    writePlainError(reply, R"({"error":"unauthorized"})", 401);
    return false;
  }
  return true;
}

}  // namespace

struct Gateway::Impl {
  std::shared_ptr<Routes> routes;
  std::unique_ptr<HttpServer> server;  // set by Start
};

Gateway::Gateway(LifecycleManager& lm, SettingsStore& store, ToolFinder* finder)
    : impl_(std::make_shared<Impl>()) {
  impl_->routes = std::make_shared<Routes>(lm, store, finder);
}

Gateway::~Gateway() {
  if (impl_ && impl_->server) (void)Stop();
}

Result<std::string> Gateway::Start(const ListenPlan& plan) {
  Routes& r = *impl_->routes;
  r.bindHost = plan.Host;
  r.cors = r.store.Get().Gateway.CORS;
  r.policy = ConsolePolicy(ConsolePage());

  // The handlers hold the routes, so a handler still running after a stop
  // that timed out keeps what it uses.
  std::shared_ptr<Routes> routes = impl_->routes;
  auto server = std::make_unique<HttpServer>(HttpHandlers{
      [routes](const HttpRequest& req, ApiReply& reply) { return routes->triage(req, reply); },
      [routes](const HttpRequest& req, ApiReply& reply) { routes->serve(req, reply); }});
  const std::string where = plan.Host.find(':') != std::string::npos
                                ? "[" + plan.Host + "]:" + std::to_string(plan.Port)
                                : plan.Host + ":" + std::to_string(plan.Port);
  ZV_ASSIGN_OR_RETURN(const int port, server->Listen(plan.Host, plan.Port, where));
  impl_->server = std::move(server);
  const std::string host = where.substr(0, where.rfind(':'));
  return host + ":" + std::to_string(port);
}

Status Gateway::Stop() {
  Impl& g = *impl_;
  if (!g.server) return {};
  // Event streams end on their own only when their client goes.
  g.routes->mcp.Close();
  Status st = g.server->Stop(std::chrono::steady_clock::now() + kStopDeadline);
  g.server.reset();
  return st;
}

}  // namespace zorvel::daemon::gateway
