/*
 * Turns nanosecond counts into text with unit suffixes and reads such text back. Formatting works
 * on an unsigned magnitude, picks the units from its size, builds the text from the smallest unit
 * up and puts the sign on last. Parsing strips the sign, then adds up number-unit pairs in
 * nanoseconds, refusing a total above the int64 maximum.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

#include "base/text.h"

namespace zorvel::base {
namespace {

// Writes v's low `prec` decimal digits as a fraction (trailing zeros and a
// bare point dropped) in front of buf_end; returns v without those digits.
uint64_t formatFraction(std::string* out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    // Digits come lowest first, so zeros are skipped until the first nonzero digit and kept after
    // it: 1050 with prec 3 gives ".05" and returns 1.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) *out = "." + digits + *out;
  return v;
}

}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // Negated as unsigned because the lowest int64 has no positive counterpart; its magnitude, 2^63,
  // still fits here.
  uint64_t u = neg ? (~static_cast<uint64_t>(ns) + 1) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      std::string frac;
      const uint64_t whole = formatFraction(&frac, u, 3);
      out = std::to_string(whole) + frac + "µs";
    } else {
      std::string frac;
      const uint64_t whole = formatFraction(&frac, u, 6);
      out = std::to_string(whole) + frac + "ms";
    }
  } else {
    std::string frac;
    // From here u counts whole seconds: 90.5 seconds leaves 90 and ".5", written as "30.5s" with
    // "1m" then put in front.
    u = formatFraction(&frac, u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Failf("invalid duration {}", Quote(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "-0" passes too; "00" does not match and fails below for
  // want of a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before multiplying, so v * 10 plus the digit cannot pass kMax.
      if (v > (kMax - static_cast<uint64_t>(s[i] - '0')) / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        if (frac > (kMax - 9) / 10) {
          overflow = true;  // further digits cannot matter
          continue;
        }
        frac = frac * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, which is how "1h30m" splits into two pairs.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return Failf("missing unit in duration {}", Quote(orig));
    const std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (unitText == "ns") {
      unit = 1;
    } else if (unitText == "us" || unitText == "µs" || unitText == "μs") {
      unit = 1000;
    } else if (unitText == "ms") {
      unit = 1000000;
    } else if (unitText == "s") {
      unit = 1000000000ULL;
    } else if (unitText == "m") {
      unit = 60ULL * 1000000000ULL;
    } else if (unitText == "h") {
      unit = 3600ULL * 1000000000ULL;
    } else {
      return Failf("unknown unit {} in duration {}", Quote(unitText), Quote(orig));
    }
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (frac > 0) {
      // For "1.5h" frac is 5 and scale is 10, which adds 1.8e12 ns; the cast drops what is below a
      // nanosecond, so "0.5ns" gives 0.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    // Both terms are at most kMax, so the unsigned sum cannot wrap before this check.
    if (total > kMax) return invalid();
  }
  const auto value = static_cast<int64_t>(total);
  return Duration(neg ? -value : value);
}

}  // namespace zorvel::base
