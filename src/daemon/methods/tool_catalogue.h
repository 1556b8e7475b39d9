// The catalogue of every tool the daemon knows, whether or not its server
// runs: a server in the table gives its live tools, any other defined server
// its valid cached ones. The MCP face and the tool finder read it.
// Thread-safety: BuildToolCatalogue reads the manager and its cache, which
// lock themselves; the records are plain values.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "errors/errors.h"

namespace zorvel::daemon {

class LifecycleManager;

struct CatalogueTool {
  std::string Server;
  std::string Name;  // the tool's name on its server
  std::string Description;
  base::Json InputSchema;  // null when the server gave none
  base::Json Tool;         // the MCP Tool object as its server gave it, every member kept
  // Changed since it was approved while the policy blocks it: the faces list
  // it nowhere, but its name still reaches the call, which is refused.
  bool Blocked = false;
};

// Servers in definition order (ascending names), tools in the order their
// server listed them. Fails only when the definitions cannot be read.
Result<std::vector<CatalogueTool>> BuildToolCatalogue(LifecycleManager& lm);

}  // namespace zorvel::daemon
