/*
 * Turns the raw answer of a chat-completions service into typed records in two stages.
 * ReadChatReply first judges the HTTP status and the envelope and hands out the first choice's
 * content unchanged; once that content has lost its code fence and been parsed by
 * ParseBoundedJSON, a Parse function for the operation reads the fields. Those functions share
 * readText and readTexts, so an absent or null key leaves its field alone, a wrong type fails the
 * whole record, and kept texts lose their control characters. Nothing is shared between calls.
 */
#include "daemon/search/llm_reply.h"

#include <fmt/format.h>

#include <climits>

#include "base/text.h"

namespace zorvel::search {
namespace {

constexpr std::string_view kOpenFence = "```json";
constexpr std::string_view kCloseFence = "```";

// Lists and texts over these caps are shortened, not refused: a reply with 20 tags yields its
// first 16.
constexpr std::size_t kMaxTags = 16;
constexpr std::size_t kMaxTagBytes = 64;
constexpr std::size_t kMaxWordBytes = 64;  // domain, complexity
constexpr std::size_t kMaxScenarios = 8;
constexpr std::size_t kMaxScenarioBytes = 256;
constexpr std::size_t kMaxRelations = 500;

// C0, DEL and C1. The upper bound is exclusive because U+00A0, the no-break space, is text.
bool isControl(char32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0); }

// One code point at s[i]; invalid is set for a byte that starts no valid
// sequence.
std::size_t decode(std::string_view s, std::size_t i, char32_t* cp, bool* invalid) {
  // A U+FFFD that is really in the text takes three bytes, so the value alone proves no error;
  // only with a length of one byte does it mark a bad byte.
  const std::size_t n = base::DecodeUtf8(s, i, cp);
  *invalid = *cp == 0xFFFD && n == 1;
  return n;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A model text as kept: no control characters, at most maxBytes (0: any).
std::string cleanText(std::string_view s, std::size_t maxBytes = 0) {
  std::string out = StripControlChars(s);
  // Cut after stripping, so that removed characters do not count towards the cap. CutUtf8 returns
  // a view into out, and only its length is used.
  if (maxBytes > 0) out.resize(CutUtf8(out, maxBytes).size());
  return out;
}

Status readText(const base::Json& j, const char* key, std::string* out, std::size_t maxBytes = 0) {
  auto it = j.find(key);
  // *out keeps what it held, so a caller's default survives an absent key.
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Failf("\"{}\" is not a text", key);
  *out = cleanText(it->get_ref<const std::string&>(), maxBytes);
  return {};
}

// maxItems, maxBytes: 0 for no cap. present tells an absent or null list
// from an empty one.
Status readTexts(const base::Json& j, const char* key, std::vector<std::string>* out,
                 std::size_t maxItems = 0, std::size_t maxBytes = 0, bool* present = nullptr) {
  auto it = j.find(key);
  if (present != nullptr) *present = false;
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return Failf("\"{}\" is not a list of texts", key);
  // Reached only for a real list. With an absent or null key the old contents of *out remain, so a
  // caller reusing a vector must clear it itself.
  out->clear();
  for (const auto& v : *it) {
    // Elements past maxItems are still checked: with a cap of 16, a number in 17th place fails the
    // record.
    if (!v.is_string()) return Failf("\"{}\" is not a list of texts", key);
    if (maxItems == 0 || out->size() < maxItems) {
      out->push_back(cleanText(v.get_ref<const std::string&>(), maxBytes));
    }
  }
  if (present != nullptr) *present = true;
  return {};
}

Status requireObject(const base::Json& j) {
  if (!j.is_object()) return Fail(Error("not a JSON object"));
  return {};
}

// An integer the model wrote, as a signed value; values past the signed
// range read as 0, which no 1-based position matches.
bool readInteger(const base::Json& v, long long* out) {
  // Must come first: the library counts unsigned numbers as integers too, so the branch below
  // would also take them and convert a value such as 2^63 without the range check.
  if (v.is_number_unsigned()) {
    const auto u = v.get<unsigned long long>();
    *out = u > static_cast<unsigned long long>(LLONG_MAX) ? 0 : static_cast<long long>(u);
    return true;
  }
  if (v.is_number_integer()) {
    *out = v.get<long long>();
    return true;
  }
  return false;
}

// The service's own words about a failure: {"error": {"message": ...}},
// {"error": "..."} or {"message": ...}; else the body when it is not JSON.
std::string serviceMessage(const base::Json* parsed, std::string_view body) {
  // Returned as received; callError does the cleaning and the cutting.
  if (parsed == nullptr) return std::string(body);
  if (!parsed->is_object()) return "";
  auto err = parsed->find("error");
  if (err != parsed->end()) {
    if (err->is_string()) return err->get<std::string>();
    if (err->is_object()) {
      auto m = err->find("message");
      if (m != err->end() && m->is_string()) return m->get<std::string>();
    }
    // An "error" member without a usable text ends the search: a "message" beside it is not tried,
    // and the caller reports the status alone.
    return "";
  }
  auto m = parsed->find("message");
  if (m != parsed->end() && m->is_string()) return m->get<std::string>();
  return "";
}

std::string redact(std::string text, std::string_view secret) {
  // An empty text is found at every position, and each replacement would lengthen the text by five
  // bytes, so the loop would never end.
  if (secret.empty()) return text;
  // The search resumes after the five bytes just written, so the replacement itself is never
  // searched and the loop ends even for a key made of x's.
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + 5)) {
    text.replace(at, secret.size(), "xxxxx");
  }
  return text;
}

