#include "mcp/session.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/text.h"

namespace zorvel::mcp {
namespace {

using namespace std::chrono_literals;

// A task's poll interval when the server gives none, and the bounds put on
// the server's own (a zero interval must not spin, a huge one must not
// outlast the call's deadline by much).
constexpr auto kDefaultTaskPoll = 1s;
constexpr auto kMinTaskPoll = 10ms;
constexpr auto kMaxTaskPoll = 30s;

// Bound on the small messages the session sends on its own (answers to
// the server, cancellations), so a stuck server cannot hold them forever.
constexpr auto kOwnMessageTimeout = 5s;

constexpr int kMethodNotFound = -32601;

// A server often asks us something (roots/list, ping) right after the
// handshake and, until answered, does not exit when its input closes. A
// close within this quiet period of the handshake or of the server's last
// request first waits out the rest of it, answering as requests come, so
// the child can end at once instead of at the transport's termination
// grace.
constexpr auto kCloseQuiet = 250ms;
// However chatty the server, the close goes on after this.
constexpr auto kCloseQuietLimit = 2s;

class SessionImpl final : public Session {
 public:
  SessionImpl(std::unique_ptr<Transport> transport, const std::string& server_name)
      : transport_(std::move(transport)),
        server_(server_name.empty() ? "server" : "server " + base::Quote(server_name)) {}
  ~SessionImpl() override { Close(); }

  Status connect(Deadline deadline);

  Result<std::vector<base::Json>> ListTools(Deadline deadline) override;
  Result<CallToolResult> CallTool(const std::string& name, const base::Json& arguments,
                                  Deadline deadline) override;
  Result<CallToolResult> CallTool(const std::string& name, const base::Json& arguments,
                                  Deadline deadline, const CallHooks& hooks) override;
  Result<Answer> Ask(const std::string& method, const base::Json& params,
                     Deadline deadline) override;
  Result<std::vector<base::Json>> ListAll(const std::string& method, const std::string& member,
                                          Deadline deadline) override;
  void SetNotificationHandler(NotificationHandler handler) override;
  const base::Json& ServerInitializeResult() const override { return init_result_; }
  void Close() override;
  bool Closed() const override;

 private:
  struct Pending {
    std::condition_variable cv;
    bool done = false;
    Result<base::Json> result;
    base::Json error;  // the server's error object, when it answered with one
  };

  // One tools/call with hooks, across the requests it takes (a task's
  // polls): where its progress waits and whom to wake for it.
  struct HookedCall {
    const CallHooks* Hooks = nullptr;
    std::thread::id Caller;                  // the thread that made the call
    std::deque<base::Json> Progress;         // guarded by mu_
    std::condition_variable* Wake = nullptr; // guarded by mu_: the caller's wait
    bool Cancelled = false;                  // the caller gave the call up
  };

  // error (may be null): receives the server's error object when it
  // answered with one (the result then fails with its text).
  Result<base::Json> request(const std::string& method, base::Json params, Deadline deadline,
                             base::Json* error = nullptr);
  // request, for a hooked call: delivers its progress and asks its
  // Cancelled hook while it waits (call may be null: plain request).
  Result<base::Json> requestWith(const std::string& method, base::Json params, Deadline deadline,
                                 HookedCall* call, base::Json* error = nullptr);
  // REQUIRES: mu_ held by lock. Hands the call's queued progress to its
  // hook, unlocking meanwhile.
  void deliverProgress(HookedCall& call, std::unique_lock<std::mutex>& lock);
  // The raw result of tools/call: a plain request, or a task's whole life.
  Result<base::Json> callRequest(const std::string& name, base::Json params, Deadline deadline,
                                 const CallHooks& hooks);
  Result<base::Json> awaitTask(const base::Json& task, Deadline deadline, HookedCall& call);
  // Whether name must be called as a task (listed so, by a server that
  // takes task calls).
  bool needsTask(const std::string& name);
  void onProgress(const base::Json& params);
  void sendCancelled(int64_t id, const std::string& reason);
  void onMessage(base::Json message);
  void onClosed(const Error& why);
  void onInvalid(const base::Json& id, const std::string& why);
  // REQUIRES: mu_ held. Fails every waiting request with err.
  void failPendingLocked(const Error& err);
  void answerLoop();
  // Waits until the server has been quiet for kCloseQuiet and every request
  // it sent has been answered, at most kCloseQuietLimit.
  void settleBeforeClose();

