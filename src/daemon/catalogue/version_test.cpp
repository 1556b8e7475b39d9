/*
 * Checks the wait's ways out: version already past, time-out, and a wake by Bump or Close from
 * another thread.
 */
#include "daemon/catalogue/version.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace zorvel::catalogue {
namespace {

using namespace std::chrono_literals;

TEST(CatalogueVersionTest, WaitReturnsAtOnceWhenAlreadyPast) {
  CatalogueVersion v;
  const uint64_t start = v.Get();
  v.Bump();
  EXPECT_EQ(v.WaitPast(start, 60s), start + 1);
}

TEST(CatalogueVersionTest, WaitTimesOutWithTheSameVersion) {
  CatalogueVersion v;
  EXPECT_EQ(v.WaitPast(v.Get(), 10ms), v.Get());
}

TEST(CatalogueVersionConcurrencyTest, BumpAndCloseWakeWaiters) {
  CatalogueVersion v;
  const uint64_t start = v.Get();
  // The bump may land before this thread starts waiting; the result is start + 1 either way, as
  // the wait compares versions.
  auto waiter = std::async(std::launch::async, [&] { return v.WaitPast(start, 60s); });
  v.Bump();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), start + 1);

  // Nothing bumps past start + 1, so only Close can end this wait within the 10 s allowed.
  auto held = std::async(std::launch::async, [&] { return v.WaitPast(start + 1, 60s); });
  v.Close();
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(held.get(), start + 1);
  // Closed: later waits do not wait.
  EXPECT_EQ(v.WaitPast(start + 1, 60s), start + 1);
}

}  // namespace
}  // namespace zorvel::catalogue