std::string callError(long status, std::string_view message, std::string_view apiKey) {
  // The key is replaced before the cut so that no part of it survives.
  std::string m = cleanText(redact(std::string(message), apiKey));
  // Line feeds and tabs are already gone, so spaces are the only padding left to trim. Leading
  // ones go before the cut so that they use up none of the 300 bytes; trailing ones go after it,
  // since the cut can expose a new one.
  const auto first = m.find_first_not_of(' ');
  m = first == std::string::npos ? "" : m.substr(first);
  m.resize(CutUtf8(m, kMaxServiceMessageBytes).size());
  while (!m.empty() && m.back() == ' ') m.pop_back();
  if (m.empty()) return fmt::format("HTTP {}", status);
  return fmt::format("HTTP {}: {}", status, m);
}

}  // namespace

std::string_view StripCodeFence(std::string_view content) {
  if (content.size() > 6 && base::HasPrefix(content, kOpenFence)) {
    content.remove_prefix(kOpenFence.size());
  }
  // Looks at what the first step left, so "```json```" becomes "```" and then empty. The size test
  // keeps the subtraction from wrapping below zero.
  if (content.size() > 2 && content.substr(content.size() - kCloseFence.size()) == kCloseFence) {
    content.remove_suffix(kCloseFence.size());
  }
  return content;
}

