// A message channel to one MCP server, shared by the session and the two
// transports (stdio child, Streamable HTTP).
// Thread-safety: Send may be called from many threads at once; the handlers
// passed to Start may be called from a transport-owned thread or from the
// thread inside Send, never after Close has returned.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "errors/errors.h"

namespace zorvel::mcp {

using Clock = std::chrono::steady_clock;
// No value: no deadline.
using Deadline = std::optional<Clock::time_point>;

// Called with every JSON-RPC message the server sends (responses, requests
// and notifications), in arrival order per stream.
using MessageHandler = std::function<void(base::Json message)>;
// Called once when the transport can carry nothing more (child exited,
// stream broken); pending requests must then fail at once.
using ClosedHandler = std::function<void(const Error& why)>;
// Called when the server sent text that is no message but may be a
// response: id names the request it answers (read from the text, or over
// HTTP the request whose answer carried it), or is null when it may answer
// any request still waiting. Those requests must then fail at once: no
// other answer to them will come.
using InvalidHandler = std::function<void(const base::Json& id, const std::string& why)>;

class Transport {
 public:
  virtual ~Transport() = default;

  // Opens the channel (starts the child, or prepares the HTTP client).
  virtual Status Start(MessageHandler on_message, ClosedHandler on_closed,
                       InvalidHandler on_invalid) = 0;
  // For owners that match no requests to answers: invalid text is dropped.
  Status Start(MessageHandler on_message, ClosedHandler on_closed) {
    return Start(std::move(on_message), std::move(on_closed), nullptr);
  }

  // Sends one message. For HTTP this may block until the POST's answer has
  // been read, delivering the messages it carries to on_message first; it
  // gives up at the deadline with an ErrorKind::kTimeout error.
  virtual Status Send(const base::Json& message, Deadline deadline) = 0;

  // Called by the session after a successful initialize with the protocol
  // version agreed, for transports that must echo it.
  virtual void SetProtocolVersion(const std::string& /*version*/) {}

  // Ends the channel (stdio: close input, 5 s, SIGTERM, 5 s, kill; HTTP:
  // DELETE the session). Idempotent.
  virtual void Close() = 0;
};

}  // namespace zorvel::mcp
