/*
 * Serves the "index" call, which publishes the tools of chosen MCP servers to the event bus for
 * indexing. Parameters, bus and configuration are checked first, and a failure there ends the call
 * with an error. After that, servers are handled one at a time and a failure is recorded under
 * that server's name while the rest go on.
 */
#include "daemon/index_methods.h"

#include "config/servers.h"
#include "daemon/eventbus_client.h"
#include "daemon/eventbus_host.h"
#include "daemon/ipc_server.h"
#include "daemon/lifecycle_manager.h"
#include "daemon/method_params.h"

namespace zorvel::daemon {

Result<base::Json> handleIndex(LifecycleManager& lm, std::string_view params) {
  auto p = ParamsObject::Parse(params, "IndexParams");
  if (!p) return Fail(InvalidParams(p.error()));
  std::vector<std::string> servers;
  bool all = false, rebuild = false, enable_vector = false;
  // Each read runs only if the one before succeeded, so st holds the first failure.
  Status st = p->Get("servers", &servers);
  if (st) st = p->Get("all", &all);
  if (st) st = p->Get("rebuild", &rebuild);
  if (st) st = p->Get("enable_vector", &enable_vector);
  if (!st) return Fail(InvalidParams(st.error()));

  const auto bus = lm.GetEventBus();
  if (!bus) return Fail(Error("EventBus not configured or not connected"));
  const config::ZorvelConfig cfg = lm.Settings();
  const config::EventBusConfig ebc = cfg.EventBus.value_or(config::EventBusConfig{});
  const std::string index = BusIndexName(ebc);
  auto defs = config::LoadMcpServers(cfg);
  if (!defs) return Fail(defs.error().Wrap("failed to load MCP server configs"));
  // "all" overrides names given in the same call, and no names means all configured servers.
  if (servers.empty() || all) {
    servers.clear();
    for (const auto& [name, def] : defs->McpServers) servers.push_back(name);
  }

  base::Json indexed = base::Json::array();
  base::Json errors = base::Json::object();
  for (const std::string& name : servers) {
    auto tools = lm.ListTools(name);
    if (!tools) {
      errors[name] = tools.error().Text();
      continue;
    }
    const std::vector<eventbus::ToolInfo> infos = BusTools(*tools);
    // The delete must succeed before the upsert is sent; otherwise the server is reported as
    // failed and its tools are not published again.
    if (rebuild) {
      if (auto d = bus->PublishIndexBuild(std::nullopt, index, infos, name,
                                          eventbus::IndexAction::kDelete, nullptr);
          !d) {
        errors[name] = "delete failed: " + d.error().Text();
        continue;
      }
    }
    // The request can switch vectors on but not off: a false enable_vector still yields true when
    // the configuration enables them.
    const eventbus::EmbeddingOptions opts{enable_vector || ebc.EnableVector,
                                          ebc.Embedder.empty() ? "default" : ebc.Embedder};
    if (auto u = bus->PublishIndexBuild(std::nullopt, index, infos, name,
                                        eventbus::IndexAction::kUpsert, &opts);
        !u) {
      errors[name] = u.error().Text();
      continue;
    }
    indexed.push_back(name);
  }
  base::Json out = base::Json::object();
  // Stays "ok" even if every server failed, so callers must look at "errors". Both lists are left
  // out when empty.
  out["status"] = "ok";
  if (!indexed.empty()) out["indexed"] = std::move(indexed);
  if (!errors.empty()) out["errors"] = std::move(errors);
  return out;
}

void RegisterIndexMethods(IPCServer& server, LifecycleManager& lm) {
  // The handler keeps a reference to lm, which must outlive the calls the server makes to it.
  server.RegisterMethod("index",
                        [&lm](std::string_view p) { return ToHandlerResult(handleIndex(lm, p)); });
}

}  // namespace zorvel::daemon
