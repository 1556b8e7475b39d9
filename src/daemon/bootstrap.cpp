#include "daemon/bootstrap.h"

#include "base/log.h"

namespace zorvel::daemon {

// Placeholder until the daemon's components exist.
Status RunDaemon(const std::string& /*config_flag*/) {
  base::PrintLine("Starting zorvel daemon...");
  return Failf("failed to load config: not implemented");
}

}  // namespace zorvel::daemon
