// The OAuth methods of the IPC: "auth.begin" starts a login of an HTTP
// server (the CLI's loopback address in, the authorization page's URL
// out), "auth.finish" takes the code the browser brought back, stores the
// tokens and starts the server, "auth.status" tells which servers hold a
// login and until when, and "auth.logout" revokes and forgets one. No
// answer ever carries a token or a code.
// Thread-safety: the handlers run concurrently on connection threads; the
// OAuth manager and the lifecycle manager lock themselves.
#pragma once

#include <string_view>

#include "base/json.h"
#include "errors/errors.h"

namespace zorvel::auth {
class OAuthManager;
}

namespace zorvel::daemon {

class IPCServer;
class LifecycleManager;

void RegisterAuthMethods(IPCServer& server, LifecycleManager& lm);

// {"authorization_url", "state"} for {"server", "redirect_uri"}.
Result<base::Json> handleAuthBegin(LifecycleManager& lm, std::string_view params);
// {"server", "started", "start_error", "tool_count", "expires_at", "scopes"}
// for {"state", "code"}.
Result<base::Json> handleAuthFinish(LifecycleManager& lm, std::string_view params);
// {"servers": [{"name", "url", "redirect_port", "logged_in", "login_required",
// "expires_at", "scopes", "issuer", "can_refresh"}]} for every HTTP server, or "server".
Result<base::Json> handleAuthStatus(LifecycleManager& lm, std::string_view params);
// {"server", "had_login", "revoked", "revoke_error"} for {"server"}.
Result<base::Json> handleAuthLogout(LifecycleManager& lm, std::string_view params);

// Whether each server with stored tokens has a token and when it expires,
// by name, for the settings views.
base::Json LoginSummary(auth::OAuthManager& auth);

}  // namespace zorvel::daemon
