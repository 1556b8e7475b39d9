// `zorvel mcp`: zorvel as one MCP server on standard input and output
// (newline-delimited JSON-RPC), forwarding to the daemon over the IPC. Only
// MCP messages go to standard output; diagnostics go to standard error.
//
// Threads: one thread at a time reads messages and answers all but tool
// calls itself. A tool call runs on the thread that read it, which first
// hands the reading on to another (waking an idle one, or starting one), so
// a call goes from the input to the daemon with no hand-off between
// threads. At most kMaxCallWorkers calls run at once, each on its own IPC
// connection (the IPC answers one request at a time per connection); more
// wait in a queue for the next thread whose call ends. A
// watcher long-polls the catalogue's version and sends
// notifications/tools/list_changed (and those of resources and prompts)
// when it moves; from the first subscription, another long-polls the
// daemon's resource updates and passes on those the client follows. Every
// thread is joined before the command returns.
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cmd/commands.h"
#include "cmd/daemon_control.h"
#include "cmd/daemon_exec.h"
#include "mcpserver/core.h"

namespace zorvel::cmd {
namespace {

using base::Json;
using mcpserver::CancelToken;
using mcpserver::Core;

// Tool calls running at once; more wait in the queue.
constexpr int kMaxCallWorkers = 8;
// How long one long poll of the catalogue's version may last.
constexpr std::chrono::milliseconds kWatchPoll{30000};
// The pause before polling again after the daemon could not be reached.
constexpr std::chrono::milliseconds kWatchRetry{1000};

// The daemon's text of an IPC error, without the client's "RPC error N: ".
Error daemonError(const Error& e) {
  const std::string text = e.Text();
  const std::string prefix = "RPC error ";
  if (text.rfind(prefix, 0) == 0) {
    const auto colon = text.find(": ");
    if (colon != std::string::npos) return Error(text.substr(colon + 2));
  }
  return e;
}

// This process's session, for the call record: 64 random bits as hex
// (from the time and the process id when the kernel gives none).
std::string newSessionId() {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    bits = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<uint64_t>(::getpid()) << 32);
  }
  return fmt::format("{:016x}", bits);
}

// The daemon reached over the IPC: one connection per request in flight, so
// calls run side by side; a connection whose call ended cleanly is kept for
// a later one (a new connection costs about 100 us). Thread-safe.
class IpcBackend : public mcpserver::Backend {
 public:
  // profile: "" for every tool, else the name of the profile whose tools,
  // prompts and resources alone are served.
  explicit IpcBackend(std::string profile = "")
      : profile_(std::move(profile)), reaper_([this] { reapLoop(); }) {}
  ~IpcBackend() override {
    {
      std::lock_guard lock(pool_mu_);
      reaper_stop_ = true;
    }
    pool_cv_.notify_all();
    reaper_.join();
    for (auto& k : pool_) (void)k.Client->Close();
  }
  IpcBackend(const IpcBackend&) = delete;
  IpcBackend& operator=(const IpcBackend&) = delete;

  Result<mcpserver::Catalogue> GetCatalogue() override {
    auto r = call("catalogue", withProfile(Json::object()), /*repeatable=*/true);
    if (!r) return Fail(r.error());
    mcpserver::Catalogue cat;
    cat.Version = r->value("version", uint64_t{0});
    for (const auto& t : r->value("tools", Json::array())) {
      cat.Tools.push_back({t.value("server", ""), t.value("name", ""), t.value("description", ""),
                           t.value("inputSchema", Json()), t.value("definition", Json()),
                           t.value("blocked", false)});
    }
    return cat;
  }

  Result<Json> CallTool(const std::string& server, const std::string& tool, const Json& arguments,
                        CancelToken* cancel) override {
    Json params = Json::object();
    params["arguments"] = arguments;
    params["server"] = server;
    params["tool"] = tool;
    addCaller(params);
    return call("catalogue.call", withProfile(params), /*repeatable=*/false, cancel);
  }

