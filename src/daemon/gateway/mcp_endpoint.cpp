#include "daemon/gateway/mcp_endpoint.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "daemon/lifecycle/background_loader.h"
#include "daemon/catalogue/updates.h"
#include "daemon/catalogue/version.h"
#include "daemon/methods/catalogue_methods.h"
#include "daemon/methods/find_methods.h"
#include "daemon/lifecycle/lifecycle_manager.h"
#include "mcp/session.h"
#include "daemon/methods/offer_methods.h"
#include "daemon/methods/profile_param.h"
#include "mcpserver/core.h"

namespace zorvel::daemon::gateway {
namespace {

using base::Json;
using mcpserver::CancelToken;
using mcpserver::Core;

// How long the endpoint's end waits for calls still running, from Close.
constexpr auto kCallGrace = std::chrono::seconds(5);

// One tool call between the thread that runs it and the worker that waits
// for it. The worker may leave first (cancelled); the result is then kept
// by nobody and dropped with this record.
struct PendingCall {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;            // guarded by mu
  std::optional<Result<Json>> done;  // guarded by mu
};

}  // namespace

// Each call on a thread of its own, so the worker serving the call's POST
// can stop waiting for it. Threads are joined here: the next Run joins
// those that have ended, the destructor the rest.
class McpEndpoint::CallRunner {
 public:
  CallRunner() = default;
  ~CallRunner();
  CallRunner(const CallRunner&) = delete;
  CallRunner& operator=(const CallRunner&) = delete;

  // Runs fn apart; false when kMaxMcpCalls run already or no thread could
  // be made. REQUIRES: fn throws nothing.
  bool Run(std::function<void()> fn);
  // From now on the destructor waits at most kCallGrace.
  void Close();

 private:
  std::mutex mu_;  // guards the four below
  std::condition_variable ended_cv_;
  std::list<std::thread> running_;
  std::vector<std::thread> ended_;  // returned from fn, to be joined
  std::optional<std::chrono::steady_clock::time_point> closed_;
};

bool McpEndpoint::CallRunner::Run(std::function<void()> fn) {
  std::vector<std::thread> ended;
  bool started = false;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_);
    if (running_.size() < kMaxMcpCalls) {
      auto it = running_.emplace(running_.end());
      try {
        // Assigned under mu_, which the thread takes before it moves itself.
        *it = std::thread([this, it, fn = std::move(fn)] {
          fn();
          std::lock_guard done(mu_);
          ended_.push_back(std::move(*it));
          running_.erase(it);
          ended_cv_.notify_all();
        });
        started = true;
      } catch (const std::system_error&) {
        running_.erase(it);
      }
    }
  }
  for (auto& t : ended) t.join();
  return started;
}

void McpEndpoint::CallRunner::Close() {
  std::lock_guard lock(mu_);
  if (!closed_) closed_ = std::chrono::steady_clock::now();
}

McpEndpoint::CallRunner::~CallRunner() {
  std::unique_lock lock(mu_);
  const auto deadline = closed_.value_or(std::chrono::steady_clock::now()) + kCallGrace;
  if (!ended_cv_.wait_until(lock, deadline, [this] { return running_.empty(); })) {
    // A cancelled call still waits on its server and will touch the
    // manager when it returns; the manager must not be destroyed under it.
    base::Logf("Shutdown: gateway: {} cancelled tool calls still running; exiting without waiting",
               running_.size());
    std::fflush(nullptr);
    std::_Exit(0);
  }
  std::vector<std::thread> ended = std::move(ended_);
  lock.unlock();
  for (auto& t : ended) t.join();
}

namespace {

// The daemon reached by direct calls, as the IPC methods reach it; with a
// profile, narrowed to what it shows. Each session has its own copy, whose
// calls are recorded as that session's.
class DirectBackend : public mcpserver::Backend {
 public:
  DirectBackend(LifecycleManager& lm, ToolFinder* finder, McpEndpoint::CallRunner& calls,
                std::string profile_name = "",
                std::optional<config::Profile> profile = std::nullopt)
      : lm_(lm),
        finder_(finder),
        calls_(calls),
        profile_name_(std::move(profile_name)),
        profile_(std::move(profile)) {}
  DirectBackend(const DirectBackend& shared, CallCaller caller)
      : lm_(shared.lm_),
        finder_(shared.finder_),
        calls_(shared.calls_),
        profile_name_(shared.profile_name_),
        profile_(shared.profile_),
        caller_(std::move(caller)) {}

