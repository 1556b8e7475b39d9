// The tool methods of the IPC: "tools" (the per-server catalogue, or the
// tools of one server or of all) and "exec" (one tool call, starting or
// restarting its server when needed). BuildServerCatalog also serves the
// gateway.
// Thread-safety: the handlers run concurrently on connection threads; a
// tool call holds no lock while it runs.
#pragma once

#include <string_view>

#include "base/json.h"
#include "errors/errors.h"

namespace zorvel::daemon {

class IPCServer;
class LifecycleManager;

void RegisterToolMethods(IPCServer& server, LifecycleManager& lm);

// One {"name", "type", "tool_count", "state"} line per defined server.
Result<base::Json> BuildServerCatalog(LifecycleManager& lm);

Result<base::Json> handleTools(LifecycleManager& lm, std::string_view params);
Result<base::Json> handleExec(LifecycleManager& lm, std::string_view params);

}  // namespace zorvel::daemon
