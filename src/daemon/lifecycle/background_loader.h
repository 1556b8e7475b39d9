// Loads, in the background, the defined servers whose tools the daemon does
// not know yet (no table entry, no valid cached list), so an MCP client sees
// every defined tool without a `zorvel load` first: each is started, listed
// and left idle, a few at a time. The catalogue's version moves as each
// server's tools arrive, which the faces tell their clients.
// Thread-safety: every public method may be called from any thread. mu_ is
// taken only while no lock of the manager is held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zorvel::daemon {

class LifecycleManager;

// Servers loaded at once; the manager serialises the starts themselves, so
// more would only queue on its lock.
constexpr std::size_t kBackgroundLoadSlots = 4;

class BackgroundLoader {
 public:
  explicit BackgroundLoader(LifecycleManager& lm) : lm_(lm) {}
  ~BackgroundLoader() { Stop(); }
  BackgroundLoader(const BackgroundLoader&) = delete;
  BackgroundLoader& operator=(const BackgroundLoader&) = delete;

  // Queues every defined server without known tools that no earlier
  // request queued (each is tried once per daemon, whatever the outcome) and
  // returns at once; the definitions are read on a worker.
  void Request();
  // No new load begins, and one in progress is abandoned between its
  // steps; returns at once. Idempotent.
  void Cancel();
  // Cancel, then joins every worker. Idempotent.
  void Stop();

  // Servers whose load ended (loaded or failed), for tests and logs.
  std::size_t Finished() const;

 private:
  void work();
  // Adds the defined servers without known tools to the queue.
  // REQUIRES: mu_ not held (reads the definitions and the manager).
  void scan();
  // Starts one more worker; false when no thread could be made.
  // REQUIRES: mu_ held.
  bool spawnLocked();

  LifecycleManager& lm_;
  const std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::condition_variable cv_;
  bool stopped_ = false;
  int scans_ = 0;                  // scans asked for and not yet done
  std::set<std::string> tried_;    // queued once, never again
  std::deque<std::string> queue_;  // to load
  std::size_t busy_ = 0;           // workers scanning or loading
  std::size_t finished_ = 0;
  std::vector<std::thread> workers_;  // at most kBackgroundLoadSlots, joined by Stop
};

}  // namespace zorvel::daemon
