/*
 * Drives a Subscriber against an in-memory bus and checks registration, retries, reopened streams,
 * log throttling, slot limits and shutdown. FakeTransport and its streams share one mutex and one
 * condition variable: a test changes a field under that mutex, the waiters wake, and WaitFor polls
 * the recorded counters until the effect shows. Subscriber and handlers run on other threads, so
 * whatever they capture is declared before the Subscriber and outlives it. Lines gathers the log
 * so that repeated messages can be counted.
 */
#include "daemon/eventbus/subscriber.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <set>

#include "support/test_support.h"

namespace zorvel::eventbus {
namespace {

using std::chrono::milliseconds;
using testing::WaitFor;

// The id is unique across topics, which lets a test tell a lost event from one handled twice.
struct FakeEvent : Event {
  explicit FakeEvent(int i) : id(i) {}
  int id;
};

// The bus in memory: queued events per topic, registrations and
// subscriptions recorded, failures and hangs on request. Every blocking
// call ends at CancelAll.
class FakeTransport : public Transport {
 public:
  class FakeStream : public Stream {
   public:
    FakeStream(FakeTransport& t, std::string topic) : t_(t), topic_(std::move(topic)) {}
    // Blocks until there is something to report. Cancellation is tested first, then the end of the
    // stream, then the queue.
    bool Read(std::unique_ptr<Event>* out, std::string* why) override {
      std::unique_lock lock(t_.mu);
      t_.cv.wait(lock, [&] {
        return t_.cancelled || t_.end_at_once || t_.end_streams > ended_at_ ||
               !t_.queued[topic_].empty();
      });
      if (t_.cancelled) {
        *why = "CANCELLED: closed";
        return false;
      }
      // The end wins over queued events: an event not yet read stays in the topic's queue for the
      // stream that replaces this one.
      if (t_.end_streams > ended_at_ || t_.end_at_once) {
        *why = "UNAVAILABLE: bus went away";
        return false;
      }
      *out = std::make_unique<FakeEvent>(t_.queued[topic_].front());
      t_.queued[topic_].pop_front();
      ++t_.reads;
      return true;
    }
    // The value of end_streams when this stream was opened. A stream opened at 0 ends once the
    // counter is 1, since 1 > 0; its replacement records 1 and stays open, since 1 > 1 is false.
    int ended_at_ = 0;

   private:
    FakeTransport& t_;
    const std::string topic_;
  };

  Outcome Register(const std::string& topic) override {
    std::unique_lock lock(mu);
    // A hanging call holds here until CancelAll, then falls into the cancelled check below and
    // fails.
    if (hang_registration) {
      cv.wait(lock, [&] { return cancelled; });
    }
    if (cancelled) return Outcome::Fail("CANCELLED: closed");
    // Counts refusals down: with 3, three calls fail and the fourth is recorded. Refused calls
    // leave no entry in registrations.
    if (register_failures[topic] > 0) {
      --register_failures[topic];
      return Outcome::Fail("UNAVAILABLE: refused");
    }
    registrations.push_back(topic);
    return Outcome::Ok();
  }
  std::unique_ptr<Stream> Subscribe(const std::string& topic, std::string* why) override {
    std::lock_guard lock(mu);
    if (cancelled || subscribe_down) {
      *why = "UNAVAILABLE: connection refused";
      ++failed_subscribes[topic];
      return nullptr;
    }
    // A topic enters this map with its first successful open, so size() is the number of topics
    // that have been opened at least once.
    ++subscribes[topic];
    auto s = std::make_unique<FakeStream>(*this, topic);
    // Taken under the same lock that raises end_streams, so a raise either comes before this
    // stream and spares it, or comes after and ends it.
    s->ended_at_ = end_streams;
    cv.notify_all();
    return s;
  }
  void CancelAll() override {
    std::lock_guard lock(mu);
    cancelled = true;
    cv.notify_all();
  }

