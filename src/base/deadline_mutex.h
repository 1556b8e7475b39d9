// A mutex that can be waited for until a deadline, built on a plain mutex
// and a condition variable. std::timed_mutex would do the same, but its
// timed lock (pthread_mutex_clocklock) is invisible to the ThreadSanitizer
// of g++ 12, which then reports every unlock as an unlock of an unlocked
// mutex.
// Thread-safety: a mutex; meets Lockable and TimedLockable, so
// std::unique_lock works with it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zorvel::base {

class DeadlineMutex {
 public:
  void lock() {
    std::unique_lock<std::mutex> l(mu_);
    free_.wait(l, [&] { return !held_; });
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard<std::mutex> l(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> l(mu_);
    if (!free_.wait_until(l, deadline, [&] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& d) {
    return try_lock_until(std::chrono::steady_clock::now() + d);
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> l(mu_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable free_;
  bool held_ = false;  // guarded by mu_
};

}  // namespace zorvel::base
