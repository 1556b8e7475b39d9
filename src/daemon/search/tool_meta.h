// A tool's analysed metadata: the tool graph's vertex record, also carried
// by the recall records. Thread-safety: plain values.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "errors/errors.h"

namespace zorvel::search {

struct ToolMeta {
  std::string Server;
  std::string Name;      // the tool's name on its server
  std::string FullName;  // Server + "." + Name; identity of the record
  std::string Description;
  std::vector<std::string> Tags;  // from the analysis
  std::string Domain;             // free text, e.g. "file-system"
  std::string Complexity;         // "basic", "intermediate", "advanced"; not validated
  std::vector<std::string> Scenarios;

  bool operator==(const ToolMeta&) const = default;
};

// Keys "server", "name", "full_name", "description", then "tags",
// "domain", "complexity" and "scenarios", each left out when empty.
base::Json ToolMetaToJson(const ToolMeta& m);

// Reads the object ToolMetaToJson writes. Unknown keys are ignored; an
// absent or null key leaves the field empty; a value of another type, or
// a non-object, is an error naming the key.
Result<ToolMeta> ToolMetaFromJson(const base::Json& j);

}  // namespace zorvel::search
