// The graph build's stop rules, time limit and cancellation over an
// injected transport, and the sharing of one run between callers.
#include "daemon/search/graph_build.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace zorvel::search {
namespace {

using namespace std::chrono_literals;
using base::Json;

// The client sees these along different paths: kTimeout is a transport error with no reply at all,
// while kFail is a complete HTTP reply with status 500.
enum class Reply { kOk, kTimeout, kFail };

// Answers the analyses in the scripted order (the last reply repeats) and
// the relations request with none.
struct Model {
  // Needs at least one entry: with an empty script, size() - 1 wraps round and script.at throws.
  std::vector<Reply> script;
  std::chrono::milliseconds delay{0};  // before each analysis answer
  std::mutex mu;
  int analyses = 0;  // guarded by mu
  int relations = 0;

  // The returned function holds a plain pointer to this Model, so the Model must outlive every
  // client made from it.
  LLMTransport Transport() {
    return [this](const LLMHTTPRequest& req) -> Result<LLMHTTPReply> {
      // The two kinds of request are told apart by the prompt's wording alone. If the analysis
      // prompt loses this phrase, analyses are counted as relations requests and the counts below
      // fail.
      const bool analyse = req.Body.find("Analyze this MCP tool") != std::string::npos;
      Reply r = Reply::kOk;
      {
        std::lock_guard lock(mu);
        if (!analyse) {
          ++relations;
          return LLMHTTPReply{200, completion("[]")};
        }
        // With the script {K, T}, analyses 0, 1 and 2 read entries 0, 1 and 1.
        r = script.at(std::min<std::size_t>(static_cast<std::size_t>(analyses), script.size() - 1));
        ++analyses;
      }
      // Sleeps after the lock is released, so that Analyses() can be read meanwhile. The request
      // is already counted by then.
      std::this_thread::sleep_for(delay);
      if (r == Reply::kTimeout) {
        // Reported at once instead of by waiting, which keeps the tests fast. The text is fixed,
        // and the tests compare it whatever limit the client has.
        return Fail(Error("no complete response within 1s", ErrorKind::kTimeout));
      }
      if (r == Reply::kFail) return LLMHTTPReply{500, R"({"error":{"message":"overloaded"}})"};
      return LLMHTTPReply{200, completion(R"({"tags":["t"],"domain":"d"})")};
    };
  }
  int Analyses() {
    std::lock_guard lock(mu);
    return analyses;
  }

