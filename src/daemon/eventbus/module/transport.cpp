/*
 * Owns the gRPC channel to the event bus and lets all calls on it be cancelled together. Track
 * puts an RPC's context in the live_ set before the call starts and Untrack removes it before the
 * context dies; CancelAll, under the same mutex, sets a flag and cancels what is in the set. Unary
 * calls go through call(), while Subscribe hands its context to a stream that untracks it when
 * destroyed. Streams refer back to their connection, so it must outlive them.
 */
#include "daemon/eventbus/module/transport.h"

#include <algorithm>
#include <cctype>
#include <thread>

namespace zorvel::eventbus {

namespace {

const char* codeName(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "CANCELLED";
    case grpc::StatusCode::UNKNOWN:
      return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND:
      return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED:
      return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL:
      return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE:
      return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS:
      return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "UNAUTHENTICATED";
    default:
      return "UNKNOWN";
  }
}

// Used both when a call is refused and when it is cut off, so callers see one text for a closed
// client.
const grpc::Status kClosed(grpc::StatusCode::CANCELLED, "event bus client closed");

// Splits at the last colon. Length and digits are checked first so that stoi gets one to five
// digits and cannot throw; 99999 gets that far and then fails the range check.
bool validAddress(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == addr.size()) return false;
  const std::string port = addr.substr(colon + 1);
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) return false;
  const int p = std::stoi(port);
  if (p < 1 || p > 65535) return false;
  return std::none_of(addr.begin(), addr.begin() + static_cast<long>(colon), [](unsigned char c) {
    return std::isspace(c) || std::iscntrl(c) || c == '/';
  });
}

// A deadline already past counts as zero time left, so the call expires at once.
gpr_timespec toGpr(Clock::time_point t) {
  // gRPC's deadline clock is its own monotonic one; convert through "now".
  const auto left = std::max(Clock::duration::zero(), t - Clock::now());
  return gpr_time_add(
      gpr_now(GPR_CLOCK_MONOTONIC),
      gpr_time_from_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count(),
                          GPR_TIMESPAN));
}

}  // namespace

std::string StatusText(const grpc::Status& st) {
  // The message may come from the bus: kept on one line.
  return std::string(codeName(st.error_code())) + ": " + EscapeControl(st.error_message());
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Works on unsigned bytes, so UTF-8 bytes from 0x80 up pass unchanged. Byte 0x1b becomes \x1b: its
// halves 1 and 11 index the hex digits. Backslashes already in the text are not doubled.
std::string EscapeControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Picks the earlier of the caller's deadline and now plus bound; without a deadline the bound
// alone applies.
Clock::time_point Bound(Deadline d, std::chrono::nanoseconds bound) {
  const Clock::time_point b = Clock::now() + std::chrono::duration_cast<Clock::duration>(bound);
  return d && *d < b ? *d : b;
}

// ch has been moved from by the time the stub is made, so the stub uses channel_, which must be
// initialised first.
BusConnection::BusConnection(std::shared_ptr<grpc::Channel> ch)
    : channel_(std::move(ch)), stub_(v1::EventBus::NewStub(channel_)) {}

Outcome BusConnection::Open(const std::string& addr, std::chrono::milliseconds bound,
                            std::unique_ptr<BusConnection>* out) {
  if (!validAddress(addr)) return Outcome::Fail("address must be host:port");
  grpc::ChannelArguments args;
  // The bus is reached directly: no proxy from the environment.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // gRPC's default grows to minutes; a bus back after an outage must be
  // found within seconds.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 300000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000);
  args.SetInt(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, 4 * 1024 * 1024);
  auto ch = grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args);
  // Creating a channel does not connect it. This wait starts the connection, so an unreachable bus
  // is reported here and not at the first call; *out is left alone.
  if (!ch->WaitForConnected(toGpr(Clock::now() + bound))) {
    return Outcome::Fail("not ready within " + std::to_string(bound.count()) + " ms");
  }
  out->reset(new BusConnection(std::move(ch)));
  return Outcome::Ok();
}

// Testing the flag and inserting share one lock, so a context is either refused or in the set when
// CancelAll walks it. On false the caller must not start the RPC.
bool BusConnection::Track(grpc::ClientContext* ctx) {
  std::lock_guard lock(mu_);
  if (cancelled_) return false;
  live_.insert(ctx);
  return true;
}

void BusConnection::Untrack(grpc::ClientContext* ctx) {
  std::lock_guard lock(mu_);
  live_.erase(ctx);
}

// TryCancel only asks for cancellation; the blocked calls return on their own threads. The lock
// keeps each context alive during the walk, since owners untrack before destroying.
void BusConnection::CancelAll() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  for (auto* ctx : live_) ctx->TryCancel();
}

