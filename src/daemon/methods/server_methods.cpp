/*
 * Answers the IPC requests that start, stop, list, preload, reload and check the configured MCP
 * servers. RegisterServerMethods binds the method names to lambdas that hold the manager by
 * reference or the watcher by pointer, so both must outlive the registrations. A handler decodes
 * its parameters, reads the definitions where it needs them, acts through the manager or watcher
 * and builds a JSON answer. Up, load and refresh spread their servers over RunBounded and put a
 * server's failure into the answer instead of failing the request; load and refresh differ only in
 * what they hand to preloadEach.
 */
#include "daemon/methods/server_methods.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "config/servers.h"
#include "daemon/lifecycle/config_watcher.h"
#include "daemon/ipc_server.h"
#include "daemon/lifecycle/lifecycle_manager.h"
#include "daemon/methods/method_params.h"
#include "daemon/methods/progress_notes.h"
#include "daemon/lifecycle/server_status.h"
#include "daemon/lifecycle/start_pool.h"
#include "platform/spawner.h"

namespace zorvel::daemon {
namespace {


// Handlers call this once per request and pass the result on, so all servers of one request are
// judged by the same definitions.
Result<config::McpServersJson> loadDefinitions(LifecycleManager& lm) {
  auto defs = config::LoadMcpServers(lm.Settings());
  if (!defs) return Fail(defs.error().Wrap("failed to load MCP server configs"));
  return defs;
}

// A stdio command a start would not find: a bare name is looked up in the
// daemon's PATH, which its children inherit; a path is taken as it is.
std::string missingCommand(const std::string& command) {
  // A slash anywhere makes it a path: "./bin/tool" gets this text, while a bare "tool" gets the
  // one that mentions PATH.
  if (command.find('/') != std::string::npos) {
    return fmt::format("command {} not found or not executable", base::Quote(command));
  }
  return fmt::format("command {} not found on PATH", base::Quote(command));
}

// Stands in for an empty "servers" list in up, load and refresh, which then means every defined
// server.
std::vector<std::string> definedNames(const config::McpServersJson& defs) {
  std::vector<std::string> names;
  for (const auto& [name, def] : defs.McpServers) names.push_back(name);
  return names;
}

// The params of a method that takes only "servers".
Result<std::vector<std::string>> decodeServers(std::string_view raw, std::string_view record) {
  auto p = ParamsObject::Parse(raw, record);
  if (!p) return Fail(InvalidParams(p.error()));
  // An empty list is not an error here, because the callers give it a meaning: all defined servers
  // for load and refresh, all servers the manager lists for down.
  std::vector<std::string> servers;
  if (auto st = p->Get("servers", &servers); !st) return Fail(InvalidParams(st.error()));
  return servers;
}

// "loaded" and "failed" of a LoadResult, each keyed by server name.
struct LoadOutcome {
  // Sorted maps keep the answer independent of which worker finishes first. A name requested twice
  // leaves one entry per map, the one written last.
  std::map<std::string, base::Json> loaded;
  std::map<std::string, std::string> failed;

