// Publications of servers' tools to the bus index, sent in the background
// so that no start or stop waits on the bus: a bounded queue drained in
// order by one thread the queue owns. The order is kept because it
// matters: a server's delete must never overtake the upsert queued before
// it, nor a later upsert the delete.
//
// Each publication gets its own time limit, counted from when it leaves
// the queue, so a stalled bus costs the publications behind it time but
// never fails them before they were tried.
//
// Thread-safety: every method may be called from any thread. mu_ is a
// leaf lock: Push may be called under the caller's own locks, and mu_ is
// never held while the send or failed callback runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/eventbus/api.h"

namespace zorvel::eventbus {

// One publication of a server's tools.
struct Publication {
  std::string server;
  std::string index;
  std::vector<ToolInfo> tools;
  IndexAction action = IndexAction::kUpsert;
  std::optional<EmbeddingOptions> opts;  // absent: no vectors
};

struct PublishQueueOptions {
  // Publications waiting to be sent; past it the oldest waiting one is
  // dropped.
  size_t capacity = 64;
  // The bound of one publication, and of one that asks for vectors (one
  // embedding call per tool before the build).
  std::chrono::milliseconds timeout{10000};
  std::chrono::milliseconds vector_timeout{30000};
  // Sends one publication within the deadline; runs on the queue's thread.
  // Must not throw (what it throws counts as a failure).
  std::function<Outcome(const Publication&, Deadline)> send;
  // A publication that failed, was dropped or came too late: called once
  // per such publication, with the reason, on whichever thread found out
  // (never under mu_).
  std::function<void(const Publication&, const std::string& error)> failed;
};

class PublishQueue {
 public:
  // Starts the sending thread.
  explicit PublishQueue(PublishQueueOptions opts);
  ~PublishQueue();  // Close()
  PublishQueue(const PublishQueue&) = delete;
  PublishQueue& operator=(const PublishQueue&) = delete;

  // Queues p behind every publication pushed before it; never waits for
  // the bus. A full queue drops its oldest waiting publication ("publication
  // queue full"); after Close, p itself fails ("event bus client closed").
  void Push(Publication p);
  // Takes no more publications, fails those still waiting ("event bus
  // client closed"), waits for the one being sent and joins the thread.
  // The caller ends that one first (Client::Abort) or Close waits out its
  // bound. Idempotent.
  void Close();

 private:
  void run();
  void fail(std::deque<Publication> dropped, const std::string& error);

  // Constant after construction.
  const PublishQueueOptions opts_;

  std::mutex closeMu_;  // held for a whole Close; taken before mu_
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::deque<Publication> waiting_;
  bool closing_ = false;

  std::thread sender_;  // joined by Close
};

}  // namespace zorvel::eventbus