  const std::unique_ptr<Transport> transport_;
  const std::string server_;  // "server \"name\"", for errors
  base::Json init_result_;    // written by connect only, before anyone sees the session

  mutable std::mutex mu_;
  // Guarded by mu_.
  int64_t next_id_ = 1;
  std::unordered_map<int64_t, std::shared_ptr<Pending>> pending_;
  std::optional<Error> dead_;  // why no request can be made any more
  std::deque<base::Json> answers_;
  bool stop_answers_ = false;
  bool answering_ = false;          // the responder is sending an answer
  bool transport_dead_ = false;     // nothing more can come or go
  Clock::time_point last_asked_{};  // handshake end, then each server request
  std::condition_variable answers_cv_;
  std::condition_variable settled_cv_;  // an answer sent, or a request came
  int64_t next_progress_token_ = 1;
  std::unordered_map<int64_t, HookedCall*> progress_;  // by the progress token we sent
  std::set<std::string> task_tools_;  // listed with execution.taskSupport "required"

  // Answers the server's requests off the transport's reader thread: a
  // reader blocked on a full input pipe would stop draining the server's
  // output, and the server, blocked on it, would never read its input.
  std::thread responder_;  // started by connect, joined by Close

  std::mutex close_mu_;
  bool close_done_ = false;  // guarded by close_mu_

  std::mutex notify_mu_;  // guards notify_, taken with no other lock held
  std::shared_ptr<const NotificationHandler> notify_;
};

Status SessionImpl::connect(Deadline deadline) {
  responder_ = std::thread([this] { answerLoop(); });
  ZV_TRY(transport_->Start(
      [this](base::Json m) { onMessage(std::move(m)); },
      [this](const Error& why) { onClosed(why); },
      [this](const base::Json& id, const std::string& why) { onInvalid(id, why); }));

  base::Json params = {
      {"protocolVersion", kProtocolVersion},
      // No roots to give, so none declared: a server then works from its
      // own configuration instead of waiting for an empty list.
      {"capabilities", base::Json::object()},
      {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}},
  };
  auto result = request("initialize", std::move(params), deadline);
  if (!result) return Fail(result.error().Wrap("failed to initialize"));
  if (!result->is_object() || !(*result)["protocolVersion"].is_string()) {
    return Failf("failed to initialize: no protocol version in the server's answer");
  }
  const std::string version = (*result)["protocolVersion"].get<std::string>();
  if (std::find(std::begin(kProtocolVersions), std::end(kProtocolVersions), version) ==
      std::end(kProtocolVersions)) {
    return Failf("failed to initialize: unsupported protocol version {}", base::Quote(version));
  }
  init_result_ = std::move(*result);
  transport_->SetProtocolVersion(version);

