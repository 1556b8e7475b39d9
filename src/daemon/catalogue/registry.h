// The tool registry: maps the names clients call tools by ("server.tool",
// or the bare tool name while only one server claims it) to the providing
// server and the tool's name there.
// Thread-safety: every public method may be called from any thread; one
// reader-writer lock guards the table, and no other lock is taken under it.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "errors/errors.h"

namespace zorvel::catalogue {

// Joins a server name and a tool name into the full name; never split again.
constexpr char kSeparator[] = ".";

struct ToolEntry {
  std::string Server;              // empty in an ambiguity marker
  std::string OriginalName;        // the tool's name on its server
  std::optional<base::Json> Tool;  // the MCP Tool object; absent in a marker
};

struct ResolvedTool {
  std::string Server;
  std::string Tool;  // the name to call on that server
};

class ToolRegistry {
 public:
  // Registers each tool (an MCP Tool object) under server.tool and under
  // its bare name; a bare name claimed twice becomes an ambiguity marker.
  // Tools without a text "name" are skipped.
  void Register(const std::string& server, const std::vector<base::Json>& tools);

  Result<ResolvedTool> Resolve(const std::string& name) const;

  // Full-name entries of one server / of every server, as copies, in key
  // order. Markers and bare names are never listed.
  std::vector<ToolEntry> List(const std::string& server) const;
  std::vector<ToolEntry> ListAll() const;

  // Drops the server's full names and the bare names it owns; markers stay
  // and are judged by the holders present when resolved.
  void Unregister(const std::string& server);

 private:
  // Distinct servers holding a tool of that name, in key order.
  // REQUIRES: mu_ held (shared or exclusive).
  std::vector<std::string> findServersWithTool(const std::string& toolName) const;

  mutable std::shared_mutex mu_;
  // Guarded by mu_. Ordered, so the holders of an ambiguous name (and
  // the suggested full name) come out the same on every run.
  std::map<std::string, ToolEntry> entries_;
};

}  // namespace zorvel::catalogue
