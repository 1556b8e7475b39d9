#include "mcp/http_transport.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/text.h"
#include "mcp/message.h"
#include "mcp/sse.h"

namespace zorvel::mcp {

namespace {

constexpr size_t kErrorBodyLimit = 200;
constexpr auto kDeleteLimit = std::chrono::seconds(5);
// How long a stream may go on after its answer was read: enough for the
// end of a stream that closes by itself (its connection is then reused),
// short enough that streams held open never starve the pool.
constexpr auto kStreamEndGrace = std::chrono::milliseconds(200);

// The transports whose Send is running on this thread, so that Close called
// from inside a handler does not wait for its own caller.
thread_local std::vector<const void*> tls_sending;

bool IsRequest(const base::Json& m) {
  return m.is_object() && m.contains("method") && m.contains("id");
}

bool IsResponseTo(const base::Json& m, const base::Json& id) {
  return m.is_object() && !m.contains("method") && m.contains("id") && m["id"] == id;
}

bool IsInitialize(const base::Json& m) {
  return m.is_object() && m.value("method", "") == "initialize";
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Lock order: mu_ of the transport, then the HTTP client's locks.
class StreamableHTTPTransport : public Transport {
 public:
  explicit StreamableHTTPTransport(StreamableHTTPOptions options)
      : url_(std::move(options.URL)),
        client_(options.Client ? std::move(options.Client) : HTTPClient::New({})),
        on_connect_failure_(std::move(options.OnConnectFailure)),
        on_session_lost_(std::move(options.OnSessionLost)),
        authorizer_(std::move(options.Authorizer)),
        max_message_(options.MaxMessageBytes) {}

  ~StreamableHTTPTransport() override {
    Close();
    if (dispatcher_.joinable()) {
      if (dispatcher_.get_id() == std::this_thread::get_id()) {
        // Destroyed by a handler on its own thread: that thread returns
        // straight after and touches nothing of ours.
        dispatcher_.detach();
      } else {
        dispatcher_.join();
      }
    }
  }

  Status Start(MessageHandler on_message, ClosedHandler on_closed,
               InvalidHandler on_invalid) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (started_) return Failf("transport already started");
    if (closed_) return Failf("transport closed");
    if (url_.rfind("http://", 0) != 0 && url_.rfind("https://", 0) != 0) {
      return Failf("invalid MCP endpoint URL {}", base::Quote(RedactedURL(url_)));
    }
    on_message_ = std::move(on_message);
    on_closed_ = std::move(on_closed);
    on_invalid_ = std::move(on_invalid);
    started_ = true;
    dispatcher_ = std::thread([this] { dispatch(); });
    return {};
  }

  Status Send(const base::Json& message, Deadline deadline) override {
    HTTPRequest req;
    req.URL = url_;
    req.Deadline = deadline;
    req.Body = base::CompactJSON(message);
    std::string sent_session;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return Failf("transport closed");
      if (!started_) return Failf("transport not started");
      ++in_flight_;
      req.Headers = baseHeaders();
      sent_session = session_id_;
    }
    tls_sending.push_back(this);
    Status st = sendRenewing(message, std::move(req), sent_session);
    tls_sending.erase(std::find(tls_sending.begin(), tls_sending.end(), this));
    std::lock_guard<std::mutex> lock(mu_);
    --in_flight_;
    cv_.notify_all();
    return st;
  }

  void SetProtocolVersion(const std::string& version) override {
    std::lock_guard<std::mutex> lock(mu_);
    protocol_version_ = version;
  }

  void Close() override {
    HeaderList headers;
    bool has_session = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (closed_) return;
      closed_ = true;
      for (HTTPCall* c : calls_) c->Cancel();
      long own = std::count(tls_sending.begin(), tls_sending.end(), this);
      cv_.wait(lock, [&] { return in_flight_ <= own; });
      has_session = !session_id_.empty();
      headers = baseHeaders();
      cv_.notify_all();  // wakes the dispatcher to end
    }
    if (dispatcher_.joinable() && dispatcher_.get_id() != std::this_thread::get_id()) {
      dispatcher_.join();
    }
    if (!has_session) return;
    // Ending the server's session is a courtesy; its outcome is ignored.
    HTTPRequest req;
    req.Method = "DELETE";
    req.URL = url_;
    req.Headers = std::move(headers);
    req.Deadline = Clock::now() + kDeleteLimit;
    if (!authorize(req)) return;
    auto call = client_->Start(std::move(req));
    if (call->WaitHeaders()) {
      std::string ignored;
      while (ignored.size() < 65536) {
        auto more = call->Read(ignored);
        if (!more || !*more) break;
      }
    }
  }

