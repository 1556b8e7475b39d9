// The daemon's event bus client: loads the event-bus module
// (zorvel-eventbus.so, beside the daemon's executable) with dlopen only when
// the settings enable the bus, and forwards to the module's Client. The
// executables never link gRPC; a module that cannot be loaded is an error
// like an unreachable bus.
//
// Thread-safety: every method may be called from any thread. The Host given
// to Connect must outlive Close (the destructor closes).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "daemon/eventbus/api.h"
#include "errors/errors.h"

namespace zorvel::eventbus {

class EventBusClient {
 public:
  // Loads the module at module_path (empty: beside the running executable)
  // and connects to addr within bound. Errors: the loader's text, or
  // "connect to eventbus <addr>: <cause>".
  static Result<std::shared_ptr<EventBusClient>> Connect(
      Host& host, const std::string& addr,
      std::chrono::milliseconds bound = std::chrono::milliseconds(500),
      const std::string& module_path = "");
  ~EventBusClient();
  EventBusClient(const EventBusClient&) = delete;
  EventBusClient& operator=(const EventBusClient&) = delete;

  // Registers and subscribes in the background; returns at once.
  void StartSubscriber(const std::string& subscriber_id);
  Status PublishIndexBuild(Deadline deadline, const std::string& index_name,
                           const std::vector<ToolInfo>& tools, const std::string& server_name,
                           IndexAction action, const EmbeddingOptions* opts);
  Result<std::vector<RetrieveHit>> RetrieveTools(Deadline deadline, const std::string& index_name,
                                                 const std::string& query,
                                                 const RetrieveOptions* opts);
  // Ends every bus call in flight and every later one (threads stay).
  void Abort();
  // Cancels every call, ends the subscriber, joins its threads.
  void Close();

 private:
  explicit EventBusClient(Client* c) : client_(c) {}
  Client* const client_;  // owned; the module is never unloaded
};

// The path of the module beside the running executable.
std::string ModulePath();

}  // namespace zorvel::eventbus
