// Reading and writing the settings text. Reading walks the YAML tree by
// hand so that unknown keys are skipped, a value of the wrong kind names its
// line and key, and a plain number never passes for a duration. Writing is
// done by hand too: the layout (four-space indentation, fixed key order,
// sections left out when empty) is part of the file format.
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <exception>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/text.h"
#include "config/settings.h"

namespace zorvel::config {
namespace {

// yaml-cpp reports the tag "?" for a plain untagged scalar and "!" for a quoted one. These long
// forms appear only when the text carries an explicit tag such as !!int.
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// True for a plain scalar that YAML readers take as a number: decimal,
// hexadecimal, octal, exponent and sexagesimal forms, .inf and .nan. Errs
// on the side of "number" so the writer quotes anything doubtful.
bool looksNumeric(std::string_view s) {
  // One sign is dropped first, so "-5" is judged as "5" and a lone "+" becomes empty and is not a
  // number.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  const std::string lower = base::ToLower(s);
  if (lower == ".inf" || lower == ".nan") return true;
  bool digit = false;
  for (char c : lower) {
    if (isDigit(c)) {
      digit = true;
    } else if (std::string_view("._:+-eoxabcdf").find(c) == std::string_view::npos) {
      return false;
    }
  }
  // The loop also lets letters such as "cafe1" through, so the first character decides: "12:30",
  // "0x1F" and "1.2.3" count as numbers, while "cafe1" does not. A string without any digit, such
  // as "deaf", is never one here.
  return digit && (isDigit(lower[0]) || lower[0] == '.');
}

bool allIn(std::string_view s, std::string_view set) {
  // Empty input fails, so a bare prefix such as "0x" is not taken for a number by the caller.
  if (s.empty()) return false;
  for (char c : s) {
    if (set.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// True when a plain scalar resolves to an integer or a float under YAML's
// core schema (also the 0b form and "_" separators some readers accept).
bool resolvesToNumber(std::string_view s) {
  if (base::HasPrefix(s, "0x")) return allIn(s.substr(2), "0123456789abcdefABCDEF_");
  if (base::HasPrefix(s, "0o")) return allIn(s.substr(2), "01234567_");
  if (base::HasPrefix(s, "0b")) return allIn(s.substr(2), "01_");
  std::string_view t = s;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  const std::string lower = base::ToLower(t);
  // Equal sizes mean that no sign was removed: "-.inf" is a number, but "-.nan" is not.
  if (lower == ".inf" || (t.size() == s.size() && lower == ".nan")) return true;
  std::size_t i = 0;
  bool digits = false;
  // Consumes digits from position i, and underscores once a digit has been seen. The digits flag
  // carries over from the integer part to the fraction, so "5." and ".5" both pass, while "." and
  // "_1" fail.
  auto run = [&] {
    while (i < t.size() && (isDigit(t[i]) || (t[i] == '_' && digits))) digits |= isDigit(t[i++]);
  };
  // For "1_000.5e-3" the first run takes "1_000", the second takes "5", and the exponent part
  // takes "e-3", which reaches the end at 10 characters. For "45s" the scan stops at index 2 of 3,
  // so it is not a number and can still be a duration.
  run();
  if (i < t.size() && t[i] == '.') {
    ++i;
    run();
  }
  if (!digits) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const std::size_t first = i;
    while (i < t.size() && isDigit(t[i])) ++i;
    // An exponent needs at least one digit, so "1e" and "1e+" remain text.
    if (i == first) return false;
  }
  return i == t.size();
}

// True for a plain scalar that YAML readers take as null or a boolean.
bool looksReserved(std::string_view s) {
  static constexpr std::string_view kWords[] = {
      "~", "null", "y", "yes", "n", "no", "true", "false", "on", "off",
  };
  // The whole word is compared without regard to case: "No" and "OFF" match, "nobody" does not.
  const std::string lower = base::ToLower(s);
  for (std::string_view w : kWords) {
    if (lower == w) return true;
  }
  return false;
}

// Whether s may be written without quotes and read back as the same text.
bool plainSafe(std::string_view s) {
  // Empty text has to be quoted because a key with nothing after it reads back as null, and the
  // readers leave a field untouched on null. This test also makes the front() and back() calls
  // below valid.
  if (s.empty() || looksNumeric(s) || resolvesToNumber(s) || looksReserved(s)) return false;
  // These characters can start other YAML syntax, for example "*" for an alias or "[" for a flow
  // list. Some would be legal before certain letters, but text that begins with one is quoted
  // regardless.
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) {
    return false;
  }
  // A YAML reader strips spaces around a plain scalar, and a trailing colon would turn the text
  // into a mapping key.
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) {
    return false;
  }
  for (char c : s) {
    // Plain char may be signed. Without the cast, UTF-8 bytes from 0x80 up could be negative and
    // pass for control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

// Builds a double-quoted YAML scalar, the style in which backslash escapes are understood. Bytes
// above 0x7F are copied unchanged, so UTF-8 text stays readable.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Remaining control characters become two-digit hex escapes: byte 0x1B is written as \x1b.
        if (u < 0x20 || u == 0x7F) {
          out += fmt::format("\\x{:02x}", u);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Used for profile names as well as values, since a key such as "on" or "1.0" needs the same
// quoting as a value.
std::string textValue(std::string_view s) { return plainSafe(s) ? std::string(s) : quoted(s); }

std::string floatValue(float f) {
  // The special values are handled before formatting because fmt would write "nan" and "inf",
  // which YAML takes as ordinary text. Finite values get the shortest form that reads back to the
  // same float, so 0.7f gives "0.7".
  if (std::isnan(f)) return ".nan";
  if (std::isinf(f)) return f < 0 ? "-.inf" : ".inf";
  return fmt::format("{}", f);
}

// ---- reading ----

std::string join(std::string_view where, std::string_view key) {
  // Builds the dotted path shown in errors: "daemon.cache" and "ttl" give "daemon.cache.ttl".
  return where.empty() ? std::string(key) : fmt::format("{}.{}", where, key);
}

// Describes what was found by its kind, or by its quoted text when it is a scalar. yaml-cpp counts
// lines from zero, hence the added one.
Error kindError(const YAML::Node& n, std::string_view where, std::string_view want) {
  std::string got;
  if (n.IsMap()) {
    got = "a mapping";
  } else if (n.IsSequence()) {
    got = "a sequence";
  } else {
    got = base::Quote(n.Scalar());
  }
  return Error(
      fmt::format("line {}: {}: cannot read {} as {}", n.Mark().line + 1, where, got, want));
}

// Accepts an untagged plain scalar or one tagged explicitly with the given type. Quoted scalars
// carry "!" and are refused, so "5" in quotes does not pass as an integer.
bool tagAllows(const YAML::Node& n, std::string_view core_tag) {
  return n.Tag() == "?" || n.Tag() == core_tag;
}

// Null leaves *out as it was, which keeps the default. Every scalar is accepted whatever its tag,
// and its spelling is preserved: a plain 1.0 becomes the text "1.0", not a converted number.
Status readText(const YAML::Node& n, std::string_view where, std::string* out) {
  if (n.IsNull()) return {};
  if (!n.IsScalar()) return Fail(kindError(n, where, "a text"));
  *out = n.Scalar();
  return {};
}

Status readBool(const YAML::Node& n, std::string_view where, bool* out) {
  if (n.IsNull()) return {};
  // The order matters: the tag is checked before decoding because convert<bool> looks only at the
  // characters and would also accept a quoted "true".
  if (!n.IsScalar() || !tagAllows(n, kBoolTag) || !YAML::convert<bool>::decode(n, *out)) {
    return Fail(kindError(n, where, "a boolean"));
  }
  return {};
}

Status readInt(const YAML::Node& n, std::string_view where, int* out) {
  if (n.IsNull()) return {};
  // Decoding must use up the whole scalar and fit an int, so 3.5 and an overflowing value both end
  // in the error below.
  if (!n.IsScalar() || !tagAllows(n, kIntTag) || !YAML::convert<int>::decode(n, *out)) {
    return Fail(kindError(n, where, "an integer"));
  }
  return {};
}

Status readFloat(const YAML::Node& n, std::string_view where, float* out) {
  if (n.IsNull()) return {};
  // An explicit integer tag is allowed too, since a whole number is a valid float value.
  if (!n.IsScalar() || !(tagAllows(n, kFloatTag) || n.Tag() == kIntTag) ||
      !YAML::convert<float>::decode(n, *out)) {
    return Fail(kindError(n, where, "a number"));
  }
  return {};
}

// Plain 45 resolves to a number and fails with "missing unit", while 45s does not resolve to one
// and goes on to ParseDuration. Quoted text skips the number test and is judged by ParseDuration
// alone.
Status readDuration(const YAML::Node& n, std::string_view where, Duration* out) {
  if (n.IsNull()) return {};
  if (!n.IsScalar()) return Fail(kindError(n, where, "a duration"));
  const std::string& text = n.Scalar();
  const int line = n.Mark().line + 1;
  // A plain 45 (or 0) is a number to YAML, not a duration without its unit.
  const bool number =
      (n.Tag() == "?" && resolvesToNumber(text)) || n.Tag() == kIntTag || n.Tag() == kFloatTag;
  if (number) {
    return Failf("line {}: {}: missing unit in duration {}", line, where, base::Quote(text));
  }
  auto d = base::ParseDuration(text);
  if (!d) return Failf("line {}: {}: {}", line, where, d.error().Text());
  *out = *d;
  return {};
}

// Calls visit(key, value) for each entry of a mapping; null is an empty
// mapping, anything else is an error.
template <typename Visit>
Status eachEntry(const YAML::Node& n, std::string_view where, Visit visit) {
  if (n.IsNull()) return {};
  // The root is read with an empty path, so the name "settings" stands in for it in the message.
  if (!n.IsMap()) return Fail(kindError(n, where.empty() ? "settings" : where, "a mapping"));
  for (const auto& kv : n) {
    // A key that is itself a list, a mapping or null cannot match a known name, so it is passed
    // over like an unknown key.
    if (!kv.first.IsScalar()) continue;
    // The first failing entry ends the walk, and its error is returned without visiting the rest.
    ZV_TRY(visit(kv.first.Scalar(), kv.second));
  }
  return {};
}

// Stores each recognised key straight into *out. Keys that are missing or null keep the value
// already there, so the caller's initial object supplies the defaults. The other section readers
// follow the same pattern.
Status readRestart(const YAML::Node& n, std::string_view where, RestartPolicy* out) {
  return eachEntry(n, where, [&](const std::string& k, const YAML::Node& v) -> Status {
    const std::string at = join(where, k);
    if (k == "default") return readText(v, at, &out->Default);
    if (k == "max_retries") return readInt(v, at, &out->MaxRetries);
    if (k == "backoff") return readText(v, at, &out->Backoff);
    if (k == "backoff_max") return readDuration(v, at, &out->BackoffMax);
    return {};
  });
}

Status readCache(const YAML::Node& n, std::string_view where, CacheConfig* out) {
  return eachEntry(n, where, [&](const std::string& k, const YAML::Node& v) -> Status {
    const std::string at = join(where, k);
    if (k == "enabled") return readBool(v, at, &out->Enabled);
    if (k == "ttl") return readDuration(v, at, &out->TTL);
    if (k == "storage") return readText(v, at, &out->Storage);
    if (k == "directory") return readText(v, at, &out->Directory);
    if (k == "invalidate_on") {
      // The nested mapping is walked with the extended path, so an error names
      // daemon.cache.invalidate_on.config_modified in full. Its fields are part of the cache
      // object and have no presence flag of their own.
      return eachEntry(v, at, [&](const std::string& k2, const YAML::Node& v2) -> Status {
        if (k2 == "config_modified") {
          return readBool(v2, join(at, k2), &out->Invalidate.ConfigModified);
        }
        if (k2 == "manual_refresh") {
          return readBool(v2, join(at, k2), &out->Invalidate.ManualRefresh);
        }
        return {};
      });
    }
    return {};
  });
}

// An optional section: null or absent leaves it absent; a mapping, even an
// empty one, makes it present with exactly what it holds.
template <typename T, typename ReadFn>
Status readSection(const YAML::Node& n, std::string_view where, std::optional<T>* out,
                   ReadFn read) {
  if (n.IsNull()) {
    out->reset();
    return {};
  }
  // Reading goes into a fresh object, not into *out, so a failure halfway leaves the old value
  // alone and no earlier contents mix with the new ones.
  T section{};
  ZV_TRY(read(n, where, &section));
  *out = std::move(section);
  return {};
}

Status readDaemon(const YAML::Node& n, std::string_view where, DaemonConfig* out) {
  return eachEntry(n, where, [&](const std::string& k, const YAML::Node& v) -> Status {
    const std::string at = join(where, k);
    if (k == "mode") return readText(v, at, &out->Mode);
    if (k == "server_path") return readText(v, at, &out->ServerPath);
    if (k == "idle_check_interval") return readDuration(v, at, &out->IdleCheckInterval);
    if (k == "default_idle_timeout") return readDuration(v, at, &out->DefaultIdleTimeout);
    if (k == "log_dir") return readText(v, at, &out->LogDir);
    if (k == "poll_interval") return readDuration(v, at, &out->PollInterval);
    // These two subsections are optional members and go through readSection, which keeps "cache:
    // {}" (present, with defaults) apart from a missing cache.
    if (k == "restart_policy") return readSection(v, at, &out->Restart, readRestart);
    if (k == "cache") return readSection(v, at, &out->Cache, readCache);
    if (k == "auto_stop_after_init") return readBool(v, at, &out->AutoStopAfterInit);
    return {};
  });
}

// The gateway is not optional: a missing section simply leaves the defaults. That is why the
// encoder can drop it when it equals a default GatewayConfig.
Status readGateway(const YAML::Node& n, std::string_view where, GatewayConfig* out) {
  return eachEntry(n, where, [&](const std::string& k, const YAML::Node& v) -> Status {
    const std::string at = join(where, k);
    if (k == "enabled") return readBool(v, at, &out->Enabled);
    if (k == "bind") return readText(v, at, &out->Bind);
    if (k == "auth_token") return readText(v, at, &out->AuthToken);
    if (k == "cors") return readBool(v, at, &out->CORS);
    return {};
  });
}

Status readEventBus(const YAML::Node& n, std::string_view where, EventBusConfig* out) {
  return eachEntry(n, where, [&](const std::string& k, const YAML::Node& v) -> Status {
    const std::string at = join(where, k);
    if (k == "enabled") return readBool(v, at, &out->Enabled);
    if (k == "addr") return readText(v, at, &out->Addr);
    if (k == "index_name") return readText(v, at, &out->IndexName);
    if (k == "enable_vector") return readBool(v, at, &out->EnableVector);
    if (k == "embedder") return readText(v, at, &out->Embedder);
    // A whole number such as 1 is accepted here as well as 0.5, because readFloat takes untagged
    // plain scalars of either form.
    if (k == "semantic_ratio") return readFloat(v, at, &out->SemanticRatio);
    return {};
  });
}

Status readLLM(const YAML::Node& n, std::string_view where, LLMConfig* out) {
  return eachEntry(n, where, [&](const std::string& k, const YAML::Node& v) -> Status {
    const std::string at = join(where, k);
    if (k == "enabled") return readBool(v, at, &out->Enabled);
    if (k == "base_url") return readText(v, at, &out->BaseURL);
    if (k == "api_key") return readText(v, at, &out->APIKey);
    if (k == "model") return readText(v, at, &out->Model);
    if (k == "graph_path") return readText(v, at, &out->GraphPath);
    // Both timeouts need a unit, so 30 is an error and 30s is passed to the duration parser.
    if (k == "timeout") return readDuration(v, at, &out->Timeout);
    if (k == "search_timeout") return readDuration(v, at, &out->SearchTimeout);
    return {};
  });
}

// A list of texts; null leaves it absent.
Status readTextList(const YAML::Node& n, std::string_view where,
                    std::optional<std::vector<std::string>>* out) {
  if (n.IsNull()) return {};
  if (!n.IsSequence()) return Fail(kindError(n, where, "a list of texts"));
  // Items are gathered locally so that a bad item leaves *out unchanged. An empty list still gets
  // assigned, which makes "servers: []" present but empty, unlike a null.
  std::vector<std::string> list;
  for (const auto& item : n) {
    // A null item is not a scalar to yaml-cpp, so it is an error here, although a null in place of
    // the whole list is accepted.
    if (!item.IsScalar()) return Fail(kindError(item, where, "a text"));
    list.push_back(item.Scalar());
  }
  *out = std::move(list);
  return {};
}

Status readProfiles(const YAML::Node& n, std::string_view where, Profiles* out) {
  return eachEntry(n, where, [&](const std::string& name, const YAML::Node& v) -> Status {
    const std::string at = join(where, name);
    // The name is checked before its body is read, so a bad name is reported even if the body has
    // errors too.
    if (!ValidProfileName(name)) {
      return Failf(
          "line {}: {}: invalid profile name (use letters, digits, \"-\", \"_\" and \".\")",
          v.Mark().line + 1, at);
    }
    // Each profile starts empty and is stored only after its whole body has been read. A name with
    // a null body still creates an entry, with no lists set.
    Profile p;
    ZV_TRY(eachEntry(v, at, [&](const std::string& k, const YAML::Node& item) -> Status {
      if (k == "servers") return readTextList(item, join(at, k), &p.Servers);
      if (k == "allow") return readTextList(item, join(at, k), &p.Allow);
      if (k == "deny") {
        // Deny is a plain vector, while readTextList fills an optional. The temporary bridges the
        // two and turns an absent list into an empty one.
        std::optional<std::vector<std::string>> deny;
        ZV_TRY(readTextList(item, join(at, k), &deny));
        p.Deny = deny.value_or(std::vector<std::string>{});
      }
      return {};
    }));
    (*out)[name] = std::move(p);
    return {};
  });
}

Status readAudit(const YAML::Node& n, std::string_view where, AuditConfig* out) {
  return eachEntry(n, where, [&](const std::string& k, const YAML::Node& v) -> Status {
    if (k == "arguments") return readBool(v, join(where, k), &out->Arguments);
    return {};
  });
}

Status readSecurity(const YAML::Node& n, std::string_view where, SecurityConfig* out) {
  return eachEntry(n, where, [&](const std::string& k, const YAML::Node& v) -> Status {
    const std::string at = join(where, k);
    if (k == "tool_changes") {
      // The text is stored before it is checked, which is harmless because readRoot reads this
      // section through readSection, and that discards the object on failure.
      ZV_TRY(readText(v, at, &out->ToolChanges));
      const std::string& m = out->ToolChanges;
      // Matching is exact, so "Block" is refused, and empty text counts as not set. A plain off
      // works because readText keeps it as text instead of a boolean; the writer quotes it, since
      // it is a reserved word.
      if (!m.empty() && m != "block" && m != "warn" && m != "off") {
        return Failf("line {}: {}: must be block, warn or off, not {}", v.Mark().line + 1, at,
                     base::Quote(m));
      }
      return {};
    }
    if (k == "pins_file") return readText(v, at, &out->PinsFile);
    return {};
  });
}

// Daemon, gateway, profiles and audit are filled in place, while eventbus, llm and security are
// optional and are built separately by readSection. Key order in the text does not matter.
Status readRoot(const YAML::Node& n, ZorvelConfig* out) {
  return eachEntry(n, "", [&](const std::string& k, const YAML::Node& v) -> Status {
    if (k == "version") return readText(v, k, &out->Version);
    if (k == "daemon") return readDaemon(v, k, &out->Daemon);
    if (k == "gateway") return readGateway(v, k, &out->Gateway);
    if (k == "eventbus") return readSection(v, k, &out->EventBus, readEventBus);
    if (k == "llm") return readSection(v, k, &out->LLM, readLLM);
    if (k == "profiles") return readProfiles(v, k, &out->Profiles);
    if (k == "audit") return readAudit(v, k, &out->Audit);
    if (k == "security") return readSection(v, k, &out->Security, readSecurity);
    return {};
  });
}

// ---- writing ----

class Writer {
 public:
  // An empty value makes line() end right after the colon, which opens a nested mapping. Text()
  // cannot produce this by accident, because textValue turns empty text into a pair of quotes.
  void Section(int depth, std::string_view key) { line(depth, key, ""); }
  void Text(int depth, std::string_view key, std::string_view v) { line(depth, key, textValue(v)); }
  void Bool(int depth, std::string_view key, bool v) { line(depth, key, v ? "true" : "false"); }
  void Int(int depth, std::string_view key, int v) { line(depth, key, std::to_string(v)); }
  void Float(int depth, std::string_view key, float v) { line(depth, key, floatValue(v)); }
  void Dur(int depth, std::string_view key, Duration v) {
    line(depth, key, base::FormatDuration(v));
  }
  // A value written as given (already quoted where it needs to be).
  void Raw(int depth, std::string_view key, std::string_view v) { line(depth, key, v); }
  // Moves the buffer out, so it is meant as the last call on a Writer.
  std::string Take() { return std::move(out_); }

 private:
  void line(int depth, std::string_view key, std::string_view value) {
    // Depth must not be negative, because it is cast to an unsigned size. Depth 2 gives eight
    // spaces.
    out_.append(static_cast<std::size_t>(depth) * 4, ' ');
    out_.append(key);
    out_.push_back(':');
    if (!value.empty()) {
      out_.push_back(' ');
      out_.append(value);
    }
    out_.push_back('\n');
  }

  std::string out_;
};

// The daemon section is written even when it holds only defaults, and its first five keys always
// appear. Optional subsections are written only if present, with all their fields, so they read
// back as present.
void writeDaemon(Writer* w, const DaemonConfig& d) {
  w->Section(0, "daemon");
  w->Text(1, "mode", d.Mode);
  w->Text(1, "server_path", d.ServerPath);
  w->Dur(1, "idle_check_interval", d.IdleCheckInterval);
  w->Dur(1, "default_idle_timeout", d.DefaultIdleTimeout);
  w->Text(1, "log_dir", d.LogDir);
  if (d.PollInterval.count() != 0) w->Dur(1, "poll_interval", d.PollInterval);
  if (d.Restart) {
    w->Section(1, "restart_policy");
    w->Text(2, "default", d.Restart->Default);
    w->Int(2, "max_retries", d.Restart->MaxRetries);
    w->Text(2, "backoff", d.Restart->Backoff);
    w->Dur(2, "backoff_max", d.Restart->BackoffMax);
  }
  if (d.Cache) {
    w->Section(1, "cache");
    w->Bool(2, "enabled", d.Cache->Enabled);
    w->Dur(2, "ttl", d.Cache->TTL);
    w->Text(2, "storage", d.Cache->Storage);
    w->Text(2, "directory", d.Cache->Directory);
    w->Section(2, "invalidate_on");
    w->Bool(3, "config_modified", d.Cache->Invalidate.ConfigModified);
    w->Bool(3, "manual_refresh", d.Cache->Invalidate.ManualRefresh);
  }
  // Written only when true, so the key never appears with the value false.
  if (d.AutoStopAfterInit) w->Bool(1, "auto_stop_after_init", true);
}

// A flow list with every item quoted, so globs such as "*" stay texts.
std::string flowList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& item : items) {
    // Size 1 means only the opening bracket is there, so the separator goes before every item but
    // the first. Items a and * give ["a", "*"], and no items give [].
    if (out.size() > 1) out += ", ";
    out += quoted(item);
  }
  return out + "]";
}

void writeProfiles(Writer* w, const Profiles& profiles) {
  if (profiles.empty()) return;
  w->Section(0, "profiles");
  for (const auto& [name, p] : profiles) {
    // A profile without any lists is written as an explicit empty mapping. Raw is needed because
    // Text would quote the braces and turn them into a string.
    if (!p.Servers && !p.Allow && p.Deny.empty()) {
      w->Raw(1, textValue(name), "{}");
      continue;
    }
    w->Section(1, textValue(name));
    // Tests presence, not emptiness: a present but empty Servers or Allow is written as [] and so
    // stays distinct from an absent one. Deny has no such distinction and is left out when empty.
    if (p.Servers) w->Raw(2, "servers", flowList(*p.Servers));
    if (p.Allow) w->Raw(2, "allow", flowList(*p.Allow));
    if (!p.Deny.empty()) w->Raw(2, "deny", flowList(p.Deny));
  }
}

}  // namespace

Result<ZorvelConfig> ParseZorvelConfig(std::string_view text) {
  ZorvelConfig cfg;
  try {
    // Empty input loads as a null node, which readRoot accepts, so the result is the default
    // configuration.
    const YAML::Node root = YAML::Load(std::string(text));
    // The walk stays inside the try block so that exceptions yaml-cpp throws while nodes are read
    // also become error results. The handlers go from specific to general: DeepRecursion derives
    // from YAML::Exception and would be caught by that handler if it came second.
    ZV_TRY(readRoot(root, &cfg));
  } catch (const YAML::DeepRecursion& e) {
    // The parser bounds its own recursion; say so instead of its "bad file".
    return Failf("line {}, column {}: nesting depth exceeds {}", e.mark.line + 1, e.mark.column + 1,
                 e.depth());
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Failf("{}", e.msg);
    return Failf("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
  } catch (const std::exception& e) {
    return Failf("{}", e.what());
  }
  return cfg;
}

// Emits the sections in a fixed order, whatever order they were read in. Version and daemon are
// always written; the others depend on presence or on differing from their defaults.
std::string EncodeZorvelConfig(const ZorvelConfig& cfg) {
  Writer w;
  w.Text(0, "version", cfg.Version);
  writeDaemon(&w, cfg.Daemon);
  if (cfg.Gateway != GatewayConfig{}) {
    const GatewayConfig& g = cfg.Gateway;
    w.Section(0, "gateway");
    w.Bool(1, "enabled", g.Enabled);
    w.Text(1, "bind", g.Bind);
    // The token and cors lines appear only when set, while enabled and bind are written whenever
    // the section is.
    if (!g.AuthToken.empty()) w.Text(1, "auth_token", g.AuthToken);
    if (g.CORS) w.Bool(1, "cors", true);
  }
  if (cfg.EventBus) {
    const EventBusConfig& e = *cfg.EventBus;
    w.Section(0, "eventbus");
    w.Bool(1, "enabled", e.Enabled);
    w.Text(1, "addr", e.Addr);
    w.Text(1, "index_name", e.IndexName);
    w.Bool(1, "enable_vector", e.EnableVector);
    w.Text(1, "embedder", e.Embedder);
    w.Float(1, "semantic_ratio", e.SemanticRatio);
  }
  if (cfg.LLM) {
    const LLMConfig& l = *cfg.LLM;
    w.Section(0, "llm");
    w.Bool(1, "enabled", l.Enabled);
    w.Text(1, "base_url", l.BaseURL);
    w.Text(1, "api_key", l.APIKey);
    w.Text(1, "model", l.Model);
    // The path and both timeouts are left out at their empty or zero value. The four keys above
    // are always written, with empty text shown as quotes.
    if (!l.GraphPath.empty()) w.Text(1, "graph_path", l.GraphPath);
    if (l.Timeout != Duration::zero()) w.Dur(1, "timeout", l.Timeout);
    if (l.SearchTimeout != Duration::zero()) w.Dur(1, "search_timeout", l.SearchTimeout);
  }
  writeProfiles(&w, cfg.Profiles);
  // Audit is not optional, so comparison with a default object decides whether the section is
  // needed.
  if (cfg.Audit != AuditConfig{}) {
    w.Section(0, "audit");
    w.Bool(1, "arguments", cfg.Audit.Arguments);
  }
  if (cfg.Security) {
    w.Section(0, "security");
    if (!cfg.Security->ToolChanges.empty()) w.Text(1, "tool_changes", cfg.Security->ToolChanges);
    if (!cfg.Security->PinsFile.empty()) w.Text(1, "pins_file", cfg.Security->PinsFile);
  }
  return w.Take();
}

}  // namespace zorvel::config
