// Duration text, the one form every duration takes when shown or written:
// "30s", "5m0s", "1h0m0s", "1m30.5s", "500ms", "1.5µs", "0s". Thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace zorvel::base {

using Duration = std::chrono::nanoseconds;

std::string FormatDuration(Duration d);

// Any sequence of number-unit pairs with fractions ("1h30m", "1.5s", "2us");
// units ns, us, µs, ms, s, m, h; a leading sign; a bare "0".
Result<Duration> ParseDuration(std::string_view text);

}  // namespace zorvel::base