  base::Json initialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  if (auto st = transport_->Send(initialized, deadline); !st) {
    return Fail(st.error().Wrap("failed to send initialized notification"));
  }
  std::lock_guard<std::mutex> lock(mu_);
  last_asked_ = Clock::now();
  return {};
}

Result<base::Json> SessionImpl::request(const std::string& method, base::Json params,
                                        Deadline deadline, base::Json* error) {
  return requestWith(method, std::move(params), deadline, nullptr, error);
}

Result<base::Json> SessionImpl::requestWith(const std::string& method, base::Json params,
                                            Deadline deadline, HookedCall* call,
                                            base::Json* error) {
  auto pending = std::make_shared<Pending>();
  int64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (dead_) return Fail(*dead_);
    id = next_id_++;
    pending_.emplace(id, pending);
  }
  base::Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);

  if (auto st = transport_->Send(message, deadline); !st) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      pending_.erase(id);
      // An answer may already have come (HTTP delivers it inside Send);
      // a write that failed because the server died reports the death.
      if (pending->done) return pending->result;
      if (dead_) return Fail(*dead_);
    }
    if (st.error().IsTimeout()) sendCancelled(id, "request timed out");
    return Fail(st.error());
  }

  std::unique_lock<std::mutex> lock(mu_);
  auto done = [&] { return pending->done; };
  if (call == nullptr) {
    if (!deadline) {
      pending->cv.wait(lock, done);
    } else if (!pending->cv.wait_until(lock, *deadline, done)) {
      pending_.erase(id);
      lock.unlock();
      sendCancelled(id, "request timed out");
      return Fail(Error("request timed out", ErrorKind::kTimeout));
    }
    if (error != nullptr) *error = std::move(pending->error);
    return std::move(pending->result);
  }

  const bool asks = static_cast<bool>(call->Hooks->Cancelled);
  for (;;) {
    // Progress that came before the answer goes out before it.
    deliverProgress(*call, lock);
    if (pending->done) {
      if (error != nullptr) *error = std::move(pending->error);
      return std::move(pending->result);
    }
    if (asks) {
      lock.unlock();
      const bool cancelled = call->Hooks->Cancelled();
      lock.lock();
      if (cancelled && !pending->done) {
        pending_.erase(id);
        call->Cancelled = true;
        lock.unlock();
        sendCancelled(id, "cancelled by the client");
        return Fail(Error("cancelled"));
      }
    }
    const auto now = Clock::now();
    if (deadline && now >= *deadline) {
      if (pending->done) continue;
      pending_.erase(id);
      lock.unlock();
      sendCancelled(id, "request timed out");
      return Fail(Error("request timed out", ErrorKind::kTimeout));
    }
    std::optional<Clock::time_point> wake = deadline;
    if (asks) wake = std::min(wake.value_or(Clock::time_point::max()), now + kCancelCheck);
    call->Wake = &pending->cv;
    const auto ready = [&] { return pending->done || !call->Progress.empty(); };
    if (wake) {
      pending->cv.wait_until(lock, *wake, ready);
    } else {
      pending->cv.wait(lock, ready);
    }
    call->Wake = nullptr;
  }
}

void SessionImpl::deliverProgress(HookedCall& call, std::unique_lock<std::mutex>& lock) {
  while (!call.Progress.empty()) {
    std::deque<base::Json> batch;
    batch.swap(call.Progress);
    lock.unlock();
    for (const auto& p : batch) call.Hooks->OnProgress(p);
    lock.lock();
  }
}

void SessionImpl::onProgress(const base::Json& params) {
  if (!params.is_object()) return;
  auto token = params.find("progressToken");
  if (token == params.end() || !token->is_number_integer()) return;
  std::unique_lock<std::mutex> lock(mu_);
  auto it = progress_.find(token->get<int64_t>());
  if (it == progress_.end()) return;  // a call that has ended, or not ours
  HookedCall& call = *it->second;
  if (call.Caller == std::this_thread::get_id()) {
    // Delivered inside the caller's own send (HTTP): hand it over at once,
    // in order with what came before.
    call.Progress.push_back(params);
    deliverProgress(call, lock);
    return;
  }
  if (call.Progress.size() >= kMaxQueuedProgress) call.Progress.pop_front();
  call.Progress.push_back(params);
  if (call.Wake) call.Wake->notify_all();
}

void SessionImpl::sendCancelled(int64_t id, const std::string& reason) {
  if (Closed()) return;
  base::Json note = {{"jsonrpc", "2.0"},
                     {"method", "notifications/cancelled"},
                     {"params", {{"requestId", id}, {"reason", reason}}}};
  (void)transport_->Send(note, Clock::now() + kOwnMessageTimeout);
}

