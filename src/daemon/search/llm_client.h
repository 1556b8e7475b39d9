// The daemon's only contact with a language model: single-turn requests to
// an OpenAI-compatible chat-completions service, one POST per operation and
// never a retry, with the replies turned into typed records. Everything the
// model answers is untrusted: wrong JSON types are parse failures, control
// characters are stripped and sizes are capped before anything is kept.
//
// Every call is bounded (connect, whole request; the calls a search waits
// for by a shorter limit than a graph build's) and can be abandoned by the
// caller's context or by the client's abort flag, which the daemon sets at
// shutdown; an abandoned or timed-out call is an "LLM API error: ...".
//
// Thread-safety: an LLMClient is immutable after construction; any number of
// threads may call it at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "config/settings.h"
#include "daemon/search/search_result.h"
#include "daemon/search/tool_graph.h"
#include "daemon/search/tool_meta.h"
#include "errors/errors.h"

namespace zorvel::search {

// What AnalyzeTool learns about one tool.
struct ToolAnalysis {
  std::vector<std::string> Tags;       // at most 16, each at most 64 bytes
  std::string Domain;                  // at most 64 bytes
  std::string Complexity;              // at most 64 bytes
  std::vector<std::string> Scenarios;  // at most 8, each at most 256 bytes

  bool operator==(const ToolAnalysis&) const = default;
};

struct SearchIntent {
  std::vector<std::string> Keywords;
  std::string Domain;
  std::string IntentType;
  std::vector<std::string> Suggested;  // full tool names
  std::string Reasoning;

  bool operator==(const SearchIntent&) const = default;
};

// An absent list (no such member in the reply, or null) is written as null,
// an empty one as [].
struct ExpandedQuery {
  std::string Original;  // always the query as the user gave it
  std::optional<std::vector<std::string>> Keywords;
  std::optional<std::vector<std::string>> ExpandedTerms;
  std::string IntentType;  // as the model answers, not validated
  std::string Domain;

  bool operator==(const ExpandedQuery&) const = default;
};

// All five keys, in the order "original", "keywords", "expanded_terms",
// "intent_type", "domain".
base::Json ExpandedQueryToJson(const ExpandedQuery& q);

// One candidate of RankTools.
struct RankedTool {
  ToolMeta Tool;
  float Score = 0;  // its recall score
  std::string Reason;
  std::vector<std::string> Sources;  // the recall channels that found it

  bool operator==(const RankedTool&) const = default;
};

// The reasons RankTools gives without asking the model.
inline constexpr std::string_view kOnlyCandidateReason = "唯一候选工具";
inline constexpr std::string_view kOtherCandidateReason = "其他相关工具";

// The caller's side of a call: setting the flag abandons it.
struct LLMContext {
  std::shared_ptr<std::atomic<bool>> cancelled;  // may be null: never cancelled
  // Polled before a call and about once a second during it; true abandons
  // the call as the flag does. Empty: never.
  std::function<bool()> abandoned;
  // No call runs past it: a call's own limit is cut to the time left.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Set when a call of this context times out; the later calls then fail at
  // once rather than wait out their limits too. Null: each call waits.
  std::shared_ptr<std::atomic<bool>> stalled;