  // The daemon writes the server's progress on the call's connection
  // before its answer.
  Result<Json> CallToolWithProgress(const std::string& server, const std::string& tool,
                                    const Json& arguments, CancelToken* cancel,
                                    const mcpserver::ProgressSink& progress) override {
    Json params = Json::object();
    params["arguments"] = arguments;
    params["progress"] = true;
    params["server"] = server;
    params["tool"] = tool;
    addCaller(params);
    const std::function<void(const Json&)> onNote = [&](const Json& note) {
      if (note.value("method", Json()) != "notifications/progress") return;
      auto p = note.find("params");
      if (p != note.end() && p->is_object()) progress(*p);
    };
    return call("catalogue.call", withProfile(params), /*repeatable=*/false, cancel, &onNote);
  }

  Result<Json> FindTools(const std::string& query, int count, bool rerank) override {
    Json params = Json::object();
    params["query"] = query;
    params["top_k"] = count;
    if (rerank) params["rerank"] = true;
    return call("find", withProfile(params), /*repeatable=*/true);
  }

  // The profile this face serves ("" for none), named in the call record.
  // REQUIRES: no call has begun.

  void LoadUncached() override {
    // Only a nudge: a daemon that misses it is asked again by the next face.
    (void)call("catalogue.load", Json::object(), /*repeatable=*/true);
  }

  bool ServesOffers() const override { return true; }
  Result<Json> GetOffers() override {
    return call("catalogue.offers", withProfile(Json::object()), /*repeatable=*/true);
  }

  Result<Json> ReadResource(const std::string& uri) override {
    return call("catalogue.read", withProfile(Json{{"uri", uri}}), /*repeatable=*/true);
  }

  Result<Json> GetPrompt(const std::string& server, const std::string& name,
                         const Json& arguments) override {
    Json params = {{"server", server}, {"name", name}};
    if (!arguments.is_null()) params["arguments"] = arguments;
    return call("catalogue.prompt", withProfile(params), /*repeatable=*/true);
  }

  Result<Json> Complete(const std::string& server, const Json& params) override {
    Json p = {{"params", params}};
    if (!server.empty()) p["server"] = server;
    return call("catalogue.complete", withProfile(p), /*repeatable=*/true);
  }

  Result<Json> Subscribe(const std::string& uri, bool subscribe) override {
    return call("catalogue.subscribe", withProfile(Json{{"uri", uri}, {"subscribe", subscribe}}),
                /*repeatable=*/false);
  }

  // Fails when the daemon does not know the profile (its text says so).
  Status CheckProfile() {
    auto r = call("catalogue", withProfile(Json::object()), /*repeatable=*/true);
    if (!r) return Fail(r.error());
    return {};
  }

  // The daemon's resource updates past after (a long poll); without after,
  // at once, the newest number only. Fails at once after StopWatching.
  Result<Json> WaitForUpdates(std::optional<uint64_t> after) {
    Json params = Json::object();
    if (after) {
      params["after"] = *after;
      params["timeout_ms"] = kWatchPoll.count();
    }
    return watchCall("catalogue.updates", params, &updates_watching_);
  }

  // The catalogue's version once it differs from after (or at the poll's
  // end); fails at once after StopWatching.
  Result<uint64_t> WaitForChange(uint64_t after) {
    auto client = ipc::Client::NewClient();
    if (!client) return Fail(client.error());
    {
      std::lock_guard lock(watch_mu_);
      if (watch_stopped_) return Fail(Error("stopped"));
      watching_ = client->get();
    }
    Json params = Json::object();
    params["timeout_ms"] = kWatchPoll.count();
    params["version"] = after;
    auto r = (*client)->CallExact("catalogue.wait", params);
    {
      std::lock_guard lock(watch_mu_);
      watching_ = nullptr;
    }
    (void)(*client)->Close();
    if (!r) return Fail(r.error());
    return r->value("version", uint64_t{0});
  }

  void StopWatching() {
    std::lock_guard lock(watch_mu_);
    watch_stopped_ = true;
    if (watching_) watching_->Interrupt();
    if (updates_watching_) updates_watching_->Interrupt();
  }

 private:
  // The daemon narrows each answer to the profile named in the request.
  Json withProfile(Json params) const {
    if (!profile_.empty()) params["profile"] = profile_;
    return params;
  }