void SessionImpl::onMessage(base::Json message) {
  if (message.is_array()) {  // a batch, as older protocol versions allow
    // One level only: a batch holds messages, never batches.
    for (auto& m : message) {
      if (m.is_object()) onMessage(std::move(m));
    }
    return;
  }
  if (!message.is_object()) return;
  if (message.contains("method")) {
    // Server requests are answered; of its notifications only progress
    // concerns a caller.
    if (!message.contains("id") && message["method"] == "notifications/progress" &&
        message.contains("params")) {
      onProgress(message["params"]);
      return;
    }
    if (message.contains("id")) {
      std::lock_guard<std::mutex> lock(mu_);
      last_asked_ = Clock::now();
      if (!stop_answers_) answers_.push_back(std::move(message));
      answers_cv_.notify_one();
      settled_cv_.notify_all();
    } else {
      std::shared_ptr<const NotificationHandler> handler;
      {
        std::lock_guard<std::mutex> lock(notify_mu_);
        handler = notify_;
      }
      if (handler && *handler) (*handler)(message);
    }
    return;
  }
  const auto& id = message["id"];
  if (!id.is_number_integer()) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = pending_.find(id.get<int64_t>());
  if (it == pending_.end()) return;  // late answer to a request given up on
  auto pending = it->second;
  pending_.erase(it);
  if (message.contains("error")) {
    // The server's error object may lack any member: look each one up
    // (indexing a const Json by a missing key is undefined).
    const base::Json& err = message["error"];
    const base::Json none;
    const auto member = [&](const char* key) -> const base::Json& {
      if (!err.is_object()) return none;
      auto it = err.find(key);
      return it == err.end() ? none : *it;
    };
    const base::Json& code_value = member("code");
    const base::Json& message_value = member("message");
    int64_t code = code_value.is_number_integer() ? code_value.get<int64_t>() : 0;
    std::string text =
        message_value.is_string() ? message_value.get<std::string>() : base::CompactJSON(err);
    pending->result = Fail(Error(fmt::format("server error {}: {}", code, text)));
    // Passed on as a well-formed error object whatever the server sent.
    pending->error = base::Json{{"code", code}, {"message", text}};
    if (const base::Json& data = member("data"); !data.is_null()) pending->error["data"] = data;
  } else if (message.contains("result")) {
    pending->result = std::move(message["result"]);
  } else {
    pending->result = Fail(Error("invalid response from server: no result or error"));
  }
  pending->done = true;
  pending->cv.notify_one();
}

void SessionImpl::onClosed(const Error& why) {
  std::lock_guard<std::mutex> lock(mu_);
  transport_dead_ = true;
  settled_cv_.notify_all();
  if (!dead_) dead_ = why.Wrap("connection closed");
  failPendingLocked(*dead_);
}

void SessionImpl::onInvalid(const base::Json& id, const std::string& why) {
  // The session goes on: lines and events frame the stream, so one bad
  // message spoils nothing after it, and closing would fail every other
  // call in flight for one bad answer.
  const Error err(fmt::format("{} sent an invalid message: {}", server_, why));
  std::lock_guard<std::mutex> lock(mu_);
  if (id.is_null()) {
    // Whichever request it answered, no other answer to it will come.
    failPendingLocked(err);
    return;
  }
  if (!id.is_number_integer()) return;
  auto it = pending_.find(id.get<int64_t>());
  if (it == pending_.end()) return;
  it->second->result = Fail(err);
  it->second->done = true;
  it->second->cv.notify_one();
  pending_.erase(it);
}

void SessionImpl::failPendingLocked(const Error& err) {
  for (auto& [id, pending] : pending_) {
    pending->result = Fail(err);
    pending->done = true;
    pending->cv.notify_one();
  }
  pending_.clear();
}