  void Push(const std::string& topic, int n) {
    std::lock_guard lock(mu);
    // One counter numbers the events of all topics: pushing 3 to "a" and then 3 to "b" gives ids 0
    // to 2 and 3 to 5.
    for (int i = 0; i < n; ++i) queued[topic].push_back(next_id++);
    cv.notify_all();
  }
  // Takes the field by reference so that it is read only once the lock is held, and returns a
  // copy. Callers can therefore use [] on a returned map without adding keys to the shared one.
  template <typename T>
  T Get(const T& field) {
    std::lock_guard lock(mu);
    return field;
  }
  // Runs f in one hold of the lock, so several fields change as a single step for the waiting
  // threads. f must not call Get or Push, which lock the same mutex.
  template <typename F>
  void With(F f) {
    std::lock_guard lock(mu);
    f();
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  bool hang_registration = false;
  bool subscribe_down = false;
  bool end_at_once = false;  // every stream ends as soon as it is read
  int end_streams = 0;       // raising it ends every open stream once
  int next_id = 0;
  int reads = 0;
  std::vector<std::string> registrations;
  std::map<std::string, int> register_failures;
  std::map<std::string, int> subscribes;
  std::map<std::string, int> failed_subscribes;
  std::map<std::string, std::deque<int>> queued;
};

// A log that keeps its lines.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  // The returned function points at this object, so the Lines must outlive the Subscriber that
  // logs through it.
  std::function<void(std::string_view)> Fn() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  // Counts whole lines that equal the text; a line that merely contains it does not count.
  int Count(const std::string& text) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : lines) n += l == text;
    return n;
  }
};

// Delays of a few milliseconds let a test see many retries quickly. Doubling from after_failure
// gives 10, 20 and then 40 ms, where the cap holds it.
BackoffPolicy fastBackoff() {
  BackoffPolicy p;
  p.after_end = milliseconds(5);
  p.after_failure = milliseconds(10);
  p.cap = milliseconds(40);
  p.healthy_stream = milliseconds(100000);
  return p;
}

// The default handler drops its event. Tests that look at events replace handle before they build
// the Subscriber.
SubscriberOptions options(std::vector<std::string> topics, Lines& log) {
  SubscriberOptions o;
  o.topics = std::move(topics);
  o.subscriber_id = "zorvel-manager";
  o.backoff = fastBackoff();
  o.log = log.Fn();
  o.handle = [](const std::string&, std::unique_ptr<Event>) {};
  return o;
}

TEST(BackoffTest, DoublesFromItsStartUpToTheCap) {
  // The start value doubles with each failure after the first: 5 failures after an opened stream
  // give 1000 * 2^4 = 16000 ms, and 6 would give 32000, so the cap of 30000 applies. Zero failures
  // count like one.
  const BackoffPolicy p;  // 1 s after a stream, 5 s after a failure, cap 30 s
  struct Case {
    int failures;
    bool opened;
    int64_t want_ms;
  } cases[] = {
      {1, true, 1000},   {2, true, 2000},   {3, true, 4000},  {5, true, 16000},
      {6, true, 30000},  {40, true, 30000}, {1, false, 5000}, {2, false, 10000},
      {3, false, 20000}, {4, false, 30000}, {0, false, 5000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BackoffDelay(p, c.failures, c.opened).count(), c.want_ms)
        << c.failures << " failures, opened " << c.opened;
  }
}

TEST(SubscriberTest, RegistersEveryTopicInOrderThenSubscribes) {
  FakeTransport bus;
  Lines log;
  std::vector<std::string> topics;
  for (int i = 0; i < 16; ++i) topics.push_back("t" + std::to_string(i));
  Subscriber sub(bus, options(topics, log));
  sub.Start();
  ASSERT_TRUE(WaitFor([&] { return bus.Get(bus.subscribes).size() == 16; }));
  EXPECT_EQ(bus.Get(bus.registrations), topics);
  EXPECT_EQ(log.Count("[EventBus] registered subscriber zorvel-manager on topic t0"), 1);
  EXPECT_EQ(log.Count("[EventBus] subscribed to t15"), 1);
  sub.Close();
}

