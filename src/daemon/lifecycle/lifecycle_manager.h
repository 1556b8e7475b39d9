// The lifecycle manager: the daemon's central object. It owns the table of
// managed servers and the tool registry, holds the optional companions
// (metadata cache, event bus client, tool graph, language-model client,
// local index), performs every start, stop and idle of an MCP server, and
// runs the idle checker.
//
// Thread-safety: every public method may be called from any thread. The
// manager's lock is made of:
//  - one operation lock per server name (a ServerOp slot): a start, stop,
//    idle, preload or idle check of that server holds it for the whole
//    operation, child start, MCP handshake and tool listing included
//    (bounded by the caller's deadline, kStartTimeout by default), so the
//    operations on one server keep their order while different servers
//    start at the same time. It guards nothing but that order: no other
//    server's operation, lookup or status answer ever waits for it;
//  - opMu_ guards only the table of operation slots; it is held for a map
//    lookup and never while another lock is held or waited for;
//  - mu_ (reader-writer) guards the table and the companions, and is held
//    only for lookups and for putting an entry in or out of the table, so
//    status lookups never wait for a slow server.
// A thread holds at most one server's operation lock at a time.
// llmMu_ serializes rebuilding the language-model companions and is taken
// before mu_, never while an operation lock or mu_ is held by the same
// thread.
// Lock order: a server's operation lock, then mu_, then an entry's lock, a
// process wrapper's, the registry's, the cache's, the start errors' or the
// publication queue's; none of those is held while an earlier one is
// taken. Tool calls run on a session taken from the table, without any of
// them. No lock of the manager is held across a call to the bus: a start
// or stop only queues its publication (under the server's operation lock,
// so the queue keeps that server's operations in order) and the queue's own
// thread sends it, within a bound of its own, so a stalled bus delays
// nothing but the publications. The bus's handlers read the table through
// the public lookups.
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
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/deadline_mutex.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "config/servers.h"
#include "config/settings.h"
#include "daemon/catalogue/cache.h"
#include "daemon/catalogue/registry.h"
#include "daemon/catalogue/version.h"
#include "daemon/lifecycle/server_offers.h"
#include "daemon/methods/call_record.h"
#include "daemon/search/llm_client.h"
#include "errors/errors.h"
#include "mcp/transport.h"

namespace zorvel::mcp {
class Session;
}
namespace zorvel::search {
class ToolGraph;
class LocalIndex;
}  // namespace zorvel::search
namespace zorvel::catalogue {
class PinStore;
}
namespace zorvel::auth {
class OAuthManager;
}
namespace zorvel::eventbus {
class EventBusClient;
class PublishQueue;
}  // namespace zorvel::eventbus

namespace zorvel::daemon {

class ManagedServer;
class ManagerHost;
class BackgroundLoader;

// The bound of every start (waiting for the manager's lock, child start,
// handshake and tool listing) and of every tool listing of a running
// server; a caller that gives no deadline gets this one.
constexpr std::chrono::seconds kStartTimeout{30};

// What a caller hands to a start or stop: a deadline for the MCP handshake
// and tool listing, and a flag that abandons the work between steps.
struct Context {
  mcp::Deadline deadline;
  std::shared_ptr<std::atomic<bool>> cancelled;  // may be null: never cancelled

  static Context Background() { return {}; }
  static Context WithTimeout(std::chrono::nanoseconds d);
  bool Cancelled() const { return cancelled && cancelled->load(); }
  // This context, with kStartTimeout from now when it has no deadline.
  Context Bounded() const;
};

// Gives the current settings record each time it is called.
using SettingsFn = std::function<config::ZorvelConfig()>;

// A digest of what zorvel starts a server from (type, command, arguments,
// environment, URL, headers), stable across runs: a cache entry written
// under one fingerprint no longer describes a server defined otherwise.
// The definition's secrets reach the cache directory only through it.
std::string DefinitionFingerprint(const config::ServerConfig& def);

// The last failed start of a server: when it failed and why.
struct StartError {
  base::TimePoint At;
  std::string Text;
};

// An HTTP server whose endpoint refused a connection is not tried again
// for this long.
constexpr std::chrono::seconds kUnhealthyRetryAfter{60};

class LifecycleManager {
 public:
  explicit LifecycleManager(SettingsFn settings);
  ~LifecycleManager();  // stops the idle checker and the bus client; servers are left as they are
  LifecycleManager(const LifecycleManager&) = delete;
  LifecycleManager& operator=(const LifecycleManager&) = delete;

