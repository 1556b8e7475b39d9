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

// A server's answer to one request: its result, or the JSON-RPC error
// object it sent instead (code, message and data kept whole).
struct Answer {
  base::Json Result;
  base::Json Error;  // null unless the server answered with an error
  bool IsError() const { return !Error.is_null(); }
};

// Pages of one list method followed through nextCursor at most; a server
// that keeps giving cursors gets its first pages only.
constexpr int kMaxListPages = 100;
// Items of one list kept at most, across its pages.
constexpr std::size_t kMaxListItems = 10000;

// Called with each notification the server sends (a message with a method
// and no id), on the transport's reader thread: it must not block, and
// must not make requests on the session (their answers come on that
// thread).
using NotificationHandler = std::function<void(const base::Json& message)>;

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
  // One request with params as given (null: none). A JSON-RPC error the
  // server answers with is an Answer, not a failure; failures are the
  // session's own (closed, timed out, an invalid answer).
  virtual Result<Answer> Ask(const std::string& method, const base::Json& params,
                             Deadline deadline) = 0;
  // Every item of member over the pages of a list method (resources/list,
  // resources/templates/list, prompts/list), following nextCursor within
  // kMaxListPages and kMaxListItems; a repeated cursor ends the walk. The
  // server's error answer fails it with "server error N: message".
  virtual Result<std::vector<base::Json>> ListAll(const std::string& method,
                                                  const std::string& member,
                                                  Deadline deadline) = 0;
  Result<std::vector<base::Json>> ListResources(Deadline deadline) {
    return ListAll("resources/list", "resources", deadline);
  }
  Result<std::vector<base::Json>> ListResourceTemplates(Deadline deadline) {
    return ListAll("resources/templates/list", "resourceTemplates", deadline);
  }
  Result<std::vector<base::Json>> ListPrompts(Deadline deadline) {
    return ListAll("prompts/list", "prompts", deadline);
  }
  Result<Answer> ReadResource(const std::string& uri, Deadline deadline) {
    return Ask("resources/read", base::Json{{"uri", uri}}, deadline);
  }
  // arguments: an object of strings, or null for none.
  Result<Answer> GetPrompt(const std::string& name, const base::Json& arguments,
                           Deadline deadline) {
    base::Json params = {{"name", name}};
    if (!arguments.is_null()) params["arguments"] = arguments;
    return Ask("prompts/get", std::move(params), deadline);
  }
  // params: completion/complete's own ({"ref", "argument", "context"}).
  Result<Answer> Complete(const base::Json& params, Deadline deadline) {
    return Ask("completion/complete", params, deadline);
  }
  Result<Answer> Subscribe(const std::string& uri, bool subscribe, Deadline deadline) {
    return Ask(subscribe ? "resources/subscribe" : "resources/unsubscribe",
               base::Json{{"uri", uri}}, deadline);
  }
  // Replaces the notification handler (none at first).
  virtual void SetNotificationHandler(NotificationHandler handler) = 0;
  // The initialize result the server sent (serverInfo, capabilities, ...).
  virtual const base::Json& ServerInitializeResult() const = 0;
  // Ends the session and its transport; idempotent.
  virtual void Close() = 0;
  // True once the transport has died or Close was called.
  virtual bool Closed() const = 0;
};

}  // namespace zorvel::mcp