 private:
  // REQUIRES: mu_ held.
  HeaderList baseHeaders() const {
    HeaderList h;
    h.emplace_back("Content-Type", "application/json");
    h.emplace_back("Accept", "application/json, text/event-stream");
    if (!session_id_.empty()) h.emplace_back("Mcp-Session-Id", session_id_);
    if (!protocol_version_.empty()) h.emplace_back("MCP-Protocol-Version", protocol_version_);
    return h;
  }

  // Sends message; when the server has forgotten the session it started
  // with, starts a new session and sends message once more.
  Status sendRenewing(const base::Json& message, HTTPRequest req, const std::string& sent_session) {
    bool gone = false;
    Status st = sendOne(message, req, &gone, deliverer());
    if (!gone) return st;
    if (auto renewed = renewSession(sent_session, req.Deadline); !renewed) {
      Error why = renewed.error().Wrap(
          "the server ended the MCP session and a new one could not be started");
      sessionLost(why);
      return Fail(why);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return Failf("transport closed");
      req.Headers = baseHeaders();
    }
    gone = false;
    st = sendOne(message, std::move(req), &gone, deliverer());
    if (gone) {
      Error why("the server ended the MCP session again right after it was renewed");
      sessionLost(why);
      return Fail(why);
    }
    return st;
  }

  // Where the messages read from an answer go, and its text that is no
  // message (with the id of the request it answers).
  struct Sink {
    std::function<void(base::Json)> message;
    InvalidHandler invalid;  // may be empty
  };

  Sink deliverer() {
    return {[this](base::Json m) { deliver(std::move(m)); },
            [this](const base::Json& id, const std::string& why) { deliverInvalid(id, why); }};
  }

  // One POST. *session_gone is set when the server answered 404 to the
  // session id the request carried.
  Status sendOne(const base::Json& message, HTTPRequest req, bool* session_gone, const Sink& sink) {
    if (!authorizer_) return sendOnce(message, std::move(req), session_gone, sink, nullptr);
    ZV_TRY(authorize(req));
    const std::string sent = FindHeader(req.Headers, "Authorization").value_or("");
    Refusal refusal;
    // Kept for a second sending, but for the body: a refusal is rare, and
    // the body (the message as written) can be written again then.
    HTTPRequest again;
    again.Method = req.Method;
    again.URL = req.URL;
    again.Headers = req.Headers;
    again.Deadline = req.Deadline;
    Status st = sendOnce(message, std::move(req), session_gone, sink, &refusal);
    if (!refusal.refused) return st;
    // Refused credentials are renewed once, then the request goes again.
    ZV_ASSIGN_OR_RETURN(bool renewed,
                        authorizer_->Refused(sent, refusal.challenge, again.Deadline, false));
    if (!renewed) return st;
    again.Body = base::CompactJSON(message);
    ZV_TRY(authorize(again));
    const std::string resent = FindHeader(again.Headers, "Authorization").value_or("");
    refusal = {};
    st = sendOnce(message, std::move(again), session_gone, sink, &refusal);
    if (!refusal.refused) return st;
    ZV_TRY(authorizer_->Refused(resent, refusal.challenge, std::nullopt, /*again=*/true));
    return st;
  }

  // Puts the authorizer's credentials on req, when there is an authorizer.
  Status authorize(HTTPRequest& req) {
    if (!authorizer_) return {};
    ZV_ASSIGN_OR_RETURN(std::string value, authorizer_->Authorization(req.Deadline));
    if (!value.empty()) SetHeader(req.Headers, "Authorization", std::move(value));
    return {};
  }

  struct Refusal {
    bool refused = false;
    std::string challenge;  // the WWW-Authenticate value
  };

