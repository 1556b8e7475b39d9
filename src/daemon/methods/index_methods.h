// The IPC method "index": publishes the tools of chosen servers to the
// event bus index (delete first when rebuilding, then upsert), server by
// server; a server's failure is recorded in the result, never fails the
// run.
// Thread-safety: the handler may run on several connection threads at once.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "errors/errors.h"

namespace zorvel::eventbus {
class EventBusClient;
}

namespace zorvel::daemon {

class IPCServer;
class LifecycleManager;
class ParamsObject;

inline constexpr std::string_view kEventBusNotConnected =
    "EventBus not configured or not connected";

// What to index: the named servers, or every defined one when none is
// named or All is set.
struct IndexRequest {
  std::vector<std::string> Servers;
  bool All = false;
  bool Rebuild = false;       // delete each server's documents first
  bool EnableVector = false;  // ask for embeddings (the settings may ask too)
};
Status ReadIndexRequest(const ParamsObject& p, IndexRequest* out);

struct IndexOutcome {
  std::vector<std::string> Indexed;           // in the order published
  std::map<std::string, std::string> Errors;  // server -> why it was not
};

// The index run, server by server; only a definitions file that cannot be
// read fails it. skipEmpty: a server without tools is not published and
// gets the error "no tools found".
Result<IndexOutcome> RunIndex(LifecycleManager& lm, eventbus::EventBusClient& bus,
                              const IndexRequest& req, bool skipEmpty);

// {"status":"ok","indexed":[...],"errors":{...}}, empty parts left out.
Result<base::Json> handleIndex(LifecycleManager& lm, std::string_view params);
void RegisterIndexMethods(IPCServer& server, LifecycleManager& lm);

}  // namespace zorvel::daemon
