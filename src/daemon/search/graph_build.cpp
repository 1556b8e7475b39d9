/*
 * Fills the tool graph by asking a language model about each tool that has no tagged record yet,
 * then about relations among all the tools it holds records for, saves the graph and refreshes the
 * local index. A run can stop early on cancellation, its time limit or repeated failures, and
 * keeps finished analyses by saving them first. SharedBuild lets concurrent callers share one run:
 * the first executes it on its own thread, the others wait on its State. Where both locks are
 * held, mu_ is taken before the State's mu.
 */
#include "daemon/search/graph_build.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>

#include "base/duration.h"
#include "base/log.h"
#include "base/text.h"

namespace zorvel::search {
namespace {

using Clock = std::chrono::steady_clock;

// How often a joined caller looks whether it is still there.
constexpr auto kGonePoll = std::chrono::milliseconds(200);

const char kCancelled[] = "graph build cancelled: the caller has gone";

// Logs as well as building the error, so it is called only where the run really ends.
Error cancelledError() {
  base::Logf("Graph build cancelled: its caller has gone");
  return Error(kCancelled);
}

}  // namespace

// Allows the relations timeout plus a quarter of the analysis timeout per tool, up to
// kMaxBuildTime. With 60 s and 20 s, 12 tools get 60 + 12 * 20 / 4 = 120 s, if the cap is higher.
std::chrono::milliseconds BuildTimeLimit(const LLMClient& llm, std::size_t n) {
  // In double: a huge count must not overflow before the cap applies.
  const double ms = static_cast<double>(llm.RelationsTimeout().count()) +
                    static_cast<double>(n) * static_cast<double>(llm.AnalysisTimeout().count()) / 4;
  if (ms >= static_cast<double>(kMaxBuildTime.count())) return kMaxBuildTime;
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

// Returns how many tools this run analysed itself, which is 0 when all were known. A tool whose
// analysis fails is skipped, and failed relations cost only a warning. index may be null.
Result<int64_t> BuildGraph(const LLMContext& base, const LLMClient& llm, ToolGraph& graph,
                           LocalIndex* index, const std::vector<BuildTool>& tools,
                           const BuildProgress& progress) {
  // The run's list in cache order: known records now, analysed ones later.
  std::vector<std::optional<ToolMeta>> slots(tools.size());
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const std::string fullName = tools[i].Server + "." + tools[i].Name;
    // A record without tags counts as not analysed, so its tool is asked about again.
    if (auto known = graph.GetToolMeta(fullName); known && !known->Tags.empty()) {
      slots[i] = std::move(*known);
    } else {
      todo.push_back(i);
    }
  }
  const auto limit = BuildTimeLimit(llm, todo.size());
  LLMContext ctx = base;
  // Replaces any deadline base carried; the relations call at the end runs under it too.
  ctx.deadline = Clock::now() + limit;

  int64_t analyzed = 0;
  // Keeps what was analysed before the run stopped, so the next run goes
  // on from there rather than ask again.
  const auto stop = [&](const Error& why) {
    // With nothing analysed the file is left untouched. A failed save is only logged, so the
    // caller still gets the reason for the stop.
    if (analyzed > 0) {
      if (auto st = graph.Save(); !st) {
        base::Logf("Warning: failed to save graph: {}", st.error().Text());
      }
    }
    return Fail(why);
  };

  std::optional<Error> firstError;
  int timeouts = 0;
  int failures = 0;
  const auto total = static_cast<int64_t>(todo.size());
  int64_t passed = 0;  // tools of todo looked at so far
  for (const std::size_t i : todo) {
    if (progress) progress(passed, total, tools[i].Server + "." + tools[i].Name);
    ++passed;
    if (ctx.Cancelled()) return stop(cancelledError());
    if (Clock::now() >= *ctx.deadline) {
      return stop(Error(fmt::format("the build's time limit of {} ran out with {} of {} tools "
                                    "analysed; build again to go on",
                                    base::FormatDuration(limit), analyzed, todo.size()),
                        ErrorKind::kTimeout)
                      .Wrap("failed to analyze tools"));
    }
    const BuildTool& tool = tools[i];
    const std::string fullName = tool.Server + "." + tool.Name;
    // A run that overlapped this one may have analysed it meanwhile.
    if (auto known = graph.GetToolMeta(fullName); known && !known->Tags.empty()) {
      slots[i] = std::move(*known);
      continue;
    }
    auto analysis = llm.AnalyzeTool(ctx, tool.Name, tool.Description);
    if (!analysis) {
      // Checked first, so a call cut short by cancellation is not counted as the tool's failure.
      if (ctx.Cancelled()) return stop(cancelledError());
      base::Logf("Warning: failed to analyze tool {}: {}", fullName, analysis.error().Text());
      if (!firstError) firstError = analysis.error();
      ++failures;
      // Another kind of error breaks the row of timeouts but not that of failures: timeout, other
      // error, timeout leaves timeouts at 1 and failures at 3.
      timeouts = analysis.error().IsTimeout() ? timeouts + 1 : 0;
      if (timeouts >= kMaxConsecutiveTimeouts || failures >= kMaxConsecutiveFailures) {
        return stop(analysis.error().Wrap("failed to analyze tools"));
      }
      continue;
    }
    timeouts = 0;
    failures = 0;
    ToolMeta meta;
    meta.Server = tool.Server;
    meta.Name = tool.Name;
    meta.FullName = fullName;
    meta.Description = tool.Description;
    meta.Tags = std::move(analysis->Tags);
    meta.Domain = std::move(analysis->Domain);
    meta.Complexity = std::move(analysis->Complexity);
    meta.Scenarios = std::move(analysis->Scenarios);
    graph.AddTool(meta);
    base::Logf("Analyzed {}: tags={}, domain={}", fullName, base::ListText(meta.Tags),
               meta.Domain);
    // Moved last, since the graph and the log line above still read meta.
    slots[i] = std::move(meta);
    ++analyzed;
  }
  if (progress) progress(total, total, "");
  // Every analysis failing (a wrong key, a service down) is a failure of the
  // run, not a success with nothing analysed; the graph file stays as it was.
  if (!todo.empty() && analyzed == 0 && firstError) {
    return Fail(firstError->Wrap("failed to analyze tools"));
  }

  std::vector<ToolMeta> list;
  list.reserve(slots.size());
  for (auto& s : slots) {
    if (s) list.push_back(std::move(*s));
  }
  // Relations are asked for over known and new tools alike, even when this run analysed none.
  if (list.size() > 1) {
    auto relations = llm.AnalyzeToolRelations(ctx, list);
    if (!relations) {
      if (ctx.Cancelled()) return stop(cancelledError());
      base::Logf("Warning: failed to analyze relations: {}", relations.error().Text());
    } else {
      for (const auto& r : *relations) {
        graph.AddRelation(r.From, r.To, r.Type, r.Reason);
        base::Logf("Relation: {} -[{}]-> {}", r.From, r.Type, r.To);
      }
    }
  }

  // Saved before indexing, so a failed save leaves the index as it was.
  if (auto st = graph.Save(); !st) return Fail(st.error().Wrap("failed to save graph"));

  if (index) {
    std::vector<IndexTool> records;
    records.reserve(list.size());
    for (const auto& m : list) {
      records.push_back(IndexTool{m.FullName, m.Server, m.Name, m.Description, m.Tags, m.Domain,
                                  m.Name + " " + m.Description});
    }
    index->IndexTools(records);
  }
  return analyzed;
}

// An empty gone means the caller never leaves, so a run it starts is never abandoned.
Result<base::Json> SharedBuild::Do(const Gone& gone, const Run& run) {
  std::shared_ptr<State> s;
  bool starter = false;
  {
    std::lock_guard lock(mu_);
    if (current_) {
      // Joining under the State's lock means a run cannot be marked abandoned between this check
      // and the count.
      std::lock_guard state(current_->mu);
      if (!current_->abandoned) {
        ++current_->joined;
        s = current_;
      }
    }
    if (!s) {
      s = current_ = std::make_shared<State>();
      starter = true;
    }
  }
  if (!starter) return join(s, gone);

  // Polled by the run on this thread. Once true it stays true, and callers
  // that come later start a run of their own.
  const auto abandoned = [&]() -> bool {
    if (!gone) return false;
    {
      std::lock_guard state(s->mu);
      if (s->abandoned) return true;
      if (s->joined > 0) return false;
    }
    // Called without the lock, so a caller may join meanwhile; joined is therefore read again
    // before the run is given up.
    if (!gone()) return false;
    std::lock_guard state(s->mu);
    if (s->joined > 0) return false;
    s->abandoned = true;
    return true;
  };
  Result<base::Json> outcome = base::Json();
  // Joined callers wait for this outcome: nothing may escape without it.
  try {
    outcome = run(abandoned);
  } catch (const std::exception& e) {
    outcome = Failf("internal error: {}", e.what());
  } catch (...) {
    outcome = Failf("internal error: unknown exception");
  }
  {
    std::lock_guard lock(mu_);
    // After an abandoned run, current_ may already hold a newer one, which must stay.
    if (current_ == s) current_.reset();
  }
  {
    std::lock_guard state(s->mu);
    s->outcome = outcome;
    s->done = true;
  }
  s->done_cv.notify_all();
  return outcome;
}

// Counts the waiting callers, without the one that runs the build.
int SharedBuild::Joined() {
  std::lock_guard lock(mu_);
  if (!current_) return 0;
  std::lock_guard state(current_->mu);
  return current_->joined;
}

// The caller must already be counted in joined; both ways out take it off again.
Result<base::Json> SharedBuild::join(const std::shared_ptr<State>& s, const Gone& gone) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->done) {
      --s->joined;
      return s->outcome;
    }
    if (!gone) {
      s->done_cv.wait(lock);
      continue;
    }
    // Nothing signals that a caller has left, so the wait ends at intervals to ask.
    s->done_cv.wait_for(lock, kGonePoll);
    if (s->done) continue;
    lock.unlock();
    const bool away = gone();
    lock.lock();
    // An outcome that arrived during the check wins and is returned by the next pass. Otherwise
    // leaving lowers joined, which lets the starter abandon the run once its own caller has gone
    // too.
    if (away && !s->done) {
      --s->joined;
      return Fail(Error("graph build abandoned: the caller has gone"));
    }
  }
}

}  // namespace zorvel::search
