// The tool methods of the IPC: "tools" (the per-server catalogue, or the
// tools of one server or of all; with "profile", the tools that profile
// sees, of one server or of all) and "exec" (one tool call, starting or
// restarting its server when needed). BuildServerCatalog also serves the
// gateway.
// Thread-safety: the handlers run concurrently on connection threads; a
// tool call holds no lock while it runs.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "daemon/methods/call_record.h"
#include "errors/errors.h"

namespace zorvel::mcp {
struct CallToolResult;
struct CallHooks;
}

namespace zorvel::daemon {

class IPCServer;
class LifecycleManager;

void RegisterToolMethods(IPCServer& server, LifecycleManager& lm);

// One {"name", "type", "tool_count", "state"} line per defined server.
Result<base::Json> BuildServerCatalog(LifecycleManager& lm);

Result<base::Json> handleTools(LifecycleManager& lm, std::string_view params);
Result<base::Json> handleExec(LifecycleManager& lm, std::string_view params);

// Why a tool call through CallToolStartingServer failed, and the error of
// that step; each caller words its own messages.
struct ToolCallFailure {
  enum StepKind {
    kStart,
    kNotAvailable,
    kRestart,
    kNotAvailableAfterRestart,
    kNoSession,
    kCall,
    kChanged  // refused: the tool changed since it was approved
  } Step;
  Error Cause;
};

// The error a failed CallToolStartingServer gives its caller: "failed to
// start server %s: %w", "failed to restart server %s: %w", "tool execution
// failed: %w", or the step's own error.
Error ToolCallError(const ToolCallFailure& f, const std::string& server);

// Calls a tool of a server, starting it first when it has no entry and
// again when it is idle or stopped (the once-only start: concurrent callers
// share one start), counting the call in flight so the idle checker leaves
// the server alone, which also renews its last-active time. who prefixes the
// log lines ("handleExec"); caller is who the call is recorded for (every
// call, failed ones too, appends one line to the call record). hooks (may
// be null) carry the caller's progress and cancellation to the session; a
// call cancelled before it reaches its server fails with kCall "cancelled".
tl::expected<mcp::CallToolResult, ToolCallFailure> CallToolStartingServer(
    LifecycleManager& lm, const std::string& server, const std::string& tool,
    const base::Json& args, std::string_view who, const CallCaller& caller,
    const mcp::CallHooks* hooks = nullptr);

// {"content": [...], "is_error": true}, each left out when empty or false,
// beside every other member of the server's result (structuredContent,
// _meta, ...) as it gave them.
base::Json ExecResultJSON(const mcp::CallToolResult& result);

}  // namespace zorvel::daemon
