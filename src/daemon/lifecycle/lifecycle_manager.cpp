#include "daemon/lifecycle/lifecycle_manager.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/duration.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "config/servers.h"
#include "daemon/auth/oauth_manager.h"
#include "daemon/lifecycle/background_loader.h"
#include "daemon/eventbus/publish_queue.h"
#include "daemon/eventbus_client.h"
#include "daemon/eventbus_host.h"
#include "daemon/lifecycle/managed_server.h"
#include "daemon/lifecycle/process_wrapper.h"
#include "daemon/lifecycle/tool_pins.h"
#include "daemon/search/local_index.h"
#include "daemon/search/tool_graph.h"
#include "daemon/transport/http_transport.h"
#include "mcp/session.h"
#include "mcp/stdio_transport.h"

namespace zorvel::daemon {
namespace {

using SystemClock = std::chrono::system_clock;

Error cancelled() { return Error("context canceled"); }

bool isRefused(const std::string& text) {
  return text.find("connection refused") != std::string::npos ||
         text.find("ECONNREFUSED") != std::string::npos;
}

catalogue::CacheConfig cacheConfigFrom(const config::CacheConfig& c) {
  catalogue::CacheConfig out;
  out.Enabled = c.Enabled;
  out.TTL = c.TTL;
  out.Storage = c.Storage;
  out.Directory = c.Directory;
  out.InvalidateOn.ConfigModified = c.Invalidate.ConfigModified;
  out.InvalidateOn.ManualRefresh = c.Invalidate.ManualRefresh;
  return out;
}

// What a health callback saw, handed from the transport to the start that
// installed it (possibly across threads).
struct HealthReport {
  std::mutex mu;
  bool refused = false;  // guarded by mu
};

// The queue that sends the starts' and stops' publications to the bus, and
// prints the warning of each that fails.
std::unique_ptr<eventbus::PublishQueue> newPublishQueue(
    std::shared_ptr<eventbus::EventBusClient> bus) {
  eventbus::PublishQueueOptions o;
  o.send = [bus](const eventbus::Publication& p, eventbus::Deadline deadline) {
    auto st = bus->PublishIndexBuild(deadline, p.index, p.tools, p.server, p.action,
                                     p.opts ? &*p.opts : nullptr);
    return st ? eventbus::Outcome::Ok() : eventbus::Outcome::Fail(st.error().Text());
  };
  o.failed = [](const eventbus::Publication& p, const std::string& error) {
    const char* what =
        p.action == eventbus::IndexAction::kUpsert ? "publish tools to" : "remove tools from";
    base::PrintLine(
        fmt::format("Warning: failed to {} EventBus for server {}: {}", what, p.server, error));
  };
  return std::make_unique<eventbus::PublishQueue>(std::move(o));
}

// A failed start of a stdio server says so when the server wrote text
// other than JSON to its standard output, the usual reason its answers
// never came.
Error withStray(const Error& err, const std::shared_ptr<mcp::StrayOutput>& stray) {
  const std::optional<std::string> line = stray ? stray->First() : std::nullopt;
  if (!line) return err;
  return Error(fmt::format("{} (the server wrote non-JSON to its standard output: {})", err.Text(),
                           base::Quote(*line)),
               err.Kind());
}

// Closes the idle connections of an HTTP server's transport.
void closeHTTPTransport(ManagedServer& entry) {
  if (entry.HTTPTransport) entry.HTTPTransport->Close();
}

}  // namespace

std::string DefinitionFingerprint(const config::ServerConfig& def) {
  // Each field as its tag, its length and its bytes, so no two definitions
  // give the same input. Type is what the start goes by, not as spelled.
  std::string in;
  const auto put = [&in](char tag, const std::string& v) {
    in += tag;
    in += std::to_string(v.size());
    in += ':';
    in += v;
  };
  put('t', def.IsHTTP() ? "http" : "stdio");
  put('c', def.Command);
  for (const auto& a : def.Args) put('a', a);
  for (const auto& [k, v] : def.Env) {
    put('e', k);
    put('=', v);
  }
  put('u', def.URL);
  for (const auto& [k, v] : def.Headers) {
    put('h', k);
    put('=', v);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (::EVP_Digest(in.data(), in.size(), digest, &n, ::EVP_sha256(), nullptr) != 1) return "";
  std::string out = "sha256:";
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

Context Context::WithTimeout(std::chrono::nanoseconds d) {
  Context ctx;
  ctx.deadline = mcp::Clock::now() + d;
  return ctx;
}

Context Context::Bounded() const {
  Context ctx = *this;
  if (!ctx.deadline) ctx.deadline = mcp::Clock::now() + kStartTimeout;
  return ctx;
}

LifecycleManager::LifecycleManager(SettingsFn settings)
    : settings_(std::move(settings)), loader_(std::make_unique<BackgroundLoader>(*this)) {}

LifecycleManager::~LifecycleManager() {
  loader_->Stop();
  notices_->Detach();
  StopIdleChecker();
  CloseEventBus();
}

std::unique_ptr<LifecycleManager> NewLifecycleManager(SettingsFn settings) {
  std::unique_ptr<LifecycleManager> lm(new LifecycleManager(std::move(settings)));
  const config::ZorvelConfig cfg = lm->settings_();
  if (cfg.Daemon.Cache && cfg.Daemon.Cache->Enabled) {
    const catalogue::CacheConfig cc = cacheConfigFrom(*cfg.Daemon.Cache);
    lm->cache_ = catalogue::NewMetadataCache(cc.Directory, cc);
    if (auto st = lm->cache_->LoadIndex(); !st) {
      base::PrintLine(fmt::format("Warning: failed to load cache index: {}", st.error().Text()));
    }
  }
  if (cfg.EventBus && cfg.EventBus->Enabled) {
    lm->busHost_ = std::make_unique<ManagerHost>(*lm);
    auto bus = eventbus::EventBusClient::Connect(*lm->busHost_, cfg.EventBus->Addr);
    if (!bus) {
      base::PrintLine(
          fmt::format("Warning: failed to connect to EventBus: {}", bus.error().Text()));
    } else {
      lm->eventbus_ = std::move(*bus);
      lm->publisher_ = newPublishQueue(lm->eventbus_);
      base::PrintLine(fmt::format("Connected to EventBus at {}", cfg.EventBus->Addr));
    }
  }
  lm->buildLLM(/*reinit=*/false);
  return lm;
}

std::unique_ptr<LifecycleManager> NewLifecycleManager(const config::ZorvelConfig& cfg) {
  return NewLifecycleManager([cfg] { return cfg; });
}

std::shared_ptr<LifecycleManager::ServerOp> LifecycleManager::joinOp(const std::string& name) {
  std::lock_guard g(opMu_);
  std::shared_ptr<ServerOp>& slot = ops_[name];
  if (!slot) slot = std::make_shared<ServerOp>();
  ++slot->users;
  return slot;
}

void LifecycleManager::leaveOp(const std::string& name, const std::shared_ptr<ServerOp>& op) {
  std::lock_guard g(opMu_);
  if (--op->users > 0) return;
  auto it = ops_.find(name);
  if (it != ops_.end() && it->second == op) ops_.erase(it);
}

LifecycleManager::OpLock::~OpLock() {
  if (lm_ == nullptr) return;
  op_->mu.unlock();
  lm_->leaveOp(name_, op_);
}

Result<LifecycleManager::OpLock> LifecycleManager::lockOps(const Context& ctx,
                                                           const std::string& name) {
  std::shared_ptr<ServerOp> op = joinOp(name);
  if (!ctx.deadline) {
    op->mu.lock();
  } else if (!op->mu.try_lock_until(*ctx.deadline)) {
    leaveOp(name, op);
    return Fail(
        Error("timed out waiting for another start or stop to finish", ErrorKind::kTimeout));
  }
  return OpLock(this, name, std::move(op));
}

std::optional<LifecycleManager::OpLock> LifecycleManager::tryLockOps(const std::string& name) {
  std::shared_ptr<ServerOp> op = joinOp(name);
  if (!op->mu.try_lock()) {
    leaveOp(name, op);
    return std::nullopt;
  }
  return std::optional<OpLock>(std::in_place, this, name, std::move(op));
}

std::shared_ptr<ManagedServer> LifecycleManager::lookup(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = servers_.find(name);
  return it == servers_.end() ? nullptr : it->second;
}

namespace {

// A "running" or "available" entry whose session still serves. A session
// the server ended, or a stdio child that exited on its own (a crash the
// supervisor has not handled yet), does not count.
bool live(const ManagedServer& entry) {
  const ServerState s = entry.GetState();
  if (s != ServerState::StateRunning && s != ServerState::StateAvailable) return false;
  if (entry.Session && entry.Session->Closed()) return false;
  if (!entry.Process) return true;
  auto cmd = entry.Process->Cmd();
  auto child = cmd ? cmd->Process() : nullptr;
  return !child || !child->Exited();
}

}  // namespace

Status LifecycleManager::StartServer(const Context& ctx, const std::string& name,
                                     const config::McpServersJson* defs) {
  const Context bounded = ctx.Bounded();
  ZV_ASSIGN_OR_RETURN(auto lock, lockOps(bounded, name));
  return startLocked(bounded, name, /*force=*/false, defs);
}

Result<bool> LifecycleManager::RestartServer(const Context& ctx, const std::string& name,
                                             const std::shared_ptr<ManagedServer>& crashed) {
  const Context bounded = ctx.Bounded();
  ZV_ASSIGN_OR_RETURN(auto lock, lockOps(bounded, name));
  if (lookup(name) != crashed || crashed->GetState() != ServerState::StateRunning) return false;
  ZV_TRY(startLocked(bounded, name, /*force=*/true));
  return true;
}

Status LifecycleManager::startLocked(const Context& ctx, const std::string& name, bool force,
                                     const config::McpServersJson* given) {
  bool record = false;
  Status st = startAttempt(ctx, name, force, given, &record);
  // Only defined names are kept, so a caller cannot grow the record with
  // names of its own.
  if (st) {
    setStartError(name, std::nullopt);
  } else if (record) {
    setStartError(name, StartError{now_(), st.error().Text()});
  }
  return st;
}

void LifecycleManager::setStartError(const std::string& name, std::optional<StartError> err) {
  std::lock_guard g(errMu_);
  if (!err) {
    startErrors_.erase(name);
  } else {
    startErrors_[name] = std::move(*err);
  }
}

std::optional<StartError> LifecycleManager::LastStartError(const std::string& name) const {
  std::lock_guard g(errMu_);
  auto it = startErrors_.find(name);
  if (it == startErrors_.end()) return std::nullopt;
  return it->second;
}

Status LifecycleManager::startAttempt(const Context& ctx, const std::string& name, bool force,
                                      const config::McpServersJson* given, bool* record) {
  const config::ZorvelConfig cfg = settings_();
  Result<config::McpServersJson> loaded = Fail(Error("not read"));
  if (given == nullptr) {
    loaded = config::LoadMcpServers(cfg);
    if (!loaded) return Fail(loaded.error().Wrap("failed to load MCP server configs"));
  }
  const config::McpServersJson* defs = given != nullptr ? given : &*loaded;
  auto def = defs->McpServers.find(name);
  if (def == defs->McpServers.end()) return Fail(ServerNotFound(name));
  *record = true;
  if (auto st = def->second.Validate(); !st) return Fail(st.error().Wrap("invalid server config"));
  const bool isHTTP = def->second.IsHTTP();
  // A hand-written name is not checked when the file is read; its log
  // file is decided here.
  if (!isHTTP) {
    if (auto st = config::CheckServerLogName(name); !st) {
      return Fail(st.error().Wrap("invalid server config"));
    }
  }
  if (ctx.Cancelled()) return Fail(cancelled());

  std::shared_ptr<ManagedServer> old = lookup(name);

  // A running server is left alone: restarting it would fail its calls in
  // flight and lose whatever state it holds in memory.
  if (old && !force && live(*old)) return {};

  if (isHTTP && old && old->GetState() == ServerState::StateUnhealthy) {
    const auto since = now_() - old->GetLastHealthCheck();
    if (since < kUnhealthyRetryAfter) {
      // No start was tried: the error of the last one stays the record.
      *record = false;
      return Failf("server {} is unhealthy, retry in {}", name,
                   base::FormatDuration(kUnhealthyRetryAfter - since));
    }
  }

  auto entry = std::make_shared<ManagedServer>(name, def->second);

  std::unique_ptr<mcp::Transport> transport;
  std::shared_ptr<ProcessWrapper> wrapper;
  auto health = std::make_shared<HealthReport>();
  std::shared_ptr<mcp::StrayOutput> stray;
  if (isHTTP) {
    transport::HTTPTransportConfig hc;
    hc.URL = def->second.URL;
    hc.Headers = def->second.Headers;
    // A definition with its own Authorization header manages its credentials.
    const bool own_credentials = std::any_of(hc.Headers.begin(), hc.Headers.end(), [](auto& kv) {
      return base::EqualFold(kv.first, "Authorization");
    });
    if (auth_ && !own_credentials) hc.Authorizer = auth_->AuthorizerFor(name, hc.URL);
    entry->HTTPTransport = transport::NewHTTPTransport(hc);
    entry->HTTPTransport->SetHealthCallback([health](const Error& err) {
      if (!isRefused(err.Text())) return;
      std::lock_guard g(health->mu);
      health->refused = true;
    });
    // A session the server ends for good later on leaves the entry unhealthy.
    entry->HTTPTransport->SetSessionLostCallback(
        [weak = std::weak_ptr<ManagedServer>(entry), now = now_](const Error&) {
          if (auto e = weak.lock()) e->MarkUnhealthy(now());
        });
    transport = entry->HTTPTransport->Connect();
  } else {
    wrapper = NewProcessWrapper(name, def->second.Command, def->second.Args, def->second.Env);
    if (auto st = wrapper->PrepareProcess(cfg.Daemon.LogDir); !st) {
      entry->SetState(ServerState::StateError);
      return Fail(st.error().Wrap("failed to prepare process"));
    }
    mcp::StdioTransportOptions so;
    so.Command = wrapper->Cmd();
    so.StderrPath = mcp::ServerLogPath(cfg.Daemon.LogDir, name);
    stray = std::make_shared<mcp::StrayOutput>();
    so.Stray = stray;
    transport = mcp::NewStdioTransport(std::move(so));
  }

  // Only the server's operation lock is held from here to the table update: lookups and status
  // answers go on while the server takes its time.
  auto session = mcp::Session::Connect(std::move(transport), ctx.deadline, name);
  if (!session) {
    if (wrapper) (void)wrapper->Stop();
    entry->SetState(ServerState::StateError);
    bool refused = false;
    {
      std::lock_guard g(health->mu);
      refused = health->refused;
    }
    // The mark goes on the entry already in the table, if any.
    if (refused && old) {
      old->MarkUnhealthy(now_());
    }
    return Fail(withStray(session.error().Wrap("failed to connect to MCP server"), stray));
  }
  if (wrapper) {
    wrapper->MarkRunning();
    entry->Process = wrapper;
  }
  entry->Session = *session;

  auto tools = ctx.Cancelled() ? Result<std::vector<base::Json>>(Fail(cancelled()))
                               : (*session)->ListTools(ctx.deadline);
  if (!tools) {
    (*session)->Close();
    if (wrapper) (void)wrapper->Stop();
    entry->SetState(ServerState::StateError);
    return Fail(withStray(tools.error().Wrap("failed to list tools"), stray));
  }

  entry->Tools = std::move(*tools);
  if (isHTTP && auth_) auth_->Accepted(name);
  ObserveToolPins(*this, name, entry->Tools);
  takeOffers(ctx, *entry);
  entry->SetState(isHTTP ? ServerState::StateAvailable : ServerState::StateRunning);
  entry->UpdateLastActive();

  if (old) {
    // Whatever state the replaced entry was left in (idle, error or a
    // crash, unhealthy), nothing of it may outlive it; these are no-ops on
    // what is already closed.
    if (old->Session) old->Session->Close();
    if (old->Process) (void)old->Process->Stop();
    closeHTTPTransport(*old);
    // Tools the server no longer offers must not stay registered.
    registry_.Unregister(name);
  }
  registry_.Register(name, entry->Tools);

  if (cache_) {
    catalogue::CachedServer cs;
    cs.Name = name;
    cs.Tools = entry->Tools;
    cs.CachedAt = SystemClock::now();
    cs.ServerType = isHTTP ? "http" : "stdio";
    FillCachedOffers(*entry, &cs);
    if (auto st = cache_->Set(name, cs, CacheStampOf(def->second)); !st) {
      base::PrintLine(
          fmt::format("Warning: failed to cache tools for server {}: {}", name, st.error().Text()));
    }
  }
  publishTools(name, entry->Tools, /*upsert=*/true);

  {
    std::unique_lock lock(mu_);
    servers_[name] = std::move(entry);
  }
  version_.Bump();
  return {};
}

Status LifecycleManager::StopServer(const Context& /*ctx*/, const std::string& name) {
  ZV_ASSIGN_OR_RETURN(auto op, lockOps(Context::Background(), name));
  return stopLocked(name);
}

Status LifecycleManager::stopLocked(const std::string& name) {
  std::shared_ptr<ManagedServer> entry = lookup(name);
  if (!entry) return Fail(ServerNotFound(name));
  const ServerState s = entry->GetState();
  if (s != ServerState::StateRunning && s != ServerState::StateIdle &&
      s != ServerState::StateAvailable) {
    return Failf("server {} is not running (state: {})", name, ServerStateText(s));
  }
  entry->SetState(ServerState::StateStopping);
  if (entry->Session) entry->Session->Close();
  if (entry->Process) (void)entry->Process->Stop();
  closeHTTPTransport(*entry);
  registry_.Unregister(name);
  entry->SetState(ServerState::StateStopped);
  {
    std::unique_lock lock(mu_);
    servers_.erase(name);
  }
  version_.Bump();
  publishTools(name, entry->Tools, /*upsert=*/false);
  return {};
}

void LifecycleManager::publishTools(const std::string& name, const std::vector<base::Json>& tools,
                                    bool upsert) {
  const config::ZorvelConfig cfg = settings_();
  if (!publisher_ || !cfg.EventBus) return;
  eventbus::Publication p;
  p.server = name;
  p.index = BusIndexName(*cfg.EventBus);
  p.tools = BusTools(tools);
  p.action = upsert ? eventbus::IndexAction::kUpsert : eventbus::IndexAction::kDelete;
  if (upsert) {
    p.opts = eventbus::EmbeddingOptions{cfg.EventBus->EnableVector, cfg.EventBus->Embedder};
  }
  publisher_->Push(std::move(p));
}

void LifecycleManager::takeOffers(const Context& ctx, ManagedServer& entry) {
  mcp::Session& session = *entry.Session;
  session.SetNotificationHandler(OfferNotices::HandlerFor(notices_, entry.Name, entry.Offers));
  if (ctx.Cancelled()) return;
  OfferLists offers;
  if (auto st = FetchOffers(session, ctx.deadline, &offers); !st) {
    base::Logf("Warning: server {}: failed to list its resources or prompts: {}", entry.Name,
               st.error().Text());
  }
  const bool subscribe = offers.Subscribe;
  entry.Offers->Set(std::move(offers));
  if (!subscribe) return;
  // A server started again knows nothing of the subscriptions made with
  // its former session.
  for (const auto& uri : notices_->Subscribed(entry.Name)) {
    auto answer = session.Subscribe(uri, true, ctx.deadline);
    if (!answer || answer->IsError()) {
      base::Logf("Warning: server {}: failed to subscribe again to {}", entry.Name, uri);
    }
  }
}

void LifecycleManager::StartEventBus() {
  if (auto bus = GetEventBus()) bus->StartSubscriber(kSubscriberId);
}

void LifecycleManager::AbortEventBusCalls() {
  if (auto bus = GetEventBus()) bus->Abort();
}

void LifecycleManager::CloseEventBus() {
  auto bus = GetEventBus();
  if (!bus) return;
  // The publication being sent ends now, so the queue's thread can be
  // joined without waiting out its bound.
  bus->Abort();
  if (publisher_) publisher_->Close();
  bus->Close();
}

void LifecycleManager::idleEntry(ManagedServer& entry) {
  // The wrapper holds no input pipe: stopping it first would wait out the
  // termination grace for a child that ends when its input closes. The
  // session's close ends the child that way; the wrapper then only confirms.
  if (entry.Session) entry.Session->Close();
  if (entry.Process) (void)entry.Process->Stop();
  closeHTTPTransport(entry);
}

Status LifecycleManager::IdleServer(const std::string& name) {
  ZV_ASSIGN_OR_RETURN(auto op, lockOps(Context::Background(), name));
  std::shared_ptr<ManagedServer> entry = lookup(name);
  if (!entry) return Fail(ServerNotFound(name));
  const ServerState s = entry->GetState();
  if (s != ServerState::StateRunning && s != ServerState::StateAvailable) {
    return Failf("server {} is not running (state: {})", name, ServerStateText(s));
  }
  entry->SetState(ServerState::StateIdle);
  entry->ResetIdleCount();
  idleEntry(*entry);
  return {};
}

Status LifecycleManager::PreloadServer(const Context& ctx, const std::string& name,
                                       const config::McpServersJson* defs) {
  const Context bounded = ctx.Bounded();
  ZV_ASSIGN_OR_RETURN(auto op, lockOps(bounded, name));
  if (cache_ && !cache_->NeedsRefresh(name, CacheStamp(name, defs))) return {};
  if (std::shared_ptr<ManagedServer> entry = lookup(name)) {
    const ServerState s = entry->GetState();
    if (s == ServerState::StateRunning || s == ServerState::StateAvailable) {
      // Never stop a server the user has running: its live session gives
      // the tools for the cache.
      if (!cache_ || !entry->Session) return {};
      auto tools = entry->Session->ListTools(bounded.deadline);
      if (!tools) return Fail(tools.error().Wrap("failed to list tools"));
      catalogue::CachedServer cs;
      cs.Name = name;
      cs.Tools = std::move(*tools);
      ObserveToolPins(*this, name, cs.Tools);
      cs.CachedAt = SystemClock::now();
      cs.ServerType = entry->Config.IsHTTP() ? "http" : "stdio";
      FillCachedOffers(*entry, &cs);
      auto written = cache_->Set(name, cs, CacheStampOf(entry->Config));
      version_.Bump();
      return written;
    }
  }
  if (auto st = startLocked(bounded, name, /*force=*/false, defs); !st) {
    return Fail(st.error().Wrap("failed to start server for preloading"));
  }
  if (auto st = stopLocked(name); !st) {
    return Fail(st.error().Wrap("failed to stop server after preloading"));
  }
  return {};
}

Status LifecycleManager::LoadAndIdle(const Context& ctx, const std::string& name) {
  const Context bounded = ctx.Bounded();
  ZV_ASSIGN_OR_RETURN(auto op, lockOps(bounded, name));
  if (lookup(name)) return {};
  if (bounded.Cancelled()) return Failf("load of server {} cancelled", name);
  ZV_TRY(startLocked(bounded, name, /*force=*/false));
  // Under the server's operation lock still, so no start or stop comes between; a call that
  // began on the fresh session keeps it (the idle checker idles it later).
  std::shared_ptr<ManagedServer> entry = lookup(name);
  if (entry && entry->TryIdle()) idleEntry(*entry);
  return {};
}

Result<std::shared_ptr<ManagedServer>> LifecycleManager::GetServer(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = servers_.find(name);
  if (it == servers_.end()) return Fail(ServerNotFound(name));
  return it->second;
}

Result<std::shared_ptr<mcp::Session>> LifecycleManager::GetSession(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = servers_.find(name);
  if (it == servers_.end()) return Fail(ServerNotFound(name));
  const ServerState s = it->second->GetState();
  if (!it->second->Session ||
      (s != ServerState::StateRunning && s != ServerState::StateAvailable)) {
    return Failf("server {} is not running (state: {})", name, ServerStateText(s));
  }
  return it->second->Session;
}

std::vector<std::string> LifecycleManager::ListServers() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, entry] : servers_) names.push_back(name);
  return names;
}