  Result<mcpserver::Catalogue> GetCatalogue() override {
    ZV_ASSIGN_OR_RETURN(auto j, CatalogueJSON(lm_, profile()));
    mcpserver::Catalogue cat;
    cat.Version = j["version"].get<uint64_t>();
    for (auto& t : j["tools"]) {
      cat.Tools.push_back({t["server"].get<std::string>(), t["name"].get<std::string>(),
                           t["description"].get<std::string>(), std::move(t["inputSchema"]),
                           std::move(t["definition"]), t.value("blocked", false)});
    }
    return cat;
  }

  // The call runs apart and this waits for it, or until cancel fires: then
  // it fails at once, and the call tells its server and ends soon after.
  Result<Json> CallTool(const std::string& server, const std::string& tool, const Json& arguments,
                        CancelToken* cancel) override {
    return run(server, tool, arguments, cancel, {});
  }

  Result<Json> CallToolWithProgress(const std::string& server, const std::string& tool,
                                    const Json& arguments, CancelToken* cancel,
                                    const mcpserver::ProgressSink& progress) override {
    return run(server, tool, arguments, cancel, progress);
  }

  void LoadUncached() override { lm_.Loader().Request(); }

  Result<Json> FindTools(const std::string& query, int count, bool rerank) override {
    if (finder_ == nullptr) return Fail(Error("the tool finder is not running"));
    Json params = Json::object();
    params["query"] = query;
    params["top_k"] = count;
    if (rerank) params["rerank"] = true;
    if (profile_) params["profile"] = profile_name_;
    return handleFind(*finder_, base::CompactJSON(params));
  }

  bool ServesOffers() const override { return true; }
  Result<Json> GetOffers() override { return OffersJSON(lm_, "", profile()); }
  Result<Json> ReadResource(const std::string& uri) override {
    return ReadResourceJSON(lm_, uri, profile());
  }
  Result<Json> GetPrompt(const std::string& server, const std::string& name,
                         const Json& arguments) override {
    return GetPromptJSON(lm_, server, name, arguments, profile());
  }
  Result<Json> Complete(const std::string& server, const Json& params) override {
    return CompleteJSON(lm_, server, params, profile());
  }
  Result<Json> Subscribe(const std::string& uri, bool subscribe) override {
    return SubscribeJSON(lm_, uri, subscribe, profile());
  }

 private:
  const config::Profile* profile() const { return profile_ ? &*profile_ : nullptr; }

  // progress (may be empty) is called on the call's own thread.
  Result<Json> run(const std::string& server, const std::string& tool, const Json& arguments,
                   CancelToken* cancel, const mcpserver::ProgressSink& progress) {
    if (cancel && cancel->Fired()) return Fail(Error("cancelled"));
    if (profile_ && !config::ProfileAllowsTool(*profile_, server, tool)) {
      return Fail(Error(fmt::format("Unknown tool: {}.{}", server, tool)));
    }
    auto call = std::make_shared<PendingCall>();
    const bool started = calls_.Run([&lm = lm_, call, server, tool, arguments, progress,
                                     caller = caller_] {
      Result<Json> r;
      try {
        mcp::CallHooks hooks;
        hooks.OnProgress = progress;
        hooks.Cancelled = [call] {
          std::lock_guard lock(call->mu);
          return call->cancelled;
        };
        r = CallCatalogueTool(lm, server, tool, arguments, caller, &hooks);
      } catch (const std::exception& e) {
        r = Fail(Error(fmt::format("tool execution failed: {}", e.what())));
      } catch (...) {
        r = Fail(Error("tool execution failed: unknown exception"));
      }
      std::lock_guard lock(call->mu);
      call->done = std::move(r);
      call->cv.notify_all();
    });
    if (!started) return Fail(Error("too many tool calls running"));
    if (cancel) {
      cancel->OnCancel([call] {
        std::lock_guard lock(call->mu);
        call->cancelled = true;
        call->cv.notify_all();
      });
    }
    Result<Json> out = Fail(Error("cancelled"));
    {
      std::unique_lock lock(call->mu);
      call->cv.wait(lock, [&] { return call->done || call->cancelled; });
      if (call->done) out = std::move(*call->done);
    }
    if (cancel) cancel->Clear();
    return out;
  }