  // Who the daemon records the call for: this face's session (its profile
  // goes with every request).
  void addCaller(Json& params) const { params["session"] = session_; }

  // One long poll on a connection of its own, which StopWatching interrupts
  // through *slot.
  Result<Json> watchCall(const std::string& method, const Json& params, ipc::Client** slot) {
    auto client = ipc::Client::NewClient();
    if (!client) return Fail(client.error());
    {
      std::lock_guard lock(watch_mu_);
      if (watch_stopped_) return Fail(Error("stopped"));
      *slot = client->get();
    }
    auto r = (*client)->CallExact(method, params);
    {
      std::lock_guard lock(watch_mu_);
      *slot = nullptr;
    }
    (void)(*client)->Close();
    return r;
  }

  // A connection, starting the daemon when none answers (one start at a
  // time: concurrent calls must not start two daemons).
  Result<std::unique_ptr<ipc::Client>> connect() {
    if (auto c = ipc::Client::NewClient()) return c;
    std::lock_guard lock(start_mu_);
    return ensureDaemon(std::cerr);
  }

  // A kept connection the daemon has not closed, else a new one. A kept
  // one is checked just before use and never retried: a call is sent once.
  Result<std::unique_ptr<ipc::Client>> take() {
    for (;;) {
      std::unique_ptr<ipc::Client> kept;
      {
        std::lock_guard lock(pool_mu_);
        if (pool_.empty()) break;
        kept = std::move(pool_.back().Client);
        pool_.pop_back();
      }
      if (!kept->Stale()) return kept;
      (void)kept->Close();
    }
    return connect();
  }

  void keep(std::unique_ptr<ipc::Client> client) {
    std::lock_guard lock(pool_mu_);
    if (pool_.size() < kKeptConnections && !reaper_stop_) {
      pool_.push_back({std::move(client), std::chrono::steady_clock::now()});
      return;
    }
    (void)client->Close();
  }

  // Closes connections idle for kKeptFor: a stopping daemon waits for its
  // open connections, and an idle client must not hold it up for long.
  void reapLoop() {
    std::unique_lock lock(pool_mu_);
    while (!reaper_stop_) {
      pool_cv_.wait_for(lock, kKeptFor / 2);
      const auto now = std::chrono::steady_clock::now();
      std::erase_if(pool_, [&](Kept& k) {
        if (now - k.Since < kKeptFor) return false;
        (void)k.Client->Close();
        return true;
      });
    }
  }

  // One request. When the daemon did not run it (it was stopping, or closed
  // the connection without reading it) it is sent again on a new
  // connection, which reaches (or starts) the next daemon. A request that
  // may have run is sent again only when repeatable (it changes nothing).
  Result<Json> call(const std::string& method, const Json& params, bool repeatable,
                    CancelToken* cancel = nullptr,
                    const std::function<void(const Json&)>* on_note = nullptr) {
    for (int attempt = 1;; ++attempt) {
      auto client = take();
      if (!client) return Fail(client.error());
      if (cancel) cancel->OnCancel([c = client->get()] { c->Interrupt(); });
      auto r = on_note ? (*client)->CallExactNotified(method, params, *on_note)
                       : (*client)->CallExact(method, params);
      if (cancel) cancel->Clear();
      const bool interrupted = cancel && cancel->Fired();
      const bool notRun = !r && r.error().Kind() == ErrorKind::kNotRun;
      // An answer (a result or the method's own error) leaves the connection
      // ready for another call; anything else may have left it half-read.
      const bool answered = r || (!notRun && r.error().Text().rfind("RPC error ", 0) == 0);
      if (answered && !interrupted) {
        keep(std::move(*client));
      } else {
        (void)(*client)->Close();
      }
      if (r) return r;
      if (answered || interrupted) return Fail(daemonError(r.error()));
      // That daemon is going or gone; the kept connections lead to it too.
      dropKept();
      if (attempt < kCallAttempts && (notRun || repeatable)) {
        if (notRun) std::this_thread::sleep_for(kNotRunPause);
        continue;
      }
      if (notRun || repeatable) return Fail(daemonError(r.error()));
      return Fail(r.error().Wrap(
          "the daemon went away during the call, which may have run and was not repeated"));
    }
  }

