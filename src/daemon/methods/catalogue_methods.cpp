/*
 * Serves the tool catalogue over the IPC: listing it, waiting for it to change, asking for a
 * background load and calling a tool. The handlers check the JSON params and then hand over to
 * CatalogueJSON or CallCatalogueTool, which take plain arguments and need no IPC connection. The
 * version in a listing is what a client gives to the wait; the wait answers with a version alone,
 * so the client must list again to see the tools. Registration ties the handlers to their method
 * names and to one LifecycleManager.
 */
#include "daemon/methods/catalogue_methods.h"

#include <algorithm>

#include "base/log.h"
#include "daemon/lifecycle/background_loader.h"
#include "daemon/ipc_server.h"
#include "daemon/lifecycle/lifecycle_manager.h"
#include "daemon/methods/method_params.h"
#include "daemon/methods/profile_param.h"
#include "daemon/methods/tool_catalogue.h"
#include "daemon/methods/tool_methods.h"
#include "mcp/session.h"

namespace zorvel::daemon {

Result<base::Json> CatalogueJSON(LifecycleManager& lm, const config::Profile* profile) {
  // Must stay ahead of BuildToolCatalogue. If the version goes from 7 to 8 while the tools are
  // read, the answer says 7 and a wait past 7 returns at once; read afterwards, it would say 8
  // over a possibly older list, and the change would be missed.
  const uint64_t version = lm.Version().Get();
  ZV_ASSIGN_OR_RETURN(auto tools, BuildToolCatalogue(lm));
  base::Json list = base::Json::array();
  for (auto& t : tools) {
    // Filter before the moves below, which empty t's strings.
    if (profile && !config::ProfileAllowsTool(*profile, t.Server, t.Name)) continue;
    base::Json j = base::Json::object();
    j["server"] = std::move(t.Server);
    j["name"] = std::move(t.Name);
    j["description"] = std::move(t.Description);
    j["inputSchema"] = std::move(t.InputSchema);
    j["definition"] = std::move(t.Tool);
    // Written only when true, so a reader must take a missing "blocked" as false.
    if (t.Blocked) j["blocked"] = true;
    list.push_back(std::move(j));
  }
  base::Json out = base::Json::object();
  out["version"] = version;
  out["tools"] = std::move(list);
  return out;
}

Result<base::Json> CallCatalogueTool(LifecycleManager& lm, const std::string& server,
                                     const std::string& tool, const base::Json& arguments,
                                     const CallCaller& caller, const mcp::CallHooks* hooks) {
  auto result =
      CallToolStartingServer(lm, server, tool, arguments, "handleCatalogueCall", caller, hooks);
  // The server name goes along so that the error text can name the server.
  if (!result) return Fail(ToolCallError(result.error(), server));
  return CallToolResultJSON(*result);
}

base::Json CallToolResultJSON(const mcp::CallToolResult& result) {
  // Anything but an object in Whole is replaced by {}, so the answer is an object in either case
  // and contains() and the insertion below are valid.
  base::Json out = result.Whole.is_object() ? result.Whole : base::Json::object();
  // Clients read "content" as always present; a server that left it out
  // gave none.
  if (!out.contains("content")) out["content"] = base::Json::array();
  return out;
}

Result<base::Json> handleCatalogue(LifecycleManager& lm, std::string_view params) {
  // Without params: the whole catalogue, as before profiles.
  if (params.find_first_not_of(" \t\r\n") == std::string_view::npos) return CatalogueJSON(lm);
  // Blank params returned above; from here the text must parse, or the caller gets an
  // invalid-params error.
  auto p = ParamsObject::Parse(params, "CatalogueParams");
  if (!p) return Fail(InvalidParams(p.error()));
  ZV_ASSIGN_OR_RETURN(auto profile, ProfileParam(lm, *p));
  // The pointer refers to the local profile, which lives until CatalogueJSON returns; null lists
  // every tool.
  return CatalogueJSON(lm, profile ? &*profile : nullptr);
}

Result<base::Json> handleCatalogueWait(LifecycleManager& lm, std::string_view params) {
  auto p = ParamsObject::Parse(params, "CatalogueWaitParams");
  if (!p) return Fail(InvalidParams(p.error()));
  int64_t version = 0;
  int64_t timeout_ms = 0;
  if (auto st = p->Get("version", &version); !st) return Fail(InvalidParams(st.error()));
  if (auto st = p->Get("timeout_ms", &timeout_ms); !st) return Fail(InvalidParams(st.error()));
  // Out-of-range waits are adjusted, not refused: 90000 becomes 60000, and -5 becomes 0.
  const auto timeout = std::clamp(std::chrono::milliseconds(timeout_ms),
                                  std::chrono::milliseconds(0), kCatalogueWaitLimit);
  base::Logf("handleCatalogueWait: waiting for a version past {} for up to {} ms", version,
             timeout.count());
  // A negative version is raised to 0 before the cast; -1 would otherwise turn into the largest
  // uint64_t, which no real version gets past.
  const uint64_t now =
      lm.Version().WaitPast(static_cast<uint64_t>(std::max<int64_t>(version, 0)), timeout);
  base::Json out = base::Json::object();
  // The answer has the same shape after a change and after a time-out; the caller tells them apart
  // by comparing this number with the one it sent.
  out["version"] = now;
  return out;
}

Result<base::Json> handleCatalogueCall(LifecycleManager& lm, std::string_view params,
                                       const std::function<bool()>& caller_gone,
                                       const std::function<bool(const base::Json&)>& notify) {
  auto p = ParamsObject::Parse(params, "CatalogueCallParams");
  if (!p) return Fail(InvalidParams(p.error()));
  std::string server;
  std::string tool;
  std::optional<base::Json> arguments;
  bool progress = false;
  if (auto st = p->Get("server", &server); !st) return Fail(InvalidParams(st.error()));
  if (auto st = p->Get("tool", &tool); !st) return Fail(InvalidParams(st.error()));
  if (auto st = p->Get("arguments", &arguments); !st) return Fail(InvalidParams(st.error()));
  if (auto st = p->Get("progress", &progress); !st) return Fail(InvalidParams(st.error()));
  // Kept as plain text for the call record; the profile that decides access is looked up
  // separately by ProfileParam below.
  std::string profile_name;
  std::string session;
  if (auto st = p->Get("profile", &profile_name); !st) return Fail(InvalidParams(st.error()));
  if (auto st = p->Get("session", &session); !st) return Fail(InvalidParams(st.error()));
  if (server.empty() || tool.empty()) {
    return Fail(InvalidParams(Error("server and tool are required")));
  }
  ZV_ASSIGN_OR_RETURN(auto profile, ProfileParam(lm, *p));
  // Checked before the call, so a refused tool neither runs nor causes its server to be started.
  if (profile && !config::ProfileAllowsTool(*profile, server, tool)) {
    return Fail(Error(fmt::format("Unknown tool: {}.{}", server, tool)));
  }
  base::Logf("handleCatalogueCall: calling {}.{}", server, tool);
  // A notification that cannot be written means the caller is not reading:
  // the call is given up as if the caller had gone.
  bool unwritable = false;
  mcp::CallHooks hooks;
  // Captures locals by reference, so hooks must not be used once this function has returned.
  // caller_gone may be an empty function, which would throw if called, hence the test first.
  hooks.Cancelled = [&] { return unwritable || (caller_gone && caller_gone()); };
  if (progress && notify) {
    hooks.OnProgress = [&](const base::Json& upstream) {
      // After one failed write nothing more is sent; the flag also makes Cancelled true.
      if (unwritable) return;
      base::Json note = {{"jsonrpc", "2.0"}, {"method", "notifications/progress"}};
      note["params"] = upstream;
      if (!notify(note)) unwritable = true;
    };
  }
  // Omitted arguments are passed on as JSON null, not as an empty object.
  auto result = CallCatalogueTool(lm, server, tool, arguments ? *arguments : base::Json(nullptr),
                                  CallCaller::Mcp(std::move(profile_name), std::move(session)), &hooks);
  // This only adds a log line; the failed result is still returned below. A call that succeeded is
  // not logged as cancelled, even if its caller has left.
  if (!result && (unwritable || (caller_gone && caller_gone()))) {
    base::Logf("handleCatalogueCall: {}.{} cancelled: its caller has gone", server, tool);
  }
  return result;
}

// The lambdas hold lm by reference, so it must outlive the registered methods.
void RegisterCatalogueMethods(IPCServer& server, LifecycleManager& lm) {
  server.RegisterMethod(
      "catalogue", [&lm](std::string_view p) { return ToHandlerResult(handleCatalogue(lm, p)); });
  server.RegisterMethod("catalogue.wait", [&lm](std::string_view p) {
    return ToHandlerResult(handleCatalogueWait(lm, p));
  });
  server.RegisterMethod("catalogue.load", [&lm](std::string_view) {
    lm.Loader().Request();
    return ToHandlerResult(Result<base::Json>(base::Json::object()));
  });
  // Registered through RegisterCallMethod because this handler alone needs the connection's
  // CallerGone and Notify.
  server.RegisterCallMethod("catalogue.call", [&lm](std::string_view p, const IPCServer::Call& call) {
    return ToHandlerResult(handleCatalogueCall(lm, p, call.CallerGone, call.Notify));
  });
}

}  // namespace zorvel::daemon
