// The names zorvel's MCP face gives tools: "server.tool" becomes a name
// every MCP client accepts (^[A-Za-z0-9_-]{1,64}$): the server and tool
// names joined by "__", each character outside that set replaced by "_".
// A name that would be longer than 64 characters, or that two tools would
// share, is cut to 55 characters and given "_" and 8 hex digits of a
// stable hash of "server.tool", so it stays the same from one list to the
// next. Only the table built from the catalogue maps a name back.
// Thread-safety: a NameTable is a plain value.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvel::mcpserver {

inline constexpr std::size_t kMaxToolName = 64;

struct ToolRef {
  std::string Server;
  std::string Tool;
};

// server + "__" + tool with the characters outside the set replaced; no
// length limit.
std::string JoinedName(const std::string& server, const std::string& tool);
// True for a name of 1 to 64 characters from [A-Za-z0-9_-].
bool IsValidToolName(const std::string& name);

class NameTable {
 public:
  // refs in catalogue order; a ref listed twice gets one name.
  static NameTable Build(const std::vector<ToolRef>& refs);

  // The name given to server.tool; nullopt when it is not in the table.
  std::optional<std::string> NameOf(const std::string& server, const std::string& tool) const;
  // The tool a name stands for; nullopt when no tool has that name.
  std::optional<ToolRef> Resolve(const std::string& name) const;
  std::size_t Size() const { return by_name_.size(); }

 private:
  std::map<std::string, ToolRef> by_name_;
  std::map<std::pair<std::string, std::string>, std::string> by_ref_;
};

}  // namespace zorvel::mcpserver
