/*
 * Translates the daemon's server table and settings into the plain records that the event bus
 * module works with. ListServers goes through GetServer for each name, so both give the same view
 * of a server.
 */
#include "daemon/eventbus_host.h"

#include "base/log.h"
#include "daemon/lifecycle/lifecycle_manager.h"
#include "daemon/lifecycle/managed_server.h"

namespace zorvel::daemon {

std::string BusIndexName(const config::EventBusConfig& c) {
  return c.IndexName.empty() ? "mcp_tools" : c.IndexName;
}

std::vector<eventbus::ToolInfo> BusTools(const std::vector<base::Json>& tools) {
  auto text = [](const base::Json& t, const char* key) {
    // A missing or non-string member becomes an empty string; the tool is kept, so the output
    // matches the input in length and order.
    auto it = t.find(key);
    return it != t.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::vector<eventbus::ToolInfo> out;
  for (const auto& t : tools) out.push_back({text(t, "name"), text(t, "description")});
  return out;
}

void ManagerHost::Log(std::string_view line) { base::LogLine(line); }

std::vector<eventbus::ServerInfo> ManagerHost::ListServers() {
  std::vector<eventbus::ServerInfo> out;
  for (const std::string& name : lm_.ListServers()) {
    // A server can leave the table between the listing and this lookup; it is then skipped.
    if (auto s = GetServer(name)) out.push_back(std::move(*s));
  }
  return out;
}

std::optional<eventbus::ServerInfo> ManagerHost::GetServer(const std::string& name) {
  auto entry = lm_.GetServer(name);
  if (!entry) return std::nullopt;
  const ManagedServer& e = **entry;
  eventbus::ServerInfo info;
  info.name = name;
  info.http = e.Config.IsHTTP();
  info.state = ServerStateText(e.GetState());
  info.tool_count = static_cast<int32_t>(e.Tools.size());
  return info;
}

}  // namespace zorvel::daemon
