// The MCP Streamable HTTP transport: every message is a POST to one
// endpoint, answered with one JSON message or an event stream that is read
// until the answer to the request arrives (a stream the server keeps open
// after that is ended by us soon after). No standalone server-to-client
// stream is opened. Close ends the server's session with a DELETE.
// When the server answers 404 to our session id (it forgot the session),
// the transport repeats the initialize handshake once and sends the request
// again on the new session; if that fails the transport is finished.
// Every MCP message read from an answer is capped at MaxMessageBytes.
// Thread-safety: Send may be called from many threads at once. Requests the
// server sends inside a stream are handed to the message handler on a
// transport-owned thread, so a handler that answers them with Send never
// holds up the stream that carried them.
#pragma once

#include <functional>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "mcp/http_client.h"
#include "mcp/transport.h"

namespace zorvel::mcp {

// Told when a request fails because no connection could be made, as long as
// no request has yet succeeded: that is, while the connection is opening.
using ConnectFailureHandler = std::function<void(const Error& why)>;
// Told once when the server ended our session and a new one could not be
// started; the transport's closed handler has already been told.
using SessionLostHandler = std::function<void(const Error& why)>;

// Puts credentials on each request and hears when the server refuses them.
// Both may block (a token refresh) up to the request's deadline; neither is
// called with a lock of the transport held.
class RequestAuthorizer {
 public:
  virtual ~RequestAuthorizer() = default;
  // The Authorization header's value for the next request; empty: none.
  virtual Result<std::string> Authorization(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
  // The server answered 401 to a request that carried sent (empty: none),
  // with this WWW-Authenticate value. True: new credentials are ready and
  // the request is sent once more; false: the refusal is not the
  // authorizer's business and the request fails with the server's answer;
  // an error: the request fails with it. again: the request was already
  // sent once more after a refusal.
  virtual Result<bool> Refused(const std::string& sent, const std::string& challenge,
                               std::optional<std::chrono::steady_clock::time_point> deadline,
                               bool again) = 0;
};

// The largest MCP message taken from an answer: a whole JSON body, or one
// event of an event stream. MCP messages are JSON-RPC texts of at most a
// few megabytes in practice (a tool list, a file's content); the cap keeps
// a broken or hostile server from taking the daemon's memory.
constexpr size_t kMaxMessageBytes = size_t{64} << 20;

struct StreamableHTTPOptions {
  std::string URL;
  // Shared with others when given; else one is made with the defaults.
  std::shared_ptr<HTTPClient> Client;
  ConnectFailureHandler OnConnectFailure;  // optional
  SessionLostHandler OnSessionLost;        // optional
  std::shared_ptr<RequestAuthorizer> Authorizer;  // optional
  size_t MaxMessageBytes = kMaxMessageBytes;
};

// "64 MiB", "512 KiB" or "100 bytes", for error texts about size limits.
std::string FormatByteSize(size_t bytes);

std::unique_ptr<Transport> NewStreamableHTTPTransport(StreamableHTTPOptions options);

}  // namespace zorvel::mcp