  Status sendOnce(const base::Json& message, HTTPRequest req, bool* session_gone, const Sink& sink,
                  Refusal* refusal) {
    if (req.Deadline && Clock::now() >= *req.Deadline) {
      return Fail(
          Error(fmt::format("request to {} timed out", RedactedURL(url_)), ErrorKind::kTimeout));
    }
    bool sent_session = FindHeader(req.Headers, "Mcp-Session-Id").has_value();
    auto call = client_->Start(std::move(req));
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) call->Cancel();
      calls_.insert(call.get());
    }
    Status st = exchange(*call, message, sent_session, session_gone, sink, refusal);
    std::lock_guard<std::mutex> lock(mu_);
    calls_.erase(call.get());
    return st;
  }

  Status exchange(HTTPCall& call, const base::Json& message, bool sent_session, bool* session_gone,
                  const Sink& sink, Refusal* refusal) {
    if (auto st = call.WaitHeaders(); !st) {
      bool opening = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        opening = !answered_once_;
      }
      if (opening && call.ConnectFailed() && on_connect_failure_) on_connect_failure_(st.error());
      return st;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      answered_once_ = true;
    }
    HeaderList headers = call.ResponseHeaders();
    int code = call.StatusCode();
    const bool is_init = IsInitialize(message);
    if (code < 200 || code > 299) {
      std::string body;
      while (body.size() < kErrorBodyLimit) {
        auto more = call.Read(body);
        if (!more || !*more) break;
      }
      if (body.size() > kErrorBodyLimit) body.resize(kErrorBodyLimit);
      while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
      // 404 to a session id: the server has forgotten the session.
      if (code == 404 && sent_session) *session_gone = true;
      if (code == 401 && refusal != nullptr) {
        refusal->refused = true;
        refusal->challenge = FindHeader(headers, "WWW-Authenticate").value_or("");
      }
      if (body.empty()) return Failf("server answered HTTP {}", code);
      return Failf("server answered HTTP {}: {}", code, body);
    }
    if (is_init) {
      std::lock_guard<std::mutex> lock(mu_);
      if (auto sid = FindHeader(headers, "Mcp-Session-Id"); sid && !sid->empty()) {
        session_id_ = *sid;
      }
      init_message_ = message;  // repeated if the server forgets the session
    }
    bool want_answer = IsRequest(message);
    const base::Json no_id;
    const base::Json& id = want_answer ? message["id"] : no_id;
    std::string type = Lower(FindHeader(headers, "Content-Type").value_or(""));
    bool answered = false;
    if (type.rfind("text/event-stream", 0) == 0) {
      SSEReader reader;
      std::string chunk;
      for (;;) {
        chunk.clear();
        ZV_ASSIGN_OR_RETURN(bool more, call.Read(chunk));
        for (auto& ev : reader.Feed(chunk)) {
          if (ev.Data.size() > max_message_) return tooLarge();
          if (!ev.Event.empty() && ev.Event != "message") continue;
          if (deliverText(ev.Data, id, sink)) answered = true;
        }
        if (reader.Buffered() > max_message_) return tooLarge();
        if (!more) break;
        if (answered) {
          // The answer ends the exchange even if the server keeps the
          // stream open; a stream about to end keeps its connection.
          call.Detach(kStreamEndGrace);
          break;
        }
      }
    } else {
      if (auto length = FindHeader(headers, "Content-Length")) {
        if (std::strtoull(length->c_str(), nullptr, 10) > max_message_) return tooLarge();
      }
      std::string body;
      for (;;) {
        ZV_ASSIGN_OR_RETURN(bool more, call.Read(body));
        if (body.size() > max_message_) return tooLarge();
        if (!more) break;
      }
      if (!body.empty() && type.rfind("application/json", 0) == 0) {
        answered = deliverText(body, id, sink);
      }
    }
    if (want_answer && !answered) {
      return Failf("the server's answer to {} did not include a response to request {}",
                   message.value("method", ""), base::CompactJSON(id));
    }
    return {};
  }

  Status tooLarge() const {
    return Failf("answer from {} is larger than the {} limit for an MCP message", RedactedURL(url_),
                 FormatByteSize(max_message_));
  }

  // Starts a new session in place of old_session, which the server has
  // forgotten: the initialize request again, then the initialized
  // notification. Their messages go nowhere; the session above never sees
  // the change. Requests that met the same 404 meanwhile find the session
  // already renewed and only send again.
  Status renewSession(const std::string& old_session, Deadline deadline) {
    std::lock_guard<std::mutex> renewing(renew_mu_);
    base::Json init;
    HeaderList headers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_ || closed_reported_) return Failf("transport closed");
      if (session_id_ != old_session) return {};
      if (init_message_.is_null()) return Failf("no initialize request to repeat");
      init = init_message_;
      headers = baseHeaders();
    }
    std::erase_if(headers, [](const auto& kv) { return kv.first == "Mcp-Session-Id"; });
    // An id the session never uses, so no answer can be mistaken for one of its own.
    init["id"] = fmt::format("zorvel-renew-{}", ++renewals_);
    HTTPRequest req;
    req.URL = url_;
    req.Deadline = deadline;
    req.Body = base::CompactJSON(init);
    req.Headers = std::move(headers);
    std::optional<base::Json> answer;
    const base::Json& id = init["id"];
    const Sink keep = {[&](base::Json m) {
                         if (IsResponseTo(m, id)) answer = std::move(m);
                       },
                       nullptr};
    bool gone = false;
    ZV_TRY(sendOne(init, std::move(req), &gone, keep));
    if (!answer || !(*answer)["result"].is_object()) {
      std::string why = answer && answer->contains("error") ? base::CompactJSON((*answer)["error"])
                                                            : std::string("no result");
      return Failf("initialize failed: {}", why);
    }
    std::string version = (*answer)["result"].value("protocolVersion", "");
    const base::Json initialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
    HTTPRequest note;
    note.URL = url_;
    note.Deadline = deadline;
    note.Body = base::CompactJSON(initialized);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!version.empty()) protocol_version_ = version;
      if (session_id_ == old_session) return Failf("the server gave no new session id");
      note.Headers = baseHeaders();
    }
    return sendOne(initialized, std::move(note), &gone, keep);
  }

  // Hands every JSON-RPC message in text to sink; true when one of them is
  // the response to id (the request the POST carried; null for none).
  bool deliverText(const std::string& text, const base::Json& id, const Sink& sink) {
    if (BlankMessage(text)) return false;  // e.g. the empty event priming a stream
    auto parsed = DecodeServerMessage(text);
    if (!parsed) {
      const InvalidMessage& bad = parsed.error();
      if (!bad.MaybeResponse) return false;
      // Answers come on the stream of the POST that carried their request,
      // so text whose id cannot be read can only answer that one.
      const base::Json& to = bad.ID.is_null() ? id : bad.ID;
      if (to.is_null()) return false;
      if (sink.invalid) sink.invalid(to, bad.Why);
      return to == id;
    }
    bool found = false;
    auto one = [&](base::Json m) {
      if (!id.is_null() && IsResponseTo(m, id)) found = true;
      sink.message(std::move(m));
    };
    if (parsed->is_array()) {
      for (auto& m : *parsed) one(std::move(m));
    } else {
      one(std::move(*parsed));
    }
    return found;
  }

  void deliver(base::Json m) {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_) return;
    if (IsRequest(m)) {
      server_requests_.push_back(std::move(m));
      cv_.notify_all();
      return;
    }
    MessageHandler handler = on_message_;
    lock.unlock();
    handler(std::move(m));
  }

  void deliverInvalid(const base::Json& id, const std::string& why) {
    InvalidHandler handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return;
      handler = on_invalid_;
    }
    if (handler) handler(id, why);
  }

  // The transport can carry nothing more: the closed handler is told, and
  // then whoever watches the endpoint's health.
  void sessionLost(const Error& why) {
    ClosedHandler handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_ || closed_reported_) return;
      closed_reported_ = true;
      handler = on_closed_;
    }
    if (handler) handler(why);
    if (on_session_lost_) on_session_lost_(why);
  }

  // The dispatcher thread: server requests, in arrival order.
  void dispatch() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return closed_ || !server_requests_.empty(); });
      if (closed_) return;
      base::Json m = std::move(server_requests_.front());
      server_requests_.pop_front();
      MessageHandler handler = on_message_;
      lock.unlock();
      handler(std::move(m));
      lock.lock();
    }
  }

  const std::string url_;
  const std::shared_ptr<HTTPClient> client_;
  const ConnectFailureHandler on_connect_failure_;
  const SessionLostHandler on_session_lost_;
  const std::shared_ptr<RequestAuthorizer> authorizer_;
  const size_t max_message_;
  std::thread dispatcher_;  // started by Start, joined by Close or the destructor

  // Held while a session is renewed, so one renewal serves every request
  // that met the 404. Lock order: renew_mu_, then mu_.
  std::mutex renew_mu_;
  int renewals_ = 0;  // guarded by renew_mu_

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  bool started_ = false;
  bool closed_ = false;
  bool closed_reported_ = false;
  bool answered_once_ = false;  // some request got an HTTP answer
  MessageHandler on_message_;
  ClosedHandler on_closed_;
  InvalidHandler on_invalid_;
  std::string session_id_;
  base::Json init_message_;  // the initialize request that opened the session
  std::string protocol_version_;
  int in_flight_ = 0;
  std::set<HTTPCall*> calls_;
  std::deque<base::Json> server_requests_;
};

}  // namespace

std::string FormatByteSize(size_t bytes) {
  constexpr size_t kKiB = 1024;
  constexpr size_t kMiB = kKiB * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

std::unique_ptr<Transport> NewStreamableHTTPTransport(StreamableHTTPOptions options) {
  return std::make_unique<StreamableHTTPTransport>(std::move(options));
}

}  // namespace zorvel::mcp
