/*
 * Keeps one table in which a tool appears under its full name and, while unclaimed by others,
 * under its bare name. Register writes both entries and turns a contested bare name into a marker
 * with no server. Resolve answers from an owned entry directly, but for a marker it searches the
 * table for the servers present at that moment, so Unregister need not repair markers.
 */
#include "daemon/catalogue/registry.h"

#include <mutex>

#include "base/text.h"

namespace zorvel::catalogue {
namespace {

// A full-name entry is the one stored under exactly server.tool. Matching
// the whole key (not only the "server." prefix) keeps a bare name such as
// "x.y" of server x from being listed a second time beside "x.x.y".
bool isFullNameEntry(const std::string& key, const ToolEntry& entry) {
  // The length test comes before the joined string is built, and also leaves out a tool with an
  // empty name, whose key ends at the separator.
  return !entry.Server.empty() && key.size() > entry.Server.size() + 1 &&
         key == entry.Server + kSeparator + entry.OriginalName;
}

}  // namespace

void ToolRegistry::Register(const std::string& server, const std::vector<base::Json>& tools) {
  std::unique_lock lock(mu_);
  for (const base::Json& tool : tools) {
    if (!tool.is_object() || !tool.contains("name") || !tool["name"].is_string()) continue;
    const std::string name = tool["name"].get<std::string>();
    entries_[server + kSeparator + name] = ToolEntry{server, name, tool};
    // A second claim makes a marker even when it comes from the same server. Resolve still works
    // then, because it finds that server as the single holder through its full name.
    auto [it, inserted] = entries_.try_emplace(name, ToolEntry{server, name, tool});
    if (!inserted) it->second = ToolEntry{"", name, std::nullopt};
  }
}

std::vector<std::string> ToolRegistry::findServersWithTool(const std::string& toolName) const {
  std::vector<std::string> servers;
  for (const auto& [key, entry] : entries_) {
    // Markers are skipped since they name no server. A server can match under both its full and
    // its bare key, hence the check for duplicates below.
    if (entry.Server.empty() || entry.OriginalName != toolName) continue;
    bool seen = false;
    for (const std::string& s : servers) seen = seen || s == entry.Server;
    if (!seen) servers.push_back(entry.Server);
  }
  return servers;
}

Result<ResolvedTool> ToolRegistry::Resolve(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return Failf("tool {} not found", base::Quote(name));
  const ToolEntry& entry = it->second;
  if (!entry.Server.empty()) return ResolvedTool{entry.Server, entry.OriginalName};
  const std::vector<std::string> holders = findServersWithTool(entry.OriginalName);
  if (holders.empty()) return Failf("tool {} not found", base::Quote(name));
  if (holders.size() == 1) return ResolvedTool{holders[0], entry.OriginalName};
  return Failf("tool {} is ambiguous, exists in multiple servers: {}. Use explicit name: {}{}{}",
               base::Quote(name), base::ListText(holders), holders[0], kSeparator, name);
}

std::vector<ToolEntry> ToolRegistry::List(const std::string& server) const {
  std::shared_lock lock(mu_);
  std::vector<ToolEntry> out;
  for (const auto& [key, entry] : entries_) {
    if (entry.Server == server && isFullNameEntry(key, entry)) out.push_back(entry);
  }
  return out;
}

std::vector<ToolEntry> ToolRegistry::ListAll() const {
  std::shared_lock lock(mu_);
  std::vector<ToolEntry> out;
  for (const auto& [key, entry] : entries_) {
    if (isFullNameEntry(key, entry)) out.push_back(entry);
  }
  return out;
}

void ToolRegistry::Unregister(const std::string& server) {
  std::unique_lock lock(mu_);
  // Markers have an empty Server, so they do not match a named server and stay in the table.
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.Server == server; });
}

}  // namespace zorvel::catalogue
