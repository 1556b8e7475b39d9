// The pin methods of the IPC (and of the gateway, which calls the same
// functions): "pins" lists pinned, changed and new tools, "pins.diff" shows
// member by member how a tool's current definition differs from its pin,
// and "trust" accepts the current definitions of one tool, one server's
// tools or every server's.
// Thread-safety: the handlers run concurrently on connection threads; the
// pin store and the manager lock themselves.
#pragma once

#include <string_view>

#include "base/json.h"
#include "errors/errors.h"

namespace zorvel::daemon {

class IPCServer;
class LifecycleManager;

void RegisterPinMethods(IPCServer& server, LifecycleManager& lm);

// {"mode", "file", "tools": [{"name", "state", "sha256", "pinned_at",
// "current_sha256"}]} for one server ("server") or all, by name.
Result<base::Json> handlePins(LifecycleManager& lm, std::string_view params);
// {"name", "state", "pinned", "current", "changes": [{"member", "pinned",
// "current"}]} for "tool" (server.tool); a member absent on one side is
// left out of its change.
Result<base::Json> handlePinsDiff(LifecycleManager& lm, std::string_view params);
// {"trusted": [full names whose pin moved]} for "target" (a server or
// server.tool) or "all".
Result<base::Json> handleTrust(LifecycleManager& lm, std::string_view params);

}  // namespace zorvel::daemon