Result<std::vector<base::Json>> LifecycleManager::ListTools(
    const std::string& name, const config::McpServersJson* defs) const {
  std::shared_ptr<catalogue::MetadataCache> cache;
  {
    std::shared_lock lock(mu_);
    auto it = servers_.find(name);
    if (it != servers_.end()) return it->second->Tools;
    cache = cache_;
  }
  if (cache && cache->IsValid(name, CacheStamp(name, defs))) {
    auto cached = cache->Get(name);
    if (cached) return std::move(cached->Tools);
  }
  return Fail(ServerNotFound(name));
}

std::vector<catalogue::ToolEntry> LifecycleManager::ListToolsFromRegistry(
    const std::string& server) const {
  return server.empty() ? registry_.ListAll() : registry_.List(server);
}

Result<catalogue::ResolvedTool> LifecycleManager::ResolveTool(const std::string& name) const {
  return registry_.Resolve(name);
}

int64_t LifecycleManager::getConfigMtime() const {
  const std::string path = config::GetConfigPath(settings_());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

catalogue::DefinitionStamp LifecycleManager::CacheStamp(const std::string& name,
                                                        const config::McpServersJson* defs) const {
  catalogue::DefinitionStamp stamp{getConfigMtime(), {}};
  Result<config::McpServersJson> loaded = Fail(Error("not read"));
  if (defs == nullptr) {
    loaded = config::LoadMcpServers(settings_());
    if (!loaded) return stamp;
    defs = &*loaded;
  }
  if (auto it = defs->McpServers.find(name); it != defs->McpServers.end()) {
    stamp.Fingerprint = DefinitionFingerprint(it->second);
  }
  return stamp;
}

catalogue::DefinitionStamp LifecycleManager::CacheStampOf(const config::ServerConfig& def) const {
  return {getConfigMtime(), DefinitionFingerprint(def)};
}

base::Duration LifecycleManager::getIdleTimeout(const std::string& /*name*/) const {
  return settings_().Daemon.DefaultIdleTimeout;
}

void LifecycleManager::StartIdleChecker() {
  if (checker_.joinable()) return;
  {
    std::lock_guard g(checkerMu_);
    checkerStop_ = false;
  }
  base::Duration interval = settings_().Daemon.IdleCheckInterval;
  if (interval <= base::Duration::zero()) interval = std::chrono::seconds(30);
  checker_ = std::thread([this, interval] { idleCheckerLoop(interval); });
}

void LifecycleManager::StopIdleChecker() {
  {
    std::lock_guard g(checkerMu_);
    checkerStop_ = true;
  }
  checkerCv_.notify_all();
  if (checker_.joinable()) checker_.join();
}

void LifecycleManager::idleCheckerLoop(base::Duration interval) {
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    {
      std::unique_lock g(checkerMu_);
      if (checkerCv_.wait_until(g, next, [this] { return checkerStop_; })) return;
    }
    next += interval;
    try {
      checkIdleServers();
    } catch (const std::exception& e) {
      base::Logf("idle check failed: {}", e.what());
    }
  }
}

