// The catalogue methods of the IPC, which the MCP face (`zorvel mcp`) uses:
// "catalogue" (every known tool with its schema, and the catalogue's
// version), "catalogue.load" (loads, in the background, the defined
// servers whose tools are not known yet; answers at once), "catalogue.wait" (a long poll answering when the version passes
// the caller's, or at a time-out) and "catalogue.call" (a call to a tool
// named by server and tool, with no registry resolution, so a tool known
// only from the cache can be called; its server is started once).
// "catalogue.call" with "progress": true writes each notifications/progress
// of the server for the call on the connection before the answer, as a
// JSON-RPC notification whose params are the server's (its token is the
// session's own, for the caller to replace). A caller that closes its
// connection cancels the call: the server is told, and nothing is answered.
// "catalogue.call" may name the face's "profile" and "session", which the
// call record keeps. The gateway's /mcp calls the same functions directly.
// Thread-safety: the handlers run concurrently on connection threads; a
// call holds no lock while its tool runs.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "config/profiles.h"
#include "daemon/methods/call_record.h"
#include "errors/errors.h"

namespace zorvel::mcp {
struct CallToolResult;
struct CallHooks;
}

namespace zorvel::daemon {

class IPCServer;
class LifecycleManager;

// The longest wait "catalogue.wait" grants; longer asks are cut to it.
constexpr std::chrono::milliseconds kCatalogueWaitLimit{60000};

void RegisterCatalogueMethods(IPCServer& server, LifecycleManager& lm);

// {"version": N, "tools": [{"server", "name", "description", "inputSchema",
// "definition"}]}, "definition" being the MCP Tool object whole,
// the version read before the tools, so a change made while they are read
// moves the version past the one given. profile (may be null) keeps only
// its tools. The method takes "profile" (a name) for it.
Result<base::Json> CatalogueJSON(LifecycleManager& lm, const config::Profile* profile = nullptr);

// The tool's result as its server gave it (every member kept; "content"
// added, empty, when the server left it out).
// Errors: "failed to start server %s: %w", "failed to restart server %s:
// %w", "tool execution failed: %w", or the step's own error.
// caller is who the call is recorded for; hooks (may be null) carry the
// caller's progress and cancellation.
Result<base::Json> CallCatalogueTool(LifecycleManager& lm, const std::string& server,
                                     const std::string& tool, const base::Json& arguments,
                                     const CallCaller& caller,
                                     const mcp::CallHooks* hooks = nullptr);

// The result object a face passes on for a call through the catalogue.
base::Json CallToolResultJSON(const mcp::CallToolResult& result);

// params {"profile"?}: CatalogueJSON.
Result<base::Json> handleCatalogue(LifecycleManager& lm, std::string_view params);
Result<base::Json> handleCatalogueWait(LifecycleManager& lm, std::string_view params);
// caller_gone and notify (may be empty) are the IPC call's own (IPCServer::Call).
// With "profile", a tool outside it is refused as "Unknown tool: server.tool".
Result<base::Json> handleCatalogueCall(
    LifecycleManager& lm, std::string_view params, const std::function<bool()>& caller_gone = {},
    const std::function<bool(const base::Json&)>& notify = {});

}  // namespace zorvel::daemon