 private:
  LifecycleManager& lm_;
  ToolFinder* const finder_;
  McpEndpoint::CallRunner& calls_;
  const std::string profile_name_;
  const std::optional<config::Profile> profile_;
  const CallCaller caller_ = CallCaller::Mcp("", "");
};

// A session's backend and core, owned together by the session's Core
// pointer.
struct SessionCore {
  DirectBackend Backend;
  Core Face;
  SessionCore(const DirectBackend& shared, CallCaller caller, mcpserver::Surface surface)
      : Backend(shared, std::move(caller)), Face(Backend, surface, ZORVEL_VERSION) {}
};

// 128 random bits as hex: visible ASCII, as the transport asks.
std::string newSessionId() {
  unsigned char bytes[16];
  if (::RAND_bytes(bytes, sizeof bytes) != 1) return "";
  std::string out;
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

void rpcError(ApiReply& reply, int status, int code, const std::string& message) {
  writeJSON(reply, status, Core::ErrorAnswer(nullptr, code, message));
}

// How long a stream waits for a change before it looks again whether it
// must end, and how long it may stay silent: a comment line then keeps
// proxies from closing it and finds a client that has gone.
constexpr auto kStreamTurn = std::chrono::seconds(1);
constexpr auto kKeepAlive = std::chrono::seconds(15);
// A stream whose client follows resources waits this long for an update
// before it looks at the version.
constexpr auto kUpdateTurn = std::chrono::milliseconds(250);

bool acceptsEventStream(std::string accept) {
  std::transform(accept.begin(), accept.end(), accept.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return accept.find("text/event-stream") != std::string::npos;
}

bool isInitialize(const Json& m) {
  return m.is_object() && m.contains("id") && m.value("method", Json()) == "initialize";
}

}  // namespace

// What one event stream carries from turn to turn; only its worker uses it.
struct McpEndpoint::Stream {
  std::string Id;
  uint64_t Seen = 0;  // the catalogue version last told
  uint64_t UpdatesSeen = 0;  // the resource update last looked at
  std::chrono::steady_clock::time_point LastWrite;
  bool Quiet = false;  // tells no changes (the discover surface)
};

// Holds a stream's place among the capped ones; given back when the
// response that owns it is destroyed, however the stream ended.
struct McpEndpoint::StreamSlot {
  McpEndpoint* Endpoint;
  std::string Id;
  StreamSlot(McpEndpoint* e, std::string id) : Endpoint(e), Id(std::move(id)) {}
  ~StreamSlot() { Endpoint->releaseStream(Id); }
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;
};

McpEndpoint::McpEndpoint(LifecycleManager& lm, ToolFinder* finder)
    : calls_(std::make_unique<CallRunner>()),
      backend_(std::make_unique<DirectBackend>(lm, finder, *calls_)),
      lm_(lm),
      finder_(finder),
      version_(lm.Version()),
      updates_(lm.Notices().Updates()) {}

McpEndpoint::~McpEndpoint() {
  // A streamed call runs the core, and so the backend: the calls end (or
  // the process does) before the backend goes.
  calls_.reset();
}

Result<mcpserver::Backend*> McpEndpoint::profiledBackend(const std::string& name) {
  ZV_ASSIGN_OR_RETURN(auto profile, ProfileNamed(lm_, name));
  std::lock_guard lock(mu_);
  auto& slot = profiled_[name];
  if (!slot)
    slot = std::make_unique<DirectBackend>(lm_, finder_, *calls_, name, std::move(profile));
  return slot.get();
}

void McpEndpoint::Close() {
  calls_->Close();
  std::lock_guard lock(mu_);
  closed_ = true;
}

void McpEndpoint::addCall(const std::string& session, const std::string& id,
                          const CallToken& token) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session);
  if (it != sessions_.end()) it->second.Calls.emplace(id, token);
}