  void dropKept() {
    std::vector<Kept> dropped;
    {
      std::lock_guard lock(pool_mu_);
      dropped.swap(pool_);
    }
    for (auto& k : dropped) (void)k.Client->Close();
  }

  static constexpr int kCallAttempts = 3;
  static constexpr auto kNotRunPause = std::chrono::milliseconds(50);
  static constexpr std::size_t kKeptConnections = 8;
  // In milliseconds: the reaper waits half of it, which in whole seconds
  // would be none, and it would spin.
  static constexpr auto kKeptFor = std::chrono::milliseconds(1000);

  struct Kept {
    std::unique_ptr<ipc::Client> Client;
    std::chrono::steady_clock::time_point Since;
  };

  const std::string profile_;
  std::mutex start_mu_;  // held across an auto-start
  std::mutex pool_mu_;   // guards pool_ and reaper_stop_
  std::condition_variable pool_cv_;
  std::vector<Kept> pool_;  // connections between calls, the newest last
  bool reaper_stop_ = false;
  std::mutex watch_mu_;  // guards the two below
  ipc::Client* watching_ = nullptr;
  ipc::Client* updates_watching_ = nullptr;
  bool watch_stopped_ = false;
  const std::string session_ = newSessionId();
  std::thread reaper_;  // last: it uses the members above
};

// Standard input as lines, read in large blocks (a line may be megabytes,
// up to kMaxLineBytes).
class LineReader {
 public:
  // A line longer than this is not kept: it is read through to its end and
  // given back as one that could not be read, so memory stays bounded.
  static constexpr std::size_t kMaxLineBytes = std::size_t{256} << 20;

