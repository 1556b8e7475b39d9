#include "daemon/eventbus/subscriber.h"

#include <algorithm>
#include <exception>

namespace zorvel::eventbus {

using std::chrono::milliseconds;

struct Subscriber::Topic {
  explicit Topic(std::string n, int slots) : name(std::move(n)), handlers(slots), busy(slots) {}
  const std::string name;
  std::thread loop;  // joined by Close
  // Guarded by the Subscriber's mu_. A slot's thread is joined before the
  // slot is reused, and by the loop when it ends.
  std::vector<std::thread> handlers;
  std::vector<char> busy;
  // Touched only by the topic's own threads (registrar, then the loop).
  bool subscribed_once = false;
  // Between a failure and the first event (or a long stream) after it.
  bool failing = false;
  // A "subscribed to" line was written since the last failure line.
  bool back_logged = false;
  Clock::time_point last_failure_log{};
};

milliseconds BackoffDelay(const BackoffPolicy& p, int failures, bool opened) {
  milliseconds d = opened ? p.after_end : p.after_failure;
  for (int i = 1; i < failures && d < p.cap; ++i) d *= 2;
  return std::min(d, p.cap);
}

Subscriber::Subscriber(Transport& transport, SubscriberOptions opts)
    : transport_(transport),
      opts_(std::move(opts)),
      rand_state_(static_cast<uint64_t>(Clock::now().time_since_epoch().count()) | 1) {
  for (const auto& name : opts_.topics) {
    topics_.push_back(std::make_unique<Topic>(name, std::max(1, opts_.max_in_flight)));
  }
}

Subscriber::~Subscriber() { Close(); }

void Subscriber::Start() {
  std::lock_guard lock(mu_);
  if (started_ || closing_) return;
  started_ = true;
  registrar_ = std::thread([this] { registrar(); });
}

void Subscriber::Close() {
  // A second Close waits until the first has joined everything.
  std::lock_guard close_lock(closeMu_);
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    closing_ = true;
  }
  cv_.notify_all();
  transport_.CancelAll();
  if (registrar_.joinable()) registrar_.join();
  // The registrar has ended, so no loop starts after this point.
  for (auto& t : topics_) {
    if (t->loop.joinable()) t->loop.join();
  }
}

void Subscriber::registrar() {
  for (auto& t : topics_) {
    {
      std::lock_guard lock(mu_);
      if (closing_) return;
    }
    const Outcome o = transport_.Register(t->name);
    if (o.ok) {
      opts_.log("[EventBus] registered subscriber " + opts_.subscriber_id + " on topic " + t->name);
    } else {
      logFailure(*t, "[EventBus] register topic " + t->name + ": " + o.error + ", retrying...");
    }
    std::lock_guard lock(mu_);
    if (closing_) return;
    Topic* tp = t.get();
    t->loop = std::thread([this, tp, ok = o.ok] { topicLoop(*tp, ok); });
  }
}

void Subscriber::topicLoop(Topic& t, bool registered) {
  int failures = registered ? 0 : 1;  // of the kind that just happened
  int ended = 0, open_failures = 0;   // streams that ended early, failed opens, in a row
  for (;;) {
    if (!registered) {
      if (!sleepFor(jittered(BackoffDelay(opts_.backoff, failures, false)))) break;
      const Outcome o = transport_.Register(t.name);
      if (!o.ok) {
        ++failures;
        logFailure(t, "[EventBus] register topic " + t.name + ": " + o.error + ", retrying...");
        continue;
      }
      registered = true;
      failures = 0;
      opts_.log("[EventBus] registered subscriber " + opts_.subscriber_id + " on topic " + t.name);
    }
    {
      std::lock_guard lock(mu_);
      if (closing_) break;
    }
    std::string why;
    std::unique_ptr<Stream> stream = transport_.Subscribe(t.name, &why);
    const bool opened = stream != nullptr;
    const Clock::time_point opened_at = Clock::now();
    if (opened) {
      logOpened(t);
      readEvents(t, *stream, &why);
      stream.reset();
    }
    {
      std::lock_guard lock(mu_);
      if (closing_) break;
    }
    // Each kind doubles on its own: a stream that ends right after a
    // failed open still waits only the short delay, and the reverse.
    if (opened) {
      open_failures = 0;
      if (Clock::now() - opened_at >= opts_.backoff.healthy_stream) {
        ended = 0;
        t.failing = false;
      }
      failures = ++ended;
      logFailure(t, "[EventBus] stream " + t.name + " closed: " + why);
    } else {
      failures = ++open_failures;
      logFailure(t, "[EventBus] subscribe " + t.name + " error: " + why + ", retrying...");
    }
    if (!sleepFor(jittered(BackoffDelay(opts_.backoff, failures, opened)))) break;
  }
  // Every handler of this topic has been told (through CancelAll) that its
  // bus calls fail; wait for each to finish.
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    for (auto& h : t.handlers) done.push_back(std::move(h));
  }
  for (auto& h : done) {
    if (h.joinable()) h.join();
  }
}