void McpEndpoint::removeCall(const std::string& session, const std::string& id,
                             const CallToken& token) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  auto [first, last] = it->second.Calls.equal_range(id);
  for (auto c = first; c != last; ++c) {
    if (c->second == token) {
      it->second.Calls.erase(c);
      return;
    }
  }
}

void McpEndpoint::cancelCall(const std::string& session, const std::string& id) {
  std::vector<CallToken> tokens;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    auto [first, last] = it->second.Calls.equal_range(id);
    for (auto c = first; c != last; ++c) tokens.push_back(c->second);
  }
  // Outside mu_: a token's hook takes the call's own lock.
  for (auto& t : tokens) t->Fire();
}

std::shared_ptr<Core> McpEndpoint::find(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  it->second.LastUse = ++uses_;
  return it->second.Core;
}

void McpEndpoint::Serve(const McpRequest& req, ApiReply& reply) {
  if (req.Method == "POST") return post(req, reply);
  if (req.Method == "DELETE") {
    if (req.SessionId.empty()) {
      return rpcError(reply, 400, -32000, "Bad Request: Mcp-Session-Id header is required");
    }
    std::lock_guard lock(mu_);
    if (sessions_.erase(req.SessionId) == 0) {
      return rpcError(reply, 404, -32001, "Session not found");
    }
    reply.Status = 204;
    return;
  }
  if (req.Method == "GET" && acceptsEventStream(req.Accept)) return openStream(req, reply);
  reply.Headers.emplace_back("Allow", "GET, POST, DELETE");
  rpcError(reply, 405, -32000, "Method not allowed");
}

void McpEndpoint::post(const McpRequest& req, ApiReply& reply) {
  auto parsed = base::ParseJSON(req.Body);
  if (!parsed) {
    return rpcError(reply, 400, mcpserver::kParseError, "Parse error: " + parsed.error().Text());
  }
  if (!parsed->is_object()) {
    return rpcError(reply, 400, mcpserver::kInvalidRequest,
                    "Invalid Request: expected one JSON-RPC object");
  }
  if (!req.ProtocolVersion.empty() &&
      std::find(mcpserver::kProtocolVersions.begin(), mcpserver::kProtocolVersions.end(),
                req.ProtocolVersion) == mcpserver::kProtocolVersions.end()) {
    return rpcError(reply, 400, -32000,
                    "Bad Request: unsupported MCP-Protocol-Version " + req.ProtocolVersion);
  }

  std::shared_ptr<Core> core;
  std::string opened;
  if (isInitialize(*parsed)) {
    auto surface = mcpserver::ParseSurface(req.Surface.empty() ? "all" : req.Surface);
    if (!surface) return rpcError(reply, 400, mcpserver::kInvalidParams, surface.error().Text());
    mcpserver::Backend* backend = backend_.get();
    if (!req.Profile.empty()) {
      auto profiled = profiledBackend(req.Profile);
      if (!profiled) {
        return rpcError(reply, 404, mcpserver::kInvalidParams, profiled.error().Text());
      }
      backend = *profiled;
    }
    opened = newSessionId();
    if (opened.empty()) return rpcError(reply, 500, mcpserver::kInternalError, "no session id");
    // Every backend here is a DirectBackend: the one the constructor made,
    // or one of a profile's.
    auto owned = std::make_shared<SessionCore>(static_cast<const DirectBackend&>(*backend),
                                               CallCaller::Mcp(req.Profile, opened), *surface);
    core = std::shared_ptr<Core>(owned, &owned->Face);
  } else {
    if (req.SessionId.empty()) {
      return rpcError(reply, 400, -32000, "Bad Request: Mcp-Session-Id header is required");
    }
    core = find(req.SessionId);
    if (!core) return rpcError(reply, 404, -32001, "Session not found");
    if (auto id = Core::CancelledRequest(*parsed))
      cancelCall(req.SessionId, base::CompactJSON(*id));
  }

  CallToken call;
  std::string callId;
  if (opened.empty() && Core::IsToolCall(*parsed)) {
    call = std::make_shared<CancelToken>();
    callId = base::CompactJSON(parsed->at("id"));
    addCall(req.SessionId, callId, call);
    if (Core::ProgressToken(*parsed) && acceptsEventStream(req.Accept)) {
      return streamCall(core, *parsed, req.SessionId, callId, call, reply);
    }
  }
  auto answer = core->Handle(*parsed, call.get());
  if (call) {
    removeCall(req.SessionId, callId, call);
    // The client gave the call up and ignores any answer to it; 202 with no
    // body ends the POST without one.
    if (call->Fired()) {
      reply.Status = 202;
      return;
    }
  }
  if (!opened.empty() && answer && answer->contains("result")) {
    std::lock_guard lock(mu_);
    if (sessions_.size() >= kMaxMcpSessions) {
      auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](auto& a, auto& b) {
        return a.second.LastUse < b.second.LastUse;
      });
      sessions_.erase(oldest);
    }
    sessions_[opened] = Session{core, ++uses_};
    sessions_[opened].UpdatesFrom = updates_.Seq();
    reply.Headers.emplace_back("Mcp-Session-Id", opened);
  }
  if (!answer) {
    reply.Status = 202;
    return;
  }
  writeJSON(reply, 200, *answer);
}

