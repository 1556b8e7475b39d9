// Reading what a chat-completions service and its model answer: the reply
// envelope, the model's content with its code fence, and the records the
// prompts ask for. Model output is untrusted, so texts lose their control
// characters, sizes are capped, and a value of the wrong JSON type fails
// the whole record. Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "daemon/search/llm_client.h"
#include "errors/errors.h"

namespace zorvel::search {

// The deepest nesting accepted in a reply body or in the model's JSON.
inline constexpr int kMaxReplyDepth = 64;
// The most bytes of the service's own error message kept in an error text.
inline constexpr std::size_t kMaxServiceMessageBytes = 300;

// The content without a leading "```json" (only at the first byte, and only
// when the content is longer than 6 bytes) and then without a trailing
// "```" (only when what is left is longer than 2 bytes). Byte for byte:
// nothing is trimmed first.
std::string_view StripCodeFence(std::string_view content);

// s without C0 and C1 control characters and DEL (ESC included; line feed
// and tab too), with invalid UTF-8 replaced by U+FFFD.
std::string StripControlChars(std::string_view s);

// The longest prefix of s of at most maxBytes that does not split a
// character.
std::string_view CutUtf8(std::string_view s, std::size_t maxBytes);

// base::ParseJSON, refused when arrays and objects nest deeper than
// kMaxReplyDepth.
Result<base::Json> ParseBoundedJSON(std::string_view text);

// What one reply body says.
struct ChatReply {
  enum class Kind {
    kContent,     // Content holds the first choice's content text
    kError,       // the call failed: Why says why (status, service message)
    kNoChoice,    // no choices
    kBadContent,  // the first choice has no text content: Why says why
  };
  Kind kind = Kind::kError;
  std::string Content;
  std::string Why;
};

// Reads a reply. A status outside 2xx, or an "error" member, is kError
// carrying "HTTP <status>" and at most 300 bytes of the service's message
// (control characters stripped, every occurrence of apiKey replaced).
ChatReply ReadChatReply(long status, std::string_view body, std::string_view apiKey);

// The model's JSON for each operation. Unknown keys are ignored; absent or
// null keys leave fields empty; any other type is an error naming the key.
Result<ToolAnalysis> ParseToolAnalysis(const base::Json& j);
// Relations from a tool to itself are dropped; at most 500 are kept.
Result<std::vector<ToolRelation>> ParseToolRelations(const base::Json& j);
Result<SearchIntent> ParseSearchIntent(const base::Json& j);
// Original is left empty; the caller sets it.
Result<ExpandedQuery> ParseExpandedQuery(const base::Json& j);

// One entry of the ranking reply; Index is 0 when the entry has none.
struct RankEntry {
  long long Index = 0;  // as the model wrote it; 1-based; may be out of range
  std::string Reason;
};
// Each entry must be an object whose "index" is a JSON integer.
Result<std::vector<RankEntry>> ParseRankEntries(const base::Json& j);
// An array of JSON integers.
Result<std::vector<long long>> ParseRerankOrder(const base::Json& j);

}  // namespace zorvel::search
