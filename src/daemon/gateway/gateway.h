// The daemon's HTTP face: one HTTP server serving the web console at "/",
// a health probe at "/health", the REST API under "/api/v1/" (api.h) and
// the MCP server at "/mcp" (mcp_endpoint.h).
// Every route checks the Host header (DNS rebinding); the API refuses
// cross-origin browser requests (API and /mcp) unless CORS is on and a
// token guards it,
// answers CORS preflights when CORS is on, and checks the bearer token
// when one is set (read from the settings on every request).
//
// Thread-safety: Start and Stop are called from the bootstrap's thread
// only; requests are served concurrently on the server's workers and reach
// the daemon only through the lifecycle manager and the settings store.
#pragma once

#include <memory>
#include <string>

#include "errors/errors.h"

namespace zorvel::daemon {
class LifecycleManager;
class SettingsStore;
class ToolFinder;
}  // namespace zorvel::daemon

namespace zorvel::daemon::gateway {

struct ListenPlan;

class Gateway {
 public:
  // finder (may be null) serves find_tools on /mcp.
  Gateway(LifecycleManager& lm, SettingsStore& store, ToolFinder* finder = nullptr);
  ~Gateway();  // Stop, when it was not called
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Binds the listening socket and starts serving. Returns the address
  // served ("127.0.0.1:43125", the real port when the plan asked for any);
  // a bind failure is returned and nothing keeps running. Reads `cors`
  // once, here.
  Result<std::string> Start(const ListenPlan& plan);
  // Stops accepting, closes idle connections and waits up to 5 seconds for
  // requests in flight. Past that it fails with "context deadline
  // exceeded" and the requests still running keep the server's state
  // alive: the caller must then end the process rather than destroy what
  // they use.
  Status Stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The Content-Security-Policy of the console page: its one inline script
// and its one style element allowed by their digests, requests only to its
// own origin, no framing.
std::string ConsolePolicy(std::string_view page);

}  // namespace zorvel::daemon::gateway
