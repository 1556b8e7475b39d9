// The daemon's side of the local IPC: creates the per-user endpoint, accepts
// connections (only from this user), reads JSON-RPC requests from each
// connection in turn, dispatches them by exact method name through a table
// of handlers, and writes one response per request.
//
// Thread-safety: RegisterMethod is for set-up, before Start. Start and Stop
// may be called from any thread. Handlers run concurrently with each other
// (one thread per connection) and must be thread-safe; requests on one
// connection are handled one after another.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "errors/errors.h"
#include "ipc/framing.h"
#include "ipc/protocol.h"
#include "platform/local_socket.h"

namespace zorvel::daemon {

class IPCServer {
 public:
  // Receives the request's "params" as raw JSON text ("" when absent).
  // A value becomes "result", none gives a reply with neither "result" nor
  // "error", an error becomes error -32000 with the error's text.
  using Handler = std::function<Result<std::optional<base::Json>>(std::string_view params)>;

  // on_shutdown is raised by the "shutdown" method, at most once; it must
  // return without waiting for the shutdown it starts.
  explicit IPCServer(std::function<void()> on_shutdown);
  // Stops the server when it still runs.
  ~IPCServer();
  IPCServer(const IPCServer&) = delete;
  IPCServer& operator=(const IPCServer&) = delete;

  // REQUIRES: before Start. A name registered again replaces its handler.
  void RegisterMethod(std::string name, Handler handler);

  // Creates the endpoint and starts accepting. Error: "failed to listen: %w".
  Status Start();
  // Stops accepting, then waits until every open connection has been closed
  // by its client, at most kStopWait. Connection tasks still running then
  // (a client that keeps its connection, a handler inside a slow start) are
  // left to run and the error names how many: the caller must then end the
  // process without destroying this server or what its handlers use.
  // Later calls return at once.
  Status Stop();

  static constexpr std::chrono::seconds kStopWait{5};

 private:
  void serve();
  void handleConnection(uint64_t serial, std::unique_ptr<ipc::Connection> conn);
  ipc::Response route(const ipc::Request& req);
  void raiseShutdown();
  // Joins the connection threads that have ended.
  void reapFinished();

  // Constant after Start.
  std::unordered_map<std::string, Handler> methods_;
  std::function<void()> on_shutdown_;

  std::atomic<bool> shutdown_raised_{false};
  std::atomic<bool> stopping_{false};

  // Lock order: stop_mu_ before mu_. stop_mu_ is held across Stop's waits.
  std::mutex stop_mu_;  // guards listener_, accept_thread_, started_
  // Also used, without the lock, by the accept thread while it runs.
  std::unique_ptr<platform::LocalListener> listener_;
  std::thread accept_thread_;
  bool started_ = false;

  uint64_t next_serial_ = 0;  // used by the accept thread only

  std::mutex mu_;  // guards the connection threads below
  std::map<uint64_t, std::thread> conns_;  // by serial number
  std::vector<uint64_t> finished_;          // ended, not yet joined
  int active_ = 0;                          // tasks started and not yet ended
  std::condition_variable ended_cv_;        // a task ended
};

}  // namespace zorvel::daemon
