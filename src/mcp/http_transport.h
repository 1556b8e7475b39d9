// The MCP Streamable HTTP transport: every message is a POST to one
// endpoint, answered with one JSON message or an event stream that is read
// until the answer to the request arrives. No standalone server-to-client
// stream is opened. Close ends the server's session with a DELETE.
// Thread-safety: Send may be called from many threads at once. Requests the
// server sends inside a stream are handed to the message handler on a
// transport-owned thread, so a handler that answers them with Send never
// holds up the stream that carried them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "mcp/http_client.h"
#include "mcp/transport.h"

namespace zorvel::mcp {

// Told when a request fails because no connection could be made, as long as
// no request has yet succeeded: that is, while the connection is opening.
using ConnectFailureHandler = std::function<void(const Error& why)>;

struct StreamableHTTPOptions {
  std::string URL;
  // Shared with others when given; else one is made with the defaults.
  std::shared_ptr<HTTPClient> Client;
  ConnectFailureHandler OnConnectFailure;  // optional
};

std::unique_ptr<Transport> NewStreamableHTTPTransport(StreamableHTTPOptions options);

}  // namespace zorvel::mcp
