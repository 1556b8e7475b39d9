// Runs the starts of many servers side by side, a bounded number at a time:
// a server that takes long to answer no longer delays the others.
// Thread-safety: RunBounded may be called from any thread; work is called
// from up to `limit` threads at once and must be safe for that.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

namespace zorvel::daemon {

// How many servers one request starts at once.
inline constexpr size_t kMaxConcurrentStarts = 8;

// Calls work(i) once for every i in [0, count), on at most limit threads,
// and returns when all calls have returned. Indexes are taken in order, so
// the first `limit` begin first. work must not throw; an exception that
// escapes it anyway ends that call only.
inline void RunBounded(size_t count, size_t limit, const std::function<void(size_t)>& work) {
  if (count == 0) return;
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < count; i = next++) {
      try {
        work(i);
      } catch (...) {
        // Nothing may escape a thread; the caller's slot for i keeps its
        // default (a failure).
      }
    }
  };
  const size_t threads = std::min(std::max<size_t>(limit, 1), count);
  if (threads == 1) {
    worker();
    return;
  }
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(worker);
    } catch (...) {
      break;  // no thread to spare: fewer workers share the rest
    }
  }
  worker();
  for (auto& t : pool) t.join();
}

}  // namespace zorvel::daemon
