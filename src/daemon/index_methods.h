// The IPC method "index": publishes the tools of chosen servers to the
// event bus index (delete first when rebuilding, then upsert), server by
// server; a server's failure is recorded in the result, never fails the
// run.
// Thread-safety: the handler may run on several connection threads at once.
#pragma once

#include <string_view>

#include "base/json.h"
#include "errors/errors.h"

namespace zorvel::daemon {

class IPCServer;
class LifecycleManager;

// {"status":"ok","indexed":[...],"errors":{...}}, empty parts left out.
Result<base::Json> handleIndex(LifecycleManager& lm, std::string_view params);
void RegisterIndexMethods(IPCServer& server, LifecycleManager& lm);

}  // namespace zorvel::daemon
