/*
 * Collects candidate tools for a query from several channels, sums their scores per tool and hands
 * the ordered list to the model for ranking. Ask drives that path: it gets an ExpandedQuery from
 * the model or from splitting at whitespace, passes it to MultiRecall, converts the hits and lets
 * RankTools choose among them. The channels share one HitTable, and the neighbour channel has to
 * run last because it picks its seeds from the scores summed so far. searchFromGraph is a separate
 * path that scores substring matches on graph records without index or model.
 */
#include "daemon/search/recall.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "daemon/search/unicode_text.h"

namespace zorvel::search {
namespace {

constexpr float kDomainMatchScore = 2.0F;
constexpr float kDomainPartialScore = 1.0F;
constexpr float kTagMatchScore = 1.5F;
constexpr float kNeighborScore = 1.0F;
// A hit this strong lends its graph neighbours a contribution.
constexpr float kSeedScore = 3.0F;

constexpr int kDefaultAskTopK = 5;

// n x topK without overflow, as a count for the index.
int timesTopK(int n, int topK) {
  // The product of two ints fits in 64 bits and is clamped before narrowing: 3 x 1000000000 gives
  // 2147483647 instead of wrapping. A negative topK counts as 0, so the later cast to size_t in
  // MultiRecall cannot become a huge limit.
  const int64_t product = static_cast<int64_t>(n) * std::max(topK, 0);
  return static_cast<int>(std::min<int64_t>(product, std::numeric_limits<int>::max()));
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b". Empty input gives no pieces rather than one
// empty piece, so a result without tags yields an empty tag list.
std::vector<std::string> splitAt(std::string_view s, char sep) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// An empty needle is found in every text, so callers have to filter out empty domains, terms and
// tokens first.
bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// The table of hits of one recall, in order of first contribution.
class HitTable {
 public:
  // The full name identifies a tool across channels. The first contribution fixes the record,
  // Source and Detail; later ones add their score and, if new, their channel name, so the order in
  // which channels run decides which detail is shown.
  void contribute(const ToolMeta& tool, std::string_view channel, float score, std::string detail) {
    auto it = at_.find(tool.FullName);
    if (it != at_.end()) {
      RecallHit& hit = hits_[it->second];
      if (std::find(hit.Sources.begin(), hit.Sources.end(), channel) == hit.Sources.end()) {
        hit.Sources.emplace_back(channel);
      }
      hit.Score += score;
      return;
    }
    // The size before the push is the position the new hit will take. Positions are stored rather
    // than pointers because growth of the vector moves the hits.
    at_.emplace(tool.FullName, hits_.size());
    hits_.push_back(
        RecallHit{tool, score, std::string(channel), {std::string(channel)}, std::move(detail)});
  }

  std::vector<RecallHit>& hits() { return hits_; }

 private:
  std::vector<RecallHit> hits_;
  std::unordered_map<std::string, std::size_t> at_;
};

// Rebuilds a tool record from an index result, with the document id as full name and the content
// as description. A missing field reads as an empty string instead of failing.
ToolMeta metaFromResult(const SearchResult& r) {
  auto field = [&](const char* key) {
    auto it = r.Fields.find(key);
    return it == r.Fields.end() ? std::string() : it->second;
  };
  ToolMeta m;
  m.FullName = r.DocumentId;
  m.Description = r.Content;
  m.Server = field("server");
  m.Name = field("name");
  m.Domain = field("domain");
  m.Tags = splitAt(field("tags"), ',');
  return m;
}

// Listing the characters keeps the result independent of the locale and accepts negative char
// values, which std::isspace does not. Bytes of multi-byte UTF-8 characters do not match, so words
// are not cut inside them.
bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isGraphQuerySeparator(char c) {
  return c == ' ' || c == '-' || c == '.' || c == '_' || c == ',';
}

// The non-empty runs between separators.
std::vector<std::string> fields(std::string_view s, bool (*isSep)(char)) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSep(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !isSep(s[j])) ++j;
    // The run is empty only when trailing separators used up the rest of the input, so no empty
    // token is added at the end.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

SearchResult GraphSearchResult(const ToolMeta& m, float score, bool withTags) {
  SearchResult r = MakeSearchResult(
      IndexTool{m.FullName, m.Server, m.Name, m.Description, m.Tags, m.Domain, ""}, score);
  if (!withTags) r.Fields.erase("tags");
  return r;
}

std::vector<RecallHit> MultiRecall(const std::shared_ptr<ToolGraph>& graph,
                                   const std::shared_ptr<LocalIndex>& index,
                                   const ExpandedQuery& expanded, int topK) {
  if (!graph) return {};
  // One list serves both the domain and the tag channel, so they judge the same set of tools.
  const std::vector<ToolMeta> tools = graph->GetAllTools();

  std::vector<std::string> terms;
  if (expanded.Keywords)
    terms.insert(terms.end(), expanded.Keywords->begin(), expanded.Keywords->end());
  if (expanded.ExpandedTerms) {
    terms.insert(terms.end(), expanded.ExpandedTerms->begin(), expanded.ExpandedTerms->end());
  }
  // The domain also counts as a term: it joins the keyword search and can match tags on top of the
  // domain channels. Terms are not deduplicated, so one that is both keyword and expanded term
  // scores a matching tag twice.
  if (!expanded.Domain.empty()) terms.push_back(expanded.Domain);

  HitTable table;

  if (index) {
    std::string joined;
    for (std::size_t i = 0; i < terms.size(); ++i) {
      if (i > 0) joined += ' ';
      joined += terms[i];
    }
    // Index scores enter the table unscaled, next to the fixed weights of the other channels. This
    // channel runs first, so for a tool it finds, the record and detail come from the index and
    // not from the graph.
    const auto results = index->Search(joined, timesTopK(2, topK));
    for (std::size_t r = 0; r < results.size(); ++r) {
      table.contribute(metaFromResult(results[r]), kChannelInvertedIndex, results[r].Score,
                       fmt::format("Matched on keywords (rank {})", r + 1));
    }
  }

  if (!expanded.Domain.empty()) {
    const std::string want = LowerCase(expanded.Domain);
    for (const ToolMeta& tool : tools) {
      // An empty domain would be contained in the wanted one and score as a partial match.
      if (tool.Domain.empty()) continue;
      if (EqualFoldUnicode(tool.Domain, expanded.Domain)) {
        table.contribute(tool, kChannelDomainMatch, kDomainMatchScore, "Domain: " + tool.Domain);
        // Equal domains also contain each other, so going on would add the partial score to the
        // full one.
        continue;
      }
      const std::string have = LowerCase(tool.Domain);
      // Containment is tested both ways: a wanted "file-system" finds a tool in "system", and a
      // wanted "system" finds one in "file-system".
      if (contains(have, want) || contains(want, have)) {
        table.contribute(tool, kChannelDomainPartial, kDomainPartialScore,
                         "Partial domain match: " + tool.Domain);
      }
    }
  }

  for (const std::string& term : terms) {
    if (term.empty()) continue;
    const std::string lowTerm = LowerCase(term);
    for (const ToolMeta& tool : tools) {
      for (const std::string& tag : tool.Tags) {
        if (EqualFoldUnicode(tag, term) || contains(LowerCase(tag), lowTerm)) {
          table.contribute(tool, kChannelTagMatch, kTagMatchScore, "Matched tag: " + tag);
          // A term scores a tool once, by its first matching tag, however many tags contain it.
          // Further terms can add to the same tool again.
          break;
        }
      }
    }
  }

  // Seeds in name order, so which seed a shared neighbour is credited to
  // does not change from run to run.
  std::set<std::string> seeds;
  // Seed names are copied out before any neighbour is added, since contributing can reallocate the
  // hits. It also means a tool lifted to the threshold by a neighbour score does not become a seed
  // itself.
  for (const RecallHit& hit : table.hits()) {
    if (hit.Score >= kSeedScore) seeds.insert(hit.Tool.FullName);
  }
  std::unordered_set<std::string> seen;
  for (const std::string& seed : seeds) {
    for (const Neighbor& n : graph->GetNeighborsWithTypes(seed)) {
      // A neighbour shared by several seeds gains the score once, from the first seed by name. A
      // seed can itself be a neighbour of another seed and gain it too.
      if (!seen.insert(n.Tool.FullName).second) continue;
      table.contribute(n.Tool, kChannelGraphNeighbor, kNeighborScore,
                       "Graph neighbor of " + seed + " via " + n.Type);
    }
  }

  std::vector<RecallHit> hits = std::move(table.hits());
  std::stable_sort(hits.begin(), hits.end(), [](const RecallHit& a, const RecallHit& b) {
    // Full names are unique within the table, so this order is total and does not depend on which
    // channel found a tool first.
    if (a.Score != b.Score) return a.Score > b.Score;
    return a.Tool.FullName < b.Tool.FullName;
  });
  // A topK of 0 or less makes the limit 0 and empties the result.
  const auto limit = static_cast<std::size_t>(timesTopK(3, topK));
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

std::vector<RankedTool> convertToRankedTools(const std::vector<RecallHit>& hits) {
  std::vector<RankedTool> out;
  out.reserve(hits.size());
  // Source is dropped here, but nothing is lost, as its channel is the first entry of Sources.
  for (const RecallHit& h : hits) out.push_back(RankedTool{h.Tool, h.Score, h.Detail, h.Sources});
  return out;
}

base::Json RankedToolToJson(const RankedTool& t, bool withReason) {
  base::Json j = base::Json::object();
  j["name"] = t.Tool.Name;
  j["full_name"] = t.Tool.FullName;
  j["server"] = t.Tool.Server;
  j["description"] = t.Tool.Description;
  j["domain"] = t.Tool.Domain;
  j["tags"] = t.Tool.Tags.empty() ? base::Json(nullptr) : base::Json(t.Tool.Tags);
  j["score"] = base::Float32Value(t.Score);
  // The key is written even when the reason is withheld, so both lists have objects of the same
  // shape.
  j["reason"] = withReason ? t.Reason : std::string();
  j["sources"] = t.Sources;
  return j;
}

base::Json AskResultToJson(const AskResult& r) {
  base::Json j = base::Json::object();
  j["query"] = r.Query;
  j["expanded"] = ExpandedQueryToJson(r.Expanded);
  base::Json candidates = base::Json::array();
  for (const RankedTool& t : r.Candidates) candidates.push_back(RankedToolToJson(t, false));
  j["candidates"] = std::move(candidates);
  base::Json recommended = base::Json::array();
  for (const RankedTool& t : r.Recommended) recommended.push_back(RankedToolToJson(t, true));
  j["recommended"] = std::move(recommended);
  base::Json stats = base::Json::object();
  for (const auto& [k, v] : r.Stats) stats[k] = v;
  j["stats"] = std::move(stats);
  return j;
}

ExpandedQuery FallbackExpansion(std::string_view query) {
  ExpandedQuery q;
  q.Original = std::string(query);
  // "read  it" gives two keywords, and a blank query gives an empty list. ExpandedTerms and Domain
  // stay unset, so recall then works from the keywords alone.
  q.Keywords = fields(query, isAsciiSpace);
  q.IntentType = "find_tool";
  return q;
}

AskResult Ask(const LLMContext& ctx, const LLMClient& llm, const std::shared_ptr<ToolGraph>& graph,
              const std::shared_ptr<LocalIndex>& index, std::string_view query, int topK,
              bool skipLLM) {
  AskResult out;
  out.Query = std::string(query);
  if (skipLLM) {
    out.Expanded = FallbackExpansion(query);
  } else if (auto expanded = llm.ExpandQuery(ctx, query)) {
    out.Expanded = std::move(*expanded);
  } else {
    out.Expanded = FallbackExpansion(query);
    // Set only on this branch; when the model is skipped on purpose the key is absent.
    out.Stats["llm_expand_failed"] = 1;
  }
  out.Stats["keywords_count"] =
      out.Expanded.Keywords ? static_cast<int64_t>(out.Expanded.Keywords->size()) : 0;
  out.Stats["expanded_terms_count"] =
      out.Expanded.ExpandedTerms ? static_cast<int64_t>(out.Expanded.ExpandedTerms->size()) : 0;
  // This has to precede MultiRecall, which returns nothing for a topK of 0. With the default of 5
  // there are at most 15 candidates and 5 recommendations.
  if (topK <= 0) topK = kDefaultAskTopK;

  const std::vector<RecallHit> hits = MultiRecall(graph, index, out.Expanded, topK);
  out.Stats["recall_count"] = static_cast<int64_t>(hits.size());
  out.Candidates = convertToRankedTools(hits);

  std::vector<RankedTool> ranked = llm.RankTools(ctx, query, out.Expanded, out.Candidates);
  if (ranked.empty()) {
    out.Stats["llm_rerank_failed"] = 1;
    // Copied rather than moved, because the candidates are returned to the caller as well. The
    // recall details then serve as the reasons.
    ranked = out.Candidates;
  }
  if (ranked.size() > static_cast<std::size_t>(topK)) ranked.resize(static_cast<std::size_t>(topK));
  out.Recommended = std::move(ranked);
  out.Stats["recommended_count"] = static_cast<int64_t>(out.Recommended.size());
  return out;
}

std::vector<SearchResult> searchFromGraph(const ToolGraph& graph, std::string_view query,
                                          int topK) {
  if (topK <= 0) return {};
  const std::vector<ToolMeta> tools = graph.GetAllTools();
  // Empty fields between separators are no tokens: an empty token would be
  // contained in every text.
  const std::vector<std::string> tokens = fields(LowerCase(query), isGraphQuerySeparator);
  if (tokens.empty()) return {};

  // The pointers refer to elements of tools, which must stay unchanged and alive until the results
  // are built below.
  std::vector<std::pair<float, const ToolMeta*>> scored;
  for (const ToolMeta& tool : tools) {
    const std::string name = LowerCase(tool.Name);
    const std::string description = LowerCase(tool.Description);
    const std::string domain = LowerCase(tool.Domain);
    std::vector<std::string> tags;
    tags.reserve(tool.Tags.size());
    for (const auto& tag : tool.Tags) tags.push_back(LowerCase(tag));
    float score = 0;
    for (const std::string& token : tokens) {
      if (contains(name, token)) score += 3.0F;
      if (contains(description, token)) score += 2.0F;
      if (contains(domain, token)) score += 1.5F;
      for (const auto& tag : tags) {
        // Unlike the tag channel of MultiRecall there is no break: a token found in two tags adds
        // 4.0.
        if (contains(tag, token)) score += 2.0F;
      }
    }
    // Every weight is positive, so a score of 0 means that no token matched anywhere.
    if (score > 0) scored.emplace_back(score, &tool);
  }
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second->FullName < b.second->FullName;
  });
  if (scored.size() > static_cast<std::size_t>(topK)) scored.resize(static_cast<std::size_t>(topK));
  std::vector<SearchResult> out;
  out.reserve(scored.size());
  for (const auto& [score, tool] : scored) out.push_back(GraphSearchResult(*tool, score, true));
  return out;
}

}  // namespace zorvel::search
