// The server-control methods of the IPC: "up", "down", "ps", "load",
// "refresh", "reload" and "validate". Each reads the server definitions
// afresh where it needs them and acts through the lifecycle manager.
// Thread-safety: the handlers run concurrently on connection threads; they
// share nothing but the manager (and the watcher), which lock themselves.
#pragma once

#include <string_view>

#include "base/json.h"
#include "daemon/methods/progress_notes.h"
#include "errors/errors.h"

namespace zorvel::daemon {

class ConfigWatcher;
class IPCServer;
class LifecycleManager;

// watcher may be null: "reload" then fails with "config watcher not enabled".
void RegisterServerMethods(IPCServer& server, LifecycleManager& lm, ConfigWatcher* watcher);

// up, load and refresh start their servers side by side, kMaxConcurrentStarts
// at a time; notify (empty: none) gets their progress.
Result<base::Json> handleUp(LifecycleManager& lm, std::string_view params,
                            const ProgressNotes::Notify& notify = {});
Result<base::Json> handleDown(LifecycleManager& lm, std::string_view params);
Result<base::Json> handlePs(LifecycleManager& lm, std::string_view params);
Result<base::Json> handleLoad(LifecycleManager& lm, std::string_view params,
                              const ProgressNotes::Notify& notify = {});
Result<base::Json> handleRefresh(LifecycleManager& lm, std::string_view params,
                                 const ProgressNotes::Notify& notify = {});
Result<base::Json> handleReload(ConfigWatcher* watcher);
Result<base::Json> handleValidate(LifecycleManager& lm);

}  // namespace zorvel::daemon
