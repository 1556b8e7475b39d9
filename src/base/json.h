// The JSON rules every answer and file follows: compact or indented text,
// "<", ">" and "&" escaped as \u003c, \u003e, \u0026, shortest numbers (3,
// not 3.0), records in declared key order (Json keeps insertion order) and
// key/value tables in ascending byte order (insert them sorted, or ask the
// writer to sort). Thread-safe: pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace zorvel::base {

using Json = nlohmann::ordered_json;

struct JsonStyle {
  int indent = 0;          // spaces per level; 0 writes the compact form
  bool sort_keys = false;  // every object's keys in ascending byte order
  bool escape_html = true;
};

// Fails only for values JSON cannot hold (NaN, infinities, binary) and for
// arrays or objects nested more than 2 * kMaxJSONDepth levels deep.
Result<std::string> EncodeJSON(const Json& value, const JsonStyle& style = {});
// Compact form; a value JSON cannot hold (or nested too deep) is written as
// null.
std::string CompactJSON(const Json& value);
// Two-space indented form.
std::string IndentJSON(const Json& value, bool sort_keys = false);

// The deepest nesting of arrays and objects accepted in JSON from outside
// the process (requests, server messages, files). Parsing and destroying a
// Json take constant stack, but copying, comparing, dumping and encoding
// one recurse once per level; with AddressSanitizer our encoder takes about
// 3.6 KB a level, dump 3.1 KB, a copy 1.2 KB (a tenth of that without). At
// 512 levels the worst is under 2 MB of a thread's 8 MB stack, and no
// message of ours needs more than a few dozen.
inline constexpr int kMaxJSONDepth = 512;

// Parses one JSON value (surrounding white space allowed). Text nesting
// deeper than max_depth fails with "json: nesting depth exceeds N" before any
// deeper level is built.
Result<Json> ParseJSON(std::string_view text, int max_depth = kMaxJSONDepth);
// Like ParseJSON, but an array or object deeper than max_depth is left out
// with all it holds (an object member keeps its key, with null) and
// *truncated is set. For reading the envelope of a message refused for its
// depth, never for using its content.
Result<Json> ParseJSONTruncated(std::string_view text, bool* truncated,
                                int max_depth = kMaxJSONDepth);

// The double whose shortest text is the shortest text of the 32-bit value,
// so a float32 field prints as 0.8, never 0.800000011920929.
double Float32Value(float f);

// Appends s as a JSON string literal.
void AppendJSONString(std::string* out, std::string_view s, bool escape_html = true);

}  // namespace zorvel::base
