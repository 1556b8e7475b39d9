// graph.build's work: analyse each cached tool the graph does not know yet
// with the language model, ask for the relations between all of them, save
// the graph and refill the index. A slow, silent or failing model cannot
// stretch a run: it stops after two consecutive analyses time out or three
// consecutive ones fail, and the whole run has a time limit that grows with
// the number of tools to analyse (at most 10 minutes). A run also stops
// when its callers are gone. Tools analysed before a stop are kept, and
// saved, so that the next run goes on from there.
//
// SharedBuild lets one run serve every caller that asks while it runs.
//
// Thread-safety: BuildGraph may run on any thread; the graph and the index
// lock inside each of their calls, and no lock is held across a model call.
// SharedBuild is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "daemon/search/llm_client.h"
#include "daemon/search/local_index.h"
#include "daemon/search/tool_graph.h"
#include "errors/errors.h"

namespace zorvel::search {

// A cached tool to place in the graph.
struct BuildTool {
  std::string Server;
  std::string Name;
  std::string Description;
};

// When a run gives up on a model that does not answer.
inline constexpr int kMaxConsecutiveTimeouts = 2;
inline constexpr int kMaxConsecutiveFailures = 3;
inline constexpr std::chrono::milliseconds kMaxBuildTime = std::chrono::minutes(10);

// A run's time limit with n tools to analyse: the relations call's limit
// plus a quarter of an analysis call's limit per tool (2m0s + 15s per tool
// with the default limits), at most kMaxBuildTime.
std::chrono::milliseconds BuildTimeLimit(const LLMClient& llm, std::size_t n);

// Analyses the tools in order (those the graph holds with tags are taken
// as they are, without a call), relates them, saves the graph and refills
// the index (may be null). Returns the number of tools analysed. Errors:
// "failed to analyze tools: %w" when the run stops early or no analysis
// succeeded, "graph build cancelled: the caller has gone" when
// ctx.Cancelled() turns true, "failed to save graph: %w".
// progress (may be empty) is told, on the run's thread, of the tools to
// analyse: before each one (done so far, how many, its full name), and
// once at the end with all done and no name.
using BuildProgress =
    std::function<void(int64_t done, int64_t total, const std::string& current)>;
Result<int64_t> BuildGraph(const LLMContext& ctx, const LLMClient& llm, ToolGraph& graph,
                           LocalIndex* index, const std::vector<BuildTool>& tools,
                           const BuildProgress& progress = {});

// One run at a time, shared: a caller that asks while a run is going waits
// for that run's outcome instead of starting another.
class SharedBuild {
 public:
  // Polled while a caller waits; true once it has gone. May be empty.
  using Gone = std::function<bool()>;
  // The run itself; its argument turns true once every caller has gone.
  using Run = std::function<Result<base::Json>(const std::function<bool()>& abandoned)>;

  // Runs run, or joins the run in progress and returns its outcome. A
  // caller that goes away while joined stops waiting ("graph build
  // abandoned: the caller has gone"); the run is abandoned once its own
  // caller and every joined one are gone, and the next caller starts
  // afresh.
  Result<base::Json> Do(const Gone& gone, const Run& run);

  // How many callers wait for the run in progress (0 without a run).
  int Joined();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable done_cv;
    // Guarded by mu.
    bool done = false;
    bool abandoned = false;
    int joined = 0;  // joined callers still waiting
    Result<base::Json> outcome = base::Json();
  };

  Result<base::Json> join(const std::shared_ptr<State>& s, const Gone& gone);

  std::mutex mu_;  // before any State::mu
  // Guarded by mu_: the run in progress, if any.
  std::shared_ptr<State> current_;
};

}  // namespace zorvel::search