  // Reads the definitions afresh, starts the server, lists and registers its
  // tools, caches them, and puts the entry into the table. A server already
  // running (its child alive) or available is left alone and the start
  // succeeds, so concurrent callers that each found it idle share the one
  // new session. A failed start leaves the table as it was (apart from an
  // unhealthy mark). Bounded by the context's deadline, kStartTimeout when
  // it has none.
  // defs: the definitions the calling request already read (one read per
  // request, which matters when they are fetched over the network); null
  // reads them afresh.
  Status StartServer(const Context& ctx, const std::string& name,
                     const config::McpServersJson* defs = nullptr);
  // The supervisor's restart of a crashed server: only when crashed is
  // still the table's entry for the name and still "running" (nobody
  // stopped, idled or replaced it meanwhile) is the server started in its
  // place. False: the restart was dropped for that reason.
  Result<bool> RestartServer(const Context& ctx, const std::string& name,
                             const std::shared_ptr<ManagedServer>& crashed);
  // Closes the session, stops the child, unregisters the tools and drops the
  // entry. The cache entry stays. The bus learns of it in the background,
  // so nothing in a stop uses ctx.
  Status StopServer(const Context& ctx, const std::string& name);
  // Stops the child and closes the session; the entry and its registered
  // tools stay.
  Status IdleServer(const std::string& name);
  // Makes sure the cache holds the server's tools: a running server's live
  // tool list is written again; otherwise, without a valid cache entry, the
  // server is started and stopped.
  Status PreloadServer(const Context& ctx, const std::string& name,
                       const config::McpServersJson* defs = nullptr);
  // Starts a server that has no table entry, lists and registers its tools
  // (caching them) and idles it at once unless a call began on it
  // meanwhile; a server already in the table is left as it is.
  Status LoadAndIdle(const Context& ctx, const std::string& name);
  // The background loads of servers whose tools are not known yet.
  BackgroundLoader& Loader() { return *loader_; }

  Result<std::shared_ptr<ManagedServer>> GetServer(const std::string& name) const;
  // The open session of a server in the table, for a tool call made
  // without the manager's lock; an error when it has none.
  Result<std::shared_ptr<mcp::Session>> GetSession(const std::string& name) const;
  std::vector<std::string> ListServers() const;
  // The last failed start of a defined server, kept until a start of it
  // succeeds; none when it never failed since.
  std::optional<StartError> LastStartError(const std::string& name) const;
  // The table entry's tools whatever its state, else valid cached tools.
  // defs: the definitions the calling request already read, against which
  // the cache entry is judged; null reads them afresh when needed.
  Result<std::vector<base::Json>> ListTools(const std::string& name,
                                            const config::McpServersJson* defs = nullptr) const;
  Result<std::vector<base::Json>> GetTools(const std::string& name) const {
    return ListTools(name);
  }
  std::vector<catalogue::ToolEntry> ListToolsFromRegistry(const std::string& server) const;
  Result<catalogue::ResolvedTool> ResolveTool(const std::string& name) const;
  // Modification time of the definitions file in Unix seconds; 0 on error.
  int64_t GetConfigMtime() const { return getConfigMtime(); }
  // What a server's cache entry is judged against: the definitions time and
  // the fingerprint of the server's definition in defs (read afresh when
  // null); no fingerprint when it is not defined or the read fails.
  catalogue::DefinitionStamp CacheStamp(const std::string& name,
                                        const config::McpServersJson* defs = nullptr) const;
  // What a cache entry written now for a server started from def records.
  catalogue::DefinitionStamp CacheStampOf(const config::ServerConfig& def) const;

  void StartIdleChecker();
  // Stops the idle checker and waits for it. Idempotent.
  void StopIdleChecker();

  // Rebuilds the language-model companions from the current settings:
  // without an enabled "llm" section all three are dropped ("LLM
  // disabled"); otherwise a new client, a graph (the same object while the
  // graph file's path is unchanged, so a running build loses nothing, else
  // a new one loaded from its file) and a new empty index replace them.
  // Handlers that already took the old ones keep using them.
  void ReinitializeLLM();
  // Ends every language-model call in flight, and every later one, with an
  // error; called at shutdown so no handler waits on a silent service.
  void AbortLLMCalls();
  // Options every language-model client of this manager is built with
  // (time limits, transport); the abort flag is always the manager's.
  // Takes effect at the next ReinitializeLLM (tests only).
  void SetLLMOptionsForTesting(search::LLMOptions opts);

