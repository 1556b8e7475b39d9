/*
 * Carries out each model operation as one chat-completions request: a prompt is built, chat sends
 * it and sorts the outcome into a Chat, and the JSON in the answer is parsed into a typed record.
 * Operations that report errors go through chatJSON, whereas RankTools and RerankResults call chat
 * themselves because they turn failures into the given order. Calls influence each other through
 * two flags only: the client's abort flag, which ends them all, and the context's stalled flag,
 * which one timed-out call sets to make the later ones fail at once.
 */
#include "daemon/search/llm_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "daemon/search/llm_prompts.h"
#include "daemon/search/llm_reply.h"
#include "daemon/search/unicode_text.h"

namespace zorvel::search {
namespace {

// Used for understanding and expanding queries too, not just for the two analyses.
constexpr double kAnalyzeTemperature = 0.3;
constexpr double kRankTemperature = 0.2;
constexpr double kRerankTemperature = 0.1;

// Trailing slashes go because chat appends "/chat/completions": a base ending in "/v1//" ends in
// "/v1" afterwards. The default replaces only an empty setting.
std::string baseURLFor(const config::LLMConfig& cfg) {
  std::string url = cfg.BaseURL.empty() ? std::string(kDefaultLLMBaseURL) : cfg.BaseURL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Fills in what the rest of the class uses without a null check. A client given no abort flag gets
// one of its own, which no other client's Abort() reaches.
LLMOptions withDefaults(LLMOptions opts) {
  if (!opts.Transport) opts.Transport = NewCurlTransport();
  if (!opts.Abort) opts.Abort = std::make_shared<std::atomic<bool>>(false);
  return opts;
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // without this cast.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// Step 3 and 4 of reading a model's JSON: the fence, then white space.
std::string_view unfenced(std::string_view content) {
  return TrimUnicodeSpace(StripCodeFence(content));
}

// The cause may quote the model's answer, so control characters are removed before the text
// reaches an error or a log.
Error parseFailure(const Error& cause) {
  return Error(StripControlChars(cause.Text())).Wrap("failed to parse LLM response");
}

// One place of a list in the model's order: the given position, and the
// model's entry that chose it (none for the items it left out).
struct Placed {
  std::size_t pos;
  std::optional<std::size_t> entry;
};

// The model's numbers (1-based, in its order) as an order of n items:
// numbers out of range or seen before are skipped, and the items no number
// chose follow in the given order, so every item occurs exactly once.
std::vector<Placed> modelOrder(const std::vector<long long>& numbers, std::size_t n) {
  std::vector<bool> taken(n, false);
  std::vector<Placed> out;
  out.reserve(n);
  for (std::size_t k = 0; k < numbers.size(); ++k) {
    // The test for < 1 comes first because a negative number turns into a huge one in the unsigned
    // comparison, and 0 would give position -1 below.
    if (numbers[k] < 1 || static_cast<unsigned long long>(numbers[k]) > n) continue;
    const auto pos = static_cast<std::size_t>(numbers[k] - 1);
    // The first mention wins, so a repeated item keeps the place and the entry of its first
    // number.
    if (taken[pos]) continue;
    taken[pos] = true;
    out.push_back({pos, k});
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!taken[i]) out.push_back({i, std::nullopt});
  }
  return out;
}

}  // namespace

base::Json ExpandedQueryToJson(const ExpandedQuery& q) {
  base::Json j = base::Json::object();
  j["original"] = q.Original;
  j["keywords"] = q.Keywords ? base::Json(*q.Keywords) : base::Json(nullptr);
  j["expanded_terms"] = q.ExpandedTerms ? base::Json(*q.ExpandedTerms) : base::Json(nullptr);
  j["intent_type"] = q.IntentType;
  j["domain"] = q.Domain;
  return j;
}

// What one request came to.
struct LLMClient::Chat {
  // The callers treat the kinds differently: kCallFailed and kNoChoice hold a finished error,
  // while kBadContent holds only the cause, to which the caller adds its own context.
  enum class Kind { kContent, kCallFailed, kNoChoice, kBadContent };
  Kind kind = Kind::kCallFailed;
  std::string content;  // kContent
  Error error;          // the operation's error for the other kinds
};

LLMClient::LLMClient(const config::LLMConfig& cfg, LLMOptions opts)
    : baseURL_(baseURLFor(cfg)),
      apiKey_(cfg.APIKey),
      model_(cfg.Model),
      opts_(withDefaults(std::move(opts))) {}

std::shared_ptr<LLMClient> NewLLMClient(const config::LLMConfig& cfg, LLMOptions opts) {
  return std::make_shared<LLMClient>(cfg, std::move(opts));
}

// Can be const because the flag lies behind a shared pointer. Nothing in this class clears it
// again, so later calls fail as well.
void LLMClient::Abort() const { opts_.Abort->store(true); }

// Checks everything that can rule the request out before sending it: the key, an abort, an earlier
// time-out, the deadline. Each such refusal is a kCallFailed, so callers need no separate case for
// a request that was never sent.
LLMClient::Chat LLMClient::chat(const LLMContext& ctx, const std::string& prompt,
                                double temperature, int maxTokens,
                                std::chrono::milliseconds timeout) const {
  Chat out;
  // Fills in the out declared above and returns a copy, so that each early exit is a single
  // statement.
  const auto callFailed = [&](const std::string& why, ErrorKind kind = ErrorKind::kGeneric) {
    out.kind = Chat::Kind::kCallFailed;
    out.error = Error(why, kind).Wrap("LLM API error");
    return out;
  };
  // A key that could end the header line would let text into the request.
  if (hasControl(apiKey_)) return callFailed("the API key holds a control character");

  base::Json body = base::Json::object();
  body["model"] = model_;
  base::Json message = base::Json::object();
  message["role"] = "user";
  message["content"] = prompt;
  body["messages"] = base::Json::array({message});
  body["max_tokens"] = maxTokens;
  body["temperature"] = temperature;

  LLMHTTPRequest req;
  req.URL = baseURL_ + "/chat/completions";
  req.Headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  // With no key the header is left out altogether, rather than sent with an empty token.
  if (!apiKey_.empty()) req.Headers.emplace_back("Authorization", "Bearer " + apiKey_);
  // Invalid UTF-8 in a description is sent as U+FFFD, never as raw bytes.
  req.Body = base::EncodeJSON(body, {.indent = 0, .sort_keys = false, .escape_html = false})
                 .value_or(std::string());
  req.ConnectTimeout = opts_.ConnectTimeout;
  req.Timeout = timeout;
  req.MaxReplyBytes = kMaxLLMReplyBytes;
  // ctx is held by reference, which is enough because the transport is called and returns within
  // this function. A transport must not keep the request and poll it later.
  req.Aborted = [&ctx, abort = opts_.Abort] { return ctx.Cancelled() || abort->load(); };
  if (req.Aborted()) return callFailed("request aborted");
  // Keeps the kind kTimeout, so a caller that tells time-outs from other failures sees this as
  // one, though nothing was sent.
  if (ctx.stalled && ctx.stalled->load()) {
    return callFailed("not sent: an earlier request timed out", ErrorKind::kTimeout);
  }
  if (ctx.deadline) {
    // The cast drops fractions, so 0.9 ms left counts as 0 and the call is refused. Passing 0 on
    // would be wrong, as libcurl takes a time limit of 0 to mean no limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *ctx.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return callFailed("no time left", ErrorKind::kTimeout);
    // With a limit of 60s and 12s left until the deadline, the request gets 12s.
    req.Timeout = std::min(req.Timeout, left);
  }

  auto reply = opts_.Transport(req);
  if (!reply) {
    // Only a time-out marks the context as stalled. A refused connection or an error status says
    // nothing about how long the next call would wait.
    if (reply.error().IsTimeout() && ctx.stalled) ctx.stalled->store(true);
    return callFailed(StripControlChars(reply.error().Text()), reply.error().Kind());
  }
  // A reply with any HTTP status gets here, so an error such as a 500 is recognised by
  // ReadChatReply and not by the transport.
  ChatReply r = ReadChatReply(reply->Status, reply->Body, apiKey_);
  switch (r.kind) {
    case ChatReply::Kind::kError:
      return callFailed(r.Why);
    case ChatReply::Kind::kNoChoice:
      out.kind = Chat::Kind::kNoChoice;
      out.error = Error("no response from LLM");
      return out;
    case ChatReply::Kind::kBadContent:
      out.kind = Chat::Kind::kBadContent;
      out.error = Error(r.Why);  // the caller says what it was parsing
      return out;
    case ChatReply::Kind::kContent:
      break;
  }
  out.kind = Chat::Kind::kContent;
  out.content = std::move(r.Content);
  return out;
}

Result<base::Json> LLMClient::chatJSON(const LLMContext& ctx, const std::string& prompt,
                                       double temperature, int maxTokens,
                                       std::chrono::milliseconds timeout) const {
  Chat c = chat(ctx, prompt, temperature, maxTokens, timeout);
  // Content that could not be read counts as a parse failure. The other failures already carry
  // their full text and pass through unchanged.
  if (c.kind == Chat::Kind::kBadContent) return Fail(parseFailure(c.error));
  if (c.kind != Chat::Kind::kContent) return Fail(c.error);
  auto j = ParseBoundedJSON(unfenced(c.content));
  if (!j) return Fail(parseFailure(j.error()));
  return j;
}

Result<ToolAnalysis> LLMClient::AnalyzeTool(const LLMContext& ctx, std::string_view toolName,
                                            std::string_view description) const {
  ZV_ASSIGN_OR_RETURN(auto j, chatJSON(ctx, AnalyzeToolPrompt(toolName, description),
                                       kAnalyzeTemperature, 300, opts_.RequestTimeout));
  // The second stage of parsing: valid JSON of the wrong shape fails here, with the same prefix as
  // text that is not JSON at all.
  auto a = ParseToolAnalysis(j);
  if (!a) return Fail(parseFailure(a.error()));
  return a;
}

Result<std::vector<ToolRelation>> LLMClient::AnalyzeToolRelations(
    const LLMContext& ctx, const std::vector<ToolMeta>& tools) const {
  RelationsPrompt p = AnalyzeToolRelationsPrompt(tools);
  // Leaving tools out is not an error: the request still goes ahead with those that fit.
  if (p.LeftOut > 0) {
    base::PrintLine(fmt::format(
        "Warning: {} of {} tools left out of the relations prompt (at most {} tools, {} bytes)",
        p.LeftOut, tools.size(), kMaxPromptTools, kMaxRelationsPromptBytes));
  }
  ZV_ASSIGN_OR_RETURN(auto j,
                      chatJSON(ctx, p.Text, kAnalyzeTemperature, 2000, opts_.RelationsTimeout));
  auto rels = ParseToolRelations(j);
  if (!rels) return Fail(parseFailure(rels.error()));
  return rels;
}

Result<SearchIntent> LLMClient::UnderstandQuery(
    const LLMContext& ctx, std::string_view query,
    const std::vector<std::string>& availableTools) const {
  // A search waits for this, so it runs under SearchTimeout(), which is the smaller of two
  // settings: 10s and 1s give 1s.
  ZV_ASSIGN_OR_RETURN(auto j, chatJSON(ctx, UnderstandQueryPrompt(query, availableTools),
                                       kAnalyzeTemperature, 300, SearchTimeout()));
  auto s = ParseSearchIntent(j);
  if (!s) return Fail(parseFailure(s.error()));
  return s;
}

Result<ExpandedQuery> LLMClient::ExpandQuery(const LLMContext& ctx, std::string_view query) const {
  ZV_ASSIGN_OR_RETURN(auto j, chatJSON(ctx, ExpandQueryPrompt(query), kAnalyzeTemperature, 500,
                                       SearchTimeout()));
  auto q = ParseExpandedQuery(j);
  if (!q) return Fail(parseFailure(q.error()));
  // The user's own words stay, whatever the model calls the original.
  q->Original = std::string(query);
  return q;
}

// Only the order and the reasons change; each candidate keeps its score and sources. Where the
// model gives nothing usable, the candidates come back with the reasons they arrived with.
std::vector<RankedTool> LLMClient::RankTools(const LLMContext& ctx, std::string_view originalQuery,
                                             const ExpandedQuery& expanded,
                                             std::vector<RankedTool> candidates) const {
  if (candidates.empty()) return candidates;
  // There is nothing to order, so no request is made and a fixed reason is filled in.
  if (candidates.size() == 1) {
    candidates[0].Reason = std::string(kOnlyCandidateReason);
    return candidates;
  }
  Chat c = chat(ctx, RankToolsPrompt(originalQuery, expanded, candidates), kRankTemperature, 800,
                SearchTimeout());
  if (c.kind == Chat::Kind::kCallFailed || c.kind == Chat::Kind::kNoChoice) return candidates;
  // Starts out as the failure of a kBadContent chat. Unreadable content, broken JSON and malformed
  // entries thus all end in the one log line and fallback below.
  Result<std::vector<RankEntry>> entries = Fail(c.error);
  if (c.kind == Chat::Kind::kContent) {
    auto j = ParseBoundedJSON(unfenced(c.content));
    if (j) {
      entries = ParseRankEntries(*j);
    } else {
      entries = Fail(j.error());
    }
  }
  if (!entries) {
    base::Logf("Failed to parse rank results: {}", StripControlChars(entries.error().Text()));
    return candidates;
  }

  // Holds one number per entry in the same order, so the entry index that modelOrder returns also
  // finds the reason in entries.
  std::vector<long long> numbers;
  numbers.reserve(entries->size());
  for (const RankEntry& e : *entries) numbers.push_back(e.Index);
  std::vector<RankedTool> out;
  out.reserve(candidates.size());
  for (const Placed& p : modelOrder(numbers, candidates.size())) {
    RankedTool t = candidates[p.pos];
    t.Reason = p.entry ? (*entries)[*p.entry].Reason : std::string(kOtherCandidateReason);
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<SearchResult> LLMClient::RerankResults(const LLMContext& ctx, std::string_view query,
                                                   std::vector<SearchResult> candidates) const {
  // Zero or one result needs no ordering, which saves the request.
  if (candidates.size() <= 1) return candidates;
  Chat c = chat(ctx, RerankResultsPrompt(query, candidates), kRerankTemperature, 100,
                SearchTimeout());
  // Unlike RankTools, this logs a failed call. The error text needs no further stripping, since
  // chat has already done it.
  if (c.kind == Chat::Kind::kCallFailed) {
    base::Logf("LLM rerank failed, using original order: {}", c.error.Text());
    return candidates;
  }
  if (c.kind == Chat::Kind::kNoChoice) return candidates;
  Result<std::vector<long long>> order = Fail(c.error);
  if (c.kind == Chat::Kind::kContent) {
    // No fence removal here: only white space is trimmed.
    auto j = ParseBoundedJSON(TrimUnicodeSpace(c.content));
    if (j) {
      order = ParseRerankOrder(*j);
    } else {
      order = Fail(j.error());
    }
  }
  if (!order) {
    base::Logf("Failed to parse rerank response: {}", StripControlChars(order.error().Text()));
    return candidates;
  }

  // A list that names only some results is still usable: the order {2} for three results gives the
  // second, then the first and the third.
  std::vector<SearchResult> out;
  out.reserve(candidates.size());
  for (const Placed& p : modelOrder(*order, candidates.size())) out.push_back(candidates[p.pos]);
  return out;
}

}  // namespace zorvel::search
