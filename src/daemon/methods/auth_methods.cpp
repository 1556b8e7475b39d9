/*
 * Handles the login requests that reach the daemon over IPC. A login takes two calls: begin checks
 * the request and returns the authorization URL and a state value from the OAuth manager; finish
 * hands that state and the code back to the manager, which names the server, and then starts it.
 * Status and logout work on the logins the manager keeps. Server definitions are loaded afresh at
 * each use, not held between calls.
 */
#include "daemon/methods/auth_methods.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/timefmt.h"
#include "config/servers.h"
#include "daemon/auth/oauth_manager.h"
#include "daemon/auth/oauth_text.h"
#include "daemon/ipc_server.h"
#include "daemon/lifecycle/lifecycle_manager.h"
#include "daemon/methods/method_params.h"

namespace zorvel::daemon {
namespace {

// A login's discovery and registration, or its code exchange, each take
// at most a few bounded HTTP exchanges.
constexpr auto kLoginStepLimit = std::chrono::seconds(60);

// Measured on the steady clock, so a change of the system time neither shortens nor stretches the
// limit; each call gives a fresh 60 seconds.
auth::Deadline stepDeadline() { return std::chrono::steady_clock::now() + kLoginStepLimit; }

Result<std::shared_ptr<auth::OAuthManager>> authOf(LifecycleManager& lm) {
  auto a = lm.Auth();
  if (!a) return Failf("this daemon keeps no logins");
  return a;
}

// The server's HTTP definition.
Result<config::ServerConfig> httpDefinition(LifecycleManager& lm, const std::string& server) {
  auto defs = config::LoadMcpServers(lm.Settings());
  if (!defs) return Fail(defs.error().Wrap("failed to load MCP server configs"));
  auto it = defs->McpServers.find(server);
  if (it == defs->McpServers.end()) return Fail(ServerNotFound(server));
  if (!it->second.IsHTTP()) {
    return Failf("server {} is not an HTTP server; only remote servers log in", server);
  }
  return it->second;
}

// Takes Unix seconds; 0 means no known expiry and gives an empty text, not a date in 1970.
std::string expiryText(int64_t at) {
  if (at == 0) return "";
  return base::FormatRFC3339Nano(std::chrono::system_clock::time_point(std::chrono::seconds(at)));
}

base::Json stateJSON(const std::string& name, const config::ServerConfig& def,
                     const auth::AuthState& a) {
  base::Json j = base::Json::object();
  j["name"] = name;
  j["url"] = def.URL;
  // Where `auth login` listens for the browser's return; 0: any port.
  j["redirect_port"] = def.OAuth.RedirectPort;
  j["logged_in"] = a.LoggedIn;
  j["login_required"] = a.LoginRequired;
  // Expiry, scopes, issuer and can_refresh appear only while logged in, so a reader must not
  // expect these keys in each entry.
  if (a.LoggedIn) {
    j["expires_at"] = expiryText(a.ExpiresAt);
    j["scopes"] = a.Scopes;
    j["issuer"] = a.Issuer;
    j["can_refresh"] = a.CanRefresh;
  }
  return j;
}

// Turns a failed Get into an invalid params error and passes success on, so a handler can check
// one field per ZV_TRY.
Status paramError(const Status& st) {
  if (!st) return Fail(InvalidParams(st.error()));
  return {};
}

}  // namespace

Result<base::Json> handleAuthBegin(LifecycleManager& lm, std::string_view params) {
  auto p = ParamsObject::Parse(params, "AuthBeginParams");
  if (!p) return Fail(InvalidParams(p.error()));
  std::string server, redirect;
  ZV_TRY(paramError(p->Get("server", &server)));
  ZV_TRY(paramError(p->Get("redirect_uri", &redirect)));
  if (server.empty()) return Fail(InvalidParams(Error("server is required")));
  // The code comes back only to a listener of this machine.
  auto r = auth::ParseURL(redirect);
  // A missing redirect_uri leaves the text empty and is refused here too, as it has no http
  // scheme.
  if (!r || r->Scheme != "http" || !auth::IsLoopbackHost(r->Host) || !r->Query.empty()) {
    return Fail(InvalidParams(Error("redirect_uri must be an http URL on a loopback address")));
  }
  ZV_ASSIGN_OR_RETURN(auto a, authOf(lm));
  ZV_ASSIGN_OR_RETURN(config::ServerConfig def, httpDefinition(lm, server));
  auth::ServerTarget target;
  target.Name = server;
  target.URL = def.URL;
  target.Headers = def.Headers;
  target.Client = {def.OAuth.ClientID, def.OAuth.ClientSecret, def.OAuth.Scopes};
  auto started = a->Begin(target, redirect, stepDeadline());
  if (!started) return Fail(started.error().Wrap(fmt::format("failed to begin the login of {}", server)));
  return base::Json{{"authorization_url", started->AuthorizationURL}, {"state", started->State}};
}

Result<base::Json> handleAuthFinish(LifecycleManager& lm, std::string_view params) {
  auto p = ParamsObject::Parse(params, "AuthFinishParams");
  if (!p) return Fail(InvalidParams(p.error()));
  std::string state, code;
  ZV_TRY(paramError(p->Get("state", &state)));
  ZV_TRY(paramError(p->Get("code", &code)));
  ZV_ASSIGN_OR_RETURN(auto a, authOf(lm));
  ZV_ASSIGN_OR_RETURN(std::string server, a->Finish(state, code, stepDeadline()));
  base::Json out = base::Json::object();
  out["server"] = server;
  // The server that waited for its login starts now.
  Status st = lm.StartServer(Context::WithTimeout(kStartTimeout), server);
  // Finish has already exchanged the code, so a failed start is reported inside a successful
  // answer; returning an error would hide that the login itself worked.
  out["started"] = static_cast<bool>(st);
  if (!st) out["start_error"] = st.error().Text();
  // ListTools may answer from the cache even when the start failed, so the count is given only
  // when st is good as well.
  if (auto tools = lm.ListTools(server); st && tools) {
    out["tool_count"] = static_cast<int64_t>(tools->size());
  }
  // The definition is read again after the start; if it is gone or no longer HTTP by then, both
  // keys are left out and the answer still succeeds.
  if (auto def = httpDefinition(lm, server)) {
    const auth::AuthState s = a->State(server, def->URL);
    out["expires_at"] = expiryText(s.ExpiresAt);
    out["scopes"] = s.Scopes;
  }
  return out;
}

Result<base::Json> handleAuthStatus(LifecycleManager& lm, std::string_view params) {
  auto p = ParamsObject::Parse(params, "AuthStatusParams");
  if (!p) return Fail(InvalidParams(p.error()));
  std::string server;
  ZV_TRY(paramError(p->Get("server", &server)));
  ZV_ASSIGN_OR_RETURN(auto a, authOf(lm));
  base::Json list = base::Json::array();
  // A named server that is unknown or not HTTP is an error, while the full list skips servers that
  // are not HTTP.
  if (!server.empty()) {
    ZV_ASSIGN_OR_RETURN(config::ServerConfig def, httpDefinition(lm, server));
    list.push_back(stateJSON(server, def, a->State(server, def.URL)));
  } else {
    auto defs = config::LoadMcpServers(lm.Settings());
    if (!defs) return Fail(defs.error().Wrap("failed to load MCP server configs"));
    for (const auto& [name, def] : defs->McpServers) {
      if (def.IsHTTP()) list.push_back(stateJSON(name, def, a->State(name, def.URL)));
    }
  }
  return base::Json{{"servers", std::move(list)}};
}

Result<base::Json> handleAuthLogout(LifecycleManager& lm, std::string_view params) {
  auto p = ParamsObject::Parse(params, "AuthLogoutParams");
  if (!p) return Fail(InvalidParams(p.error()));
  std::string server;
  ZV_TRY(paramError(p->Get("server", &server)));
  if (server.empty()) return Fail(InvalidParams(Error("server is required")));
  ZV_ASSIGN_OR_RETURN(auto a, authOf(lm));
  // Read before Logout, which forgets the login; afterwards it could not tell whether there had
  // been one.
  const bool had = a->Logins().contains(server);
  std::string revoke_error;
  ZV_ASSIGN_OR_RETURN(bool revoked, a->Logout(server, stepDeadline(), &revoke_error));
  // A session opened with the forgotten tokens ends with them.
  if (lm.GetServer(server)) (void)lm.StopServer(Context::Background(), server);
  base::Json out = {{"server", server}, {"had_login", had}, {"revoked", revoked}};
  if (!revoke_error.empty()) out["revoke_error"] = revoke_error;
  return out;
}

base::Json LoginSummary(auth::OAuthManager& auth) {
  base::Json out = base::Json::object();
  for (const auto& [name, s] : auth.Logins()) {
    base::Json j = {{"has_token", s.LoggedIn}};
    // Left out when unknown, unlike in stateJSON, where a logged-in server without an expiry gets
    // an empty text.
    if (s.ExpiresAt != 0) j["expires_at"] = expiryText(s.ExpiresAt);
    out[name] = std::move(j);
  }
  return out;
}

// The handlers keep lm by reference, so the manager must outlive their use by the server.
void RegisterAuthMethods(IPCServer& server, LifecycleManager& lm) {
  server.RegisterMethod("auth.begin", [&lm](std::string_view p) {
    return ToHandlerResult(handleAuthBegin(lm, p));
  });
  server.RegisterMethod("auth.finish", [&lm](std::string_view p) {
    return ToHandlerResult(handleAuthFinish(lm, p));
  });
  server.RegisterMethod("auth.status", [&lm](std::string_view p) {
    return ToHandlerResult(handleAuthStatus(lm, p));
  });
  server.RegisterMethod("auth.logout", [&lm](std::string_view p) {
    return ToHandlerResult(handleAuthLogout(lm, p));
  });
}

}  // namespace zorvel::daemon
