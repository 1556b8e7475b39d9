// The ranking procedures on top of the index, the graph and the model
// client: multi-channel recall with the ask pipeline built on it, and the
// plain substring scoring over the graph that serves search as a fallback.
// (The model-assisted keyword search is LocalIndex::SmartSearch.)
//
// Thread-safety: stateless functions; the components they read carry their
// own locks, and none of those is held across a model call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "daemon/search/llm_client.h"
#include "daemon/search/local_index.h"
#include "daemon/search/search_result.h"
#include "daemon/search/tool_graph.h"
#include "daemon/search/tool_meta.h"

namespace zorvel::search {

// Recall channel names.
inline constexpr std::string_view kChannelInvertedIndex = "inverted_index";
inline constexpr std::string_view kChannelDomainMatch = "domain_match";
inline constexpr std::string_view kChannelDomainPartial = "domain_partial";
inline constexpr std::string_view kChannelTagMatch = "tag_match";
inline constexpr std::string_view kChannelGraphNeighbor = "graph_neighbor";

// One recalled tool.
struct RecallHit {
  ToolMeta Tool;                     // from the channel that found it first
  float Score = 0;                   // summed over every contribution
  std::string Source;                // the first channel
  std::vector<std::string> Sources;  // every contributing channel, once each
  std::string Detail;                // written by the first channel

  bool operator==(const RecallHit&) const = default;
};

// The tools for an expanded query from five channels (keyword index when
// given, domain match, partial domain match, tags, graph neighbours of the
// strong hits), best first (ties by full name), at most 3 x topK. Without a
// graph: nothing.
std::vector<RecallHit> MultiRecall(const std::shared_ptr<ToolGraph>& graph,
                                   const std::shared_ptr<LocalIndex>& index,
                                   const ExpandedQuery& expanded, int topK);

// The ranking step's candidates: the same tool, score and sources, with
// the recall detail as reason.
std::vector<RankedTool> convertToRankedTools(const std::vector<RecallHit>& hits);

// What the ask pipeline answers.
struct AskResult {
  std::string Query;
  ExpandedQuery Expanded;
  std::vector<RankedTool> Candidates;  // recall order; reasons not sent
  std::vector<RankedTool> Recommended;
  std::map<std::string, int64_t> Stats;
};

// A ranked tool as clients see it: "name", "full_name", "server",
// "description", "domain", "tags" (null when none), "score", "reason",
// "sources".
base::Json RankedToolToJson(const RankedTool& t, bool withReason);
// "query", "expanded", "candidates" (empty reasons), "recommended", "stats".
base::Json AskResultToJson(const AskResult& r);

// The expansion used without the model: the query's words as keywords.
ExpandedQuery FallbackExpansion(std::string_view query);

// The ask pipeline: expansion (unless skipLLM, or falling back when the
// model fails), recall, ranking (also with skipLLM), the first topK (5
// when 0 or less). Never fails. llm and graph must be present; index may
// be null.
AskResult Ask(const LLMContext& ctx, const LLMClient& llm, const std::shared_ptr<ToolGraph>& graph,
              const std::shared_ptr<LocalIndex>& index, std::string_view query, int topK,
              bool skipLLM);

// A graph record as a search hit: the fields of a local hit, "tags" only
// when asked for.
SearchResult GraphSearchResult(const ToolMeta& m, float score, bool withTags);

// Substring scoring of the query's tokens over the graph's records: name
// 3.0, description 2.0, domain 1.5, each matching tag 2.0. Best first (ties
// by full name), at most topK.
std::vector<SearchResult> searchFromGraph(const ToolGraph& graph, std::string_view query, int topK);

}  // namespace zorvel::search
