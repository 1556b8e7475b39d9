// The transport of an HTTP MCP server: the MCP Streamable HTTP transport
// over an HTTP client with a fixed connection pool and request time limit,
// the definition's headers added to every request, a health callback
// through which the lifecycle manager learns that the endpoint refused the
// connection, and a session-lost callback through which it learns that the
// server ended the session and a new one could not be started. One is
// built per start of an HTTP server.
// Thread-safety: every method may be called from many threads at once; the
// HTTP client and its pool are shared by all requests of the session.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/duration.h"
#include "errors/errors.h"
#include "mcp/http_client.h"
#include "mcp/http_transport.h"
#include "mcp/transport.h"

namespace zorvel::daemon::transport {

// Zero fields take the values in the comments.
struct HTTPTransportConfig {
  std::string URL;                             // required: the endpoint
  std::map<std::string, std::string> Headers;  // none added
  int MaxIdleConns = 0;                        // 3: idle and in all, per host
  base::Duration IdleConnTimeout{0};           // 30 seconds
  base::Duration MaxConnLifetime{0};           // 5 minutes; not applied to connections
  base::Duration RequestTimeout{0};            // 60 seconds, each whole request
  // Credentials for every request (an OAuth login); none: only Headers.
  std::shared_ptr<mcp::RequestAuthorizer> Authorizer;
};

using HealthCallback = std::function<void(const Error& err)>;

// The header sender: puts each configured header on an outgoing request
// under its canonical name, replacing any value already set under it.
struct headerTransport {
  std::map<std::string, std::string> headers;
  void RoundTrip(mcp::HeaderList& request_headers) const;
};

class HTTPTransport : public std::enable_shared_from_this<HTTPTransport> {
 public:
  // Use NewHTTPTransport.
  HTTPTransport(HTTPTransportConfig config, std::shared_ptr<mcp::HTTPClient> client);

  // The MCP transport for one session over this endpoint. A refused or
  // failing endpoint surfaces on the first request of the handshake; a
  // refusal's error text contains "connection refused" and is also given
  // to the health callback.
  std::unique_ptr<mcp::Transport> Connect();
  void SetHealthCallback(HealthCallback callback);
  // Told, from the thread of the request that found out, when the server
  // forgot the session and starting a new one failed; the session is then
  // closed. Called without any lock of this object held.
  void SetSessionLostCallback(HealthCallback callback);
  // Closes the HTTP client's idle connections; always succeeds.
  void Close();
  const std::string& GetURL() const { return url_; }
  // The configuration with the defaults put in.
  const HTTPTransportConfig& Config() const { return config_; }

 private:
  void reportConnectFailure(const Error& err);
  void reportSessionLost(const Error& err);

  // Constant after construction.
  const HTTPTransportConfig config_;
  const std::string url_;
  const std::shared_ptr<mcp::HTTPClient> httpClient_;

  std::mutex mu_;
  // Guarded by mu_.
  HealthCallback healthCallback_;
  HealthCallback sessionLostCallback_;
};

// Fills the defaults, builds the pool (with the header sender in front when
// there are headers) and the client.
std::shared_ptr<HTTPTransport> NewHTTPTransport(HTTPTransportConfig config);

}  // namespace zorvel::daemon::transport