  // The next line without its newline; false at the end of input. *cut is
  // set for a line past kMaxLineBytes (line is then empty).
  bool Next(std::string& line, bool* cut) {
    *cut = false;
    for (;;) {
      if (skipping_) {
        const char* nl =
            static_cast<const char*>(std::memchr(buf_.data(), '\n', buf_.size()));
        if (nl != nullptr || eof_) {
          buf_.erase(0, nl != nullptr ? static_cast<std::size_t>(nl - buf_.data()) + 1 : buf_.size());
          pos_ = 0;
          skipping_ = false;
          line.clear();
          *cut = true;
          return true;
        }
        buf_.clear();
        if (!fill()) eof_ = true;
        continue;
      }
      if (const char* nl = static_cast<const char*>(
              std::memchr(buf_.data() + pos_, '\n', buf_.size() - pos_))) {
        const auto end = static_cast<std::size_t>(nl - buf_.data());
        line.assign(buf_, pos_, end - pos_);
        pos_ = end + 1;
        return true;
      }
      if (eof_) {
        if (pos_ == buf_.size()) return false;
        line.assign(buf_, pos_);  // a last line without its newline
        pos_ = buf_.size();
        return true;
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      if (buf_.size() > kMaxLineBytes) {
        skipping_ = true;
        buf_.clear();
        continue;
      }
      if (!fill()) eof_ = true;
    }
  }

 private:
  // Appends what standard input holds; false at its end (or a read error).
  bool fill() {
    char chunk[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n > 0) {
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool skipping_ = false;  // in a line past the limit, until its newline
};

class StdioServer {
 public:
  StdioServer(Core& core, IpcBackend& backend) : core_(core), backend_(backend) {}

  // Serves until standard input ends, then waits for the calls in hand.
  void Run() {
    // The discover surface's list never changes: nothing to watch for.
    std::thread watcher([this] {
      if (core_.GetSurface() == mcpserver::Surface::kAll) watch();
    });
    loop();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    backend_.StopWatching();
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    stop_cv_.notify_all();
    watcher.join();
    if (updater_.joinable()) updater_.join();
  }

 private:
  struct Job {
    Json Message;
    std::string Key;
    std::shared_ptr<CancelToken> Cancel;
  };

  static std::string key(const Json& id) { return base::CompactJSON(id); }

  void write(const Json& message) {
    const std::string text = base::CompactJSON(message) + "\n";
    std::lock_guard lock(out_mu_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  // Every thread's life: a queued call when one may start, else the reading
  // when nobody reads, else a wait. Ends once the input has ended and no
  // call waits.
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!queue_.empty() && running_ < kMaxCallWorkers) {
        Job job = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        if (!reading_ && !input_done_) handOff();
        lock.unlock();
        run(job);
        lock.lock();
        --running_;
        calls_.erase(job.Key);
        continue;
      }
      if (!reading_ && !input_done_) {
        reading_ = true;
        lock.unlock();
        std::optional<Job> job = readUntilCall();
        lock.lock();
        reading_ = false;
        if (!job) {
          input_done_ = true;
          work_cv_.notify_all();
          continue;
        }
        calls_[job->Key] = job->Cancel;
        if (running_ >= kMaxCallWorkers) {
          queue_.push_back(std::move(*job));
          continue;  // and read on
        }
        ++running_;
        handOff();
        lock.unlock();
        run(*job);
        lock.lock();
        --running_;
        calls_.erase(job->Key);
        continue;
      }
      if (input_done_ && queue_.empty()) return;
      ++idle_;
      work_cv_.wait(lock);
      --idle_;
    }
  }

  // The reading passes to an idle thread, or to a new one. REQUIRES: mu_.
  // At most kMaxCallWorkers threads run calls, so there are never more
  // than one more than that.
  void handOff() {
    if (idle_ > 0) {
      work_cv_.notify_all();
      return;
    }
    try {
      threads_.emplace_back([this] { loop(); });
    } catch (const std::exception& e) {
      // Nobody reads until a call ends: slower, never stuck.
      std::fprintf(stderr, "zorvel mcp: failed to start a thread: %s\n", e.what());
    }
  }

  // Reads and answers messages until a tool call arrives (returned, to be
  // run by the caller) or the input ends (nullopt).
  std::optional<Job> readUntilCall() {
    std::string line;
    bool cut = false;
    while (input_.Next(line, &cut)) {
      if (cut) {
        write(Core::ErrorAnswer(nullptr, mcpserver::kParseError,
                                fmt::format("Parse error: message longer than {} bytes",
                                            LineReader::kMaxLineBytes)));
        continue;
      }
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto parsed = base::ParseJSON(line);
      if (parsed && Core::IsToolCall(*parsed)) {
        Job job;
        job.Key = key((*parsed)["id"]);
        job.Cancel = std::make_shared<CancelToken>();
        job.Message = std::move(*parsed);
        return job;
      }
      if (parsed) {
        if (auto id = Core::CancelledRequest(*parsed)) cancel(*id);
        if (isSubscribe(*parsed)) startUpdates();
      }
      auto answer = parsed ? core_.Handle(*parsed) : core_.HandleText(line);
      if (answer) write(*answer);
    }
    return std::nullopt;
  }

  void cancel(const Json& id) {
    std::shared_ptr<CancelToken> token;
    {
      std::lock_guard lock(mu_);
      auto it = calls_.find(key(id));
      if (it == calls_.end()) return;
      token = it->second;
    }
    token->Fire();
  }

  void run(const Job& job) {
    std::optional<Json> answer;
    // Progress goes out on this thread, before the answer; none after a cancel.
    const mcpserver::Notify notify = [this, cancel = job.Cancel.get()](const Json& note) {
      if (!cancel->Fired()) write(note);
    };
    if (!job.Cancel->Fired()) answer = core_.Handle(job.Message, job.Cancel.get(), notify);
    // A cancelled call gets no answer at all.
    if (answer && !job.Cancel->Fired()) write(*answer);
  }

  static bool isSubscribe(const Json& m) {
    return m.is_object() && m.value("method", Json()) == "resources/subscribe";
  }

  // The first subscription starts the watch on resource updates, from the
  // number the daemon is at before the subscribe reaches it, so no update
  // that follows the subscribe is missed.
  void startUpdates() {
    if (updater_.joinable()) return;
    auto first = backend_.WaitForUpdates(std::nullopt);
    std::optional<uint64_t> seq;
    if (first) seq = first->value("seq", uint64_t{0});
    updater_ = std::thread([this, seq] { watchUpdates(seq); });
  }

  void watchUpdates(std::optional<uint64_t> seq) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
      }
      auto batch = backend_.WaitForUpdates(seq);
      if (!batch) {
        std::unique_lock lock(mu_);
        stop_cv_.wait_for(lock, kWatchRetry, [this] { return stopping_; });
        continue;
      }
      if (seq) {
        for (const auto& u : batch->value("updates", Json::array())) {
          const Json params = u.value("params", Json::object());
          const Json uri = params.value("uri", Json());
          if (uri.is_string() && core_.Subscribed(uri.get<std::string>())) {
            write(Core::ResourceUpdatedNotification(params));
          }
        }
      }
      seq = batch->value("seq", uint64_t{0});
    }
  }

  void watch() {
    std::optional<uint64_t> seen;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
      }
      auto version = backend_.WaitForChange(seen.value_or(0));
      if (!version) {
        std::unique_lock lock(mu_);
        stop_cv_.wait_for(lock, kWatchRetry, [this] { return stopping_; });
        continue;
      }
      // A daemon started afresh counts again from its start: any other
      // version is a change.
      if (seen && *version != *seen && !core_.ProtocolVersion().empty()) {
        write(Core::ListChangedNotification());
        for (const auto& n : core_.OfferListChangedNotifications()) write(n);
      }
      seen = *version;
    }
  }

  Core& core_;
  IpcBackend& backend_;
  std::mutex out_mu_;  // one message at a time on standard output

  LineReader input_;  // used by the reading thread only

  std::mutex mu_;  // guards everything below
  std::condition_variable work_cv_;
  std::condition_variable stop_cv_;
  std::deque<Job> queue_;  // calls waiting for one running to end
  std::map<std::string, std::shared_ptr<CancelToken>> calls_;  // queued or running, by id
  std::vector<std::thread> threads_;  // all but Run's own; joined by Run
  int idle_ = 0;                      // threads waiting on work_cv_
  int running_ = 0;                   // calls running
  bool reading_ = false;              // a thread holds the reading
  bool input_done_ = false;
  bool stopping_ = false;
  // Started by the first subscription (on a reading thread), joined by Run.
  std::thread updater_;
};

}  // namespace

