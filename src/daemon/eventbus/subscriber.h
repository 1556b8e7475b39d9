// The subscriber's concurrency: one receiving loop per topic, at most a
// few handlers in flight per topic, reconnection back-off, and a Close that
// ends it all. It knows nothing of gRPC: the bus is reached through the
// small Transport interface, which the module implements over gRPC and the
// tests implement in memory.
//
// Thread-safety: Start and Close may be called from any thread; Close is
// idempotent and joins every thread the Subscriber started. Handlers run on
// those threads, so a handler must not call Close.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/eventbus/api.h"

namespace zorvel::eventbus {

// One received event; its content belongs to the transport.
class Event {
 public:
  virtual ~Event() = default;
};

// One open subscription stream.
class Stream {
 public:
  virtual ~Stream() = default;
  // Blocks for the next event; false when the stream ended or failed, and
  // then *why says why.
  virtual bool Read(std::unique_ptr<Event>* out, std::string* why) = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // One registration call, bounded by the transport.
  virtual Outcome Register(const std::string& topic) = 0;
  // Opens a stream; null when the bus cannot be reached, and then *why
  // says why.
  virtual std::unique_ptr<Stream> Subscribe(const std::string& topic, std::string* why) = 0;
  // Ends every call in flight and every later one with an error, and
  // makes every blocked Read return.
  virtual void CancelAll() = 0;
};

// Waits before the next try of one topic: after a stream that ended, after
// a failed open or registration; doubled per failure in a row up to a cap;
// back to the start after a stream that lasted long enough.
struct BackoffPolicy {
  std::chrono::milliseconds after_end{1000};
  std::chrono::milliseconds after_failure{5000};
  std::chrono::milliseconds cap{30000};
  std::chrono::milliseconds healthy_stream{10000};
  double jitter = 0.2;  // the wait is drawn from [d*(1-jitter), d]
};

// The wait before the next try, without jitter: failures is the number of
// failures in a row (1 for the first); opened tells a stream that ended
// from one that never opened.
std::chrono::milliseconds BackoffDelay(const BackoffPolicy& p, int failures, bool opened);

struct SubscriberOptions {
  std::vector<std::string> topics;  // registered in this order
  int max_in_flight = 4;            // handlers per topic
  BackoffPolicy backoff;
  // Failure lines per topic: the first, then at most one per interval
  // while the topic keeps failing; one "subscribed to" line after each
  // failure line once a stream opens again.
  std::chrono::milliseconds log_interval{60000};
  std::string subscriber_id;
  std::function<void(std::string_view)> log;
  // Runs on a handler thread; must not throw (what it throws is logged).
  std::function<void(const std::string& topic, std::unique_ptr<Event> event)> handle;
};

class Subscriber {
 public:
  Subscriber(Transport& transport, SubscriberOptions opts);
  ~Subscriber();  // Close()
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Registers the topics one after another on a background thread, each
  // topic's loop starting once its first registration was tried. Returns at
  // once. At most once.
  void Start();
  // Cancels every call and stream, wakes every wait, and joins every
  // thread, handlers included. Idempotent.
  void Close();

 private:
  struct Topic;

  void registrar();
  void topicLoop(Topic& t, bool registered);
  // Hands the stream's events to handlers until it ends or Close.
  void readEvents(Topic& t, Stream& stream, std::string* why);
  // Waits up to d; false when Close came first.
  bool sleepFor(std::chrono::milliseconds d);
  // Takes one of the topic's handler slots, waiting while all are busy;
  // -1 when Close came first.
  int takeSlot(Topic& t);
  void runHandler(Topic& t, int slot, std::unique_ptr<Event> event);
  void logFailure(Topic& t, const std::string& line);
  void logOpened(Topic& t);
  std::chrono::milliseconds jittered(std::chrono::milliseconds d);

  // Constant after construction.
  Transport& transport_;
  const SubscriberOptions opts_;
  std::vector<std::unique_ptr<Topic>> topics_;

  std::mutex closeMu_;  // held for a whole Close; taken before mu_
  std::mutex mu_;
  std::condition_variable cv_;  // Close, and a freed handler slot
  // Guarded by mu_.
  bool started_ = false;
  bool closing_ = false;
  uint64_t rand_state_;
  std::thread registrar_;  // joined by Close
};

}  // namespace zorvel::eventbus
