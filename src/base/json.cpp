#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <rapidjson/reader.h>

#include "base/text.h"

namespace zorvel::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr int kMaxEncodeDepth = 2 * kMaxJSONDepth;

bool appendNumber(std::string* out, double d) {
  if (!std::isfinite(d)) return false;
  char buf[64];
  const double a = std::fabs(d);
  std::to_chars_result r{};
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string text(buf, r.ptr);
    // "1e-07" reads better, and matches common encoders, as "1e-7".
    const std::size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
    out->append(text);
    return true;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out->append(buf, r.ptr);
  return true;
}

class Writer {
 public:
  Writer(const JsonStyle& style, bool lenient) : style_(style), lenient_(lenient) {}

  bool Write(const Json& v, int depth) {
    // Parsed values are bounded by kMaxJSONDepth and the daemon wraps them
    // in a few levels of its own; anything far deeper was built by mistake
    // and would only exhaust the stack.
    if (depth >= kMaxEncodeDepth && (v.is_array() || v.is_object())) {
      if (!lenient_) return false;
      out_ += "null";
      return true;
    }
    switch (v.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        out_ += "null";
        return true;
      case Json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return true;
      case Json::value_t::number_integer:
        out_ += std::to_string(v.get<int64_t>());
        return true;
      case Json::value_t::number_unsigned:
        out_ += std::to_string(v.get<uint64_t>());
        return true;
      case Json::value_t::number_float:
        if (appendNumber(&out_, v.get<double>())) return true;
        if (!lenient_) return false;
        out_ += "null";
        return true;
      case Json::value_t::string:
        AppendJSONString(&out_, v.get_ref<const std::string&>(), style_.escape_html);
        return true;
      case Json::value_t::array:
        return writeArray(v, depth);
      case Json::value_t::object:
        return writeObject(v, depth);
      case Json::value_t::binary:
        return false;
    }
    return false;
  }

  std::string Take() { return std::move(out_); }

 private:
  void newline(int depth) {
    if (style_.indent <= 0) return;
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(depth * style_.indent), ' ');
  }

  bool writeArray(const Json& v, int depth) {
    if (v.empty()) {
      out_ += "[]";
      return true;
    }
    out_.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out_.push_back(',');
      first = false;
      newline(depth + 1);
      if (!Write(item, depth + 1)) return false;
    }
    newline(depth);
    out_.push_back(']');
    return true;
  }

  bool writeMember(const std::string& key, const Json& value, bool* first, int depth) {
    if (!*first) out_.push_back(',');
    *first = false;
    newline(depth + 1);
    AppendJSONString(&out_, key, style_.escape_html);
    out_.push_back(':');
    if (style_.indent > 0) out_.push_back(' ');
    return Write(value, depth + 1);
  }

  bool writeObject(const Json& v, int depth) {
    if (v.empty()) {
      out_ += "{}";
      return true;
    }
    out_.push_back('{');
    bool first = true;
    if (style_.sort_keys) {
      std::map<std::string, const Json*> sorted;
      for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
      for (const auto& [key, value] : sorted) {
        if (!writeMember(key, *value, &first, depth)) return false;
      }
    } else {
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!writeMember(it.key(), it.value(), &first, depth)) return false;
      }
    }
    newline(depth);
    out_.push_back('}');
    return true;
  }

  const JsonStyle& style_;
  bool lenient_;
  std::string out_;
};

// Builds the value as Json::parse does, with a bound on nesting: an array
// or object that would open more than max_depth levels either stops the
// parse or, when truncating, is left out with everything inside it.
class DepthBoundBuilder {
 public:
  DepthBoundBuilder(Json* out, int max_depth, bool truncate)
      : dom_(*out), max_depth_(max_depth), truncate_(truncate) {}

