// The module's Client and its C entry point.
#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "daemon/eventbus/api.h"
#include "daemon/eventbus/module/handlers.h"
#include "daemon/eventbus/module/publish.h"
#include "daemon/eventbus/module/transport.h"
#include "daemon/eventbus/subscriber.h"

namespace zorvel::eventbus {

namespace {

// gRPC's and protobuf's own log lines go to the daemon log. Their hooks are
// process-wide, hence one host for them: the latest client's.
std::atomic<Host*> g_log_host{nullptr};

void logToHost(std::string_view line) {
  // The pointer is read once into h, so the null check and the call use the same value even if the
  // global changes in between; with no host the line is dropped.
  if (Host* h = g_log_host.load()) h->Log(EscapeControl(line));
}

void grpcLog(gpr_log_func_args* args) { logToHost(std::string("[gRPC] ") + args->message); }

void protobufLog(google::protobuf::LogLevel, const char*, int, const std::string& message) {
  logToHost("[protobuf] " + message);
}

class ClientImpl : public Client {
 public:
  explicit ClientImpl(Host* host) : host_(host) {
    g_log_host.store(host);
    gpr_set_log_function(grpcLog);
    google::protobuf::SetLogHandler(protobufLog);
  }
  ~ClientImpl() override {
    // Close runs first, so the subscriber is shut down while the host still receives log lines.
    Close();
    Host* mine = host_;
    // Clears the log host only if it still equals this client's: had a later client stored another
    // host, the exchange fails and leaves that one in place.
    g_log_host.compare_exchange_strong(mine, nullptr);
  }

  Outcome Connect(const std::string& addr, std::chrono::milliseconds bound) override {
    std::unique_ptr<BusConnection> conn;
    // A failed Open returns before either member is set, so StartSubscriber then does nothing and
    // the publishing calls report that there is no connection.
    const Outcome o = BusConnection::Open(addr, bound, &conn);
    if (!o.ok) return Outcome::Fail("connect to eventbus " + addr + ": " + o.error);
    conn_ = std::move(conn);
    // The publisher holds a raw pointer to the connection. conn_ is declared before publisher_, so
    // it is destroyed after it.
    publisher_ = std::make_unique<Publisher>(
        [c = conn_.get()](const v1::EventEnvelope& ev, Clock::time_point d,
                          v1::SubscriberReply* r) { return c->PublishAndWait(ev, d, r); },
        [this](std::string_view l) { log(l); });
    return Outcome::Ok();
  }

  void StartSubscriber(const std::string& subscriber_id) override {
    std::lock_guard lock(mu_);
    // Silently does nothing without a connection, on a second call, or after Close.
    if (!conn_ || subscriber_ || closed_) return;
    conn_->SetSubscriberId(subscriber_id);
    // env_ must be complete before Start, because handler threads read it without taking mu_.
    env_.host = host_;
    env_.subscriber_id = subscriber_id;
    env_.retrieve = [this](Deadline d, const std::string& index, const std::string& query,
                           const RetrieveOptions* opts, std::vector<RetrieveHit>* hits) {
      return RetrieveTools(d, index, query, opts, hits);
    };
    env_.publish = [this](Deadline d, const std::string& index, const std::vector<ToolInfo>& tools,
                          const std::string& server, IndexAction action,
                          const EmbeddingOptions* opts) {
      return PublishIndexBuild(d, index, tools, server, action, opts);
    };
    SubscriberOptions o;
    o.topics = ServerTopics();
    o.subscriber_id = subscriber_id;
    o.log = [this](std::string_view l) { log(l); };
    o.handle = [this](const std::string&, std::unique_ptr<Event> e) {
      handle(static_cast<EnvelopeEvent&>(*e));
    };
    subscriber_ = std::make_unique<Subscriber>(*conn_, std::move(o));
    subscriber_->Start();
  }

  Outcome PublishIndexBuild(Deadline deadline, const std::string& index_name,
                            const std::vector<ToolInfo>& tools, const std::string& server_name,
                            IndexAction action, const EmbeddingOptions* opts) override {
    if (!publisher_) return Outcome::Fail("eventbus client not connected");
    return publisher_->PublishIndexBuild(deadline, index_name, tools, server_name, action, opts);
  }

  Outcome RetrieveTools(Deadline deadline, const std::string& index_name, const std::string& query,
                        const RetrieveOptions* opts, std::vector<RetrieveHit>* hits) override {
    if (!publisher_) return Outcome::Fail("eventbus client not connected");
    return publisher_->RetrieveTools(deadline, index_name, query, opts, hits);
  }

  void Abort() override {
    // Takes no lock, so it is not held up by a StartSubscriber or Close in progress. closed_ stays
    // false, so a later Close still does its full work.
    if (conn_) conn_->CancelAll();
  }

  void Close() override {
    std::unique_ptr<Subscriber> sub;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      // Taken out under mu_ but closed after the lock is released, so joining its threads holds up
      // nobody who needs mu_. Setting closed_ in the same step keeps a late StartSubscriber from
      // creating another.
      sub = std::move(subscriber_);
    }
    // Cancelling first ends the bus calls that handlers may be blocked in, so closing the
    // subscriber need not wait out their deadlines.
    if (conn_) conn_->CancelAll();
    if (sub) sub->Close();
  }

 private:
  void log(std::string_view line) { host_->Log(EscapeControl(line)); }

  void handle(const EnvelopeEvent& e) {
    // Counted from arrival, so time an event spends queued uses up the handler's allowance and is
    // included in the reported latency.
    const Clock::time_point deadline = e.arrived + kHandlerTimeout;
    v1::SubscriberReply reply = HandleEvent(e.envelope, env_, deadline);
    reply.set_latency_ms(static_cast<int32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - e.arrived).count()));
    const grpc::Status st = conn_->Respond(reply, Bound(deadline, kRespondTimeout));
    // A reply that cannot be delivered is logged and not retried here.
    if (!st.ok()) log("[EventBus] respond error: " + StatusText(st));
  }

  Host* const host_;
  // Set by Connect, before any other use; constant after.
  std::unique_ptr<BusConnection> conn_;
  std::unique_ptr<Publisher> publisher_;
  // Set by StartSubscriber before the subscriber starts; constant after.
  HandlerEnv env_;

  std::mutex mu_;
  // Guarded by mu_.
  std::unique_ptr<Subscriber> subscriber_;
  bool closed_ = false;
};

}  // namespace

}  // namespace zorvel::eventbus

extern "C" __attribute__((visibility("default"))) zorvel::eventbus::Client* zorvel_eventbus_create(
    unsigned abi, zorvel::eventbus::Host* host) {
  if (abi != zorvel::eventbus::kModuleAbi || host == nullptr) return nullptr;
  // An exception must not cross the C boundary, so a failed construction reaches the loader as
  // null.
  try {
    return new zorvel::eventbus::ClientImpl(host);
  } catch (...) {
    return nullptr;
  }
}
