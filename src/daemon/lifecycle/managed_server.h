// The daemon's record of one started MCP server: its definition, state,
// MCP session, reported tools and activity clock. A stdio server also has a
// ProcessWrapper; an HTTP server has an HTTPTransport instead.
//
// Thread-safety: the entry lock mu_ guards the state, LastActive, IdleCount,
// LastHealthCheck and the count of calls in flight, which are reached only
// through the accessors below (a tool call counts itself, renews the clock
// and may mark the entry unhealthy without the manager's lock). The public
// fields are written only before the entry enters the manager's table and
// read under the manager's lock. Lock order: the manager's lock, then mu_;
// mu_ is never held while another lock is taken.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "config/servers.h"
#include "daemon/lifecycle/server_offers.h"

namespace zorvel::mcp {
class Session;
}
namespace zorvel::daemon::transport {
class HTTPTransport;
}

namespace zorvel::daemon {

class ProcessWrapper;

enum ServerState : int {
  StateStopped = 0,
  StateStarting = 1,
  StateRunning = 2,
  StateIdle = 3,
  StateStopping = 4,
  StateError = 5,
  StateAvailable = 6,
  StateUnhealthy = 7,
};

// "stopped", "starting", "running", "idle", "stopping", "error",
// "available", "unhealthy"; any other value "unknown".
std::string ServerStateText(ServerState state);

class ManagedServer {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // A record under construction: state "starting", LastActive now.
  ManagedServer(std::string name, config::ServerConfig config);

  std::string Name;
  config::ServerConfig Config;
  std::shared_ptr<ProcessWrapper> Process;  // stdio servers, once the session is open
  std::shared_ptr<mcp::Session> Session;    // the open client session
  std::vector<base::Json> Tools;            // MCP Tool objects, server's order
  std::shared_ptr<transport::HTTPTransport> HTTPTransport;  // HTTP servers
  // Resources, templates and prompts; has its own lock, since a server's
  // list_changed makes them be listed again while the entry is in the table.
  std::shared_ptr<ServerOffers> Offers = std::make_shared<ServerOffers>();

  ServerState GetState() const;
  void SetState(ServerState state);
  // LastActive now and IdleCount 0.
  void UpdateLastActive();

  TimePoint GetLastActive() const;
  int GetIdleCount() const;
  // Adds 1 to IdleCount and gives the new count.
  int IncrementIdleCount();
  void ResetIdleCount();
  // State "unhealthy" and LastHealthCheck at, together.
  void MarkUnhealthy(TimePoint at);
  // When last marked unhealthy.
  TimePoint GetLastHealthCheck() const;

  // A tool call begins: the activity clock is renewed and the call counted,
  // so the idle checker leaves the server alone until EndCall. Gives the
  // state at that moment; a caller that finds the entry idled under it ends
  // the call and starts the server again.
  ServerState BeginCall();
  // The call has ended (well or not): uncounted, and the clock renewed.
  void EndCall();
  int CallsInFlight() const;
  // The idle checker's idle: state "idle" and IdleCount 0, unless a call is
  // in flight (then nothing changes and the result is false).
  bool TryIdle();

 private:
  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  ServerState state_ = StateStarting;
  TimePoint last_active_;
  int idle_count_ = 0;
  int calls_ = 0;  // tool calls in flight
  TimePoint last_health_check_{};
};

}  // namespace zorvel::daemon
