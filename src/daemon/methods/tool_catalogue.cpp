#include "daemon/methods/tool_catalogue.h"

#include "config/servers.h"
#include "daemon/lifecycle/lifecycle_manager.h"
#include "daemon/catalogue/pins.h"
#include "daemon/lifecycle/tool_pins.h"

namespace zorvel::daemon {
namespace {

std::string textOf(const base::Json& tool, const char* key) {
  const auto it = tool.find(key);
  return it != tool.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<std::vector<CatalogueTool>> BuildToolCatalogue(LifecycleManager& lm) {
  auto defs = config::LoadMcpServers(lm.Settings());
  if (!defs) return Fail(defs.error().Wrap("failed to load MCP server configs"));
  std::vector<CatalogueTool> out;
  // A tool changed since it was approved is marked while it is blocked.
  const auto blocking = BlockingPins(lm);
  for (const auto& [server, def] : defs->McpServers) {
    // ListTools: the table entry's tools whatever its state, else valid
    // cached ones; a server known to neither has none yet.
    auto tools = lm.ListTools(server, &*defs);
    if (!tools) continue;
    const auto states = blocking ? blocking->StatesOf(server, *tools)
                                 : std::vector<catalogue::PinState>(tools->size());
    for (std::size_t i = 0; i < tools->size(); ++i) {
      const base::Json& tool = (*tools)[i];
      CatalogueTool t;
      t.Server = server;
      t.Name = textOf(tool, "name");
      if (t.Name.empty()) continue;
      t.Blocked = states[i] == catalogue::PinState::kChanged;
      t.Description = textOf(tool, "description");
      if (auto schema = tool.find("inputSchema"); schema != tool.end()) t.InputSchema = *schema;
      t.Tool = tool;
      out.push_back(std::move(t));
    }
  }
  return out;
}

}  // namespace zorvel::daemon
