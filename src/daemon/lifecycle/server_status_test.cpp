/*
 * Checks the time texts at their unit borders and the JSON form of a status with few and with many
 * fields set. Both tests work on plain values, so no manager or server is started.
 */
#include "daemon/lifecycle/server_status.h"

#include <gtest/gtest.h>

namespace zorvel::daemon {
namespace {

using namespace std::chrono_literals;

TEST(ServerStatusTest, ShortTimeTexts) {
  struct Case {
    std::chrono::nanoseconds ago;
    const char* duration;
    const char* time_ago;
  };
  // Rows sit on or beside the borders: 59.999s must not round up to a minute, and 24h stays in
  // hours as a duration but becomes "1d ago".
  const Case cases[] = {
      {0s, "0s", "just now"},
      {59s + 999ms, "59s", "just now"},
      {60s, "1m", "1m ago"},
      {90s, "1m", "1m ago"},
      {59min + 59s, "59m", "59m ago"},
      {1h, "1h", "1h ago"},
      {23h + 59min, "23h", "23h ago"},
      {24h, "24h", "1d ago"},
      {30h, "30h", "1d ago"},
      {49h, "49h", "2d ago"},
  };
  // Fixed once, so time passing during the loop can't move a row across a border.
  const base::TimePoint now = std::chrono::system_clock::now();
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(c.ago), c.duration) << c.ago.count();
    // The cast is needed where the system clock is coarser than nanoseconds, as that conversion is
    // not implicit.
    EXPECT_EQ(formatTimeAgo(now - std::chrono::duration_cast<std::chrono::system_clock::duration>(c.ago), now),
              c.time_ago)
        << c.ago.count();
  }
}

TEST(ServerStatusTest, JsonLeavesOutEmptyFields) {
  ServerStatus bare;
  bare.Name = "a";
  bare.State = "stopped";
  EXPECT_EQ(base::CompactJSON(bare.ToJSON()), R"({"name":"a","state":"stopped"})");
  // The second tool's empty description and both unset pins must leave no key behind.
  ServerStatus full{.Name = "b",
                    .State = "running",
                    .Type = "stdio",
                    .ToolCount = 2,
                    .Tools = {{"t1", "first"}, {"t2", ""}},
                    .LastActive = "1m ago",
                    .Uptime = "1m"};
  EXPECT_EQ(base::CompactJSON(full.ToJSON()),
            R"({"name":"b","state":"running","type":"stdio","tool_count":2,)"
            R"("tools":[{"name":"t1","description":"first"},{"name":"t2"}],)"
            R"("last_active":"1m ago","uptime":"1m"})");
}

}  // namespace
}  // namespace zorvel::daemon