TEST(SubscriberTest, AFailedRegistrationIsRetriedWithoutHoldingUpLaterTopics) {
  FakeTransport bus;
  // Topic "b" succeeds at its fourth attempt, so it must come last in the list below, behind "c".
  bus.register_failures["b"] = 3;
  Lines log;
  Subscriber sub(bus, options({"a", "b", "c"}, log));
  sub.Start();
  ASSERT_TRUE(WaitFor([&] { return bus.Get(bus.subscribes).size() == 3; }));
  EXPECT_EQ(bus.Get(bus.registrations), (std::vector<std::string>{"a", "c", "b"}));
  // The first failure is logged; the next ones fall within the interval.
  EXPECT_EQ(log.Count("[EventBus] register topic b: UNAVAILABLE: refused, retrying..."), 1);
  // An event read on "b" shows that the late topic ended up with a working stream, not just a
  // registration.
  bus.Push("b", 1);
  ASSERT_TRUE(WaitFor([&] { return bus.Get(bus.reads) == 1; }));
  sub.Close();
}

TEST(SubscriberTest, StreamsThatEndAreReopenedAndTheOutageIsLoggedOnce) {
  FakeTransport bus;
  Lines log;
  std::atomic<int> handled{0};
  SubscriberOptions o = options({"a", "b"}, log);
  o.handle = [&](const std::string&, std::unique_ptr<Event>) { ++handled; };
  Subscriber sub(bus, o);
  sub.Start();
  ASSERT_TRUE(WaitFor([&] { return bus.Get(bus.subscribes).size() == 2; }));
  // An outage: every stream ends and reopening fails for a while.
  bus.With([&] {
    // Both changes belong in one step. Were the streams ended first, a topic could reopen before
    // subscribe_down is set, and the failed attempts awaited below would not come.
    bus.subscribe_down = true;
    ++bus.end_streams;
  });
  // Three failures per topic prove that retries go on, so the zero count of retry lines below
  // shows throttling and not idleness.
  ASSERT_TRUE(WaitFor([&] {
    auto f = bus.Get(bus.failed_subscribes);
    return f["a"] >= 3 && f["b"] >= 3;
  }));
  bus.With([&] { bus.subscribe_down = false; });
  ASSERT_TRUE(WaitFor([&] {
    auto s = bus.Get(bus.subscribes);
    return s["a"] == 2 && s["b"] == 2;
  }));
  bus.Push("a", 3);
  bus.Push("b", 3);
  ASSERT_TRUE(WaitFor([&] { return handled == 6; }));
  for (const std::string t : {"a", "b"}) {
    EXPECT_EQ(log.Count("[EventBus] stream " + t + " closed: UNAVAILABLE: bus went away"), 1);
    EXPECT_EQ(log.Count("[EventBus] subscribe " + t +
                        " error: UNAVAILABLE: connection refused, retrying..."),
              0)
        << "within the interval of the close line";
    EXPECT_EQ(log.Count("[EventBus] subscribed to " + t), 2) << "first, and back";
  }
  sub.Close();
}

TEST(SubscriberTest, AStreamThatKeepsEndingLogsLittle) {
  FakeTransport bus;
  Lines log;
  Subscriber sub(bus, options({"a"}, log));
  sub.Start();
  ASSERT_TRUE(WaitFor([&] { return bus.Get(bus.subscribes)["a"] == 1; }));
  bus.With([&] { bus.end_at_once = true; });
  // Twelve opens mean at least eleven ended streams, against which the single close line is
  // measured.
  ASSERT_TRUE(WaitFor([&] { return bus.Get(bus.subscribes)["a"] >= 12; }));
  EXPECT_EQ(log.Count("[EventBus] stream a closed: UNAVAILABLE: bus went away"), 1);
  EXPECT_EQ(log.Count("[EventBus] subscribed to a"), 2) << "first, and once after the failure";
  // Events flowing again end the failure: the next close is news.
  bus.With([&] { bus.end_at_once = false; });
  bus.Push("a", 1);
  // The event must be read before the streams are ended: Read reports an end ahead of a queued
  // event.
  ASSERT_TRUE(WaitFor([&] { return bus.Get(bus.reads) == 1; }));
  bus.With([&] { ++bus.end_streams; });
  ASSERT_TRUE(WaitFor(
      [&] { return log.Count("[EventBus] stream a closed: UNAVAILABLE: bus went away") == 2; }));
  sub.Close();
}

