// The daemon log: one line per entry on standard error, prefixed with the
// local date and time ("2026/12/15 05:11:23 "). Thread-safe: each entry is
// written whole with one write, under a process-wide lock.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace zorvel::base {

void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Start-up lines and warnings: standard output, no prefix, written whole.
void PrintLine(std::string_view line);

}  // namespace zorvel::base
