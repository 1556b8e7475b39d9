// Time text for files: RFC 3339 with fractional seconds (trailing zeros
// dropped) and the local offset ("Z" when that is UTC). Thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace zorvel::base {

using TimePoint = std::chrono::system_clock::time_point;

// The zero time, written "0001-01-01T00:00:00Z".
constexpr TimePoint kZeroTime = TimePoint::min();
inline bool IsZeroTime(TimePoint t) { return t == kZeroTime; }

std::string FormatRFC3339Nano(TimePoint t);
// Reads what FormatRFC3339Nano writes (any offset, optional fraction).
Result<TimePoint> ParseRFC3339(std::string_view text);

}  // namespace zorvel::base
