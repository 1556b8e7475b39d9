#include "daemon/gateway/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"

namespace zorvel::daemon::gateway {

// Shared with every thread, so a thread left running after Close (its task
// stuck) still has what it uses when the pool is gone.
struct WorkerPool::State {
  explicit State(std::size_t max) : Max(max) {}

  const std::size_t Max;  // constant

  std::mutex Mu;                  // guards the members below
  std::condition_variable Work;   // a task arrived, or closing
  std::condition_variable Ended;  // a thread ended
  std::deque<std::function<void()>> Queue;
  std::vector<std::thread> Threads;
  std::size_t Idle = 0;     // threads waiting for work
  std::size_t Running = 0;  // threads not yet ended
  bool Closed = false;
};

WorkerPool::WorkerPool(std::size_t maxThreads) : s_(std::make_shared<State>(maxThreads)) {}

WorkerPool::~WorkerPool() { Close(Clock::now()); }

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(s_->Mu);
  return s_->Threads.size();
}

void WorkerPool::Post(std::function<void()> task) {
  std::lock_guard lock(s_->Mu);
  if (s_->Closed) return;
  s_->Queue.push_back(std::move(task));
  if (s_->Idle >= s_->Queue.size() || s_->Threads.size() >= s_->Max) {
    s_->Work.notify_one();
    return;
  }
  try {
    s_->Threads.emplace_back([s = s_] { run(s); });
    ++s_->Running;
  } catch (const std::system_error& e) {
    // The task waits for a thread that is already there, if any.
    base::Logf("gateway: cannot start a worker: {}", e.what());
    s_->Work.notify_one();
  }
}

bool WorkerPool::Close(Clock::time_point deadline) {
  std::vector<std::thread> threads;
  bool allEnded = false;
  {
    std::unique_lock lock(s_->Mu);
    if (!s_->Closed) {
      s_->Closed = true;
      s_->Work.notify_all();
    }
    allEnded = s_->Ended.wait_until(lock, deadline, [&] { return s_->Running == 0; });
    threads.swap(s_->Threads);
  }
  for (auto& t : threads) {
    if (allEnded) {
      t.join();
    } else {
      // A task is stuck past the deadline; its thread ends with it or with
      // the process, and holds the state it uses.
      t.detach();
    }
  }
  return allEnded;
}

void WorkerPool::run(const std::shared_ptr<State>& s) {
  std::unique_lock lock(s->Mu);
  for (;;) {
    ++s->Idle;
    s->Work.wait(lock, [&] { return !s->Queue.empty() || s->Closed; });
    --s->Idle;
    if (s->Queue.empty()) break;  // closed, and nothing left to do
    auto task = std::move(s->Queue.front());
    s->Queue.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      base::Logf("gateway: a worker's task failed: {}", e.what());
    } catch (...) {
      base::Logf("gateway: a worker's task failed");
    }
    task = nullptr;  // what it holds goes before the next wait
    lock.lock();
  }
  --s->Running;
  s->Ended.notify_all();
}

}  // namespace zorvel::daemon::gateway
