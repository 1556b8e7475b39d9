// Text a person cannot see but a model reads: control characters, zero-width
// and other invisible format characters, bidirectional controls, ANSI escape
// sequences, Unicode tag characters and markup comments. Tool descriptions
// and schemas come from servers we do not trust, so the daemon flags such
// text and every renderer shows it escaped instead of raw.
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zorvel::base {

// The kinds of hidden text found in s, each once, in this fixed order:
// "control characters", "ANSI escapes", "zero-width characters",
// "bidirectional controls", "tag characters", "markup comments".
// Line feed and tab are ordinary text; carriage return is not, since it
// rewrites a terminal line.
std::vector<std::string> HiddenTextKinds(std::string_view s);

// HiddenTextKinds over every text in a JSON value: strings and member names.
std::vector<std::string> HiddenTextKindsIn(const Json& value);

// s with every character HiddenTextKinds counts (markup comments aside,
// which show as they are) written as a visible escape: "\x1b" for an ASCII
// control, "\u200b" for a character of the Basic Multilingual Plane,
// "\U000e0041" above it; bytes that are not UTF-8 as "\xHH". Line feed and
// tab stay as they are.
std::string VisibleText(std::string_view s);

}  // namespace zorvel::base
