/*
 * Publishes the tool lists of MCP servers to the event bus index. A request is decoded into an
 * IndexRequest, RunIndex resolves it to server names and handles them one after another, and
 * handleIndex turns the outcome into the reply. A server ends up either in Indexed or in Errors,
 * and a failure moves the loop on to the next name.
 */
#include "daemon/methods/index_methods.h"

#include "config/servers.h"
#include "daemon/eventbus_client.h"
#include "daemon/eventbus_host.h"
#include "daemon/ipc_server.h"
#include "daemon/lifecycle/lifecycle_manager.h"
#include "daemon/methods/method_params.h"

namespace zorvel::daemon {

// Stops at the first field that does not decode; absent fields keep the defaults of IndexRequest.
Status ReadIndexRequest(const ParamsObject& p, IndexRequest* out) {
  Status st = p.Get("servers", &out->Servers);
  if (st) st = p.Get("all", &out->All);
  if (st) st = p.Get("rebuild", &out->Rebuild);
  if (st) st = p.Get("enable_vector", &out->EnableVector);
  return st;
}

Result<IndexOutcome> RunIndex(LifecycleManager& lm, eventbus::EventBusClient& bus,
                              const IndexRequest& req, bool skipEmpty) {
  // One copy serves the whole run, so the index name, the definitions and the embedder come from
  // the same settings even if they change meanwhile.
  const config::ZorvelConfig cfg = lm.Settings();
  const config::EventBusConfig ebc = cfg.EventBus.value_or(config::EventBusConfig{});
  const std::string index = BusIndexName(ebc);
  auto defs = config::LoadMcpServers(cfg);
  if (!defs) return Fail(defs.error().Wrap("failed to load MCP server configs"));
  std::vector<std::string> servers = req.Servers;
  // All wins over named servers: the given list is dropped and every defined name is used.
  if (servers.empty() || req.All) {
    servers.clear();
    for (const auto& [name, def] : defs->McpServers) servers.push_back(name);
  }

  IndexOutcome out;
  for (const std::string& name : servers) {
    auto tools = lm.ListTools(name, &*defs);
    if (!tools) {
      out.Errors[name] = tools.error().Text();
      continue;
    }
    if (skipEmpty && tools->empty()) {
      out.Errors[name] = "no tools found";
      continue;
    }
    const std::vector<eventbus::ToolInfo> infos = BusTools(*tools);
    // When the delete fails, the upsert is skipped too, so new documents are not added on top of
    // old ones that should have gone.
    if (req.Rebuild) {
      if (auto d = bus.PublishIndexBuild(std::nullopt, index, infos, name,
                                         eventbus::IndexAction::kDelete, nullptr);
          !d) {
        out.Errors[name] = "delete failed: " + d.error().Text();
        continue;
      }
    }
    // Either side can switch vectors on, so a request with false does not override settings with
    // true.
    const eventbus::EmbeddingOptions opts{req.EnableVector || ebc.EnableVector,
                                          ebc.Embedder.empty() ? "default" : ebc.Embedder};
    if (auto u = bus.PublishIndexBuild(std::nullopt, index, infos, name,
                                       eventbus::IndexAction::kUpsert, &opts);
        !u) {
      out.Errors[name] = u.error().Text();
      continue;
    }
    out.Indexed.push_back(name);
  }
  return out;
}

Result<base::Json> handleIndex(LifecycleManager& lm, std::string_view params) {
  auto p = ParamsObject::Parse(params, "IndexParams");
  if (!p) return Fail(InvalidParams(p.error()));
  IndexRequest req;
  if (auto st = ReadIndexRequest(*p, &req); !st) return Fail(InvalidParams(st.error()));
  // Looked up after decoding, so malformed params are reported even when no bus is connected.
  const auto bus = lm.GetEventBus();
  if (!bus) return Fail(Error(std::string(kEventBusNotConnected)));
  ZV_ASSIGN_OR_RETURN(const IndexOutcome outcome, RunIndex(lm, *bus, req, false));
  base::Json out = base::Json::object();
  // The status is "ok" even when each server failed; callers have to look at "errors".
  out["status"] = "ok";
  if (!outcome.Indexed.empty()) out["indexed"] = outcome.Indexed;
  if (!outcome.Errors.empty()) out["errors"] = outcome.Errors;
  return out;
}

void RegisterIndexMethods(IPCServer& server, LifecycleManager& lm) {
  server.RegisterMethod("index",
                        [&lm](std::string_view p) { return ToHandlerResult(handleIndex(lm, p)); });
}

}  // namespace zorvel::daemon