void SessionImpl::answerLoop() {
  for (;;) {
    base::Json request;
    {
      std::unique_lock<std::mutex> lock(mu_);
      answers_cv_.wait(lock, [&] { return stop_answers_ || !answers_.empty(); });
      if (stop_answers_) return;
      request = std::move(answers_.front());
      answers_.pop_front();
      answering_ = true;
    }
    const auto& method = request["method"];
    base::Json answer = {{"jsonrpc", "2.0"}, {"id", request["id"]}};
    if (method == "ping") {
      answer["result"] = base::Json::object();
    } else if (method == "roots/list") {
      answer["result"] = {{"roots", base::Json::array()}};
    } else {
      answer["error"] = {{"code", kMethodNotFound}, {"message", "Method not found"}};
    }
    (void)transport_->Send(answer, Clock::now() + kOwnMessageTimeout);
    std::lock_guard<std::mutex> lock(mu_);
    answering_ = false;
    settled_cv_.notify_all();
  }
}

void SessionImpl::settleBeforeClose() {
  std::unique_lock<std::mutex> lock(mu_);
  // A handshake that never completed, or a server already gone, is owed
  // nothing.
  if (last_asked_ == Clock::time_point{} || transport_dead_) return;
  const auto limit = Clock::now() + kCloseQuietLimit;
  for (;;) {
    const auto now = Clock::now();
    const bool answered = answers_.empty() && !answering_;
    const auto quiet_from = last_asked_ + kCloseQuiet;
    if ((answered && now >= quiet_from) || now >= limit || transport_dead_) return;
    settled_cv_.wait_until(lock, answered ? std::min(quiet_from, limit) : limit);
  }
}

Result<std::vector<base::Json>> SessionImpl::ListTools(Deadline deadline) {
  ZV_ASSIGN_OR_RETURN(base::Json result, request("tools/list", base::Json::object(), deadline));
  if (!result.is_object() || !result["tools"].is_array()) {
    return Failf("invalid tools/list result: no tools array");
  }
  std::vector<base::Json> tools;
  tools.reserve(result["tools"].size());
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& tool : result["tools"]) {
      if (!tool.is_object() || !tool.contains("name") || !tool["name"].is_string()) continue;
      const auto name = tool["name"].get<std::string>();
      const auto execution = tool.find("execution");
      const bool required = execution != tool.end() && execution->is_object() &&
                            execution->value("taskSupport", base::Json()) == "required";
      if (required) {
        task_tools_.insert(name);
      } else {
        task_tools_.erase(name);
      }
    }
  }
  for (auto& tool : result["tools"]) tools.push_back(std::move(tool));
  return tools;
}

Result<CallToolResult> SessionImpl::CallTool(const std::string& name, const base::Json& arguments,
                                             Deadline deadline) {
  return CallTool(name, arguments, deadline, CallHooks{});
}

bool SessionImpl::needsTask(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (task_tools_.count(name) == 0) return false;
  }
  // A server without task calls has its tools called plainly, whatever they say.
  const base::Json* at = &init_result_;
  for (const char* key : {"capabilities", "tasks", "requests", "tools", "call"}) {
    if (!at->is_object()) return false;
    auto it = at->find(key);
    if (it == at->end()) return false;
    at = &*it;
  }
  return at->is_object();
}

