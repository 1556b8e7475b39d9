// Threads for the gateway's work that may block (API handlers, /mcp
// messages, event streams), so the HTTP server's event threads never do.
// A thread starts when work arrives and none is idle, up to a cap; past the
// cap, work waits in arrival order. Threads stay until Close.
//
// Thread-safety: Post and WaitIdle may be called from any thread; Close
// from one thread, once. Post never blocks on a running task.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace zorvel::daemon::gateway {

class WorkerPool {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WorkerPool(std::size_t maxThreads);
  ~WorkerPool();  // Close with no wait when it was not called
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on a worker. A task must not throw (one that does is ended
  // and logged). After Close the task is dropped.
  void Post(std::function<void()> task);
  // Ends the threads once their work is done. Returns true when every
  // thread ended by the deadline (all are joined); otherwise the threads
  // still running a task are left to finish on their own (detached: what
  // they use is shared with them) and it returns false.
  bool Close(Clock::time_point deadline);

  // The threads started so far; for tests.
  std::size_t Threads() const;

 private:
  struct State;
  static void run(const std::shared_ptr<State>& s);

  std::shared_ptr<State> s_;
};

}  // namespace zorvel::daemon::gateway
