// What the event-bus module may ask of the daemon: the managed servers as
// plain records, and the daemon log.
// Thread-safety: any thread; takes the manager's table lock (through its
// public lookups) and then an entry's lock, never the client's.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "config/settings.h"
#include "daemon/eventbus/api.h"

namespace zorvel::daemon {

class LifecycleManager;

// The subscriber id the daemon registers under.
inline constexpr const char* kSubscriberId = "zorvel-manager";

// The settings' index name, "mcp_tools" when empty.
std::string BusIndexName(const config::EventBusConfig& c);
// Name and description of each MCP tool object, in order.
std::vector<eventbus::ToolInfo> BusTools(const std::vector<base::Json>& tools);

class ManagerHost final : public eventbus::Host {
 public:
  explicit ManagerHost(const LifecycleManager& lm) : lm_(lm) {}
  void Log(std::string_view line) override;
  std::vector<eventbus::ServerInfo> ListServers() override;
  std::optional<eventbus::ServerInfo> GetServer(const std::string& name) override;

 private:
  const LifecycleManager& lm_;
};

}  // namespace zorvel::daemon
