/*
 * Converts a tool's metadata record to and from JSON. Writing emits the four leading texts even
 * when empty and drops the rest when empty; reading goes key by key through two helpers that leave
 * a field at its default for an absent or null key, so a record written with omissions reads back
 * equal. The first value of a wrong type ends the read with an error.
 */
#include "daemon/search/tool_meta.h"

#include <fmt/format.h>

namespace zorvel::search {
namespace {

Status readText(const base::Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Failf("{} is not a text", key);
  *out = it->get<std::string>();
  return {};
}

Status readTexts(const base::Json& j, const char* key, std::vector<std::string>* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return Failf("{} is not a list of texts", key);
  out->clear();
  out->reserve(it->size());
  for (const auto& v : *it) {
    // One element that is not a string fails the whole list; out may by then hold the elements
    // before it.
    if (!v.is_string()) return Failf("{} is not a list of texts", key);
    out->push_back(v.get<std::string>());
  }
  return {};
}

}  // namespace

base::Json ToolMetaToJson(const ToolMeta& m) {
  base::Json j = base::Json::object();
  j["server"] = m.Server;
  j["name"] = m.Name;
  j["full_name"] = m.FullName;
  j["description"] = m.Description;
  if (!m.Tags.empty()) j["tags"] = m.Tags;
  if (!m.Domain.empty()) j["domain"] = m.Domain;
  if (!m.Complexity.empty()) j["complexity"] = m.Complexity;
  if (!m.Scenarios.empty()) j["scenarios"] = m.Scenarios;
  return j;
}

Result<ToolMeta> ToolMetaFromJson(const base::Json& j) {
  if (!j.is_object()) return Fail(Error("not an object"));
  ToolMeta m;
  ZV_TRY(readText(j, "server", &m.Server));
  ZV_TRY(readText(j, "name", &m.Name));
  ZV_TRY(readText(j, "full_name", &m.FullName));
  ZV_TRY(readText(j, "description", &m.Description));
  ZV_TRY(readTexts(j, "tags", &m.Tags));
  ZV_TRY(readText(j, "domain", &m.Domain));
  ZV_TRY(readText(j, "complexity", &m.Complexity));
  ZV_TRY(readTexts(j, "scenarios", &m.Scenarios));
  return m;
}

}  // namespace zorvel::search
