#include "mcp/session.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/text.h"

namespace zorvel::mcp {
namespace {

using namespace std::chrono_literals;

// Versions a server may answer with; anything else ends the handshake.
constexpr std::array<std::string_view, 3> kSupportedVersions = {kProtocolVersion, "2025-03-26",
                                                                "2024-11-05"};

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

  // error (may be null): receives the server's error object when it
  // answered with one (the result then fails with its text).
  Result<base::Json> request(const std::string& method, base::Json params, Deadline deadline,
                             base::Json* error = nullptr);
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
      {"capabilities", {{"roots", {{"listChanged", true}}}}},
      {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}},
  };
  auto result = request("initialize", std::move(params), deadline);
  if (!result) return Fail(result.error().Wrap("failed to initialize"));
  if (!result->is_object() || !(*result)["protocolVersion"].is_string()) {
    return Failf("failed to initialize: no protocol version in the server's answer");
  }
  const std::string version = (*result)["protocolVersion"].get<std::string>();
  if (std::find(kSupportedVersions.begin(), kSupportedVersions.end(), version) ==
      kSupportedVersions.end()) {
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
    // Server requests are answered; notifications need nothing from us.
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
  for (auto& tool : result["tools"]) tools.push_back(std::move(tool));
  return tools;
}

Result<CallToolResult> SessionImpl::CallTool(const std::string& name, const base::Json& arguments,
                                             Deadline deadline) {
  base::Json params = {{"name", name}};
  // A null argument object means none; MCP wants an object or nothing.
  if (!arguments.is_null()) params["arguments"] = arguments;
  ZV_ASSIGN_OR_RETURN(base::Json result, request("tools/call", std::move(params), deadline));
  if (!result.is_object()) return Failf("invalid tools/call result: not an object");
  CallToolResult out;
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
