/*
 * Holds a tree of commands and the typed flags that each declares. Add links a child to its
 * parent, and lookups climb those links: a command's own flags come first, then the persistent
 * flags of its parents, nearest first. Flag::Set turns argument text into the typed value, and the
 * readers such as Bool and Int fetch it by name through the same lookup, so an inherited flag
 * reads like a local one. Until Set succeeds, a flag holds its default.
 */
#include "cmd/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zorvel::cmd {
namespace {

Result<bool> parseBool(std::string_view t) {
  for (std::string_view v : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (t == v) return true;
  }
  for (std::string_view v : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (t == v) return false;
  }
  return Failf("invalid syntax");
}

Result<int64_t> parseInt(std::string_view t, int64_t lo, int64_t hi) {
  int64_t v = 0;
  std::string_view digits = t;
  // from_chars accepts a leading minus but no plus, so the plus is removed here.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Syntax is judged before range. A number with twenty nines is consumed to its end and reported
  // as out of range, but with an "x" after it the pointer stops early and it is invalid syntax.
  if (digits.empty() || ec == std::errc::invalid_argument || ptr != digits.data() + digits.size()) {
    return Failf("invalid syntax");
  }
  if (ec == std::errc::result_out_of_range || v < lo || v > hi) return Failf("value out of range");
  return v;
}

Result<float> parseFloat32(std::string_view t) {
  const std::string text(t);
  // strtof skips leading white space, so " 1.5" has to be refused here. The copy above gives it
  // the terminated string it needs.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) {
    return Failf("invalid syntax");
  }
  char* end = nullptr;
  errno = 0;
  const float v = std::strtof(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return Failf("invalid syntax");
  // ERANGE is also set when a value is too small. Only overflow is refused: "1e50" fails, while
  // "1e-60" is accepted as a value at or near zero.
  if (errno == ERANGE && std::isinf(v)) return Failf("value out of range");
  return v;
}

}  // namespace

Status Flag::Set(std::string_view text) {
  Status st;
  switch (type) {
    case FlagType::kBool: {
      auto v = parseBool(text);
      if (v) bool_value = *v; else st = Fail(v.error());
      break;
    }
    case FlagType::kInt:
    case FlagType::kInt32: {
      const bool narrow = type == FlagType::kInt32;
      auto v = parseInt(text, narrow ? INT32_MIN : INT64_MIN, narrow ? INT32_MAX : INT64_MAX);
      if (v) int_value = *v; else st = Fail(v.error());
      break;
    }
    case FlagType::kFloat32: {
      auto v = parseFloat32(text);
      if (v) float_value = *v; else st = Fail(v.error());
      break;
    }
    case FlagType::kString:
      string_value = std::string(text);
      break;
  }
  // A failed parse leaves the stored value and changed as they were. The message reads like:
  // invalid argument "abc" for "-n, --count" flag: invalid syntax.
  if (!st) {
    const std::string shown =
        shorthand != 0 ? fmt::format("-{}, --{}", shorthand, name) : fmt::format("--{}", name);
    return Failf("invalid argument \"{}\" for \"{}\" flag: {}", text, shown, st.error().Text());
  }
  changed = true;
  return {};
}

std::string Flag::TypeName() const {
  switch (type) {
    case FlagType::kBool: return "";
    case FlagType::kInt: return "int";
    case FlagType::kInt32: return "int32";
    case FlagType::kFloat32: return "float32";
    case FlagType::kString: return "string";
  }
  return "";
}

// The parent owns the child, and the child points back without owning. A command must therefore
// stay at its address once it has children.
Command& Command::Add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Flag& Command::AddBool(std::string name, char shorthand, std::string usage) {
  Flag f;
  f.name = std::move(name), f.shorthand = shorthand, f.type = FlagType::kBool;
  f.usage = std::move(usage);
  return flags_.emplace_back(std::move(f));
}

Flag& Command::AddInt(std::string name, char shorthand, int64_t def, std::string usage) {
  Flag f;
  f.name = std::move(name), f.shorthand = shorthand, f.type = FlagType::kInt;
  f.usage = std::move(usage), f.int_value = def;
  // A zero default leaves default_text empty, so help can tell it from a default worth showing.
  if (def != 0) f.default_text = std::to_string(def);
  return flags_.emplace_back(std::move(f));
}

