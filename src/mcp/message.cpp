#include "mcp/message.h"

#include <charconv>
#include <optional>
#include <utility>

#include "base/text.h"

namespace zorvel::mcp {
namespace {

// An error text long enough to show where the text broke; the parser's
// "last read" part can hold a whole megabyte-long string.
constexpr size_t kMaxWhyBytes = 300;

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The value of four hex digits at text[at], if there are four.
std::optional<unsigned> hex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned v = 0;
  const auto r = std::from_chars(text.data() + at, text.data() + at + 4, v, 16);
  if (r.ec != std::errc() || r.ptr != text.data() + at + 4) return std::nullopt;
  return v;
}

// text with every byte that starts no UTF-8 sequence replaced by U+FFFD,
// and inside strings every escaped surrogate without its other half by
// "\ufffd"; nullopt when there is nothing to replace. The JSON parser
// refuses both, and a server's Latin-1 file name should not cost its
// caller the whole answer.
std::optional<std::string> repaired(std::string_view text) {
  std::string out;
  size_t copied = 0;  // text before this is in out (once something changed)
  bool changed = false;
  auto replace = [&](size_t at, size_t len, std::string_view with) {
    out.append(text.substr(copied, at - copied));
    out.append(with);
    copied = at + len;
    changed = true;
  };
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      char32_t cp = 0;
      const size_t n = base::DecodeUtf8(text, i, &cp);
      if (cp == 0xFFFD && n == 1) replace(i, 1, kReplacement);
      i += n;
      continue;
    }
    if (c == '"') {
      in_string = !in_string;
      ++i;
      continue;
    }
    if (c != '\\' || !in_string || i + 1 >= text.size()) {
      ++i;
      continue;
    }
    if (text[i + 1] != 'u') {
      // A two-character escape (\" and \\ among them); a byte past 0x7F
      // after the backslash is left to the UTF-8 check.
      i += static_cast<unsigned char>(text[i + 1]) < 0x80 ? 2 : 1;
      continue;
    }
    const auto unit = hex4(text, i + 2);
    if (!unit || *unit < 0xD800 || *unit > 0xDFFF) {
      i += 2;
      continue;
    }
    if (*unit <= 0xDBFF && i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      const auto low = hex4(text, i + 8);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        i += 12;  // a whole pair
        continue;
      }
    }
    replace(i, 6, "\\ufffd");
    i += 6;
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

// What a tolerant reading of a broken text's top-level object gives.
struct Envelope {
  base::Json id;  // null when no usable id was read
  bool has_method = false;
};

// Reads text the way a forgiving eye would: the members of the outermost
// object, key by key, until the text ends or stops making sense. Values
// other than the id are skipped by counting brackets, so a response cut off
// inside its result still shows the id written before it. Linear, and
// without recursion, whatever the text.
class EnvelopeScanner {
 public:
  explicit EnvelopeScanner(std::string_view text) : t_(text) {}

  Envelope Scan() {
    Envelope env;
    skipSpace();
    if (!take('{')) return env;  // a batch or no JSON at all: no one id
    bool id_seen = false;
    for (;;) {
      skipSpace();
      if (i_ >= t_.size() || t_[i_] == '}') break;
      if (take(',')) continue;
      const size_t key_at = i_;
      if (!skipString()) break;
      auto key = base::ParseJSON(t_.substr(key_at, i_ - key_at));
      skipSpace();
      if (!key || !take(':')) break;
      skipSpace();
      const size_t value_at = i_;
      skipValue();
      if (*key == "method") env.has_method = true;
      if (*key == "id" && !id_seen) {
        id_seen = true;
        env.id = idValue(t_.substr(value_at, i_ - value_at));
      }
    }
    return env;
  }

 private:
  // An id as JSON-RPC allows it: a string or a number; else null.
  static base::Json idValue(std::string_view text) {
    auto v = base::ParseJSON(text);
    if (!v || !(v->is_string() || v->is_number())) return nullptr;
    return std::move(*v);
  }

  bool take(char c) {
    if (i_ >= t_.size() || t_[i_] != c) return false;
    ++i_;
    return true;
  }

  void skipSpace() {
    while (i_ < t_.size() &&
           (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) {
      ++i_;
    }
  }

  // Past a string starting at i_; false when there is none or it is cut off.
  bool skipString() {
    if (!take('"')) return false;
    while (i_ < t_.size()) {
      const char c = t_[i_++];
      if (c == '\\') {
        ++i_;
      } else if (c == '"') {
        return true;
      }
    }
    i_ = t_.size();
    return false;
  }

  // Past one value: a string, a bracketed whole, or anything up to the
  // next "," or "}" of the outer object.
  void skipValue() {
    int depth = 0;
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == '"') {
        if (!skipString()) return;
        if (depth == 0) return;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return;  // the outer object's end
        if (--depth == 0) {
          ++i_;
          return;
        }
      } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
        return;  // the end of a number or word
      }
      ++i_;
    }
  }

  std::string_view t_;
  size_t i_ = 0;
};

// The parser's error without its "[json.exception.parse_error.101] " tag,
// cut to a readable length.
std::string whyText(const std::string& error) {
  std::string_view why = error;
  if (why.rfind("[json.exception.", 0) == 0) {
    if (const size_t end = why.find("] "); end != std::string_view::npos)
      why.remove_prefix(end + 2);
  }
  if (why.size() <= kMaxWhyBytes) return std::string(why);
  return std::string(why.substr(0, base::Utf8PrefixLen(why, kMaxWhyBytes))) + "...";
}

// The error response standing in for a refused response; nullopt for what
// is not a response.
std::optional<base::Json> refused(const base::Json& m, const std::string& why) {
  if (!m.is_object() || m.contains("method") || !m.contains("id")) return std::nullopt;
  return base::Json{
      {"jsonrpc", "2.0"},
      {"id", m["id"]},
      {"error", {{"code", kCodeRefusedResponse}, {"message", "response refused: " + why}}}};
}

}  // namespace

bool BlankMessage(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

tl::expected<base::Json, InvalidMessage> DecodeServerMessage(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (parsed) return std::move(*parsed);
  // Only text the parser refused pays for the repair.
  const std::optional<std::string> fixed = repaired(text);
  if (fixed) {
    text = *fixed;
    parsed = base::ParseJSON(text);
    if (parsed) return std::move(*parsed);
  }
  const std::string why = whyText(parsed.error().Text());
  bool too_deep = false;
  auto envelope = base::ParseJSONTruncated(text, &too_deep);
  if (envelope && too_deep) {
    if (!envelope->is_array()) {
      if (auto r = refused(*envelope, why)) return std::move(*r);
      return tl::unexpected(InvalidMessage{nullptr, false, why});
    }
    base::Json batch = base::Json::array();
    for (const auto& m : *envelope) {
      if (auto r = refused(m, why)) batch.push_back(std::move(*r));
    }
    if (batch.empty()) return tl::unexpected(InvalidMessage{nullptr, false, why});
    return batch;
  }
  Envelope env = EnvelopeScanner(text).Scan();
  return tl::unexpected(InvalidMessage{std::move(env.id), !env.has_method, why});
}

}  // namespace zorvel::mcp
