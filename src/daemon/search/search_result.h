// The hit record every search path returns (keyword index, smart search,
// graph scoring, event-bus retrieval), and its JSON form.
// Thread-safety: plain values.
#pragma once

#include <map>
#include <string>

#include "base/json.h"

namespace zorvel::search {

struct SearchResult {
  std::string DocumentId;  // full tool name, or the retriever's document id
  float Score = 0;         // larger is better; scales differ between sources
  std::string Content;     // the tool description
  // Display fields; sorted, as the JSON writer lists a key/value table.
  std::map<std::string, std::string> Fields;

  bool operator==(const SearchResult&) const = default;
};

// {"document_id", "score", "content" (left out when empty), "fields" (left
// out when empty)}.
base::Json SearchResultToJson(const SearchResult& r);

}  // namespace zorvel::search