// One streamed tools/call between the thread that runs it and the worker
// that writes its events.
struct McpEndpoint::StreamedCall {
  std::mutex Mu;
  std::condition_variable Cv;
  std::deque<std::string> Events;  // guarded by Mu: data lines not yet written
  bool Done = false;               // guarded by Mu
  std::optional<Json> Answer;      // guarded by Mu
};

void McpEndpoint::streamCall(const std::shared_ptr<Core>& core, const Json& message,
                             const std::string& session, const std::string& id,
                             const CallToken& token, ApiReply& reply) {
  auto sc = std::make_shared<StreamedCall>();
  const mcpserver::Notify notify = [sc](const Json& note) {
    std::lock_guard lock(sc->Mu);
    if (sc->Events.size() >= kMaxMcpCallEvents) sc->Events.pop_front();
    sc->Events.push_back(base::CompactJSON(note));
    sc->Cv.notify_all();
  };
  const bool started = calls_->Run([core, message, token, sc, notify] {
    std::optional<Json> answer;
    try {
      answer = core->Handle(message, token.get(), notify);
    } catch (const std::exception& e) {
      answer = Core::ErrorAnswer(message["id"], mcpserver::kInternalError,
                                 fmt::format("tool execution failed: {}", e.what()));
    } catch (...) {
      answer = Core::ErrorAnswer(message["id"], mcpserver::kInternalError,
                                 "tool execution failed: unknown exception");
    }
    std::lock_guard lock(sc->Mu);
    sc->Answer = std::move(answer);
    sc->Done = true;
    sc->Cv.notify_all();
  });
  if (!started) {
    removeCall(session, id, token);
    return writeJSON(reply, 200,
                     Core::ErrorAnswer(message["id"], mcpserver::kInternalError,
                                       "too many tool calls running"));
  }
  // However the stream ends, the call leaves the session's table, and one
  // whose client has gone is cancelled.
  auto leave = std::shared_ptr<void>(nullptr, [this, session, id, token, sc](void*) {
    removeCall(session, id, token);
    bool done = false;
    {
      std::lock_guard lock(sc->Mu);
      done = sc->Done;
    }
    if (!done) token->Fire();
  });
  reply.Status = 200;
  reply.ContentType = "text/event-stream";
  reply.Stream = [sc, token, leave](const StreamWrite& write) {
    std::deque<std::string> events;
    bool done = false;
    std::optional<Json> answer;
    {
      std::unique_lock lock(sc->Mu);
      sc->Cv.wait_for(lock, kStreamTurn, [&] { return !sc->Events.empty() || sc->Done; });
      events.swap(sc->Events);
      done = sc->Done;
      if (done) answer = std::move(sc->Answer);
    }
    // A cancelled call says nothing more, its answer least of all.
    if (token->Fired()) return false;
    for (const auto& e : events) {
      if (!write("event: message\ndata: " + e + "\n\n")) return false;
    }
    if (!done) return true;
    if (answer) write("event: message\ndata: " + base::CompactJSON(*answer) + "\n\n");
    return false;
  };
}

