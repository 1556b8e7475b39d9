// LocalIndex::SmartSearch: the model-assisted keyword search.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <unordered_set>

#include "base/log.h"
#include "daemon/search/llm_client.h"
#include "daemon/search/local_index.h"
#include "daemon/search/recall.h"
#include "daemon/search/tool_graph.h"

namespace zorvel::search {
namespace {

// Fixed scores for hits that did not come from the keyword search. Nothing here sorts by them:
// hits keep the order they were appended in unless the reranker changes it.
constexpr float kSuggestedScore = 0.8F;
constexpr float kDomainScore = 0.6F;
constexpr float kNeighborScore = 0.5F;
// Results whose graph neighbours are added.
constexpr std::size_t kNeighborSeeds = 3;

}  // namespace

// Gathers candidates in stages: keyword hits, then tools the model suggests, then tools of the
// domain it names, then graph neighbours of the leading results. A failed model call only loses
// its own stages. A query without tokens skips the keyword stage but still reaches the model.
std::vector<SearchResult> LocalIndex::SmartSearch(const LLMContext& ctx, std::string_view query,
                                                  int topK) const {
  if (topK <= 0) return {};
  // The doubling is done in 64 bits and capped, so topK 5 asks for 10, while 2000000000 gives
  // 2147483647 instead of overflowing int.
  const int wide = static_cast<int>(
      std::min<int64_t>(2 * static_cast<int64_t>(topK), std::numeric_limits<int>::max()));
  const std::vector<std::string> tokens = tokenize(query);

  // Everything the model calls need is copied here; the lock is not held
  // across them, so an indexing run never waits for a slow service.
  std::vector<SearchResult> results;
  std::vector<std::string> names;
  {
    std::shared_lock lock(mu_);
    if (!tokens.empty()) results = searchLocked(tokens, wide);
    if (llm_) {
      names.reserve(tools_.size());
      for (const auto& tool : tools_) names.emplace_back(tool.Get(Packed::kFullName));
    }
  }
  if (!llm_) {
    if (results.size() > static_cast<std::size_t>(topK))
      results.resize(static_cast<std::size_t>(topK));
    return results;
  }

  std::unordered_set<std::string> present;
  for (const auto& r : results) present.insert(r.DocumentId);

  auto intent = llm_->UnderstandQuery(ctx, query, names);
  if (!intent) {
    base::Logf("LLM intent understanding failed: {}", intent.error().Text());
  } else {
    for (const std::string& name : intent->Suggested) {
      if (present.count(name) != 0) continue;
      // A suggested name counts only if GetTool finds it, so a name the model made up adds no hit.
      if (auto tool = GetTool(name)) {
        results.push_back(MakeSearchResult(*tool, kSuggestedScore));
        present.insert(name);
      }
    }
    if (!intent->Domain.empty() && graph_) {
      for (const ToolMeta& m : graph_->SearchByDomain(intent->Domain)) {
        if (!present.insert(m.FullName).second) continue;
        results.push_back(GraphSearchResult(m, kDomainScore, false));
      }
    }
  }

  if (graph_) {
    std::unordered_set<std::string> seen;
    // Fixed before the loop, so neighbours appended below never become seeds themselves. With two
    // results there are two seeds.
    const std::size_t seeds = std::min(results.size(), kNeighborSeeds);
    for (std::size_t i = 0; i < seeds; ++i) {
      // Copied: push_back below may move the results.
      const std::string seed = results[i].DocumentId;
      for (const ToolMeta& n : graph_->GetNeighbors(seed, "")) {
        if (!seen.insert(n.FullName).second) continue;
        if (!present.insert(n.FullName).second) continue;
        results.push_back(GraphSearchResult(n, kNeighborScore, false));
      }
    }
  }

  // The model is asked to rerank only when something must be cut; with topK 5 and five results the
  // order stays as gathered.
  if (results.size() > static_cast<std::size_t>(topK)) {
    results = llm_->RerankResults(ctx, query, std::move(results));
  }
  if (results.size() > static_cast<std::size_t>(topK))
    results.resize(static_cast<std::size_t>(topK));
  return results;
}

}  // namespace zorvel::search
