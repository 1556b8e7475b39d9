#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

namespace zorvel::platform {
namespace {

// Runs in its own thread so the blocked mask does not leak into others.
TEST(SignalQueueTest, DeliversBlockedSignalAndStickyWake) {
  int got_signal = -1;
  int after_wake = -1;
  int second_wait = -1;
  std::thread t([&] {
    ASSERT_TRUE(BlockSignals({SIGUSR2}));
    auto q = SignalQueue::Subscribe({SIGUSR2});
    ASSERT_TRUE(q) << q.error().Text();
    raise(SIGUSR2);  // thread-directed, stays pending until read
    got_signal = (*q)->Wait();
    std::thread waker([&] { (*q)->Wake(); });
    after_wake = (*q)->Wait();
    waker.join();
    second_wait = (*q)->Wait();
  });
  t.join();
  EXPECT_EQ(got_signal, SIGUSR2);
  EXPECT_EQ(after_wake, 0);
  EXPECT_EQ(second_wait, 0);
}

}  // namespace
}  // namespace zorvel::platform
