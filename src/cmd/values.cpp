/*
 * Reads JSON answers leniently and turns their values into text for the terminal. The typed
 * readers go through MemberOf, so a missing key, a wrong type or a non-object ends in an empty or
 * zero value instead of an exception. PlainValue and JoinPlain call each other to print nested
 * data.
 */
#include "cmd/values.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/hidden_text.h"
#include "base/text.h"

namespace zorvel::cmd {

// The reference points into obj or to one shared null, so obj must outlive it; do not pass a
// temporary and keep the result.
const base::Json& MemberOf(const base::Json& obj, std::string_view key) {
  static const base::Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

std::string ShownTime(const std::string& rfc3339) {
  // Nineteen characters cover YYYY-MM-DDTHH:MM:SS; fractions and the zone are cut off without
  // converting the time. Shorter text passes through whole.
  std::string t = rfc3339.substr(0, 19);
  if (t.size() > 10 && t[10] == 'T') t[10] = ' ';
  return t;
}

std::string TextOf(const base::Json& obj, std::string_view key) {
  const base::Json& v = MemberOf(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

double NumberOf(const base::Json& obj, std::string_view key) {
  const base::Json& v = MemberOf(obj, key);
  return v.is_number() ? v.get<double>() : 0.0;
}

int64_t CountOf(const base::Json& obj, std::string_view key) {
  const base::Json& v = MemberOf(obj, key);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Must come before the signed test, which also holds for unsigned values; there, anything above
  // int64's maximum would turn negative instead of being capped.
  if (v.is_number_unsigned()) {
    return static_cast<int64_t>(std::min(v.get<uint64_t>(), static_cast<uint64_t>(kMax)));
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (!v.is_number()) return 0;
  const double d = v.get<double>();
  // Clamping leaves NaN as it is, and converting NaN to an integer is undefined.
  if (std::isnan(d)) return 0;
  // Clamped while a double: converting one outside int64's range is
  // undefined. 9.2e18 is the largest round figure inside it.
  return static_cast<int64_t>(std::trunc(std::clamp(d, -9.2e18, 9.2e18)));
}

std::string PlainValue(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::null:
    case base::Json::value_t::discarded:
      return "<nil>";
    case base::Json::value_t::string:
      return v.get<std::string>();
    case base::Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case base::Json::value_t::array:
    {
      // Appended piecewise: g++ 12 at -O3 warns falsely (-Wrestrict) on
      // "[" + text + "]".
      std::string out = "[";
      out += JoinPlain(v, " ");
      out += ']';
      return out;
    }
    case base::Json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      // Sorted by key, so the text does not depend on storage order: {"b": 1, "a": [2, 3]} gives
      // map[a:[2 3] b:1].
      for (const auto& [k, m] : SortedMembers(v)) {
        if (!first) out += " ";
        first = false;
        out += k;
        out += ':';
        out += PlainValue(*m);
      }
      out += ']';
      return out;
    }
    default:
      return base::CompactJSON(v);  // numbers: shortest form
  }
}

std::string JoinPlain(const base::Json& list, std::string_view sep) {
  std::string out;
  if (!list.is_array()) return out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += sep;
    out += PlainValue(list[i]);
  }
  return out;
}

std::string CutDescription(std::string_view raw, std::size_t limit) {
  // A server's text never reaches the terminal with what it cannot show.
  const std::string s = base::VisibleText(raw);
  // The limit counts bytes and includes the dots, so it must be at least 3 or the subtraction
  // below wraps around. With limit 10, twelve ASCII letters become seven plus "...".
  if (s.size() <= limit) return s;
  const std::size_t keep = base::Utf8PrefixLen(s, limit - 3);
  return s.substr(0, keep) + "...";
}

// The pointers refer into obj, which must stay alive and unchanged while the list is used.
std::vector<std::pair<std::string, const base::Json*>> SortedMembers(const base::Json& obj) {
  std::vector<std::pair<std::string, const base::Json*>> out;
  if (!obj.is_object()) return out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.emplace_back(it.key(), &it.value());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace zorvel::cmd