  bool null() { return skipping() || dom_.null(); }
  bool boolean(bool v) { return skipping() || dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return skipping() || dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return skipping() || dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    return skipping() || dom_.number_float(v, s);
  }
  bool string(Json::string_t& v) { return skipping() || dom_.string(v); }
  bool binary(Json::binary_t& v) { return skipping() || dom_.binary(v); }
  bool key(Json::string_t& v) { return skipping() || dom_.key(v); }
  bool start_object(std::size_t n) { return enter() ? dom_.start_object(n) : truncate_; }
  bool end_object() { return leave() || dom_.end_object(); }
  bool start_array(std::size_t n) { return enter() ? dom_.start_array(n) : truncate_; }
  bool end_array() { return leave() || dom_.end_array(); }
  bool parse_error(std::size_t pos, const std::string& token,
                   const nlohmann::detail::exception& e) {
    return dom_.parse_error(pos, token, e);
  }

  bool TooDeep() const { return too_deep_; }

 private:
  bool skipping() const { return depth_ > max_depth_; }
  // True when the new level is built.
  bool enter() {
    if (++depth_ <= max_depth_) return true;
    too_deep_ = true;
    return false;
  }
  // True when the level closed was a skipped one.
  bool leave() { return depth_-- > max_depth_; }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int max_depth_;
  bool truncate_;
  int depth_ = 0;
  bool too_deep_ = false;
};

// Whether text is well-formed UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), eight ASCII bytes at a time.
bool validUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    char32_t cp = 0;
    const std::size_t len = DecodeUtf8(text, i, &cp);
    if (cp == 0xFFFD && len == 1 && p[i] >= 0x80) return false;
    i += len;
  }
  return true;
}

// Builds the value from RapidJSON's reading events, as DepthBoundBuilder
// does from nlohmann's (the same nesting bound, truncation and repeated
// keys), but moving each string into place rather than copying it. A
// string holding an escaped lone surrogate (which RapidJSON writes out as
// UTF-8 and nlohmann refuses) stops the parse.
class RapidBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RapidBuilder> {
 public:
  RapidBuilder(Json* root, int max_depth, bool truncate)
      : root_(root), max_depth_(max_depth), truncate_(truncate) {}

  bool Null() { return put(Json(nullptr)); }
  bool Bool(bool v) { return put(Json(v)); }
  bool Int(int v) { return put(Json(static_cast<int64_t>(v))); }
  bool Uint(unsigned v) { return put(Json(static_cast<uint64_t>(v))); }
  bool Int64(int64_t v) { return put(Json(v)); }
  bool Uint64(uint64_t v) { return put(Json(v)); }
  bool Double(double v) { return put(Json(v)); }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (skipping()) return true;
    std::string v(s, n);
    return noSurrogate(v) && put(Json(std::move(v)));
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (skipping()) return true;
    std::string k(s, n);
    if (!noSurrogate(k)) return false;
    // As nlohmann's builder: the member exists (null) from its key on, and
    // a repeated key's last value stands in its first place.
    member_ = &(*stack_.back())[k];
    return true;
  }
  bool StartObject() { return open(Json::object()); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Json::array()); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  bool TooDeep() const { return too_deep_; }

 private:
  bool skipping() const { return depth_ > max_depth_; }

  // The place the next value goes; null at the top before the root.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      *root_ = std::move(v);
      return root_;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    *member_ = std::move(v);
    return member_;
  }
  bool put(Json&& v) {
    if (!skipping()) place(std::move(v));
    return true;
  }
  bool open(Json&& empty) {
    if (skipping()) {
      ++depth_;
      return true;
    }
    if (++depth_ > max_depth_) {
      too_deep_ = true;
      return truncate_;
    }
    stack_.push_back(place(std::move(empty)));
    return true;
  }
  bool close() {
    if (depth_-- > max_depth_) return true;  // a level left out
    stack_.pop_back();
    return true;
  }

  // The input's own bytes are checked as UTF-8, which refuses surrogates;
  // so ED A0..BF here came from an escape.
  static bool noSurrogate(const std::string& v) {
    for (std::size_t i = v.find('\xED'); i != std::string::npos; i = v.find('\xED', i + 1)) {
      if (i + 1 < v.size() && static_cast<unsigned char>(v[i + 1]) >= 0xA0) return false;
    }
    return true;
  }

  Json* const root_;
  const int max_depth_;
  const bool truncate_;
  int depth_ = 0;  // containers open, those left out included
  bool too_deep_ = false;
  std::vector<Json*> stack_;  // the containers being built, innermost last
  Json* member_ = nullptr;    // the object member whose key came last
};