void AddMcpCommand(Command& root) {
  auto c = std::make_unique<Command>("mcp", "Serve every managed tool as one MCP server");
  c->long_ =
      "Speak MCP on standard input and output, so an MCP client configured with\n"
      "{\"command\": \"zorvel\", \"args\": [\"mcp\"]} reaches every tool zorvel manages.\n"
      "Surface \"all\" lists every tool as <server>__<tool>; \"discover\" lists only\n"
      "find_tools and call_tool. With --profile, only the tools, prompts and\n"
      "resources of that profile of the settings file are served.";
  c->example_ = "  zorvel mcp\n  zorvel mcp --surface discover\n  zorvel mcp --profile coding";
  c->args_ = ArgRule::None();
  c->AddString("surface", 0, "all", "tools to list: all or discover");
  c->AddString("profile", 0, "", "serve only this profile's tools (see profiles in the settings)");
  c->run_ = [](Invocation& inv) -> Status {
    ZV_ASSIGN_OR_RETURN(auto surface, mcpserver::ParseSurface(inv.cmd.String("surface")));
    // Started now, with its progress on standard error, rather than inside
    // the client's first request.
    ZV_ASSIGN_OR_RETURN(auto client, ensureDaemon(std::cerr));
    (void)client->Close();
    const std::string profile = inv.cmd.String("profile");
    IpcBackend backend(profile);
    // An unknown profile is an error now, not an empty tool list later.
    if (!profile.empty()) ZV_TRY(backend.CheckProfile());
    Core core(backend, surface, BuildId());
    StdioServer(core, backend).Run();
    return {};
  };
  root.Add(std::move(c));
}

}  // namespace zorvel::cmd