void McpEndpoint::openStream(const McpRequest& req, ApiReply& reply) {
  uint64_t updatesFrom = 0;
  if (req.SessionId.empty()) {
    // Some clients try a GET before initialize; only 405 lets them go on
    // with POST alone.
    reply.Headers.emplace_back("Allow", "GET, POST, DELETE");
    return rpcError(reply, 405, -32000, "Method Not Allowed: GET needs a session");
  }
  bool discover = false;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(req.SessionId);
    if (it == sessions_.end()) return rpcError(reply, 404, -32001, "Session not found");
    if (it->second.Streaming) {
      return rpcError(reply, 409, -32000, "Conflict: Only one SSE stream is allowed per session");
    }
    if (closed_ || streams_ >= kMaxMcpStreams) {
      reply.Headers.emplace_back("Retry-After", "30");
      return rpcError(reply, 503, -32000, "Service Unavailable: too many event streams");
    }
    it->second.Streaming = true;
    it->second.LastUse = ++uses_;
    ++streams_;
    discover = it->second.Core->GetSurface() == mcpserver::Surface::kDiscover;
    updatesFrom = it->second.UpdatesFrom;
  }
  auto slot = std::make_shared<StreamSlot>(this, req.SessionId);
  // Changes from here on are told; what came before, the client lists.
  // Resource updates since the session opened are told, so one that
  // follows a subscribe made before the stream opened is not lost.
  auto st = std::make_shared<Stream>(Stream{req.SessionId, version_.Get(), updatesFrom, {}});
  // The discover surface's tool list never changes: such a stream tells
  // nothing of it.
  st->Quiet = discover;
  reply.Status = 200;
  reply.ContentType = "text/event-stream";
  reply.Stream = [this, slot, st, first = true](const StreamWrite& write) mutable {
    if (first) {
      // Sent at once, so the client sees the stream open.
      first = false;
      st->LastWrite = std::chrono::steady_clock::now();
      return write(": open\n\n");
    }
    return pump(*st, write);
  };
}

bool McpEndpoint::pump(Stream& st, const StreamWrite& write) {
  std::shared_ptr<Core> core;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(st.Id);
    if (it != sessions_.end()) core = it->second.Core;
  }
  // A client following resources is woken by their updates, and looks at
  // the version more often; any other waits on the version alone.
  uint64_t now = 0;
  catalogue::UpdateBatch batch;
  if (core && core->HasSubscriptions()) {
    batch = updates_.WaitPast(st.UpdatesSeen, kUpdateTurn);
    now = version_.Get();
  } else {
    now = version_.WaitPast(st.Seen, kStreamTurn);
    batch = updates_.WaitPast(st.UpdatesSeen, std::chrono::milliseconds(0));
  }
  if (version_.Closed()) return false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || sessions_.count(st.Id) == 0) return false;
  }
  const auto clock = std::chrono::steady_clock::now();
  std::string events;
  const auto event = [&](const Json& message) {
    events += "event: message\ndata: " + base::CompactJSON(message) + "\n\n";
  };
  st.UpdatesSeen = batch.Seq;
  for (const auto& u : batch.Updates) {
    const Json uri = u.Params.value("uri", Json());
    if (core && uri.is_string() && core->Subscribed(uri.get<std::string>())) {
      event(Core::ResourceUpdatedNotification(u.Params));
    }
  }
  if (now != st.Seen) {
    st.Seen = now;
    if (!st.Quiet) event(Core::ListChangedNotification());
    if (core) {
      for (const auto& n : core->OfferListChangedNotifications()) event(n);
    }
  }
  if (!events.empty()) {
    st.LastWrite = clock;
    return write(events);
  }
  if (clock - st.LastWrite >= kKeepAlive) {
    st.LastWrite = clock;
    return write(": keep-alive\n\n");
  }
  return true;
}

void McpEndpoint::releaseStream(const std::string& id) {
  std::lock_guard lock(mu_);
  --streams_;
  auto it = sessions_.find(id);
  if (it != sessions_.end()) it->second.Streaming = false;
}

}  // namespace zorvel::daemon::gateway