void LifecycleManager::checkIdleServers() {
  std::vector<std::pair<std::string, std::shared_ptr<ManagedServer>>> entries;
  {
    std::shared_lock lock(mu_);
    entries.assign(servers_.begin(), servers_.end());
  }
  const auto now = now_();
  for (auto& [name, entry] : entries) {
    // A server in the middle of a start or stop is looked at next tick;
    // the checker never waits behind a slow start.
    auto op = tryLockOps(name);
    if (!op) continue;
    // The entry may have been replaced or dropped since the table was read.
    if (lookup(name) != entry) continue;
    if (entry->GetState() != ServerState::StateRunning) continue;
    // A call in flight is activity, however long ago it began.
    if (entry->CallsInFlight() == 0 && now - entry->GetLastActive() > getIdleTimeout(name)) {
      if (entry->IncrementIdleCount() >= 2 && entry->TryIdle()) idleEntry(*entry);
    } else {
      entry->ResetIdleCount();
    }
  }
}

void LifecycleManager::ReinitializeLLM() { buildLLM(/*reinit=*/true); }

void LifecycleManager::AbortLLMCalls() { llmAbort_->store(true); }

void LifecycleManager::SetLLMOptionsForTesting(search::LLMOptions opts) {
  std::lock_guard llm(llmMu_);
  llmOptions_ = std::move(opts);
}