std::string StripControlChars(std::string_view s) {
  std::string out;
  // Only a first guess: each invalid byte becomes three, so the result can be longer than s.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    bool invalid = false;
    const std::size_t n = decode(s, i, &cp, &invalid);
    if (invalid) {
      out += kReplacement;
    } else if (!isControl(cp)) {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string_view CutUtf8(std::string_view s, std::size_t maxBytes) {
  // The result points into s and is valid only as long as the text behind s.
  return s.substr(0, base::Utf8PrefixLen(s, maxBytes));
}

Result<base::Json> ParseBoundedJSON(std::string_view text) {
  auto j = base::ParseJSON(text, kMaxReplyDepth);
  if (j) return j;
  // The library's "[json.exception.parse_error.101] " says nothing to a user.
  std::string why = j.error().Text();
  if (base::HasPrefix(why, "[json.exception.")) {
    // Removes everything up to and including "] ", so the text starts with the library's plain
    // description. Without that mark the message stays whole.
    const auto end = why.find("] ");
    if (end != std::string::npos) why.erase(0, end + 2);
  }
  return Fail(Error(why));
}

ChatReply ReadChatReply(long status, std::string_view body, std::string_view apiKey) {
  // r starts as kError, so the early returns below need to set only Why.
  ChatReply r;
  auto parsed = ParseBoundedJSON(body);
  // Null when the body is not JSON. It points into parsed, which has to stay alive while j is
  // used.
  const base::Json* j = parsed ? &*parsed : nullptr;
  // The status is judged before the JSON, because a failing service may send plain text: status
  // 500 with body "upstream failed" gives "HTTP 500: upstream failed".
  if (status < 200 || status > 299) {
    r.Why = callError(status, serviceMessage(j, body), apiKey);
    return r;
  }
  if (j == nullptr) {
    r.Why = fmt::format("invalid response body: {}", cleanText(parsed.error().Text()));
    return r;
  }
  if (!j->is_object()) {
    r.Why = "invalid response body: not a JSON object";
    return r;
  }
  auto err = j->find("error");
  // A null "error" counts as none; any other value fails the call even when the status is 200.
  if (err != j->end() && !err->is_null()) {
    r.Why = callError(status, serviceMessage(j, body), apiKey);
    return r;
  }
  auto choices = j->find("choices");
  // Absent, null and empty all mean that no answer was given, which is a kind of its own and
  // carries no Why.
  if (choices == j->end() || choices->is_null() || (choices->is_array() && choices->empty())) {
    r.kind = ChatReply::Kind::kNoChoice;
    return r;
  }
  if (!choices->is_array()) {
    r.Why = "invalid response body: \"choices\" is not a list";
    return r;
  }
  // The envelope is sound from here on, so what fails below is blamed on the content and not on
  // the call.
  r.kind = ChatReply::Kind::kBadContent;
  const base::Json& first = choices->front();
  // The order matters: reading a missing key of a const JSON object with [] is undefined, so
  // contains has to be asked first.
  if (!first.is_object() || !first.contains("message") || !first["message"].is_object()) {
    r.Why = "the first choice has no message";
    return r;
  }
  const base::Json& message = first["message"];
  auto content = message.find("content");
  if (content == message.end() || !content->is_string()) {
    r.Why = "the first choice's content is not a text";
    return r;
  }
  r.kind = ChatReply::Kind::kContent;
  // Kept raw, since StripCodeFence compares byte for byte; the texts inside are cleaned later,
  // when the Parse functions read them.
  r.Content = content->get<std::string>();
  return r;
}

Result<ToolAnalysis> ParseToolAnalysis(const base::Json& j) {
  ZV_TRY(requireObject(j));
  ToolAnalysis a;
  ZV_TRY(readTexts(j, "tags", &a.Tags, kMaxTags, kMaxTagBytes));
  ZV_TRY(readText(j, "domain", &a.Domain, kMaxWordBytes));
  ZV_TRY(readText(j, "complexity", &a.Complexity, kMaxWordBytes));
  ZV_TRY(readTexts(j, "scenarios", &a.Scenarios, kMaxScenarios, kMaxScenarioBytes));
  return a;
}

Result<std::vector<ToolRelation>> ParseToolRelations(const base::Json& j) {
  if (!j.is_array()) return Fail(Error("not a JSON array"));
  std::vector<ToolRelation> out;
  for (const auto& v : j) {
    if (!v.is_object()) return Fail(Error("a relation is not a JSON object"));
    ToolRelation r;
    ZV_TRY(readText(v, "from", &r.From));
    ZV_TRY(readText(v, "to", &r.To));
    ZV_TRY(readText(v, "type", &r.Type));
    ZV_TRY(readText(v, "reason", &r.Reason));
    // Compared after cleaning. An entry with neither "from" nor "to" has two empty ends and is
    // dropped too. The loop goes on after 500 kept relations, so a malformed later entry still
    // fails the reply.
    if (r.From == r.To || out.size() >= kMaxRelations) continue;
    out.push_back(std::move(r));
  }
  return out;
}

Result<SearchIntent> ParseSearchIntent(const base::Json& j) {
  ZV_TRY(requireObject(j));
  SearchIntent s;
  // No caps are passed here, so lists and texts keep their full length and lose only control
  // characters.
  ZV_TRY(readTexts(j, "keywords", &s.Keywords));
  ZV_TRY(readText(j, "domain", &s.Domain));
  ZV_TRY(readText(j, "intent_type", &s.IntentType));
  ZV_TRY(readTexts(j, "suggested", &s.Suggested));
  ZV_TRY(readText(j, "reasoning", &s.Reasoning));
  return s;
}

Result<ExpandedQuery> ParseExpandedQuery(const base::Json& j) {
  ZV_TRY(requireObject(j));
  ExpandedQuery q;
  std::vector<std::string> list;
  bool present = false;
  ZV_TRY(readTexts(j, "keywords", &list, 0, 0, &present));
  // An empty list still sets the field, which keeps "the model gave none" apart from "the model
  // did not say".
  if (present) q.Keywords = std::move(list);
  // A moved-from vector has no promised contents, and readTexts leaves it alone when the key is
  // absent.
  list.clear();
  ZV_TRY(readTexts(j, "expanded_terms", &list, 0, 0, &present));
  if (present) q.ExpandedTerms = std::move(list);
  ZV_TRY(readText(j, "intent_type", &q.IntentType));
  ZV_TRY(readText(j, "domain", &q.Domain));
  return q;
}

Result<std::vector<RankEntry>> ParseRankEntries(const base::Json& j) {
  if (!j.is_array()) return Fail(Error("not a JSON array"));
  std::vector<RankEntry> out;
  for (const auto& v : j) {
    if (!v.is_object()) return Fail(Error("a ranking entry is not a JSON object"));
    RankEntry e;
    auto idx = v.find("index");
    // A missing or null index leaves 0, which matches no 1-based position; the entry still keeps
    // its place in the list. Repeated or out-of-range numbers pass through unchanged.
    if (idx != v.end() && !idx->is_null() && !readInteger(*idx, &e.Index)) {
      return Fail(Error("\"index\" is not an integer"));
    }
    ZV_TRY(readText(v, "reason", &e.Reason));
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<long long>> ParseRerankOrder(const base::Json& j) {
  if (!j.is_array()) return Fail(Error("not a JSON array"));
  std::vector<long long> out;
  for (const auto& v : j) {
    long long n = 0;
    // Only the JSON type is checked: 2.0 is a floating-point number and fails the list, while -1
    // or a repeated position is kept.
    if (!readInteger(v, &n)) return Fail(Error("not a list of integers"));
    out.push_back(n);
  }
  return out;
}

}  // namespace zorvel::search
