// The gRPC side of the module: the channel to the bus, every call bounded
// and cancellable, and the subscriber's Transport over it.
// Thread-safety: every method may be called from any thread.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "daemon/eventbus/api.h"
#include "daemon/eventbus/subscriber.h"
#include "nimbrel_eventbus.grpc.pb.h"

namespace zorvel::eventbus {

namespace v1 = ::nimbrel::eventbus::v1;

// Bounds of the calls (an earlier deadline of the caller wins).
inline constexpr std::chrono::seconds kRegisterTimeout{5};
inline constexpr std::chrono::seconds kRespondTimeout{5};
inline constexpr std::chrono::seconds kRetrieveTimeout{10};
inline constexpr std::chrono::seconds kEmbeddingTimeout{5};
inline constexpr std::chrono::seconds kIndexBuildTimeout{30};
inline constexpr std::chrono::seconds kHandlerTimeout{30};
// How long opening a stream waits for the connection to be ready.
inline constexpr std::chrono::seconds kOpenWait{5};

// "<STATUS_CODE_NAME>: <message>", control characters escaped.
std::string StatusText(const grpc::Status& st);
// Double-quoted, with quotes and backslashes escaped.
std::string Quote(std::string_view s);
// Control characters as escapes, so bus text cannot forge log lines.
std::string EscapeControl(std::string_view s);
// The earlier of d and now + bound.
Clock::time_point Bound(Deadline d, std::chrono::nanoseconds bound);

// An envelope received on a stream.
struct EnvelopeEvent : Event {
  v1::EventEnvelope envelope;
  Clock::time_point arrived;
};

// The connection. Every call goes through call(), which registers its
// context so CancelAll can end it.
class BusConnection : public Transport {
 public:
  // Fails at once on an address that is not host:port; otherwise waits up
  // to bound for the connection. Error text: the cause only.
  static Outcome Open(const std::string& addr, std::chrono::milliseconds bound,
                      std::unique_ptr<BusConnection>* out);

  // Transport.
  void SetSubscriberId(std::string id) { subscriber_id_ = std::move(id); }
  Outcome Register(const std::string& topic) override;
  std::unique_ptr<Stream> Subscribe(const std::string& topic, std::string* why) override;
  void CancelAll() override;

  grpc::Status Respond(const v1::SubscriberReply& reply, Clock::time_point deadline);
  grpc::Status PublishAndWait(const v1::EventEnvelope& ev, Clock::time_point deadline,
                              v1::SubscriberReply* reply);

  // Registers ctx for CancelAll; false (ctx cancelled) once closed.
  bool Track(grpc::ClientContext* ctx);
  void Untrack(grpc::ClientContext* ctx);

 private:
  BusConnection(std::shared_ptr<grpc::Channel> ch);
  template <typename F>
  grpc::Status call(Clock::time_point deadline, F f);

  // Constant after construction (subscriber_id_: set before Start).
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<v1::EventBus::Stub> stub_;
  std::string subscriber_id_;

  std::mutex mu_;
  // Guarded by mu_.
  std::set<grpc::ClientContext*> live_;
  bool cancelled_ = false;
};

}  // namespace zorvel::eventbus
