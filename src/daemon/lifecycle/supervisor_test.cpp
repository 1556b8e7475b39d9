/*
 * Checks how an optional restart policy becomes a supervisor configuration, and how the delay
 * before a restart grows from that configuration. The first test works from a table; the second
 * calls the backoff function with attempt numbers counted from zero.
 */
#include "daemon/lifecycle/supervisor.h"

#include <gtest/gtest.h>

namespace zorvel::daemon {
namespace {

using namespace std::chrono_literals;

TEST(SupervisorConfigTest, PolicyMapping) {
  struct Case {
    std::optional<config::RestartPolicy> in;
    SupervisorConfig want;
  };
  auto policy = [](std::string def, int retries, base::Duration max) {
    return std::optional<config::RestartPolicy>(
        config::RestartPolicy{def, retries, "exponential", max});
  };
  // Retries below one become 3 and a maximum delay not above zero becomes 30 seconds, so -2 and
  // -1s count as unset. Names match by case: "Always" falls back to "never".
  const Case cases[] = {
      {std::nullopt, {"never", 3, 1, 30}},
      {policy("always", 5, 10s), {"always", 5, 1, 10}},
      {policy("on-failure", 0, 0s), {"on-failure", 3, 1, 30}},
      {policy("never", -2, 1500ms), {"never", 3, 1, 1.5}},
      {policy("Always", 1, -1s), {"never", 1, 1, 30}},
      {policy("", 2, 0s), {"never", 2, 1, 30}},
  };
  for (const auto& c : cases) {
    const auto got = supervisorConfigFor(c.in);
    EXPECT_EQ(got.Policy, c.want.Policy);
    EXPECT_EQ(got.MaxRetries, c.want.MaxRetries);
    EXPECT_EQ(got.InitialDelay, c.want.InitialDelay);
    EXPECT_EQ(got.MaxDelay, c.want.MaxDelay);
  }
}

TEST(SupervisorConfigTest, BackoffDoublesUpToTheCeiling) {
  SupervisorConfig five{"always", 3, 1, 5};
  std::vector<base::Duration> got;
  for (int n = 0; n < 5; ++n) got.push_back(calculateBackoff(five, n));
  EXPECT_EQ(got, (std::vector<base::Duration>{1s, 2s, 4s, 5s, 5s}));

  SupervisorConfig defaults;
  EXPECT_EQ(calculateBackoff(defaults, 4), 16s);
  EXPECT_EQ(calculateBackoff(defaults, 5), 30s);
  EXPECT_EQ(calculateBackoff(defaults, 2000), 30s);  // 2^n overflows to infinity
  // The ceiling may hold a fraction: 2^3 = 8 is cut to 2.5 s, exactly 2500 ms.
  SupervisorConfig fraction{"always", 3, 1, 2.5};
  EXPECT_EQ(calculateBackoff(fraction, 3), 2500ms);
}

}  // namespace
}  // namespace zorvel::daemon
