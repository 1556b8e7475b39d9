// An MCP client session over one transport: the initialize handshake,
// tools/list, tools/call, and answers to the server's own requests.
// Thread-safety: every public method may be called from many threads at
// once; one reader matches responses to waiters by id.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "errors/errors.h"
#include "mcp/transport.h"

namespace zorvel::mcp {

constexpr char kClientName[] = "zorvel";
constexpr char kClientVersion[] = "v1.0.0";
// The version offered at initialize: the newest spoken.
constexpr char kProtocolVersion[] = "2025-11-25";
// Every version a server may answer with, newest first.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                         "2024-11-05"};

// What a caller may add to one tools/call; every member is optional.
struct CallHooks {
  // The params of each notifications/progress the server sends for the
  // call, in order, before the call returns. The session puts a token of
  // its own in the request (unique within the session); the params carry
  // that token, which the caller replaces with its own. Runs on the calling
  // thread (or, when the transport delivers the answer inside its send,
  // on that same thread), never on the transport's reader.
  std::function<void(const base::Json& params)> OnProgress;
  // Asked every kCancelCheck while the call waits: true gives the call up.
  // The server is told (notifications/cancelled for the request, or
  // tasks/cancel for a task) and the call fails with "cancelled".
  std::function<bool()> Cancelled;
};

// How often a waiting call asks its Cancelled hook.
constexpr std::chrono::milliseconds kCancelCheck{50};
// Progress notifications kept for a call that has not taken them yet; past
// that the oldest are dropped (each tells the whole progress so far).
constexpr std::size_t kMaxQueuedProgress = 64;

struct CallToolResult {
  std::vector<base::Json> Content;  // MCP content items, kept whole, in order
  bool IsError = false;
  bool HasContent = false;  // the server sent a "content" member
  // The result object exactly as the server sent it (structuredContent,
  // _meta and members this client does not know included); what every
  // face passes on.
  base::Json Whole = base::Json::object();
};

class Session {
 public:
  // Starts the transport, sends initialize and the initialized
  // notification. On failure the transport has been closed (a child it
  // started has ended) and no session remains. server_name names the
  // server in errors about what it sent.
  static Result<std::shared_ptr<Session>> Connect(std::unique_ptr<Transport> transport,
                                                  Deadline deadline,
                                                  const std::string& server_name = "");
  virtual ~Session() = default;

  // One tools/list request, no cursor; the first page of Tool objects whole.
  virtual Result<std::vector<base::Json>> ListTools(Deadline deadline) = 0;
  // tools/call with the name and arguments unchanged.
  virtual Result<CallToolResult> CallTool(const std::string& name, const base::Json& arguments,
                                          Deadline deadline) = 0;
  // The same, with progress and cancellation. A tool the server listed with
  // execution.taskSupport "required" (and a server that takes task calls)
  // is called as a task: created, polled at the server's interval until it
  // ends, and its result returned like a plain call's.
  virtual Result<CallToolResult> CallTool(const std::string& name, const base::Json& arguments,
                                          Deadline deadline, const CallHooks& hooks) = 0;
  // The initialize result the server sent (serverInfo, capabilities, ...).
  virtual const base::Json& ServerInitializeResult() const = 0;
  // Ends the session and its transport; idempotent.
  virtual void Close() = 0;
  // True once the transport has died or Close was called.
  virtual bool Closed() const = 0;
};

}  // namespace zorvel::mcp