void Subscriber::readEvents(Topic& t, Stream& stream, std::string* why) {
  for (;;) {
    // The next event is read only once a handler slot is free, so a flood
    // waits on the bus instead of piling up here.
    const int slot = takeSlot(t);
    if (slot < 0) return;
    std::unique_ptr<Event> ev;
    const bool got = stream.Read(&ev, why);
    if (got) t.failing = false;  // events flow again
    std::lock_guard lock(mu_);
    if (!got) {
      t.busy[slot] = 0;
      return;
    }
    // The slot's previous thread has finished (it freed the slot) or never
    // ran.
    if (t.handlers[slot].joinable()) t.handlers[slot].join();
    t.handlers[slot] = std::thread(
        [this, &t, slot, e = std::move(ev)]() mutable { runHandler(t, slot, std::move(e)); });
  }
}

bool Subscriber::sleepFor(milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return closing_; });
}

int Subscriber::takeSlot(Topic& t) {
  std::unique_lock lock(mu_);
  int slot = -1;
  cv_.wait(lock, [&] {
    if (closing_) return true;
    for (size_t i = 0; i < t.busy.size(); ++i) {
      if (!t.busy[i]) {
        slot = static_cast<int>(i);
        return true;
      }
    }
    return false;
  });
  if (closing_) return -1;
  t.busy[slot] = 1;
  return slot;
}

void Subscriber::runHandler(Topic& t, int slot, std::unique_ptr<Event> event) {
  try {
    opts_.handle(t.name, std::move(event));
  } catch (const std::exception& e) {
    opts_.log("[EventBus] handler for " + t.name + " failed: " + e.what());
  } catch (...) {
    opts_.log("[EventBus] handler for " + t.name + " failed");
  }
  {
    std::lock_guard lock(mu_);
    t.busy[slot] = 0;
  }
  cv_.notify_all();
}

void Subscriber::logFailure(Topic& t, const std::string& line) {
  const Clock::time_point now = Clock::now();
  if (t.failing && now - t.last_failure_log < opts_.log_interval) return;
  t.failing = true;
  t.back_logged = false;
  t.last_failure_log = now;
  opts_.log(line);
}

void Subscriber::logOpened(Topic& t) {
  // The first subscription, and the first after a logged failure, are
  // news; a stream that keeps failing right after it opens writes no more
  // than its failure lines do.
  if (!t.subscribed_once || (t.failing && !t.back_logged)) {
    opts_.log("[EventBus] subscribed to " + t.name);
  }
  t.subscribed_once = true;
  if (t.failing) t.back_logged = true;
}

milliseconds Subscriber::jittered(milliseconds d) {
  uint64_t x;
  {
    std::lock_guard lock(mu_);
    // xorshift64: enough to keep sixteen loops from waking together.
    rand_state_ ^= rand_state_ << 13;
    rand_state_ ^= rand_state_ >> 7;
    rand_state_ ^= rand_state_ << 17;
    x = rand_state_;
  }
  const double frac = static_cast<double>(x % 10000) / 10000.0 * opts_.backoff.jitter;
  return milliseconds(static_cast<int64_t>(static_cast<double>(d.count()) * (1.0 - frac)));
}

}  // namespace zorvel::eventbus
