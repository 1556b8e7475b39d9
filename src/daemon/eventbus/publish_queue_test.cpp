#include "daemon/eventbus/publish_queue.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "support/test_support.h"

namespace zorvel::eventbus {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;

// The bus in memory: records what was sent and what failed; a send of a
// server named in hold waits until the test releases it or aborts every
// call, as Client::Abort does.
struct FakeBus {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> hold;
  std::string holding;  // the held send in progress, "" when none
  bool aborted = false;
  std::vector<std::string> sent;
  std::vector<std::pair<std::string, std::string>> failed;
  std::map<std::string, Clock::duration> bound;  // deadline - start of its send

  PublishQueueOptions Options(size_t capacity) {
    PublishQueueOptions o;
    o.capacity = capacity;
    o.send = [this](const Publication& p, Deadline d) {
      std::unique_lock lock(mu);
      bound[p.server] = *d - Clock::now();
      if (hold.count(p.server)) {
        holding = p.server;
        cv.notify_all();
        cv.wait(lock, [&] { return aborted || !hold.count(p.server); });
        holding.clear();
      }
      if (aborted) return Outcome::Fail("CANCELLED: event bus client closed");
      sent.push_back(p.server);
      return Outcome::Ok();
    };
    o.failed = [this](const Publication& p, const std::string& error) {
      std::lock_guard lock(mu);
      failed.emplace_back(p.server, error);
    };
    return o;
  }
  template <typename F>
  auto With(F f) {
    std::lock_guard lock(mu);
    return f();
  }
  void Release(const std::string& server) {
    With([&] { return hold.erase(server); });
    cv.notify_all();
  }
};

Publication pub(const std::string& server, bool vectors = false) {
  Publication p;
  p.server = server;
  if (vectors) p.opts = EmbeddingOptions{true, "e5"};
  return p;
}

TEST(PublishQueueTest, ConcurrencyProducersNeverWaitOnTheBusAndKeepTheirOrder) {
  FakeBus bus;
  bus.hold = {"first"};
  PublishQueue q(bus.Options(1000));
  q.Push(pub("first"));
  ASSERT_TRUE(WaitFor([&] { return bus.With([&] { return bus.holding == "first"; }); }));

  // Four producers push while the bus holds the first publication: none of
  // them waits for it.
  constexpr int kProducers = 4, kEach = 50;
  std::vector<std::thread> producers;
  std::atomic<int> done{0};
  for (int t = 0; t < kProducers; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        q.Push(pub("p" + std::to_string(t) + "-" + std::to_string(i)));
      ++done;
    });
  }
  const bool pushed = WaitFor([&] { return done == kProducers; });
  bus.Release("first");
  for (auto& p : producers) p.join();
  ASSERT_TRUE(pushed) << "a push waited for the bus";
  ASSERT_TRUE(
      WaitFor([&] { return bus.With([&] { return bus.sent.size(); }) == 1 + kProducers * kEach; }));
  q.Close();

  std::map<std::string, int> next;  // producer -> next index expected
  for (const std::string& s : bus.sent) {
    if (s == "first") continue;
    const std::string producer = s.substr(0, s.find('-'));
    EXPECT_EQ(std::stoi(s.substr(s.find('-') + 1)), next[producer]++) << s;
  }
  EXPECT_EQ(bus.sent.front(), "first");
  EXPECT_TRUE(bus.failed.empty());
}

TEST(PublishQueueTest, AFullQueueDropsTheOldestAndCloseFailsWhatIsLeft) {
  FakeBus bus;
  bus.hold = {"s0", "s6"};
  auto q = std::make_unique<PublishQueue>(bus.Options(3));
  q->Push(pub("s0"));
  ASSERT_TRUE(WaitFor([&] { return bus.With([&] { return bus.holding == "s0"; }); }));
  for (const char* s : {"s1", "s2", "s3", "s4"}) q->Push(pub(s));
  q->Push(pub("s5", /*vectors=*/true));
  // s1 and s2 were the oldest waiting when s4 and s5 came.
  EXPECT_EQ(bus.With([&] { return bus.failed; }),
            (std::vector<std::pair<std::string, std::string>>{{"s1", "publication queue full"},
                                                              {"s2", "publication queue full"}}));
  bus.Release("s0");
  ASSERT_TRUE(WaitFor([&] { return bus.With([&] { return bus.sent.size(); }) == 4; }));
  EXPECT_EQ(bus.With([&] { return bus.sent; }), (std::vector<std::string>{"s0", "s3", "s4", "s5"}));
  // Each bound counts from its own send, not from its push; vectors get
  // the longer one.
  EXPECT_GT(bus.With([&] { return bus.bound["s4"]; }), 9s);
  EXPECT_LE(bus.With([&] { return bus.bound["s4"]; }), 10s);
  EXPECT_GT(bus.With([&] { return bus.bound["s5"]; }), 29s);

  // Close while a send waits on the bus: the caller aborts the bus's calls,
  // the waiting ones fail without being sent, and so does a later push.
  q->Push(pub("s6"));
  ASSERT_TRUE(WaitFor([&] { return bus.With([&] { return bus.holding == "s6"; }); }));
  q->Push(pub("s7"));
  q->Push(pub("s8"));
  std::thread closer([&] { q->Close(); });
  ASSERT_TRUE(WaitFor([&] { return bus.With([&] { return bus.failed.size(); }) == 4; }));
  EXPECT_EQ(bus.With([&] { return bus.holding; }), "s6") << "Close waits for the send";
  bus.With([&] { return bus.aborted = true; });
  bus.cv.notify_all();
  closer.join();
  q->Push(pub("s9"));
  q.reset();
  EXPECT_EQ(bus.sent, (std::vector<std::string>{"s0", "s3", "s4", "s5"}));
  EXPECT_EQ(bus.failed, (std::vector<std::pair<std::string, std::string>>{
                            {"s1", "publication queue full"},
                            {"s2", "publication queue full"},
                            {"s7", "event bus client closed"},
                            {"s8", "event bus client closed"},
                            {"s6", "CANCELLED: event bus client closed"},
                            {"s9", "event bus client closed"},
                        }));
}

}  // namespace
}  // namespace zorvel::eventbus
