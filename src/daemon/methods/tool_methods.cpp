/*
 * Lists the tools of the configured servers and runs calls on them, starting a stopped or idled
 * server first when needed. The "tools" method picks its source by its parameters: a profile's
 * view of the catalogue, a summary per server, or the manager's registry with the cache as
 * fallback. The "exec" method resolves a full name and goes through CallToolStartingServer, whose
 * failures name the step that went wrong so that ToolCallError can word them. Each pass through
 * CallToolStartingServer also tries to write one call record, whether the tool ran, was refused or
 * its server never started.
 */
#include "daemon/methods/tool_methods.h"

#include "base/log.h"
#include "config/servers.h"
#include "daemon/auth/oauth_manager.h"
#include "daemon/ipc_server.h"
#include "daemon/lifecycle/lifecycle_manager.h"
#include "daemon/lifecycle/managed_server.h"
#include "daemon/lifecycle/tool_pins.h"
#include "daemon/methods/method_params.h"
#include "daemon/methods/profile_param.h"
#include "daemon/methods/tool_catalogue.h"
#include "mcp/session.h"

namespace zorvel::daemon {
namespace {

// A missing member and one that is not a string both give "", so callers need no type check of
// their own.
std::string toolText(const base::Json& tool, const char* key) {
  auto it = tool.find(key);
  return it != tool.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One ToolInfo: the full name, the description when there is one; when
// verbose, every other member of the Tool object as its server gave it
// (input and output schemas, title, annotations, icons, _meta...).
base::Json toolInfo(const std::string& full_name, const base::Json& tool, bool verbose) {
  base::Json j = base::Json::object();
  if (verbose && tool.is_object()) {
    for (auto it = tool.begin(); it != tool.end(); ++it) {
      // A null schema carries nothing, so it is dropped rather than passed on as a member.
      if (it.key() == "inputSchema" && it->is_null()) continue;
      j[it.key()] = *it;
    }
    // Removed from the copy so that the check below alone decides: an empty or non-string
    // description does not slip through in verbose mode.
    j.erase("description");
  }
  // Set after the copy, because it has to replace the server's short name: "read" on server "fs"
  // becomes "fs.read".
  j["name"] = full_name;
  const std::string description = toolText(tool, "description");
  if (!description.empty()) j["description"] = description;
  return j;
}

// An idle checker that idles a server between its restart and the call
// would otherwise fail the call; this many tries are made.
constexpr int kExecAttempts = 3;

base::Json execResult(const mcp::CallToolResult& result) {
  // Every member of the result as the server gave it (structuredContent,
  // _meta, ...), with "content" and the error flag in ExecResult's form.
  base::Json out = base::Json::object();
  // When Whole is not an object, the answer is built from Content and IsError alone.
  if (result.Whole.is_object()) {
    for (auto it = result.Whole.begin(); it != result.Whole.end(); ++it) {
      if (it.key() != "content" && it.key() != "isError") out[it.key()] = *it;
    }
  }
  if (!result.Content.empty()) out["content"] = result.Content;
  // Written only when set, so a missing "is_error" means the tool reported no error.
  if (result.IsError) out["is_error"] = true;
  return out;
}

// An entry counts as live unless it is an "error" entry without tools.
bool liveEntry(const ManagedServer& entry) {
  return entry.GetState() != ServerState::StateError || !entry.Tools.empty();
}

}  // namespace

Result<base::Json> BuildServerCatalog(LifecycleManager& lm) {
  auto defs = config::LoadMcpServers(lm.Settings());
  if (!defs) return Fail(defs.error().Wrap("failed to load MCP server configs"));
  auto cache = lm.GetCache();

  base::Json list = base::Json::array();
  for (const auto& [name, def] : defs->McpServers) {
    base::Json line = base::Json::object();
    line["name"] = name;
    line["type"] = def.IsHTTP() ? "http" : "stdio";
    auto entry = lm.GetServer(name);
    // The lookup can fail or hold a null pointer, and both are ruled out before the entry is read.
    if (entry && *entry && liveEntry(**entry)) {
      line["tool_count"] = (*entry)->Tools.size();
      line["state"] = ServerStateText((*entry)->GetState());
    } else {
      // Reached by a server without an entry and by one in error without tools; both are shown as
      // "stopped". The count comes from the cache if its stamp still fits the definition, and is 0
      // otherwise.
      int64_t count = 0;
      if (cache && cache->IsValid(name, lm.CacheStamp(name, &*defs))) {
        if (auto cached = cache->Get(name)) count = static_cast<int64_t>(cached->Tools.size());
      }
      line["tool_count"] = count;
      line["state"] = "stopped";
    }
    list.push_back(std::move(line));
  }
  return list;
}

// The tools a profile sees, of one server or of all: the catalogue the MCP
// face serves, cached tools included.
static Result<base::Json> profileTools(LifecycleManager& lm, const config::Profile& profile,
                                       const std::string& server, bool verbose) {
  // The catalogue covers all servers and is filtered afterwards, so a server name it does not know
  // gives an empty list, not an error.
  ZV_ASSIGN_OR_RETURN(auto tools, BuildToolCatalogue(lm));
  base::Json list = base::Json::array();
  for (const auto& t : tools) {
    if (!server.empty() && t.Server != server) continue;
    if (!config::ProfileAllowsTool(profile, t.Server, t.Name)) continue;
    base::Json tool = t.Tool.is_object() ? t.Tool : base::Json::object();
    if (!t.Tool.is_object() && !t.Description.empty()) tool["description"] = t.Description;
    list.push_back(toolInfo(t.Server + "." + t.Name, tool, verbose));
  }
  return list;
}

Result<base::Json> handleTools(LifecycleManager& lm, std::string_view params) {
  auto p = ParamsObject::Parse(params, "ToolsParams");
  if (!p) return Fail(InvalidParams(p.error()));
  std::string server;
  bool verbose = false;
  bool all = false;
  if (auto st = p->Get("server", &server); !st) return Fail(InvalidParams(st.error()));
  if (auto st = p->Get("verbose", &verbose); !st) return Fail(InvalidParams(st.error()));
  if (auto st = p->Get("all", &all); !st) return Fail(InvalidParams(st.error()));
  ZV_ASSIGN_OR_RETURN(auto profile, ProfileParam(lm, *p));
  // A profile takes precedence: "all" no longer matters then, and neither the summary nor the
  // registry is consulted.
  if (profile) return profileTools(lm, *profile, server, verbose);
  // With neither a server nor "all", the answer is one line per server instead of one per tool.
  if (server.empty() && !all) return BuildServerCatalog(lm);

  const auto entries = lm.ListToolsFromRegistry(server);
  const auto pins = ActivePins(lm);
  base::Json list = base::Json::array();
  // The cache is tried only for a single named server without registry tools. A request for "all"
  // lists the registry alone, so servers known just from the cache are missing there.
  if (!server.empty() && entries.empty()) {
    auto cache = lm.GetCache();
    if (cache && cache->IsValid(server, lm.CacheStamp(server))) {
      auto cached = cache->Get(server);
      if (cached && !cached->Tools.empty()) {
        for (const auto& tool : cached->Tools) {
          list.push_back(toolInfo(server + "." + toolText(tool, "name"), tool, verbose));
          // Marks the element just appended, so the push_back has to come first.
          AddToolMarks(pins.get(), server, tool, &list.back());
        }
        return list;
      }
    }
  }
  for (const auto& e : entries) {
    // An entry without a Tool object is still listed, with its name as the only member toolInfo
    // can give.
    list.push_back(toolInfo(e.Server + "." + e.OriginalName,
                            e.Tool ? *e.Tool : base::Json::object(), verbose));
    AddToolMarks(pins.get(), e.Server, e.Tool ? *e.Tool : base::Json::object(), &list.back());
  }
  return list;
}

// A full name whose server is defined but not in the table: the tool is
// unknown only because that server is stopped, which the user can fix.
static Error withStoppedServerHint(LifecycleManager& lm, const std::string& tool, const Error& e) {
  // The server is the part before the first dot: "fs.read" gives "fs", and so does "fs.a.b". A
  // name without a dot or starting with one names no server, so the error goes back unchanged.
  const auto dot = tool.find('.');
  if (dot == std::string::npos || dot == 0) return e;
  const std::string server = tool.substr(0, dot);
  // A server that is in the table is not the cause, so advice to start it would mislead.
  if (lm.GetServer(server)) return e;
  auto defs = config::LoadMcpServers(lm.Settings());
  // If the definitions cannot be read, the original error is kept rather than hidden behind a
  // second one.
  if (!defs || !defs->McpServers.contains(server)) return e;
  // Starting it would only meet the same refusal.
  if (auto auth = lm.Auth(); auth && auth->LoginRequired(server)) {
    // The text of the original error is kept and the error itself attached as the cause; only the
    // advice differs from the return below.
    return ZORVELError{"", e.Text(), auth::LoginRequiredError(server).Text(),
                       std::make_shared<const Error>(e)};
  }
  return ZORVELError{"", e.Text(), fmt::format("server {} is stopped: run `zorvel up {}`", server, server),
                     std::make_shared<const Error>(e)};
}

Result<base::Json> handleExec(LifecycleManager& lm, std::string_view params) {
  std::string tool;
  std::optional<base::Json> args;
  auto p = ParamsObject::Parse(params, "ExecParams");
  // All decoding steps share one status, so any failure meets at a single log line and return. The
  // next step dereferences p only when this one succeeded, which implies that p parsed.
  Status decoded = p ? p->Get("tool", &tool) : Status(Fail(p.error()));
  if (decoded) decoded = p->Get("args", &args);
  if (!decoded) {
    base::Logf("handleExec: invalid params: {}", decoded.error().Text());
    return Fail(InvalidParams(decoded.error()));
  }
  base::Logf("handleExec: executing tool {}", tool);

  auto resolved = lm.ResolveTool(tool);
  if (!resolved) {
    base::Logf("handleExec: failed to resolve tool {}: {}", tool, resolved.error().Text());
    return Fail(withStoppedServerHint(lm, tool, resolved.error()));
  }
  // Refers into resolved, which stays alive until the function returns.
  const std::string& server = resolved->Server;
  base::Logf("handleExec: resolved {} to server={} tool={}", tool, server, resolved->Tool);

  // Absent arguments are passed on as JSON null, not as an empty object.
  auto result =
      CallToolStartingServer(lm, server, resolved->Tool, args ? *args : base::Json(nullptr),
                             "handleExec", CallCaller::Cli());
  if (!result) {
    // Failed starts and restarts, a missing session and a refusal were already logged by
    // callStartingServer; a failed call is logged here.
    if (result.error().Step == ToolCallFailure::kCall) {
      base::Logf("handleExec: tool execution failed: {}", result.error().Cause.Text());
    }
    return Fail(ToolCallError(result.error(), server));
  }
  base::Logf("handleExec: tool {} executed successfully", tool);
  // A result with IsError set also ends up here: the call went through, and the tool's own error
  // travels in the answer as "is_error".
  return execResult(*result);
}

// Puts the failed step in front of the cause for start, restart and call. The other steps already
// carry a message that stands by itself.
Error ToolCallError(const ToolCallFailure& f, const std::string& server) {
  switch (f.Step) {
    case ToolCallFailure::kStart:
      return f.Cause.Wrap(fmt::format("failed to start server {}", server));
    case ToolCallFailure::kRestart:
      return f.Cause.Wrap(fmt::format("failed to restart server {}", server));
    case ToolCallFailure::kCall:
      return f.Cause.Wrap("tool execution failed");
    // Listed one by one instead of under a default label, so a compiler that warns about unhandled
    // enumerators can point out a step added later.
    case ToolCallFailure::kNotAvailable:
    case ToolCallFailure::kNotAvailableAfterRestart:
    case ToolCallFailure::kNoSession:
    case ToolCallFailure::kChanged:
      break;
  }
  return f.Cause;
}

// The call of CallToolStartingServer, without its record.
static tl::expected<mcp::CallToolResult, ToolCallFailure> callStartingServer(
    LifecycleManager& lm, const std::string& server, const std::string& tool,
    const base::Json& args, std::string_view who, const mcp::CallHooks* hooks) {
  using Failure = tl::unexpected<ToolCallFailure>;
  // A server idled between its start and the call is started once more; a
  // call counted in flight is never idled under it.
  for (int attempt = 1;; ++attempt) {
    // Looked up anew on each attempt, since the entry and its state may have changed since the
    // last one.
    auto entry = lm.GetServer(server);
    if (!entry || !*entry) {
      base::Logf("{}: server {} not running, attempting to start", who, server);
      if (auto st = lm.StartServer(Context::WithTimeout(kStartTimeout), server); !st) {
        base::Logf("{}: failed to start server {}: {}", who, server, st.error().Text());
        return Failure({ToolCallFailure::kStart, st.error()});
      }
      // The earlier lookup found nothing usable, so the entry has to be fetched again after the
      // start.
      entry = lm.GetServer(server);
      if (!entry) return Failure({ToolCallFailure::kNotAvailable, entry.error()});
    }
    const ServerState state = (*entry)->GetState();
    // Also checked for a server started just above, which may already have been idled again.
    if (state == ServerState::StateIdle || state == ServerState::StateStopped) {
      base::Logf("{}: server {} is {}, restarting", who, server, ServerStateText(state));
      if (auto st = lm.StartServer(Context::WithTimeout(kStartTimeout), server); !st) {
        base::Logf("{}: failed to restart server {}: {}", who, server, st.error().Text());
        return Failure({ToolCallFailure::kRestart, st.error()});
      }
      entry = lm.GetServer(server);
      if (!entry) return Failure({ToolCallFailure::kNotAvailableAfterRestart, entry.error()});
    }
    // This shared pointer keeps the entry alive until EndCall, even if the table lets go of it
    // while the call runs.
    const std::shared_ptr<ManagedServer> live = *entry;
    auto session = live->Session;
    if (!session) {
      base::Logf("{}: server {} has no active session", who, server);
      return Failure({ToolCallFailure::kNoSession,
                      Error(fmt::format("server {} has no active session", server))});
    }

    // Asked once the server is up and before BeginCall, so a refusal can return without an
    // EndCall.
    if (auto refused = ChangedToolRefusal(lm, server, tool)) {
      base::Logf("{}: {}", who, refused->Text());
      return Failure({ToolCallFailure::kChanged, std::move(*refused)});
    }

    // From here on, each way out must call EndCall exactly once, or the server would go on
    // counting a call in flight. The state it returns tells whether the server was idled or
    // stopped since the check above.
    const ServerState at = live->BeginCall();
    // With three attempts, the first and second go round again when they find the server idle or
    // stopped. The third makes the call regardless, and a failure then comes back as kCall.
    if ((at == ServerState::StateIdle || at == ServerState::StateStopped) &&
        attempt < kExecAttempts) {
      live->EndCall();
      continue;
    }
    // A caller gone while its server started needs no call.
    if (hooks && hooks->Cancelled && hooks->Cancelled()) {
      live->EndCall();
      // Filed under kCall although nothing was sent, so ToolCallError words it as a failed
      // execution.
      return Failure({ToolCallFailure::kCall, Error("cancelled")});
    }
    // CallTool takes the hooks as an object, so a null pointer needs the form without them.
    auto result = hooks ? session->CallTool(tool, args, std::nullopt, *hooks)
                        : session->CallTool(tool, args, std::nullopt);
    // Comes before the result is checked, so that a failed call is also taken off the count.
    live->EndCall();
    if (!result) return Failure({ToolCallFailure::kCall, result.error()});
    return std::move(*result);
  }
}

// Appends the call's line to the call record; a record that cannot be
// written is logged, and the call's outcome stands.
static void recordCall(LifecycleManager& lm, const CallCaller& caller, const std::string& server,
                       const std::string& tool, const base::Json& args,
                       const tl::expected<mcp::CallToolResult, ToolCallFailure>& result,
                       base::TimePoint at, std::chrono::nanoseconds took) {
  // One local copy for the whole record, so the argument setting and the log directory come from
  // the same settings.
  const config::ZorvelConfig cfg = lm.Settings();
  CallRecord r;
  r.At = at;
  r.Took = took;
  r.Caller = caller;
  r.Tool = server + "." + tool;
  if (!result) {
    r.Outcome = CallRecord::kError;
    // The same wording handleExec returns to its caller, so record and answer can be matched.
    r.ErrorText = ToolCallError(result.error(), server).Text();
  } else {
    // Keeps apart a tool that ran and reported an error (kIsError) from a call that gave no result
    // at all (kError, above).
    r.Outcome = result->IsError ? CallRecord::kIsError : CallRecord::kOk;
    // Result and Arguments are plain pointers to the caller's objects; the record is turned into
    // text before this function returns, so they stay valid.
    r.Result = &result->Whole;
  }
  r.Arguments = &args;
  const std::string line = CallRecordLine(r, cfg.Audit.Arguments);
  if (auto st = lm.Calls().Append(cfg.Daemon.LogDir, line); !st) {
    base::Logf("call record: failed to write: {}", st.error().Text());
  }
}

tl::expected<mcp::CallToolResult, ToolCallFailure> CallToolStartingServer(
    LifecycleManager& lm, const std::string& server, const std::string& tool,
    const base::Json& args, std::string_view who, const CallCaller& caller,
    const mcp::CallHooks* hooks) {
  // The wall clock tells when the call happened, and the steady clock measures how long it took,
  // because the wall clock can be set in between. The duration includes starts and repeated
  // attempts.
  const base::TimePoint at = std::chrono::system_clock::now();
  const auto began = std::chrono::steady_clock::now();
  auto result = callStartingServer(lm, server, tool, args, who, hooks);
  recordCall(lm, caller, server, tool, args, result, at, std::chrono::steady_clock::now() - began);
  return result;
}

base::Json ExecResultJSON(const mcp::CallToolResult& result) { return execResult(result); }

void RegisterToolMethods(IPCServer& server, LifecycleManager& lm) {
  // Both lambdas hold lm by reference, so the manager must outlive the registered methods.
  server.RegisterMethod("tools",
                        [&lm](std::string_view p) { return ToHandlerResult(handleTools(lm, p)); });
  server.RegisterMethod("exec",
                        [&lm](std::string_view p) { return ToHandlerResult(handleExec(lm, p)); });
}

}  // namespace zorvel::daemon