Result<base::Json> SessionImpl::callRequest(const std::string& name, base::Json params,
                                            Deadline deadline, const CallHooks& hooks) {
  const bool task = needsTask(name);
  if (!task && !hooks.OnProgress && !hooks.Cancelled) {
    return request("tools/call", std::move(params), deadline);
  }
  HookedCall call;
  call.Hooks = &hooks;
  call.Caller = std::this_thread::get_id();
  int64_t token = 0;
  if (hooks.OnProgress) {
    std::lock_guard<std::mutex> lock(mu_);
    token = next_progress_token_++;
    progress_.emplace(token, &call);
    params["_meta"] = {{"progressToken", token}};
  }
  struct Unregister {
    SessionImpl* self;
    int64_t token;
    ~Unregister() {
      if (token == 0) return;
      std::lock_guard<std::mutex> lock(self->mu_);
      self->progress_.erase(token);
    }
  } unregister{this, token};

  if (!task) return requestWith("tools/call", std::move(params), deadline, &call);
  // The task's lifetime is the server's to choose.
  params["task"] = base::Json::object();
  ZV_ASSIGN_OR_RETURN(base::Json created,
                      requestWith("tools/call", std::move(params), deadline, &call));
  // A server may still answer at once, with the result itself.
  if (!created.is_object() || !created.contains("task")) return created;
  return awaitTask(created["task"], deadline, call);
}

Result<base::Json> SessionImpl::awaitTask(const base::Json& task, Deadline deadline,
                                          HookedCall& call) {
  if (!task.is_object() || !task.contains("taskId") || !task["taskId"].is_string()) {
    return Failf("invalid tools/call result: task without a taskId");
  }
  const std::string id = task["taskId"].get<std::string>();
  const base::Json id_params = {{"taskId", id}};
  // The task outlives a call given up on: tell its server to stop it.
  const auto give_up = [&](Error why) -> Result<base::Json> {
    (void)request("tasks/cancel", id_params, Clock::now() + kOwnMessageTimeout);
    return Fail(std::move(why));
  };
  base::Json state = task;
  for (;;) {
    const std::string status = state.value("status", "");
    if (status == "completed" || status == "failed" || status == "cancelled" ||
        status == "input_required") {
      // tasks/result waits for the end (input_required: the server asks
      // its questions while it waits) and gives what the call would have.
      auto result = requestWith("tasks/result", id_params, deadline, &call);
      if (!result && (call.Cancelled || result.error().IsTimeout())) {
        return give_up(result.error());
      }
      return result;
    }
    auto interval = std::chrono::milliseconds(kDefaultTaskPoll);
    if (state.contains("pollInterval") && state["pollInterval"].is_number()) {
      const double ms = std::clamp(state["pollInterval"].get<double>(),
                                   static_cast<double>(kMinTaskPoll.count()),
                                   static_cast<double>(kMaxTaskPoll.count()));
      interval = std::chrono::milliseconds(static_cast<int64_t>(ms));
    }
    // The pause, with progress delivered and the hooks asked as in a wait.
    const auto until = Clock::now() + interval;
    {
      std::condition_variable pause;
      std::unique_lock<std::mutex> lock(mu_);
      for (;;) {
        deliverProgress(call, lock);
        if (call.Hooks->Cancelled) {
          lock.unlock();
          const bool cancelled = call.Hooks->Cancelled();
          lock.lock();
          if (cancelled) {
            call.Cancelled = true;
            lock.unlock();
            return give_up(Error("cancelled"));
          }
        }
        const auto now = Clock::now();
        if (deadline && now >= *deadline) {
          lock.unlock();
          return give_up(Error("request timed out", ErrorKind::kTimeout));
        }
        if (now >= until) break;
        auto wake = until;
        if (deadline) wake = std::min(wake, *deadline);
        if (call.Hooks->Cancelled) wake = std::min(wake, now + kCancelCheck);
        call.Wake = &pause;
        pause.wait_until(lock, wake, [&] { return !call.Progress.empty(); });
        call.Wake = nullptr;
      }
    }
    auto got = requestWith("tasks/get", id_params, deadline, &call);
    if (!got) {
      if (call.Cancelled || got.error().IsTimeout()) return give_up(got.error());
      return Fail(got.error().Wrap("failed to poll task " + base::Quote(id)));
    }
    if (!got->is_object() || !(*got)["status"].is_string()) {
      return Failf("invalid tasks/get result: no status");
    }
    state = std::move(*got);
  }
}