  // One tick of the idle checker: every "running" entry past the idle
  // timeout counts one more check, and is idled at the second in a row;
  // an entry with tool calls in flight is never idled.
  void checkIdleServers();
  // Replaces the clock the idle check and the unhealthy wait read.
  // REQUIRES: called before any other use of the manager.
  void SetClockForTesting(std::function<base::TimePoint()> now) { now_ = std::move(now); }

  std::shared_ptr<catalogue::MetadataCache> GetCache() const;
  std::shared_ptr<search::ToolGraph> GetGraph() const;
  std::shared_ptr<search::LLMClient> GetLLM() const;
  std::shared_ptr<search::LocalIndex> GetIndex() const;
  std::shared_ptr<eventbus::EventBusClient> GetEventBus() const;
  // With an event bus client: registers and subscribes in the background.
  // Called once the IPC server listens, so a daemon that fails to start
  // never registers.
  void StartEventBus();
  // Ends every bus call in flight and every later one, so no request
  // waits on the bus while the IPC server drains at shutdown.
  void AbortEventBusCalls();
  // Cancels every bus call, drops the publications still queued (each
  // reported as a warning) and joins the client's and the queue's threads;
  // at shutdown, once no IPC handler runs. Idempotent.
  void CloseEventBus();

  config::ZorvelConfig Settings() const { return settings_(); }
  catalogue::ToolRegistry& Registry() { return registry_; }
  // Moves whenever the catalogue (tool_catalogue.h) can have changed.
  catalogue::CatalogueVersion& Version() { return version_; }
  // The servers' resource updates and the faces' subscriptions.
  OfferNotices& Notices() { return *notices_; }
  // The record of tool calls (call_record.h).
  CallLog& Calls() { return calls_; }
  // The pinned tool definitions every start judges its tool list against
  // (lifecycle/tool_pins.h); none (null) unless the daemon sets them.
  // REQUIRES: SetPins before any start.
  void SetPins(std::shared_ptr<catalogue::PinStore> pins) { pins_ = std::move(pins); }
  std::shared_ptr<catalogue::PinStore> Pins() const { return pins_; }
  // The OAuth logins whose tokens HTTP servers' requests carry; none (null)
  // unless the daemon sets them. REQUIRES: SetAuth before any start.
  void SetAuth(std::shared_ptr<auth::OAuthManager> auth) { auth_ = std::move(auth); }
  std::shared_ptr<auth::OAuthManager> Auth() const { return auth_; }

 private:
  friend std::unique_ptr<LifecycleManager> NewLifecycleManager(SettingsFn settings);

  // One server's operation slot. users counts the threads that hold or
  // wait for mu (guarded by opMu_), so an unused slot leaves the table.
  struct ServerOp {
    base::DeadlineMutex mu;
    int users = 0;
  };
  // A held operation lock of one server; releases it when destroyed.
  class OpLock {
   public:
    OpLock(LifecycleManager* lm, std::string name, std::shared_ptr<ServerOp> op)
        : lm_(lm), name_(std::move(name)), op_(std::move(op)) {}
    OpLock(OpLock&& o) noexcept : lm_(o.lm_), name_(std::move(o.name_)), op_(std::move(o.op_)) {
      o.lm_ = nullptr;
    }
    OpLock& operator=(OpLock&&) = delete;
    OpLock(const OpLock&) = delete;
    ~OpLock();

   private:
    LifecycleManager* lm_;
    std::string name_;
    std::shared_ptr<ServerOp> op_;
  };
  // Takes the server's operation lock within the context's deadline (no
  // deadline: waits as long as it takes).
  Result<OpLock> lockOps(const Context& ctx, const std::string& name);
  // The lock when it is free now, else none.
  std::optional<OpLock> tryLockOps(const std::string& name);
  std::shared_ptr<ServerOp> joinOp(const std::string& name);
  void leaveOp(const std::string& name, const std::shared_ptr<ServerOp>& op);
  std::shared_ptr<ManagedServer> lookup(const std::string& name) const;