  static std::string completion(const std::string& content) {
    return Json{{"choices", Json::array({{{"message", {{"content", content}}}}})}}.dump();
  }
};

// The relations limit is twice the analysis limit, so a run over n tools gets 2 * limit + n *
// limit / 4. At the default 1s, six tools get 3.5s, ample for replies that come without delay.
std::shared_ptr<LLMClient> clientFor(Model& m, std::chrono::milliseconds limit = 1s) {
  LLMOptions o;
  o.Transport = m.Transport();
  o.RequestTimeout = limit;
  o.RelationsTimeout = 2 * limit;
  config::LLMConfig cfg;
  cfg.Enabled = true;
  return NewLLMClient(cfg, o);
}

std::vector<BuildTool> tools(int n) {
  std::vector<BuildTool> out;
  for (int i = 0; i < n; ++i) out.push_back({"s", "t" + std::to_string(i), "tool " + std::to_string(i)});
  return out;
}

// Each case offers six tools and a script, then checks the number of requests, the error, whether
// relations were asked for, and what reached the disk. In {T, F, T} the third failure in a row
// happens to be a time-out, so the error carries the time-out's text.
TEST(GraphBuild, StopsAfterTwoTimeoutsOrThreeFailuresInARow) {
  constexpr auto T = Reply::kTimeout;
  constexpr auto F = Reply::kFail;
  constexpr auto K = Reply::kOk;
  struct Case {
    std::vector<Reply> script;
    int analyses;         // requests made
    std::string error;    // the start of the run's error; "" for success
    std::size_t saved;    // tools in the graph file afterwards
  };
  const std::string timedOut = "failed to analyze tools: LLM API error: no complete response within 1s";
  const std::string failed = "failed to analyze tools: LLM API error: ";
  const Case cases[] = {
      {{T, T}, 2, timedOut, 0},
      {{F, F, F}, 3, failed, 0},
      // A failure between two time-outs breaks their run, not the failures'.
      {{T, F, T}, 3, timedOut, 0},
      // A success resets both counts.
      {{K, T, K, T, K, T}, 6, "", 3},
      // What was analysed before the stop is saved for the next run.
      {{K, K, T, T}, 4, timedOut, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.analyses);
    testing::TempDir dir;
    ToolGraph graph(dir.Join("graph.json"));
    Model model{c.script};
    auto llm = clientFor(model);
    auto built = BuildGraph(LLMContext::Background(), *llm, graph, nullptr, tools(6));
    EXPECT_EQ(model.Analyses(), c.analyses);
    if (c.error.empty()) {
      ASSERT_TRUE(built) << built.error().Text();
      // Three of the six analyses succeed in the one case without an error. The failed ones are
      // not counted, and they do not keep the relations request from being made.
      EXPECT_EQ(*built, 3);
      EXPECT_EQ(model.relations, 1);
    } else {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().Text().rfind(c.error, 0), 0u) << built.error().Text();
      EXPECT_EQ(model.relations, 0);
    }
    // A second ToolGraph reads the file, which shows that the tools were written and not merely
    // held in memory. Load must succeed even where nothing was analysed.
    ToolGraph reread(dir.Join("graph.json"));
    ASSERT_TRUE(reread.Load());
    EXPECT_EQ(reread.ToolCount(), c.saved);
  }
}

// With 32 tools the sum is 2min + 8min, exactly the cap. With 2^62 tools, 15s per tool no longer
// fits a 64-bit count of milliseconds, so the cap has to hold without that product overflowing.
TEST(GraphBuild, TimeLimitGrowsWithTheToolsAndIsCapped) {
  Model model{{Reply::kOk}};
  LLMOptions o;
  o.Transport = model.Transport();
  auto llm = NewLLMClient(config::LLMConfig{}, o);  // the default limits
  EXPECT_EQ(BuildTimeLimit(*llm, 0), 2min);
  EXPECT_EQ(BuildTimeLimit(*llm, 7), 2min + 7 * 15s);
  EXPECT_EQ(BuildTimeLimit(*llm, 32), 10min);
  EXPECT_EQ(BuildTimeLimit(*llm, std::size_t{1} << 62), 10min);
}

TEST(GraphBuild, StopsAtItsTimeLimitAndKeepsWhatItAnalysed) {
  // Limits of 40 ms per call: 80 ms + 10 ms per tool, 180 ms for ten tools,
  // which take at least 300 ms at 30 ms each.
  testing::TempDir dir;
  ToolGraph graph(dir.Join("graph.json"));
  Model model{{Reply::kOk}, 30ms};
  auto llm = clientFor(model, 40ms);
  auto built = BuildGraph(LLMContext::Background(), *llm, graph, nullptr, tools(10));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Text().rfind(
                "failed to analyze tools: the build's time limit of 180ms ran out with ", 0),
            0u)
      << built.error().Text();
  const int made = model.Analyses();
  EXPECT_LT(made, 10);
  EXPECT_EQ(model.relations, 0);
  ToolGraph reread(dir.Join("graph.json"));
  ASSERT_TRUE(reread.Load());
  // The scripted transport ignores req.Timeout, so a call begun just before the limit still
  // succeeds. That is why each request made must show up as a saved tool.
  EXPECT_EQ(reread.ToolCount(), static_cast<std::size_t>(made));

  // The next run asks only for the rest.
  auto again = BuildGraph(LLMContext::Background(), *clientFor(model, 10s), graph, nullptr,
                          tools(10));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, 10 - made);
  // The model counts over both runs, so a total of 10 shows that no tool was asked about twice.
  EXPECT_EQ(model.Analyses(), 10);
}