void LifecycleManager::buildLLM(bool reinit) {
  // Building needs no table lock: loading the graph file is disk work, and
  // status lookups should not wait for it. llmMu_ keeps two rebuilds from
  // interleaving; the swap itself happens under mu_.
  std::lock_guard llm(llmMu_);
  const config::ZorvelConfig cfg = settings_();
  if (!cfg.LLM || !cfg.LLM->Enabled) {
    {
      std::unique_lock lock(mu_);
      graph_.reset();
      llm_.reset();
      index_.reset();
    }
    if (reinit) base::PrintLine("LLM disabled");
    return;
  }
  search::LLMOptions opts = llmOptions_;
  opts.Abort = llmAbort_;
  // Whole milliseconds, at least one: a zero limit would mean none at all.
  const auto millis = [](base::Duration d) {
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(d));
  };
  if (cfg.LLM->Timeout > base::Duration::zero()) {
    opts.RequestTimeout = millis(cfg.LLM->Timeout);
    opts.RelationsTimeout = 2 * opts.RequestTimeout;
  }
  if (cfg.LLM->SearchTimeout > base::Duration::zero()) {
    opts.SearchTimeout = millis(cfg.LLM->SearchTimeout);
  }
  auto client = search::NewLLMClient(*cfg.LLM, std::move(opts));

  // The same graph object while its file stays the same: a build running
  // now keeps adding to the graph that later requests see.
  std::shared_ptr<search::ToolGraph> graph = GetGraph();
  if (!graph || graph->GraphPath() != search::GraphPathFor(*cfg.LLM)) {
    graph = search::NewToolGraph(*cfg.LLM);
    if (auto st = graph->Load(); !st) {
      base::PrintLine(fmt::format("Warning: failed to load tool graph: {}", st.error().Text()));
    }
  }
  auto index = search::NewLocalIndex(graph, client);
  {
    std::unique_lock lock(mu_);
    graph_ = std::move(graph);
    llm_ = std::move(client);
    index_ = std::move(index);
  }
  base::PrintLine(
      std::string(reinit ? "LLM re-initialized (model: " : "LLM intelligence enabled (model: ") +
      cfg.LLM->Model + ")");
}

std::shared_ptr<catalogue::MetadataCache> LifecycleManager::GetCache() const {
  std::shared_lock lock(mu_);
  return cache_;
}
std::shared_ptr<search::ToolGraph> LifecycleManager::GetGraph() const {
  std::shared_lock lock(mu_);
  return graph_;
}
std::shared_ptr<search::LLMClient> LifecycleManager::GetLLM() const {
  std::shared_lock lock(mu_);
  return llm_;
}
std::shared_ptr<search::LocalIndex> LifecycleManager::GetIndex() const {
  std::shared_lock lock(mu_);
  return index_;
}
std::shared_ptr<eventbus::EventBusClient> LifecycleManager::GetEventBus() const {
  std::shared_lock lock(mu_);
  return eventbus_;
}

}  // namespace zorvel::daemon