Flag& Command::AddInt32(std::string name, char shorthand, int32_t def, std::string usage) {
  Flag& f = AddInt(std::move(name), shorthand, def, std::move(usage));
  // Only the type differs from AddInt: the value shares int_value, and Set applies the 32-bit
  // limits when it sees this type.
  f.type = FlagType::kInt32;
  return f;
}

Flag& Command::AddFloat32(std::string name, char shorthand, float def, std::string usage) {
  Flag f;
  f.name = std::move(name), f.shorthand = shorthand, f.type = FlagType::kFloat32;
  f.usage = std::move(usage), f.float_value = def;
  if (def != 0) f.default_text = fmt::format("{}", def);
  return flags_.emplace_back(std::move(f));
}

Flag& Command::AddString(std::string name, char shorthand, std::string def, std::string usage) {
  Flag f;
  f.name = std::move(name), f.shorthand = shorthand, f.type = FlagType::kString;
  f.usage = std::move(usage), f.string_value = def;
  if (!def.empty()) f.default_text = fmt::format("\"{}\"", def);
  return flags_.emplace_back(std::move(f));
}

// Call it right after adding the flag. It needs at least one flag, and it records the name, so
// persistence is later decided by name within this command.
void Command::MakeLastPersistent() { persistent_.push_back(flags_.back().name); }

bool Command::IsPersistent(const Flag& f) const {
  return std::find(persistent_.begin(), persistent_.end(), f.name) != persistent_.end();
}

Flag* Command::FindFlag(std::string_view name) {
  return const_cast<Flag*>(static_cast<const Command*>(this)->FindFlag(name));
}

const Flag* Command::FindFlag(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (const auto& f : c->flags_) {
      if (f.name == name && c->IsPersistent(f)) return &f;
    }
  }
  return nullptr;
}

// ch must not be 0: that value marks a flag without a shorthand, and the first such flag would
// match.
Flag* Command::FindShorthand(char ch) {
  for (auto& f : flags_) {
    if (f.shorthand == ch) return &f;
  }
  for (Command* c = parent_; c != nullptr; c = c->parent_) {
    for (auto& f : c->flags_) {
      if (f.shorthand == ch && c->IsPersistent(f)) return &f;
    }
  }
  return nullptr;
}

// The readers return false, zero or an empty text for an unknown name, so a misspelt flag name
// raises no error.
bool Command::Bool(std::string_view name) const {
  const Flag* f = FindFlag(name);
  return f != nullptr && f->bool_value;
}
int64_t Command::Int(std::string_view name) const {
  const Flag* f = FindFlag(name);
  return f != nullptr ? f->int_value : 0;
}
float Command::Float(std::string_view name) const {
  const Flag* f = FindFlag(name);
  return f != nullptr ? f->float_value : 0;
}
std::string Command::String(std::string_view name) const {
  const Flag* f = FindFlag(name);
  return f != nullptr ? f->string_value : std::string();
}
bool Command::Changed(std::string_view name) const {
  const Flag* f = FindFlag(name);
  return f != nullptr && f->changed;
}

// The use line "login <server>" gives "login"; without a space, npos keeps the whole text.
std::string Command::Name() const { return use_.substr(0, use_.find(' ')); }

std::string Command::Path() const {
  return parent_ == nullptr ? Name() : parent_->Path() + " " + Name();
}

Command* Command::FindChild(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

bool Command::HasVisibleChildren() const {
  return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return !c->hidden_; });
}

std::vector<const Flag*> Command::InheritedFlags() const {
  std::vector<const Flag*> out;
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (const auto& f : c->flags_) {
      if (!c->IsPersistent(f)) continue;
      // Compared by address: if this command or a nearer parent defines the same name, FindFlag
      // returns that other flag and this one is left out. The list thus holds just the flags a
      // lookup by name would reach.
      if (FindFlag(f.name) != &f) continue;  // shadowed by a nearer definition
      out.push_back(&f);
    }
  }
  return out;
}

}  // namespace zorvel::cmd
