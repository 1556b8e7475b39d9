/*
 * Decides which tools and servers a profile shows by running its globs as small state machines
 * over "server.tool". Both checks share statesAfter: GlobMatch asks whether the end state is
 * reached after the full name, while ProfileAllowsServer stops after "server." and examines the
 * states that remain. In Servers and Allow an absent list lets everything through, but a present,
 * empty list lets nothing through.
 */
#include "config/profiles.h"

#include <algorithm>

#include "base/text.h"

namespace zorvel::config {
namespace {

// The text cut into characters: a lead byte with its continuation bytes.
std::vector<std::string_view> characters(std::string_view s) {
  // The views point into s, which must outlive the result. Each step takes at least one byte, so a
  // stray continuation byte at the start cannot stall the loop.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i + 1;
    while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The glob's positions reachable after reading text (a set of states of
// its automaton; index pattern.size() is the end). Linear in both lengths
// per character, so a hostile name cannot make it blow up.
std::vector<bool> statesAfter(const std::vector<std::string_view>& pattern, std::string_view text) {
  const std::size_t n = pattern.size();
  std::vector<bool> at(n + 1, false);
  // A "*" may match nothing, so its state also opens the next one. Going upward lets one pass
  // cross a run of stars: in "**" state 0 opens 1, then 1 opens 2.
  const auto close = [&](std::vector<bool>& s) {
    for (std::size_t i = 0; i < n; ++i) {
      if (s[i] && pattern[i] == "*") s[i + 1] = true;
    }
  };
  at[0] = true;
  close(at);
  // For "a*b" over "aXb": "a" leads to states 1 and 2, "X" keeps both through the star, and "b"
  // adds state 3, the end, so the text matches.
  for (std::string_view c : characters(text)) {
    std::vector<bool> next(n + 1, false);
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!at[i]) continue;
      if (pattern[i] == "*") {
        next[i] = true;
        any = true;
      } else if (pattern[i] == "?" || pattern[i] == c) {
        next[i + 1] = true;
        any = true;
      }
    }
    // No state is left, so no further text can match; next is all false here.
    if (!any) return next;
    close(next);
    at = std::move(next);
  }
  return at;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view text) {
  const auto p = characters(pattern);
  return statesAfter(p, text)[p.size()];
}

bool ProfileAllowsTool(const Profile& p, std::string_view server, std::string_view tool) {
  if (p.Servers && !contains(*p.Servers, server)) return false;
  const std::string full = std::string(server) + "." + std::string(tool);
  // none_of holds for an empty list, so a present but empty Allow refuses every tool, while an
  // empty Deny refuses none.
  if (p.Allow && std::none_of(p.Allow->begin(), p.Allow->end(),
                              [&](const std::string& g) { return GlobMatch(g, full); })) {
    return false;
  }
  return std::none_of(p.Deny.begin(), p.Deny.end(),
                      [&](const std::string& g) { return GlobMatch(g, full); });
}

bool ProfileAllowsServer(const Profile& p, std::string_view server) {
  if (p.Servers && !contains(*p.Servers, server)) return false;
  const std::string prefix = std::string(server) + ".";
  // Any state left after the prefix can still match some tool name.
  const auto canName = [&](const std::string& g) {
    const auto chars = characters(g);
    const auto s = statesAfter(chars, prefix);
    return std::find(s.begin(), s.end(), true) != s.end();
  };
  // A state followed by nothing but "*" matches every tool name.
  const auto namesAll = [&](const std::string& g) {
    const auto chars = characters(g);
    const auto s = statesAfter(chars, prefix);
    for (std::size_t i = 0; i < chars.size(); ++i) {
      // "web.*" after "web." stands at its star, so it covers all the names. "web.get*" stands at
      // "g" and does not. The end state is outside the loop, as it matches only an empty tool
      // name.
      if (s[i] && std::all_of(chars.begin() + static_cast<std::ptrdiff_t>(i), chars.end(),
                              [](std::string_view c) { return c == "*"; })) {
        return true;
      }
    }
    return false;
  };
  if (p.Allow && std::none_of(p.Allow->begin(), p.Allow->end(), canName)) return false;
  return std::none_of(p.Deny.begin(), p.Deny.end(), namesAll);
}

bool ValidProfileName(std::string_view name) {
  // all_of is true for an empty range, so the empty name needs its own refusal.
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

Result<Profile> LookupProfile(const Profiles& profiles, const std::string& name) {
  auto it = profiles.find(name);
  if (it != profiles.end()) return it->second;
  std::string known;
  // The map is ordered by key, so the names are listed in ascending order.
  for (const auto& [n, p] : profiles) known += (known.empty() ? "" : ", ") + n;
  if (known.empty()) {
    return Failf("unknown profile {} (no profiles are defined in the settings file)",
                 base::Quote(name));
  }
  return Failf("unknown profile {} (defined: {})", base::Quote(name), known);
}

}  // namespace zorvel::config
