// The catalogue's version: a counter that moves whenever the set of tools
// the daemon knows can have changed (tools registered or dropped, a cache
// entry written), and a bounded wait for it to move, so a client can learn
// of a change with one long-poll request instead of a second protocol.
// Thread-safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zorvel::catalogue {

class CatalogueVersion {
 public:
  uint64_t Get() const;
  // Moves the version on and wakes every waiter.
  void Bump();
  // Returns the version as soon as it is past after, or when timeout has
  // passed, or at once after Close.
  uint64_t WaitPast(uint64_t after, std::chrono::milliseconds timeout) const;
  // Wakes every waiter and makes later waits return at once; for shutdown,
  // so no request is held waiting on a change that will never come.
  void Close();
  bool Closed() const;

 private:
  static uint64_t startVersion();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Guarded by mu_. Starts at the wall-clock time in milliseconds, so a
  // daemon started afresh does not repeat a version a client saw from the
  // one before (and a caller's 0 means "never seen").
  uint64_t version_ = startVersion();
  bool closed_ = false;
};

}  // namespace zorvel::catalogue