// The fast road: the text is checked as UTF-8, copied once, and read by
// RapidJSON in place (iteratively, so nesting takes no stack). Empty when
// RapidJSON refuses the text for any reason (invalid, too deep, a number out
// of range): nlohmann's parser then decides, with its own errors. Text
// holding a NUL byte goes there at once, as RapidJSON would take the NUL
// for the end.
std::optional<Json> parseFast(std::string_view text, int max_depth, bool truncate,
                              bool* too_deep) {
  if (text.find('\0') != std::string_view::npos || !validUtf8(text)) return std::nullopt;
  std::string copy(text);  // RapidJSON reads strings in place, NUL-terminated
  Json out;
  RapidBuilder builder(&out, max_depth, truncate);
  rapidjson::InsituStringStream in(copy.data());
  rapidjson::Reader reader;
  constexpr unsigned kFlags =
      rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag;
  try {
    if (reader.Parse<kFlags>(in, builder).IsError()) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (too_deep) *too_deep = builder.TooDeep();
  return out;
}

Result<Json> parseBounded(std::string_view text, int max_depth, bool truncate, bool* too_deep) {
  if (auto fast = parseFast(text, max_depth, truncate, too_deep)) return std::move(*fast);
  Json out;
  DepthBoundBuilder builder(&out, max_depth, truncate);
  try {
    const bool ok = Json::sax_parse(text, &builder);
    if (too_deep) *too_deep = builder.TooDeep();
    if (!ok) {
      if (builder.TooDeep()) return Failf("json: nesting depth exceeds {}", max_depth);
      return Failf("json: invalid value");
    }
  } catch (const std::exception& e) {
    return Failf("{}", e.what());
  }
  return out;
}

}  // namespace

void AppendJSONString(std::string* out, std::string_view s, bool escape_html) {
  out->reserve(out->size() + s.size() + 2);
  out->push_back('"');
  std::size_t run = 0;  // start of the bytes copied as they are, in one append
  const auto flush = [&](std::size_t end) {
    if (end > run) out->append(s.data() + run, end - run);
  };
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const bool plain = c >= 0x20 && c != '"' && c != '\\' &&
                         !(escape_html && (c == '<' || c == '>' || c == '&'));
      if (plain) {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          *out += "\\\"";
          break;
        case '\\':
          *out += "\\\\";
          break;
        case '\n':
          *out += "\\n";
          break;
        case '\r':
          *out += "\\r";
          break;
        case '\t':
          *out += "\\t";
          break;
        default:  // another control character, or markup when escaping it
          *out += "\\u00";
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xF]);
      }
      run = ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = DecodeUtf8(s, i, &cp);
    if (cp == 0xFFFD && n == 1) {
      flush(i);
      *out += "\\ufffd";  // invalid UTF-8 is replaced, never passed through
      run = i + n;
    } else if (cp == 0x2028 || cp == 0x2029) {
      flush(i);
      *out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      run = i + n;
    }
    i += n;
  }
  flush(s.size());
  out->push_back('"');
}

Result<std::string> EncodeJSON(const Json& value, const JsonStyle& style) {
  Writer w(style, /*lenient=*/false);
  if (!w.Write(value, 0)) return Failf("json: unsupported value");
  return w.Take();
}

std::string CompactJSON(const Json& value) {
  JsonStyle style;
  Writer w(style, /*lenient=*/true);
  w.Write(value, 0);
  return w.Take();
}

std::string IndentJSON(const Json& value, bool sort_keys) {
  JsonStyle style;
  style.indent = 2;
  style.sort_keys = sort_keys;
  Writer w(style, /*lenient=*/true);
  w.Write(value, 0);
  return w.Take();
}

Result<Json> ParseJSON(std::string_view text, int max_depth) {
  return parseBounded(text, max_depth, /*truncate=*/false, nullptr);
}

Result<Json> ParseJSONTruncated(std::string_view text, bool* truncated, int max_depth) {
  return parseBounded(text, max_depth, /*truncate=*/true, truncated);
}

double Float32Value(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  *r.ptr = '\0';
  return std::strtod(buf, nullptr);
}

}  // namespace zorvel::base
