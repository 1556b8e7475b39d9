#include "mcpserver/name_map.h"

#include <cstdint>
#include <cstdio>
#include <set>

namespace zorvel::mcpserver {
namespace {

bool allowed(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

std::string sanitize(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (!allowed(c)) c = '_';
  }
  return out;
}

// FNV-1a, 64 bits: stable across runs and builds, unlike std::hash.
uint64_t fnv1a(const std::string& s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

constexpr std::size_t kHashDigits = 8;
constexpr std::size_t kHashedPrefix = kMaxToolName - 1 - kHashDigits;
// Further salts tried when even a hashed name is taken; a clash needs two
// 32-bit hashes to meet, so one more try nearly always does.
constexpr int kMaxSalts = 16;

std::string hashedName(const std::string& joined, const ToolRef& ref, int salt) {
  std::string key = ref.Server + "." + ref.Tool;
  if (salt > 0) {
    // Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict) on
    // "#" + std::to_string(...).
    key += '#';
    key += std::to_string(salt);
  }
  const auto h = static_cast<uint32_t>(fnv1a(key) >> 32 ^ fnv1a(key));
  char hex[kHashDigits + 1];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(h));
  return joined.substr(0, kHashedPrefix) + "_" + hex;
}

}  // namespace

std::string JoinedName(const std::string& server, const std::string& tool) {
  return sanitize(server) + "__" + sanitize(tool);
}

bool IsValidToolName(const std::string& name) {
  if (name.empty() || name.size() > kMaxToolName) return false;
  for (char c : name) {
    if (!allowed(c)) return false;
  }
  return true;
}

NameTable NameTable::Build(const std::vector<ToolRef>& refs) {
  // Unique refs, in their first order.
  std::vector<ToolRef> unique;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& r : refs) {
    if (seen.insert({r.Server, r.Tool}).second) unique.push_back(r);
  }
  std::map<std::string, int> uses;
  for (const auto& r : unique) ++uses[JoinedName(r.Server, r.Tool)];

  NameTable t;
  std::vector<std::size_t> hashed;
  // Plain names first, so a hashed name never takes one of them.
  for (std::size_t i = 0; i < unique.size(); ++i) {
    const std::string joined = JoinedName(unique[i].Server, unique[i].Tool);
    if (joined.size() <= kMaxToolName && uses[joined] == 1) {
      t.by_name_[joined] = unique[i];
      t.by_ref_[{unique[i].Server, unique[i].Tool}] = joined;
    } else {
      hashed.push_back(i);
    }
  }
  for (std::size_t i : hashed) {
    const ToolRef& r = unique[i];
    const std::string joined = JoinedName(r.Server, r.Tool);
    for (int salt = 0; salt < kMaxSalts; ++salt) {
      std::string name = hashedName(joined, r, salt);
      if (t.by_name_.count(name) != 0) continue;
      t.by_name_[name] = r;
      t.by_ref_[{r.Server, r.Tool}] = std::move(name);
      break;
    }
  }
  return t;
}

std::optional<std::string> NameTable::NameOf(const std::string& server,
                                             const std::string& tool) const {
  auto it = by_ref_.find({server, tool});
  if (it == by_ref_.end()) return std::nullopt;
  return it->second;
}

std::optional<ToolRef> NameTable::Resolve(const std::string& name) const {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

}  // namespace zorvel::mcpserver