// The context lives in this stack frame, so it must leave the set before the function returns.
template <typename F>
grpc::Status BusConnection::call(Clock::time_point deadline, F f) {
  grpc::ClientContext ctx;
  ctx.set_deadline(toGpr(deadline));
  if (!Track(&ctx)) return kClosed;
  grpc::Status st = f(&ctx);
  Untrack(&ctx);
  // gRPC's own text for a cancelled call is just "CANCELLED".
  if (st.error_code() == grpc::StatusCode::CANCELLED) {
    // Only after CancelAll is the status replaced; a CANCELLED from the bus itself is returned as
    // it came.
    std::lock_guard lock(mu_);
    if (cancelled_) return kClosed;
  }
  return st;
}

Outcome BusConnection::Register(const std::string& topic) {
  v1::RegisterRequest req;
  req.set_subscriber_id(subscriber_id_);
  req.set_topic(topic);
  req.add_capabilities("mcp-lifecycle");
  v1::RegisterResponse resp;
  const grpc::Status st = call(Bound(std::nullopt, kRegisterTimeout), [&](grpc::ClientContext* c) {
    return stub_->RegisterSubscriber(c, req, &resp);
  });
  return st.ok() ? Outcome::Ok() : Outcome::Fail(StatusText(st));
}

namespace {

class GrpcStream : public Stream {
 public:
  GrpcStream(BusConnection& conn, std::unique_ptr<grpc::ClientContext> ctx)
      : conn_(conn), ctx_(std::move(ctx)) {}
  // After the cancel, reads are drained until one fails so that Finish can complete; if Read
  // already finished the stream, this is skipped. Untrack must run before ctx_ is freed, or
  // CancelAll could touch a dead context.
  ~GrpcStream() override {
    if (reader_ && !finished_) {
      ctx_->TryCancel();
      v1::EventEnvelope drain;
      while (reader_->Read(&drain)) {
      }
      (void)reader_->Finish();
    }
    reader_.reset();
    conn_.Untrack(ctx_.get());
  }
  void Start(v1::EventBus::Stub& stub, const v1::RegisterRequest& req) {
    reader_ = stub.Subscribe(ctx_.get(), req);
  }
  // The first false ends the stream: it calls Finish, which gRPC allows once, so the caller must
  // not read again.
  bool Read(std::unique_ptr<Event>* out, std::string* why) override {
    auto ev = std::make_unique<EnvelopeEvent>();
    if (reader_->Read(&ev->envelope)) {
      ev->arrived = Clock::now();
      *out = std::move(ev);
      return true;
    }
    finished_ = true;
    const grpc::Status st = reader_->Finish();
    *why = st.ok() ? "EOF" : StatusText(st);
    return false;
  }

 private:
  BusConnection& conn_;
  std::unique_ptr<grpc::ClientContext> ctx_;
  std::unique_ptr<grpc::ClientReader<v1::EventEnvelope>> reader_;
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<Stream> BusConnection::Subscribe(const std::string& topic, std::string* why) {
  // Waiting here for the connection, in short steps so Close is seen,
  // makes the first events after an outage arrive as soon as gRPC has
  // reconnected.
  const Clock::time_point until = Clock::now() + kOpenWait;
  while (!channel_->WaitForConnected(
      toGpr(std::min(until, Clock::now() + std::chrono::milliseconds(250))))) {
    {
      // The lock is held just for this look at the flag, not during the wait, so CancelAll is not
      // held up and is noticed within about 250 ms.
      std::lock_guard lock(mu_);
      if (cancelled_) {
        *why = StatusText(kClosed);
        return nullptr;
      }
    }
    if (Clock::now() >= until) {
      *why = "UNAVAILABLE: the event bus cannot be reached";
      return nullptr;
    }
  }
  auto ctx = std::make_unique<grpc::ClientContext>();
  // When the channel is already connected the loop body never runs, so a cancelled client is
  // refused here. This also catches a cancel made since the last look.
  if (!Track(ctx.get())) {
    *why = StatusText(kClosed);
    return nullptr;
  }
  // From here the stream owns the context and will untrack it. No deadline is set, since a
  // subscription has to stay open until it ends or is cancelled.
  auto s = std::make_unique<GrpcStream>(*this, std::move(ctx));
  v1::RegisterRequest req;
  req.set_subscriber_id(subscriber_id_);
  req.set_topic(topic);
  s->Start(*stub_, req);
  return s;
}

// The response body is received and dropped; the status is all the caller gets.
grpc::Status BusConnection::Respond(const v1::SubscriberReply& reply, Clock::time_point deadline) {
  v1::RegisterResponse resp;
  return call(deadline, [&](grpc::ClientContext* c) { return stub_->Respond(c, reply, &resp); });
}

// Going through call() is what lets CancelAll end the wait for a reply. *reply is meaningful only
// when the status is OK.
grpc::Status BusConnection::PublishAndWait(const v1::EventEnvelope& ev, Clock::time_point deadline,
                                           v1::SubscriberReply* reply) {
  return call(deadline,
              [&](grpc::ClientContext* c) { return stub_->PublishAndWait(c, ev, reply); });
}

}  // namespace zorvel::eventbus
