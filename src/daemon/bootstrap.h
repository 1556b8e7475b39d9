// The daemon process: `zorvel daemon run` (and bare `zorvel daemon`) loads
// the settings, starts the daemon's components, waits for an interrupt, a
// terminate signal or the "shutdown" method, and stops them in order.
// Thread-safety: call once, from the main thread.
#pragma once

#include <string>

#include "errors/errors.h"

namespace zorvel::daemon {

// Runs the daemon until it is told to stop. config_flag is the global
// --config value as typed ("" when not given). A start-up failure is
// returned (the command tree prints "Error: ..." with the usage and exits
// 1); a run ended by a signal or a shutdown request returns success.
Status RunDaemon(const std::string& config_flag);

}  // namespace zorvel::daemon
