// Percent-encoding and the application/x-www-form-urlencoded form of
// queries and bodies.
// Thread-safety: pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvel::base {

// Every byte but letters, digits and "-._~" as %XX.
std::string PercentEncode(std::string_view text);
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);
// A query or form body read into its fields ("+" is a space); a repeated
// field keeps its first value; malformed escapes are kept as written.
std::map<std::string, std::string> FormDecode(std::string_view text);

}  // namespace zorvel::base
