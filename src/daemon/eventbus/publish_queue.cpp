#include "daemon/eventbus/publish_queue.h"

#include <exception>
#include <utility>

namespace zorvel::eventbus {

namespace {

constexpr const char* kClosed = "event bus client closed";
constexpr const char* kFull = "publication queue full";

}  // namespace

PublishQueue::PublishQueue(PublishQueueOptions opts) : opts_(std::move(opts)) {
  sender_ = std::thread([this] { run(); });
}

PublishQueue::~PublishQueue() { Close(); }

void PublishQueue::Push(Publication p) {
  std::deque<Publication> dropped;
  std::string why;
  {
    std::lock_guard lock(mu_);
    if (closing_) {
      dropped.push_back(std::move(p));
      why = kClosed;
    } else {
      // The oldest goes: what a server did last is what the index should
      // end up with.
      while (!waiting_.empty() && waiting_.size() >= opts_.capacity) {
        dropped.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
      }
      waiting_.push_back(std::move(p));
      why = kFull;
    }
  }
  cv_.notify_all();
  fail(std::move(dropped), why);
}

void PublishQueue::Close() {
  std::lock_guard close(closeMu_);
  std::deque<Publication> dropped;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    dropped.swap(waiting_);
  }
  cv_.notify_all();
  fail(std::move(dropped), kClosed);
  if (sender_.joinable()) sender_.join();
}

void PublishQueue::fail(std::deque<Publication> dropped, const std::string& error) {
  if (!opts_.failed) return;
  for (const Publication& p : dropped) opts_.failed(p, error);
}

void PublishQueue::run() {
  for (;;) {
    Publication p;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return closing_ || !waiting_.empty(); });
      if (waiting_.empty()) return;  // closing, nothing left
      p = std::move(waiting_.front());
      waiting_.pop_front();
    }
    const bool vectors = p.opts && p.opts->enable_vector;
    const Deadline deadline = Clock::now() + (vectors ? opts_.vector_timeout : opts_.timeout);
    Outcome o;
    // Nothing may escape this thread: a throw is this publication's failure.
    try {
      o = opts_.send(p, deadline);
    } catch (const std::exception& e) {
      o = Outcome::Fail(e.what());
    } catch (...) {
      o = Outcome::Fail("unknown error");
    }
    if (!o.ok && opts_.failed) {
      try {
        opts_.failed(p, o.error);
      } catch (...) {
        // The report itself failed (out of memory); the next one may not.
      }
    }
  }
}

}  // namespace zorvel::eventbus
