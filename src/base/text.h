// Small text helpers shared by every layer: quoting as the %q verb shows
// a text, and UTF-8 aware cutting. Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zorvel::base {

// A double-quoted text with escapes (\", \\, \n, \t, \xHH, \uHHHH).
std::string Quote(std::string_view s);

// Number of code points in valid UTF-8 (an invalid byte counts as one).
std::size_t CodePointCount(std::string_view s);

// Length of the longest prefix of s that is at most max_bytes long and does
// not split a multi-byte character.
std::size_t Utf8PrefixLen(std::string_view s, std::size_t max_bytes);

// Decodes one code point at s[i]; returns its length (1 for an invalid byte,
// with cp set to 0xFFFD).
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t* cp);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
std::string ToLower(std::string_view s);
// A list of texts in the %v form: items separated by single spaces inside
// square brackets ("[a b]").
std::string ListText(const std::vector<std::string>& items);

}  // namespace zorvel::base
