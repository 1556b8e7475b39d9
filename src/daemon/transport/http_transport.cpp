/*
 * Builds the client side of a connection to an HTTP MCP server and relays its failures to the
 * owner's callbacks. NewHTTPTransport fills in defaults, hooks the configured headers into a
 * shared HTTP client and wraps both; Connect then makes a session transport over that client,
 * whose two failure hooks lead back here through a weak pointer. The callbacks are looked up when
 * a failure is reported, so they may be set before or after Connect.
 */
#include "daemon/transport/http_transport.h"

#include "mcp/http_transport.h"

namespace zorvel::daemon::transport {

namespace {

constexpr int kDefaultMaxIdleConns = 3;
constexpr auto kDefaultIdleConnTimeout = std::chrono::seconds(30);
constexpr auto kDefaultMaxConnLifetime = std::chrono::minutes(5);
constexpr auto kDefaultRequestTimeout = std::chrono::seconds(60);

HTTPTransportConfig withDefaults(HTTPTransportConfig c) {
  // Only an exact zero counts as unset; a negative value passes through unchanged.
  if (c.MaxIdleConns == 0) c.MaxIdleConns = kDefaultMaxIdleConns;
  if (c.IdleConnTimeout == base::Duration::zero()) c.IdleConnTimeout = kDefaultIdleConnTimeout;
  if (c.MaxConnLifetime == base::Duration::zero()) c.MaxConnLifetime = kDefaultMaxConnLifetime;
  if (c.RequestTimeout == base::Duration::zero()) c.RequestTimeout = kDefaultRequestTimeout;
  return c;
}

std::chrono::milliseconds toMillis(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

}  // namespace

void headerTransport::RoundTrip(mcp::HeaderList& request_headers) const {
  for (const auto& [name, value] : headers) mcp::SetHeader(request_headers, name, value);
}

// url_ is copied from config_, not from the moved-from parameter, which relies on config_ being
// declared first.
HTTPTransport::HTTPTransport(HTTPTransportConfig config, std::shared_ptr<mcp::HTTPClient> client)
    : config_(std::move(config)), url_(config_.URL), httpClient_(std::move(client)) {}

// The object must be owned by a shared_ptr, as NewHTTPTransport arranges; otherwise the weak
// pointer is empty and no failure is reported.
std::unique_ptr<mcp::Transport> HTTPTransport::Connect() {
  mcp::StreamableHTTPOptions o;
  o.URL = url_;
  o.Client = httpClient_;
  o.Authorizer = config_.Authorizer;
  // The session may outlive this object; the report then goes nowhere.
  std::weak_ptr<HTTPTransport> self = weak_from_this();
  o.OnConnectFailure = [self](const Error& err) {
    if (auto t = self.lock()) t->reportConnectFailure(err);
  };
  o.OnSessionLost = [self](const Error& err) {
    if (auto t = self.lock()) t->reportSessionLost(err);
  };
  return mcp::NewStreamableHTTPTransport(std::move(o));
}

void HTTPTransport::SetHealthCallback(HealthCallback callback) {
  std::lock_guard<std::mutex> lock(mu_);
  healthCallback_ = std::move(callback);
}

void HTTPTransport::reportConnectFailure(const Error& err) {
  // Copied under the lock and run outside it, so the callback may itself set a new one without
  // deadlock.
  HealthCallback cb;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cb = healthCallback_;
  }
  if (cb) cb(err);
}

void HTTPTransport::SetSessionLostCallback(HealthCallback callback) {
  std::lock_guard<std::mutex> lock(mu_);
  sessionLostCallback_ = std::move(callback);
}

void HTTPTransport::reportSessionLost(const Error& err) {
  HealthCallback cb;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cb = sessionLostCallback_;
  }
  if (cb) cb(err);
}

void HTTPTransport::Close() { httpClient_->CloseIdleConnections(); }

std::shared_ptr<HTTPTransport> NewHTTPTransport(HTTPTransportConfig config) {
  config = withDefaults(std::move(config));
  mcp::HTTPClientConfig cc;
  cc.MaxConns = config.MaxIdleConns;
  cc.IdleConnTimeout = toMillis(config.IdleConnTimeout);
  cc.RequestTimeout = toMillis(config.RequestTimeout);
  if (!config.Headers.empty()) {
    // The lambda holds its own copy of the headers, so it stays valid after config is moved below.
    cc.Headers = [sender = headerTransport{config.Headers}](mcp::HeaderList& h) {
      sender.RoundTrip(h);
    };
  }
  auto client = mcp::HTTPClient::New(std::move(cc));
  return std::make_shared<HTTPTransport>(std::move(config), std::move(client));
}

}  // namespace zorvel::daemon::transport
