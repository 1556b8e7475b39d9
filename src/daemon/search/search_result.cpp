/*
 * Turns one search hit into a JSON object: id and score are written for each hit, while content
 * and fields appear only when non-empty.
 */
#include "daemon/search/search_result.h"

namespace zorvel::search {

base::Json SearchResultToJson(const SearchResult& r) {
  base::Json j = base::Json::object();
  j["document_id"] = r.DocumentId;
  j["score"] = base::Float32Value(r.Score);
  if (!r.Content.empty()) j["content"] = r.Content;
  if (!r.Fields.empty()) {
    base::Json fields = base::Json::object();
    for (const auto& [k, v] : r.Fields) fields[k] = v;
    j["fields"] = std::move(fields);
  }
  return j;
}

}  // namespace zorvel::search
