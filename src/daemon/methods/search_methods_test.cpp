// The search methods in process, against the fake chat-completions
// service: time limits short enough to show that a silent service cannot
// hold a request, concurrent graph builds, and a re-initialisation that
// keeps the graph a running build adds to.
#include "daemon/methods/search_methods.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/json.h"
#include "daemon/lifecycle/lifecycle_manager.h"
#include "daemon/search/local_index.h"
#include "daemon/search/tool_graph.h"
#include "fixtures/fake_llm.h"
#include "support/test_support.h"

namespace zorvel::daemon {
namespace {

using namespace std::chrono_literals;

class SearchMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(llm_.Ready());
    cfg_.setDefaults();
    cfg_.Daemon.ServerPath = tmp_.Join("mcpserver.json");
    cfg_.Daemon.Cache->Directory = tmp_.Join("cache");
    config::LLMConfig l;
    l.Enabled = true;
    l.BaseURL = llm_.BaseURL();
    l.Model = "m";
    l.GraphPath = tmp_.Join("graph.json");
    cfg_.LLM = l;
  }

  // A manager whose model calls end after a short time.
  std::unique_ptr<LifecycleManager> manager(std::chrono::milliseconds limit = 10s) {
    auto lm = NewLifecycleManager(cfg_);
    search::LLMOptions o;
    o.ConnectTimeout = limit;
    o.RequestTimeout = limit;
    o.RelationsTimeout = limit;
    lm->SetLLMOptionsForTesting(o);
    lm->ReinitializeLLM();
    return lm;
  }

  // Caches servers "s0".."s<n-1>" with tools "t0".."t<m-1>".
  void cacheTools(LifecycleManager& lm, int servers, int tools) {
    for (int s = 0; s < servers; ++s) {
      catalogue::CachedServer c;
      c.Name = "s" + std::to_string(s);
      for (int t = 0; t < tools; ++t) {
        c.Tools.push_back(base::Json{{"name", "t" + std::to_string(t)},
                                     {"description", "tool number " + std::to_string(t)}});
      }
      c.CachedAt = std::chrono::system_clock::now();
      ASSERT_TRUE(lm.GetCache()->Set(c.Name, c, lm.GetConfigMtime()));
    }
  }

  int count(const std::string& op) {
    int n = 0;
    for (const auto& r : llm_.Requests()) n += r["op"] == op ? 1 : 0;
    return n;
  }

  testing::FakeLLM llm_;
  testing::TempDir tmp_;
  config::ZorvelConfig cfg_;
};

TEST_F(SearchMethodsTest, SilentServiceIsBoundedBySearchAndAsk) {
  auto lm = manager(500ms);
  cacheTools(*lm, 1, 2);
  ASSERT_TRUE(handleGraphBuild(*lm, ""));
  llm_.Script({{"any", {{"delay_ms", 20000}}}});

  const auto began = std::chrono::steady_clock::now();
  auto search = handleSearch(*lm, R"({"query":"tool number","top_k":1})");
  ASSERT_TRUE(search) << search.error().Text();
  // Understanding and reranking both timed out: keyword order stands.
  ASSERT_EQ(search->size(), 1u);
  EXPECT_EQ((*search)[0]["document_id"], "s0.t0");

  auto ask = handleAsk(*lm, R"({"query":"tool number"})");
  ASSERT_TRUE(ask) << ask.error().Text();
  EXPECT_EQ((*ask)["stats"]["llm_expand_failed"], 1);
  EXPECT_EQ((*ask)["recommended"].size(), 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
}

TEST_F(SearchMethodsTest, AbortEndsACallInFlight) {
  auto lm = manager(60s);
  cacheTools(*lm, 1, 1);
  llm_.Script({{"any", {{"delay_ms", 60000}}}});
  std::thread aborter([&] {
    testing::WaitFor([&] { return count("analyze") == 1; }, 10s);
    lm->AbortLLMCalls();
  });
  const auto began = std::chrono::steady_clock::now();
  auto build = handleGraphBuild(*lm, "");
  aborter.join();
  ASSERT_FALSE(build);
  EXPECT_EQ(build.error().Text(), "failed to analyze tools: LLM API error: request aborted");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
}

// A caller that asks for progress hears of the tools analysed of the total,
// ending with all of them; one that does not ask hears nothing.
TEST_F(SearchMethodsTest, GraphBuildProgressForACallerThatAsks) {
  auto lm = manager();
  cacheTools(*lm, 2, 3);
  std::vector<base::Json> notes;  // written by the sender thread, read after the call
  auto notify = [&](const base::Json& note) {
    notes.push_back(note);
    return true;
  };
  ASSERT_TRUE(handleGraphBuild(*lm, "{}", {}, notify));
  EXPECT_TRUE(notes.empty());

  // Known tools are not analysed again: a fresh graph file for the second run.
  cfg_.LLM->GraphPath = tmp_.Join("graph2.json");
  lm = manager();
  cacheTools(*lm, 2, 3);
  ASSERT_TRUE(handleGraphBuild(*lm, R"({"progress":true})", {}, notify));
  ASSERT_FALSE(notes.empty());
  for (const auto& n : notes) {
    EXPECT_EQ(n["method"], "progress");
    EXPECT_EQ(n["params"]["total"], 6) << n;
  }
  EXPECT_EQ(notes.back()["params"]["done"], 6);
  for (size_t i = 1; i < notes.size(); ++i) {
    EXPECT_LE(notes[i - 1]["params"]["done"], notes[i]["params"]["done"]);
  }
}

TEST_F(SearchMethodsTest, GraphBuildConcurrencyAnalysesEachToolOnce) {
  auto lm = manager();
  cacheTools(*lm, 3, 4);
  std::vector<Result<base::Json>> results(3, Fail(Error("not run")));
  std::vector<std::thread> builders;
  for (std::size_t i = 0; i < results.size(); ++i) {
    builders.emplace_back([&, i] { results[i] = handleGraphBuild(*lm, ""); });
  }
  // Settings re-applied during the builds: the graph path is unchanged, so
  // the graph and every analysis in it stay.
  lm->ReinitializeLLM();
  for (auto& t : builders) t.join();

  // A build that finds another running shares its outcome; one that starts
  // after it finds every tool analysed. Either way each tool is analysed
  // once, and each run (at most one per caller) asks for the relations once.
  int late = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Text();
    const int64_t analysed = (*r)["tools_analyzed"].get<int64_t>();
    EXPECT_TRUE(analysed == 12 || analysed == 0) << analysed;
    late += analysed == 0 ? 1 : 0;
    EXPECT_EQ((*r)["vertices"], 12);
  }
  EXPECT_LT(late, 3);
  EXPECT_EQ(count("analyze"), 12);
  EXPECT_GE(count("relations"), 1);
  EXPECT_LE(count("relations"), late + 1);

  search::ToolGraph reread(cfg_.LLM->GraphPath);
  ASSERT_TRUE(reread.Load());
  EXPECT_EQ(reread.ToolCount(), 12u);
  EXPECT_EQ(lm->GetGraph()->ToolCount(), 12u);
  EXPECT_EQ(reread.EdgeCount(), lm->GetGraph()->EdgeCount());
}

}  // namespace
}  // namespace zorvel::daemon
