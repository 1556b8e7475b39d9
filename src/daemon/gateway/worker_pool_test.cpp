#include "daemon/gateway/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "support/test_support.h"

namespace zorvel::daemon::gateway {
namespace {

using namespace std::chrono_literals;

// Blocks the tasks that wait on it until Open.
class Latch {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Blocking tasks each get a thread of their own up to the cap; the ones
// past it wait for a free thread and then run; Close joins every thread.
TEST(WorkerPoolTest, ConcurrencyGrowsOnDemandUpToItsCap) {
  constexpr int kCap = 4, kTasks = 7;
  WorkerPool pool(kCap);
  EXPECT_EQ(pool.Threads(), 0u);
  Latch latch;
  std::atomic<int> started{0}, done{0};
  for (int i = 0; i < kTasks; ++i) {
    pool.Post([&] {
      ++started;
      latch.Wait();
      ++done;
    });
  }
  EXPECT_TRUE(testing::WaitFor([&] { return started == kCap; }, 10s)) << started;
  EXPECT_EQ(pool.Threads(), static_cast<std::size_t>(kCap));
  latch.Open();
  EXPECT_TRUE(testing::WaitFor([&] { return done == kTasks; }, 10s)) << done;
  // Idle threads take new work rather than start more.
  pool.Post([&] { ++done; });
  EXPECT_TRUE(testing::WaitFor([&] { return done == kTasks + 1; }, 10s));
  EXPECT_EQ(pool.Threads(), static_cast<std::size_t>(kCap));
  EXPECT_TRUE(pool.Close(WorkerPool::Clock::now() + 10s));
  pool.Post([&] { ++done; });  // dropped after Close
  EXPECT_EQ(done, kTasks + 1);
}

// A task stuck past the deadline does not hold up Close, and finishes on
// its own thread afterwards, with what it shares still alive.
TEST(WorkerPoolTest, ConcurrencyCloseLeavesAStuckTaskToFinish) {
  auto latch = std::make_shared<Latch>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    WorkerPool pool(2);
    pool.Post([latch, finished] {
      latch->Wait();
      *finished = true;
    });
    EXPECT_FALSE(pool.Close(WorkerPool::Clock::now() + 100ms));
  }
  latch->Open();
  EXPECT_TRUE(testing::WaitFor([&] { return finished->load(); }, 10s));
}

}  // namespace
}  // namespace zorvel::daemon::gateway
