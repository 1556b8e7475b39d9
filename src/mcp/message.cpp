#include "mcp/message.h"

#include <utility>

namespace zorvel::mcp {
namespace {

// The error response standing in for a refused response; nullopt for what
// is not a response.
std::optional<base::Json> refused(const base::Json& m, const std::string& why) {
  if (!m.is_object() || m.contains("method") || !m.contains("id")) return std::nullopt;
  return base::Json{
      {"jsonrpc", "2.0"},
      {"id", m["id"]},
      {"error", {{"code", kCodeRefusedResponse}, {"message", "response refused: " + why}}}};
}

}  // namespace

std::optional<base::Json> DecodeServerMessage(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (parsed) return std::move(*parsed);
  bool too_deep = false;
  auto envelope = base::ParseJSONTruncated(text, &too_deep);
  if (!envelope || !too_deep) return std::nullopt;
  const std::string why = parsed.error().Text();
  if (!envelope->is_array()) return refused(*envelope, why);
  base::Json batch = base::Json::array();
  for (const auto& m : *envelope) {
    if (auto r = refused(m, why)) batch.push_back(std::move(*r));
  }
  if (batch.empty()) return std::nullopt;
  return batch;
}

}  // namespace zorvel::mcp
