// Unicode text operations of the search subsystem, backed by ICU: case
// mapping for tokens, case folding for comparisons, and the Unicode white
// space property. Bytes that are not valid UTF-8 pass through unchanged.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace zorvel::search {

// Full Unicode lower-case mapping, language-neutral ("ΟΔΟΣ" -> "οδος").
std::string LowerCase(std::string_view s);

// Full Unicode case folding, for caseless equality.
std::string FoldCase(std::string_view s);

// Equal under Unicode case folding (whole texts, no substring).
bool EqualFoldUnicode(std::string_view a, std::string_view b);

// The Unicode White_Space property (space, tab, U+00A0, U+3000, ...).
bool IsUnicodeSpace(char32_t cp);

// s without leading and trailing Unicode white space.
std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace zorvel::search
