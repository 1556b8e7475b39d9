// The JSON rules every answer and file follows: compact or indented text,
// "<", ">" and "&" escaped as \u003c, \u003e, \u0026, shortest numbers (3,
// not 3.0), records in declared key order (Json keeps insertion order) and
// key/value tables in ascending byte order (insert them sorted, or ask the
// writer to sort). Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "errors/errors.h"

namespace zorvel::base {

using Json = nlohmann::ordered_json;

struct JsonStyle {
  int indent = 0;          // spaces per level; 0 writes the compact form
  bool sort_keys = false;  // every object's keys in ascending byte order
  bool escape_html = true;
};

// Fails only for values JSON cannot hold (NaN, infinities, binary).
Result<std::string> EncodeJSON(const Json& value, const JsonStyle& style = {});
// Compact form; a value JSON cannot hold is written as null.
std::string CompactJSON(const Json& value);
// Two-space indented form.
std::string IndentJSON(const Json& value, bool sort_keys = false);

Result<Json> ParseJSON(std::string_view text);

// The double whose shortest text is the shortest text of the 32-bit value,
// so a float32 field prints as 0.8, never 0.800000011920929.
double Float32Value(float f);

// Appends s as a JSON string literal.
void AppendJSONString(std::string* out, std::string_view s, bool escape_html = true);

}  // namespace zorvel::base