  base::Json ToJSON() const {
    base::Json j = base::Json::object();
    // Both objects are created before their loops, so a group without servers appears as {} rather
    // than being absent.
    j["loaded"] = base::Json::object();
    for (const auto& [name, v] : loaded) j["loaded"][name] = v;
    j["failed"] = base::Json::object();
    for (const auto& [name, text] : failed) j["failed"][name] = text;
    return j;
  }
};

base::Json toolCount(int64_t n) {
  base::Json j = base::Json::object();
  j["tool_count"] = n;
  return j;
}

}  // namespace

// The request as a whole fails only on bad parameters or, when no names are given, on unreadable
// definitions. Failures of single servers go into "errors".
Result<base::Json> handleUp(LifecycleManager& lm, std::string_view params,
                            const ProgressNotes::Notify& notify) {
  auto p = ParamsObject::Parse(params, "UpParams");
  if (!p) return Fail(InvalidParams(p.error()));
  std::vector<std::string> names;
  bool lazy = false;
  if (auto st = p->Get("servers", &names); !st) return Fail(InvalidParams(st.error()));
  if (auto st = p->Get("lazy", &lazy); !st) return Fail(InvalidParams(st.error()));
  // One read for the whole request. When named servers are given and the
  // read fails, each start reads again and reports the failure as its own.
  auto defs = loadDefinitions(lm);
  if (names.empty()) {
    if (!defs) return Fail(defs.error());
    names = definedNames(*defs);
  }
  // Points into defs, which therefore has to stay alive and unchanged until the last start is
  // done.
  const config::McpServersJson* snapshot = defs ? &*defs : nullptr;
  // Either source is enough: a request with lazy false still idles its servers when the daemon
  // setting is on.
  const bool idle_after = lazy || lm.Settings().Daemon.AutoStopAfterInit;

  // The starts run side by side; the answer lists them in the order asked.
  std::vector<Status> outcomes(names.size(), Fail(Error("start not run")));
  ProgressNotes progress(notify, static_cast<int64_t>(names.size()));
  RunBounded(names.size(), kMaxConcurrentStarts, [&](size_t i) {
    const std::string& name = names[i];
    progress.Began(name);
    // The timeout is created inside the worker, so time spent waiting for a free slot does not
    // count against the start.
    outcomes[i] = lm.StartServer(Context::WithTimeout(kStartTimeout), name, snapshot);
    progress.Ended(name);
    // A failed start has nothing to idle. A failed idling is logged and no more: the server did
    // start, so it stays under "started".
    if (!outcomes[i] || !idle_after) return;
    if (auto st = lm.IdleServer(name); !st) {
      base::Logf("Failed to idle server {} after init: {}", name, st.error().Text());
    } else {
      base::Logf("Server {} initialized and idled (lazy mode)", name);
    }
  });
  progress.Close();
  base::Json started = base::Json::array();
  base::Json errors = base::Json::array();
  for (size_t i = 0; i < names.size(); ++i) {
    if (outcomes[i]) {
      started.push_back(names[i]);
    } else {
      errors.push_back(fmt::format("{}: {}", names[i], outcomes[i].error().Text()));
    }
  }
  base::Json out = base::Json::object();
  // Must be decided before errors is moved from below. If "a" starts and "b" fails, the answer is
  // "partial" with started ["a"] and one error beginning "b: "; it is also "partial" when no
  // server started.
  out["status"] = errors.empty() ? "ok" : "partial";
  out["started"] = std::move(started);
  if (!errors.empty()) out["errors"] = std::move(errors);
  return out;
}

Result<base::Json> handleDown(LifecycleManager& lm, std::string_view params) {
  ZV_ASSIGN_OR_RETURN(auto names, decodeServers(params, "DownParams"));
  if (!names.empty()) {
    // Named servers are stopped one after another, and the first failure ends the request: those
    // before it stay stopped, those after it are not touched.
    for (const auto& name : names) {
      if (auto st = lm.StopServer(Context::Background(), name); !st) {
        return Fail(st.error().Wrap(fmt::format("failed to stop server {}", name)));
      }
    }
  } else {
    // Without names, one failure does not keep the remaining servers from being stopped. It goes
    // to the log, and the answer is "ok" either way.
    for (const auto& name : lm.ListServers()) {
      if (auto st = lm.StopServer(Context::Background(), name); !st) {
        base::Logf("Failed to stop server {}: {}", name, st.error().Text());
      }
    }
  }
  base::Json out = base::Json::object();
  out["status"] = "ok";
  return out;
}

Result<base::Json> handlePs(LifecycleManager& lm, std::string_view params) {
  auto p = ParamsObject::Parse(params, "PsParams");
  if (!p) return Fail(InvalidParams(p.error()));
  std::string server;
  int64_t verbose = 0;
  if (auto st = p->Get("server", &server); !st) return Fail(InvalidParams(st.error()));
  if (auto st = p->Get("verbose", &verbose); !st) return Fail(InvalidParams(st.error()));
  ZV_ASSIGN_OR_RETURN(auto defs, loadDefinitions(lm));

  // A failed lookup becomes a null entry, so a server that is defined but has no entry still gets
  // a status line.
  auto entryOf = [&](const std::string& name) {
    auto e = lm.GetServer(name);
    return e ? *e : nullptr;
  };
  // A given name yields a single object, no name an array over the definitions. The name is not
  // checked against defs here; BuildServerStatus gets it as it came.
  if (!server.empty()) return BuildServerStatus(lm, server, entryOf(server), verbose, &defs).ToJSON();
  base::Json list = base::Json::array();
  for (const auto& [name, def] : defs.McpServers) {
    list.push_back(BuildServerStatus(lm, name, entryOf(name), verbose, &defs).ToJSON());
  }
  return list;
}

// Preloads each named server, eight at a time, with progress. prepare
// (may be empty) runs first, and its failure is the server's; a server
// that preloaded is filed under "loaded" with its tool count, and with the
// listing's error when showListError.
base::Json preloadEach(LifecycleManager& lm, const std::vector<std::string>& names,
                       const config::McpServersJson& defs, const ProgressNotes::Notify& notify,
                       const std::function<Status(const std::string&)>& prepare,
                       bool showListError) {
  LoadOutcome outcome;
  std::mutex mu;  // guards outcome
  ProgressNotes progress(notify, static_cast<int64_t>(names.size()));
  RunBounded(names.size(), kMaxConcurrentStarts, [&](size_t i) {
    const std::string& name = names[i];
    progress.Began(name);
    if (prepare) {
      if (auto st = prepare(name); !st) {
        // Began was already sent, so this early exit has to send Ended as well, or the server
        // would look unfinished to whoever follows the progress.
        progress.Ended(name);
        std::lock_guard<std::mutex> lock(mu);
        outcome.failed[name] = st.error().Text();
        return;
      }
    }
    auto preloaded = lm.PreloadServer(Context::WithTimeout(kStartTimeout), name, &defs);
    progress.Ended(name);
    if (!preloaded) {
      std::lock_guard<std::mutex> lock(mu);
      outcome.failed[name] = preloaded.error().Text();
      return;
    }
    // A listing that fails after a good preload does not move the server to "failed": it stays
    // "loaded" with a tool_count of 0, and showListError decides whether the reason is shown.
    auto tools = lm.ListTools(name, &defs);
    base::Json count = toolCount(tools ? static_cast<int64_t>(tools->size()) : 0);
    if (!tools && showListError) count["error"] = tools.error().Text();
    // Taken only now, so that the slow preload and listing of one server do not hold up the other
    // workers.
    std::lock_guard<std::mutex> lock(mu);
    outcome.loaded[name] = std::move(count);
  });
  return outcome.ToJSON();
}

Result<base::Json> handleLoad(LifecycleManager& lm, std::string_view params,
                              const ProgressNotes::Notify& notify) {
  ZV_ASSIGN_OR_RETURN(auto names, decodeServers(params, "LoadParams"));
  ZV_ASSIGN_OR_RETURN(auto defs, loadDefinitions(lm));
  if (names.empty()) names = definedNames(defs);
  // The empty function means there is no prepare step, so tools already cached are left for
  // PreloadServer to deal with.
  return preloadEach(lm, names, defs, notify, {}, /*showListError=*/true);
}

Result<base::Json> handleRefresh(LifecycleManager& lm, std::string_view params,
                                 const ProgressNotes::Notify& notify) {
  ZV_ASSIGN_OR_RETURN(auto names, decodeServers(params, "RefreshParams"));
  ZV_ASSIGN_OR_RETURN(auto defs, loadDefinitions(lm));
  if (names.empty()) names = definedNames(defs);
  auto cache = lm.GetCache();
  // Runs inside the workers as the prepare step, so the cache entry is dropped right before its
  // server is preloaded, and a failure counts against that server alone. Without a cache there is
  // nothing to drop, which is a success.
  const auto invalidate = [&cache](const std::string& name) -> Status {
    if (!cache) return {};
    if (auto st = cache->Invalidate(name); !st) {
      return Fail(Error("cache invalidation failed: " + st.error().Text()));
    }
    return {};
  };
  return preloadEach(lm, names, defs, notify, invalidate, /*showListError=*/false);
}

Result<base::Json> handleReload(ConfigWatcher* watcher) {
  if (watcher == nullptr) return Fail(Error("config watcher not enabled"));
  // An error from Reload itself fails the request; failures of single servers arrive in
  // outcome.Failed and lead to "partial".
  ZV_ASSIGN_OR_RETURN(const ReloadOutcome outcome, watcher->Reload());
  base::Json out = base::Json::object();
  // With no failures the answer is the status alone. The "started" and "stopped" lists are given
  // only along with errors.
  if (outcome.Failed.empty()) {
    out["status"] = "ok";
    return out;
  }
  // As "up" answers: each failure as "name: error", and what did work.
  out["status"] = "partial";
  out["started"] = base::Json::array();
  for (const auto& name : outcome.Started) out["started"].push_back(name);
  out["stopped"] = base::Json::array();
  for (const auto& name : outcome.Stopped) out["stopped"].push_back(name);
  out["errors"] = base::Json::array();
  for (const auto& text : outcome.Failed) out["errors"].push_back(text);
  return out;
}

// An invalid definition does not fail the request; it becomes an element of "errors". Only
// unreadable definitions make the method itself fail.
Result<base::Json> handleValidate(LifecycleManager& lm) {
  ZV_ASSIGN_OR_RETURN(auto defs, loadDefinitions(lm));
  base::Json errors = base::Json::array();
  base::Json warnings = base::Json::array();
  for (const auto& [name, def] : defs.McpServers) {
    auto st = def.Validate();
    // As a start checks it: only a stdio server has a log file.
    if (st && !def.IsHTTP()) st = config::CheckServerLogName(name);
    // A definition that passed can still earn a warning, so no server appears in both lists.
    if (st) {
      // Still valid: the program may be installed before the server starts.
      if (!def.IsHTTP() && !platform::CanExecute(def.Command)) {
        warnings.push_back(base::Json{{"server", name}, {"warning", missingCommand(def.Command)}});
      }
      continue;
    }
    base::Json e = base::Json::object();
    e["server"] = name;
    // HTTP is tested first, then stdio, which leaves "validation_error" for a definition that is
    // neither.
    e["type"] = def.IsHTTP() ? "http_config_error"
                : def.IsStdio() ? "stdio_config_error"
                                : "validation_error";
    e["error"] = st.error().Text();
    errors.push_back(std::move(e));
  }
  base::Json out = base::Json::object();
  out["errors"] = std::move(errors);
  // Counts valid and invalid definitions alike: three servers with one broken give a count of 3
  // and one error. Unlike "errors", "warnings" is left out when empty.
  out["server_count"] = defs.McpServers.size();
  if (!warnings.empty()) out["warnings"] = std::move(warnings);
  return out;
}

void RegisterServerMethods(IPCServer& server, LifecycleManager& lm, ConfigWatcher* watcher) {
  // A caller that asks for progress ("progress": true) gets notifications.
  const auto notifier = [](std::string_view p, const IPCServer::Call& call) {
    return WantsProgress(p) ? ProgressNotes::Notify(call.Notify) : ProgressNotes::Notify();
  };
  // notifier is captured by value because it is a local that ends with this function, while the
  // lambda lives on in the server.
  server.RegisterCallMethod("up", [&lm, notifier](std::string_view p, const IPCServer::Call& call) {
    return ToHandlerResult(handleUp(lm, p, notifier(p, call)));
  });
  // Registered without the call object, since this method sends no progress; the same goes for the
  // other RegisterMethod entries.
  server.RegisterMethod("down", [&lm](std::string_view p) { return ToHandlerResult(handleDown(lm, p)); });
  server.RegisterMethod("ps", [&lm](std::string_view p) { return ToHandlerResult(handlePs(lm, p)); });
  server.RegisterCallMethod("load", [&lm, notifier](std::string_view p, const IPCServer::Call& call) {
    return ToHandlerResult(handleLoad(lm, p, notifier(p, call)));
  });
  server.RegisterCallMethod("refresh",
                            [&lm, notifier](std::string_view p, const IPCServer::Call& call) {
                              return ToHandlerResult(handleRefresh(lm, p, notifier(p, call)));
                            });
  server.RegisterMethod("reload",
                        [watcher](std::string_view) { return ToHandlerResult(handleReload(watcher)); });
  server.RegisterMethod("validate",
                        [&lm](std::string_view) { return ToHandlerResult(handleValidate(lm)); });
}

}  // namespace zorvel::daemon
