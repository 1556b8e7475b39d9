// Profiles: named views of the catalogue, so each MCP client sees only the
// tools it needs. A profile picks servers (absent: every server), then
// tools by globs over "server.tool" (allow absent: all of those servers'
// tools); a deny glob wins over allow. Prompts and resources go by server.
// Thread-safety: plain values and pure functions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace zorvel::config {

struct Profile {
  std::optional<std::vector<std::string>> Servers;
  std::optional<std::vector<std::string>> Allow;
  std::vector<std::string> Deny;
  bool operator==(const Profile&) const = default;
};

using Profiles = std::map<std::string, Profile>;

// "*" is any run of characters (dots too), "?" one character (a whole
// UTF-8 sequence); everything else stands for itself.
bool GlobMatch(std::string_view pattern, std::string_view text);

// True when the profile shows the tool.
bool ProfileAllowsTool(const Profile& p, std::string_view server, std::string_view tool);
// True when the profile shows the server's prompts and resources: the
// server is one of its servers, some allow glob can name one of its tools,
// and no deny glob names them all ("fs.*").
bool ProfileAllowsServer(const Profile& p, std::string_view server);

// A profile name: letters, digits, "-", "_" and "." (it travels in URLs
// and on command lines).
bool ValidProfileName(std::string_view name);

// The named profile; unknown: `unknown profile "x"` with the names defined.
Result<Profile> LookupProfile(const Profiles& profiles, const std::string& name);

}  // namespace zorvel::config