  // REQUIRES: the server's operation lock held, for the rest of these.
  // startLocked leaves a live entry alone unless force is set, and keeps
  // the failure of a defined server as its last start error.
  Status startLocked(const Context& ctx, const std::string& name, bool force,
                     const config::McpServersJson* defs = nullptr);
  // The start itself. record: set when its failure is to be kept (a
  // defined server whose start was tried).
  Status startAttempt(const Context& ctx, const std::string& name, bool force,
                      const config::McpServersJson* defs, bool* record);
  void setStartError(const std::string& name, std::optional<StartError> err);
  Status stopLocked(const std::string& name);
  // Closes the session and stops the child of an entry already marked
  // "idle".
  void idleEntry(ManagedServer& entry);

  int64_t getConfigMtime() const;
  // Builds and installs the three companions from the settings (or drops
  // them), printing the report line that follows "LLM " (reinit: the
  // re-initialised form). Serialised by llmMu_.
  void buildLLM(bool reinit);
  base::Duration getIdleTimeout(const std::string& name) const;
  // Queues the publication of a server's tools to the bus index (a
  // start's upsert, a stop's delete); it is sent in the background, and a
  // failure is a warning only. REQUIRES: the server's operation lock held.
  void publishTools(const std::string& name, const std::vector<base::Json>& tools, bool upsert);
  // Lists a new session's resources, templates and prompts into entry, has
  // its notifications handled, and subscribes again to what faces follow.
  // A list that fails is a warning only. REQUIRES: the server's operation
  // lock held.
  void takeOffers(const Context& ctx, ManagedServer& entry);
  void idleCheckerLoop(base::Duration interval);

  // Constant after construction.
  const SettingsFn settings_;
  std::shared_ptr<catalogue::PinStore> pins_;  // set before any start, constant after
  std::shared_ptr<auth::OAuthManager> auth_;   // set before any start, constant after
  std::function<base::TimePoint()> now_ = [] { return std::chrono::system_clock::now(); };

  catalogue::ToolRegistry registry_;     // has its own lock
  catalogue::CatalogueVersion version_;  // has its own lock, taken last
  // Shared with every session's notification handler; detached from
  // version_ by the destructor. Has its own lock.
  const std::shared_ptr<OfferNotices> notices_ = std::make_shared<OfferNotices>(&version_);
  CallLog calls_;  // has its own lock, a leaf
  // What the event-bus module may ask of the manager; outlives the client
  // (the destructor closes the client first).
  std::unique_ptr<ManagerHost> busHost_;
  // Sends the starts' and stops' publications; present with the bus client
  // (set at construction, constant after); has its own lock.
  std::unique_ptr<eventbus::PublishQueue> publisher_;

  std::mutex opMu_;  // guards ops_ only
  std::map<std::string, std::shared_ptr<ServerOp>> ops_;
  // The last start error of each defined server; its own lock, taken last.
  mutable std::mutex errMu_;
  std::map<std::string, StartError> startErrors_;  // guarded by errMu_
  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  std::map<std::string, std::shared_ptr<ManagedServer>> servers_;
  std::shared_ptr<catalogue::MetadataCache> cache_;
  std::shared_ptr<eventbus::EventBusClient> eventbus_;
  std::shared_ptr<search::ToolGraph> graph_;
  std::shared_ptr<search::LLMClient> llm_;
  std::shared_ptr<search::LocalIndex> index_;

  // Serialises buildLLM; taken before mu_, never while mu_ is held.
  std::mutex llmMu_;
  // Guarded by llmMu_; Abort is always llmAbort_.
  search::LLMOptions llmOptions_;
  // Shared by every client built here; set once, at shutdown.
  const std::shared_ptr<std::atomic<bool>> llmAbort_ = std::make_shared<std::atomic<bool>>(false);

  // The idle checker; checkerMu_ is taken only while no operation lock and
  // not mu_ are held.
  std::mutex checkerMu_;
  std::condition_variable checkerCv_;
  bool checkerStop_ = false;  // guarded by checkerMu_
  std::thread checker_;       // started by StartIdleChecker, joined by StopIdleChecker

  // Last: its workers use the manager, so it is stopped (by the destructor)
  // before anything else goes.
  std::unique_ptr<BackgroundLoader> loader_;
};

// Builds the manager and, when the settings enable them, its cache (the
// index loaded; a load failure is printed as a warning and the cache kept)
// and its language-model companions (client, graph loaded from its file,
// empty local index).
std::unique_ptr<LifecycleManager> NewLifecycleManager(SettingsFn settings);
// The same over a fixed settings record.
std::unique_ptr<LifecycleManager> NewLifecycleManager(const config::ZorvelConfig& cfg);

}  // namespace zorvel::daemon