TEST(GraphBuild, StopsWhenAbandoned) {
  testing::TempDir dir;
  ToolGraph graph(dir.Join("graph.json"));
  Model model{{Reply::kOk}};
  auto llm = clientFor(model);
  LLMContext ctx;
  // Turns true as soon as the second analysis is counted, so a third request must never reach the
  // transport.
  ctx.abandoned = [&] { return model.Analyses() >= 2; };
  auto built = BuildGraph(ctx, *llm, graph, nullptr, tools(5));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Text(), "graph build cancelled: the caller has gone");
  EXPECT_EQ(model.Analyses(), 2);
  EXPECT_EQ(model.relations, 0);
}

TEST(SharedBuildConcurrency, ACallerDuringARunGetsItsOutcome) {
  SharedBuild builds;
  std::atomic<int> runs{0};
  // The two promises fix the order: b calls Do only after a's run has started, and the run ends
  // only once b is seen waiting. Without them b could come too early or too late to join.
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Both start as successes, so the failures asserted later can only come from Do.
  Result<Json> first = Json();
  Result<Json> second = Json();
  std::thread a([&] {
    first = builds.Do({}, [&](const std::function<bool()>&) -> Result<Json> {
      ++runs;
      started.set_value();
      released.wait();
      return Fail(Error("failed to analyze tools: x"));
    });
  });
  started.get_future().wait();
  std::thread b([&] {
    second = builds.Do({}, [&](const std::function<bool()>&) -> Result<Json> {
      // Must not execute: it would raise runs to 2 and give b a success instead of the shared
      // error.
      ++runs;
      return Json("own run");
    });
  });
  ASSERT_TRUE(testing::WaitFor([&] { return builds.Joined() == 1; }, 10s));
  release.set_value();
  a.join();
  b.join();
  EXPECT_EQ(runs, 1);
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "failed to analyze tools: x");

  // Once it has ended, the next caller runs anew.
  auto third = builds.Do({}, [&](const std::function<bool()>&) -> Result<Json> {
    ++runs;
    return Json("third");
  });
  EXPECT_EQ(runs, 2);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, Json("third"));
}

// The run asks abandoned() twice: once when its own caller has gone but the joined one still
// waits, and again until the joined one has gone too.
TEST(SharedBuildConcurrency, RunIsAbandonedOnlyWhenEveryCallerHasGone) {
  SharedBuild builds;
  std::atomic<bool> firstGone{false};
  std::atomic<bool> secondGone{false};
  std::promise<void> started;
  std::promise<void> check;
  std::promise<bool> whileJoined;
  Result<Json> first = Json();
  Result<Json> second = Json();
  std::thread a([&] {
    first = builds.Do([&] { return firstGone.load(); },
                      [&](const std::function<bool()>& abandoned) -> Result<Json> {
                        started.set_value();
                        check.get_future().wait();
                        whileJoined.set_value(abandoned());
                        return Json(testing::WaitFor(abandoned, 10s));
                      });
  });
  started.get_future().wait();
  std::thread b([&] {
    second = builds.Do([&] { return secondGone.load(); },
                       [](const std::function<bool()>&) -> Result<Json> { return Json(); });
  });
  ASSERT_TRUE(testing::WaitFor([&] { return builds.Joined() == 1; }, 10s));
  // Set before check is released, so that the run's first look at abandoned() already finds its
  // own caller gone.
  firstGone = true;
  check.set_value();
  EXPECT_FALSE(whileJoined.get_future().get());  // the second caller still waits
  // Leaves no caller waiting. b returns with its own error, and the run's WaitFor then sees
  // abandoned() turn true.
  secondGone = true;
  b.join();
  a.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "graph build abandoned: the caller has gone");
  // The run's own caller still receives the outcome, although its gone function has long been
  // true.
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Json(true));
}

}  // namespace
}  // namespace zorvel::search
