// Reading the daemon's generic JSON answers the way the renderers need:
// a missing or mistyped text is empty, a missing or non-numeric count is 0,
// and any value has a plain text form. Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zorvel::cmd {

// The member's text, or "" when obj is no object or the member no text.
std::string TextOf(const base::Json& obj, std::string_view key);
// The member's number cut toward zero, or 0.
int64_t CountOf(const base::Json& obj, std::string_view key);
// The member's number, or 0.
double NumberOf(const base::Json& obj, std::string_view key);
// The member, or null when absent (or obj is no object).
const base::Json& MemberOf(const base::Json& obj, std::string_view key);

// A value's default text: texts as they are, true/false, numbers in their
// shortest form, lists as "[a b]", objects as "map[k:v]", null as "<nil>".
std::string PlainValue(const base::Json& v);
// Elements in plain form joined by sep.
std::string JoinPlain(const base::Json& list, std::string_view sep);

// Replaces a text longer than limit bytes by its first limit-3 bytes and
// "...", backing off so that no multi-byte character is split; what a
// terminal cannot show (base/hidden_text.h) is escaped first.
std::string CutDescription(std::string_view s, std::size_t limit);
// "2026-12-16T04:40:01.123+01:00" as "2026-12-16 04:40:01".
std::string ShownTime(const std::string& rfc3339);

// An object's members in ascending key order (none for a non-object).
std::vector<std::pair<std::string, const base::Json*>> SortedMembers(const base::Json& obj);

}  // namespace zorvel::cmd