  static LLMContext Background() { return {}; }
  // One search or ask request: a silent service costs it one limit, after
  // which its remaining calls take their fallbacks at once.
  static LLMContext ForRequest() {
    LLMContext c;
    c.stalled = std::make_shared<std::atomic<bool>>(false);
    return c;
  }
  bool Cancelled() const { return (cancelled && cancelled->load()) || (abandoned && abandoned()); }
};

// One HTTP exchange as the client hands it to its transport.
struct LLMHTTPRequest {
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;  // sent with POST
  std::chrono::milliseconds ConnectTimeout{0};
  std::chrono::milliseconds Timeout{0};  // the whole exchange
  std::size_t MaxReplyBytes = 0;         // a longer reply body is an error
  std::function<bool()> Aborted;         // polled; true ends the exchange
};

struct LLMHTTPReply {
  long Status = 0;
  std::string Body;
};

// Sends one request. An error means no complete reply: connection failure,
// time limit, abort, a body over the limit. Any status is a reply.
using LLMTransport = std::function<Result<LLMHTTPReply>(const LLMHTTPRequest&)>;

// The transport over libcurl: no proxy from the environment, http and https
// only, no redirects. Thread-safe; each exchange uses its own handle.
LLMTransport NewCurlTransport();

// The base URL used when the settings give none.
inline constexpr std::string_view kDefaultLLMBaseURL = "https://api.openai.com/v1";
// The largest reply body read from the service.
inline constexpr std::size_t kMaxLLMReplyBytes = 4 * 1024 * 1024;

struct LLMOptions {
  std::chrono::milliseconds ConnectTimeout = std::chrono::seconds(10);
  // Each call of a graph build (AnalyzeTool).
  std::chrono::milliseconds RequestTimeout = std::chrono::seconds(60);
  // AnalyzeToolRelations sends every tool and asks for a long answer.
  std::chrono::milliseconds RelationsTimeout = std::chrono::seconds(120);
  // Each call a search or an ask waits for (UnderstandQuery, ExpandQuery,
  // RankTools, RerankResults), never longer than RequestTimeout: a user
  // waits for these, and each has a fallback.
  std::chrono::milliseconds SearchTimeout = std::chrono::seconds(10);
  // Shared by every client the daemon makes; set once at shutdown so that
  // calls in flight end. May be null.
  std::shared_ptr<std::atomic<bool>> Abort;
  LLMTransport Transport;  // empty: NewCurlTransport()
};

class LLMClient {
 public:
  LLMClient(const config::LLMConfig& cfg, LLMOptions opts);

  // Fail with "LLM API error: %w", "no response from LLM" or "failed to
  // parse LLM response: %w".
  Result<ToolAnalysis> AnalyzeTool(const LLMContext& ctx, std::string_view toolName,
                                   std::string_view description) const;
  // The tools are listed sorted by full name, at most 500 of them and as
  // many as fit a 64 KiB prompt; a warning line says how many were left
  // out. Relations of a tool to itself are dropped; at most 500 are kept.
  Result<std::vector<ToolRelation>> AnalyzeToolRelations(const LLMContext& ctx,
                                                         const std::vector<ToolMeta>& tools) const;
  // availableTools are listed sorted, at most 500 of them.
  Result<SearchIntent> UnderstandQuery(const LLMContext& ctx, std::string_view query,
                                       const std::vector<std::string>& availableTools) const;
  // Original is the query whatever the model answers.
  Result<ExpandedQuery> ExpandQuery(const LLMContext& ctx, std::string_view query) const;

  // Never fails: every candidate comes back exactly once, the ones the model
  // chose first (with its reasons), then the rest in the given order with
  // kOtherCandidateReason; on any failure the given list as it is.
  std::vector<RankedTool> RankTools(const LLMContext& ctx, std::string_view originalQuery,
                                    const ExpandedQuery& expanded,
                                    std::vector<RankedTool> candidates) const;
  // Never fails: every result comes back exactly once, in the model's order
  // first; on any failure in the given order.
  std::vector<SearchResult> RerankResults(const LLMContext& ctx, std::string_view query,
                                          std::vector<SearchResult> candidates) const;

  // Ends the calls in flight of every client sharing the abort flag, and
  // every later call, with "LLM API error: request aborted".
  void Abort() const;

  const std::string& BaseURL() const { return baseURL_; }
  const std::string& Model() const { return model_; }
  std::chrono::milliseconds AnalysisTimeout() const { return opts_.RequestTimeout; }
  std::chrono::milliseconds RelationsTimeout() const { return opts_.RelationsTimeout; }
  std::chrono::milliseconds SearchTimeout() const {
    return std::min(opts_.SearchTimeout, opts_.RequestTimeout);
  }

 private:
  struct Chat;  // one request's outcome, see llm_client.cpp

  Chat chat(const LLMContext& ctx, const std::string& prompt, double temperature, int maxTokens,
            std::chrono::milliseconds timeout) const;
  Result<base::Json> chatJSON(const LLMContext& ctx, const std::string& prompt, double temperature,
                              int maxTokens, std::chrono::milliseconds timeout) const;

  // Constant after construction.
  const std::string baseURL_;  // without a trailing "/"
  const std::string apiKey_;
  const std::string model_;
  const LLMOptions opts_;  // Transport and Abort always set
};

std::shared_ptr<LLMClient> NewLLMClient(const config::LLMConfig& cfg, LLMOptions opts = {});

}  // namespace zorvel::search