TEST(SubscriberTest, ConcurrencyAFloodWaitsForFreeSlotsAndLosesNothing) {
  FakeTransport bus;
  Lines log;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int in_flight = 0, max_in_flight = 0, handled = 0;
  std::set<int> ids;
  SubscriberOptions o = options({"flood", "other"}, log);
  o.handle = [&](const std::string&, std::unique_ptr<Event> e) {
    // The wait below gives up mu, so other handlers can enter and in_flight counts those that are
    // blocked at the same time.
    std::unique_lock lock(mu);
    ++in_flight;
    max_in_flight = std::max(max_in_flight, in_flight);
    cv.wait(lock, [&] { return released; });
    --in_flight;
    ++handled;
    ids.insert(static_cast<FakeEvent&>(*e).id);
  };
  Subscriber sub(bus, o);
  sub.Start();
  ASSERT_TRUE(WaitFor([&] { return bus.Get(bus.subscribes).size() == 2; }));
  bus.Push("flood", 500);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return in_flight == 4;
  }));
  // Blocked handlers hold the loop: it has read only what it could hand
  // over, and the other topic is still served by its own slots.
  EXPECT_EQ(bus.Get(bus.reads), 4);
  bus.Push("other", 4);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return in_flight == 8;
  }));
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return handled == 504;
  }));
  // Declared after sub, this lock is released before sub is destroyed, so a handler still leaving
  // its locked section can finish while the destructor runs.
  std::lock_guard lock(mu);
  // Two topics with four slots each make 8. With 504 handled and 504 distinct ids, each event was
  // handled exactly once.
  EXPECT_EQ(max_in_flight, 8);
  EXPECT_EQ(ids.size(), 504u);
}

TEST(SubscriberTest, ConcurrencyCloseEndsWaitsCallsAndHandlers) {
  using Ready = std::function<bool(FakeTransport&, int handlers_started)>;
  // Setup runs before the Subscriber exists; ready is polled after Start and tells when Close may
  // be called.
  struct Case {
    const char* name;
    std::function<void(FakeTransport&)> setup;
    Ready ready;  // the subscriber is where the case wants it
  };
  const Case cases[] = {
      {"registration hangs", [](FakeTransport& b) { b.hang_registration = true; },
       [](FakeTransport&, int) { return true; }},
      {"waiting to retry a registration",
       [](FakeTransport& b) {
         b.register_failures["a"] = 1;
         b.register_failures["b"] = 1;
       },
       [](FakeTransport& b, int) {
         auto f = b.Get(b.register_failures);
         return f["a"] == 0 && f["b"] == 0;
       }},
      {"waiting to reopen", [](FakeTransport& b) { b.subscribe_down = true; },
       [](FakeTransport& b, int) {
         auto f = b.Get(b.failed_subscribes);
         return f["a"] >= 1 && f["b"] >= 1;
       }},
      {"reading an idle stream", [](FakeTransport&) {},
       [](FakeTransport& b, int) { return b.Get(b.subscribes).size() == 2; }},
      {"handlers in a bus call", [](FakeTransport& b) { b.Push("a", 10); },
       [](FakeTransport&, int started) { return started == 4; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransport bus;
    c.setup(bus);
    Lines log;
    std::atomic<int> started{0};
    SubscriberOptions o = options({"a", "b"}, log);
    // With waits of one hour, a Close that did not interrupt them would miss the ten-second bound
    // by far.
    o.backoff.after_end = o.backoff.after_failure = o.backoff.cap = std::chrono::hours(1);
    // A handler stands for one in a bus call: it returns once the
    // transport is cancelled.
    o.handle = [&](const std::string&, std::unique_ptr<Event>) {
      ++started;
      std::unique_lock lock(bus.mu);
      bus.cv.wait(lock, [&] { return bus.cancelled; });
    };
    auto sub = std::make_unique<Subscriber>(bus, o);
    sub->Start();
    // In the handler case ten events are queued but four start, because blocked handlers keep the
    // topic's four slots.
    ASSERT_TRUE(WaitFor([&] { return c.ready(bus, started.load()); }));
    const auto t0 = std::chrono::steady_clock::now();
    sub->Close();
    sub.reset();  // every thread joined: nothing touches bus or log after this
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  }
}

}  // namespace
}  // namespace zorvel::eventbus