Result<CallToolResult> SessionImpl::CallTool(const std::string& name, const base::Json& arguments,
                                             Deadline deadline, const CallHooks& hooks) {
  base::Json params = {{"name", name}};
  // A null argument object means none; MCP wants an object or nothing.
  if (!arguments.is_null()) params["arguments"] = arguments;
  ZV_ASSIGN_OR_RETURN(base::Json result, callRequest(name, std::move(params), deadline, hooks));
  if (!result.is_object()) return Failf("invalid tools/call result: not an object");
  CallToolResult out;
  out.Whole = result;
  if (result.contains("content")) {
    if (!result["content"].is_array())
      return Failf("invalid tools/call result: content is not an array");
    out.HasContent = true;
    for (auto& item : result["content"]) out.Content.push_back(std::move(item));
  }
  if (result.contains("isError")) {
    if (!result["isError"].is_boolean())
      return Failf("invalid tools/call result: isError is not a boolean");
    out.IsError = result["isError"].get<bool>();
  }
  return out;
}

Result<Answer> SessionImpl::Ask(const std::string& method, const base::Json& params,
                                Deadline deadline) {
  base::Json error;
  auto result = request(method, params, deadline, &error);
  Answer out;
  if (!error.is_null()) {
    out.Error = std::move(error);
    return out;
  }
  if (!result) return Fail(result.error());
  out.Result = std::move(*result);
  return out;
}

Result<std::vector<base::Json>> SessionImpl::ListAll(const std::string& method,
                                                     const std::string& member,
                                                     Deadline deadline) {
  std::vector<base::Json> items;
  std::vector<std::string> cursors;  // given so far, to stop a loop
  base::Json params = base::Json::object();
  for (int page = 0; page < kMaxListPages; ++page) {
    ZV_ASSIGN_OR_RETURN(base::Json result, request(method, params, deadline));
    if (!result.is_object() || !result[member].is_array()) {
      return Failf("invalid {} result: no {} array", method, member);
    }
    for (auto& item : result[member]) {
      if (items.size() >= kMaxListItems) return items;
      items.push_back(std::move(item));
    }
    auto next = result.find("nextCursor");
    if (next == result.end() || !next->is_string()) break;
    std::string cursor = next->get<std::string>();
    if (std::find(cursors.begin(), cursors.end(), cursor) != cursors.end()) break;
    cursors.push_back(cursor);
    params["cursor"] = std::move(cursor);
  }
  return items;
}

void SessionImpl::SetNotificationHandler(NotificationHandler handler) {
  auto shared = std::make_shared<const NotificationHandler>(std::move(handler));
  std::lock_guard<std::mutex> lock(notify_mu_);
  notify_ = std::move(shared);
}

void SessionImpl::Close() {
  {
    std::lock_guard<std::mutex> lock(close_mu_);
    if (close_done_) return;
    close_done_ = true;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!dead_) dead_ = Error("session closed");
    failPendingLocked(*dead_);
  }
  // The responder keeps answering the server through the close: first while
  // the server settles, then during the transport's wait for the child (an
  // answer that meets a closed input is simply lost).
  settleBeforeClose();
  transport_->Close();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_answers_ = true;
    answers_.clear();
  }
  answers_cv_.notify_all();
  if (responder_.joinable()) responder_.join();
}

bool SessionImpl::Closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dead_.has_value();
}

}  // namespace

Result<std::shared_ptr<Session>> Session::Connect(std::unique_ptr<Transport> transport,
                                                  Deadline deadline,
                                                  const std::string& server_name) {
  if (!transport) return Failf("no transport");
  auto session = std::make_shared<SessionImpl>(std::move(transport), server_name);
  if (auto st = session->connect(deadline); !st) {
    // Ends a child the transport started before anyone holds the session.
    session->Close();
    return Fail(st.error());
  }
  return session;
}

}  // namespace zorvel::mcp
