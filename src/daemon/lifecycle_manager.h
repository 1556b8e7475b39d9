// The lifecycle manager: the daemon's central object. It owns the table of
// managed servers and the tool registry, holds the optional companions
// (metadata cache, event bus client, tool graph, language-model client,
// local index), performs every start, stop and idle of an MCP server, and
// runs the idle checker.
//
// Thread-safety: every public method may be called from any thread. One
// reader-writer lock (mu_) guards the table, the companions and the
// entries' fields other than those the entry guards itself; a start, stop,
// idle or idle check holds it exclusively for the whole operation, child
// start and MCP handshake included. Lock order: mu_, then an entry's lock,
// a process wrapper's, the registry's or the cache's; none of those is
// held while mu_ is taken. Tool calls run on a session taken from
// GetSession, without mu_.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "config/settings.h"
#include "daemon/catalogue/cache.h"
#include "daemon/catalogue/registry.h"
#include "errors/errors.h"
#include "mcp/transport.h"

namespace zorvel::mcp {
class Session;
}
// Companions built by later parts of the daemon; held here only by pointer.
namespace zorvel::search {
class ToolGraph;
class LLMClient;
class LocalIndex;
}  // namespace zorvel::search
namespace zorvel::eventbus {
class EventBusClient;
}  // namespace zorvel::eventbus

namespace zorvel::daemon {

class ManagedServer;

// What a caller hands to a start or stop: a deadline for the MCP handshake
// and tool listing, and a flag that abandons the work between steps.
struct Context {
  mcp::Deadline deadline;
  std::shared_ptr<std::atomic<bool>> cancelled;  // may be null: never cancelled

  static Context Background() { return {}; }
  static Context WithTimeout(std::chrono::nanoseconds d);
  bool Cancelled() const { return cancelled && cancelled->load(); }
};

// Gives the current settings record each time it is called.
using SettingsFn = std::function<config::ZorvelConfig()>;

// An HTTP server whose endpoint refused a connection is not tried again
// for this long.
constexpr std::chrono::seconds kUnhealthyRetryAfter{60};

class LifecycleManager {
 public:
  explicit LifecycleManager(SettingsFn settings);
  ~LifecycleManager();  // stops the idle checker; servers are left as they are
  LifecycleManager(const LifecycleManager&) = delete;
  LifecycleManager& operator=(const LifecycleManager&) = delete;

  // Reads the definitions afresh, starts the server, lists and registers its
  // tools, caches them, and puts the entry into the table. A server already
  // running or available is first idled in place (session closed, child
  // stopped), so no child is ever left unmanaged. A failed start leaves the
  // table as it was (apart from an unhealthy mark).
  Status StartServer(const Context& ctx, const std::string& name);
  // Closes the session, stops the child, unregisters the tools and drops the
  // entry. The cache entry stays.
  Status StopServer(const Context& ctx, const std::string& name);
  // Stops the child and closes the session; the entry and its registered
  // tools stay.
  Status IdleServer(const std::string& name);
  // Makes sure the cache holds the server's tools: a running server's live
  // tool list is written again; otherwise, without a valid cache entry, the
  // server is started and stopped.
  Status PreloadServer(const Context& ctx, const std::string& name);

  Result<std::shared_ptr<ManagedServer>> GetServer(const std::string& name) const;
  // The open session of a server in the table, for a tool call made
  // without the manager's lock; an error when it has none.
  Result<std::shared_ptr<mcp::Session>> GetSession(const std::string& name) const;
  std::vector<std::string> ListServers() const;
  // The table entry's tools whatever its state, else valid cached tools.
  Result<std::vector<base::Json>> ListTools(const std::string& name) const;
  Result<std::vector<base::Json>> GetTools(const std::string& name) const {
    return ListTools(name);
  }
  std::vector<catalogue::ToolEntry> ListToolsFromRegistry(const std::string& server) const;
  Result<catalogue::ResolvedTool> ResolveTool(const std::string& name) const;
  // Modification time of the definitions file in Unix seconds; 0 on error.
  int64_t GetConfigMtime() const { return getConfigMtime(); }

  void StartIdleChecker();
  // Stops the idle checker and waits for it. Idempotent.
  void StopIdleChecker();

  void ReinitializeLLM();

  // One tick of the idle checker: every "running" entry past the idle
  // timeout counts one more check, and is idled at the second in a row.
  void checkIdleServers();
  // Replaces the clock the idle check and the unhealthy wait read.
  // REQUIRES: called before any other use of the manager.
  void SetClockForTesting(std::function<base::TimePoint()> now) { now_ = std::move(now); }

  std::shared_ptr<catalogue::MetadataCache> GetCache() const;
  std::shared_ptr<search::ToolGraph> GetGraph() const;
  std::shared_ptr<search::LLMClient> GetLLM() const;
  std::shared_ptr<search::LocalIndex> GetIndex() const;
  std::shared_ptr<eventbus::EventBusClient> GetEventBus() const;

  config::ZorvelConfig Settings() const { return settings_(); }
  catalogue::ToolRegistry& Registry() { return registry_; }

 private:
  friend std::unique_ptr<LifecycleManager> NewLifecycleManager(SettingsFn settings);

  // REQUIRES: mu_ held exclusively, for the rest of these.
  Status startLocked(const Context& ctx, const std::string& name);
  Status stopLocked(const Context& ctx, const std::string& name);
  // Stops the child and closes the session of an entry, leaving it "idle".
  void idleEntry(ManagedServer& entry);

  int64_t getConfigMtime() const;
  base::Duration getIdleTimeout(const std::string& name) const;
  void idleCheckerLoop(base::Duration interval);

  // Constant after construction.
  const SettingsFn settings_;
  std::function<base::TimePoint()> now_ = [] { return std::chrono::system_clock::now(); };

  catalogue::ToolRegistry registry_;  // has its own lock

  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  std::map<std::string, std::shared_ptr<ManagedServer>> servers_;
  std::shared_ptr<catalogue::MetadataCache> cache_;
  std::shared_ptr<eventbus::EventBusClient> eventbus_;
  std::shared_ptr<search::ToolGraph> graph_;
  std::shared_ptr<search::LLMClient> llm_;
  std::shared_ptr<search::LocalIndex> index_;

  // The idle checker; checkerMu_ is taken only while mu_ is not held.
  std::mutex checkerMu_;
  std::condition_variable checkerCv_;
  bool checkerStop_ = false;  // guarded by checkerMu_
  std::thread checker_;       // started by StartIdleChecker, joined by StopIdleChecker
};

// Builds the manager and, when the settings enable it, its cache (the index
// loaded; a load failure is printed as a warning and the cache kept).
std::unique_ptr<LifecycleManager> NewLifecycleManager(SettingsFn settings);
// The same over a fixed settings record.
std::unique_ptr<LifecycleManager> NewLifecycleManager(const config::ZorvelConfig& cfg);

}  // namespace zorvel::daemon
