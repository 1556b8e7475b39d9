/*
 * Writes a time point as local RFC 3339 text and reads such text back into a time point. Both
 * directions split the time into whole seconds and a nanosecond fraction from 0 to 999999999, and
 * both treat the zero time apart. The parser checks the fixed-width date and clock first, then the
 * optional fraction, then the offset, and demands that nothing follows.
 */
#include "base/timefmt.h"

#include <ctime>

#include <fmt/format.h>

#include "base/text.h"

namespace zorvel::base {

std::string FormatRFC3339Nano(TimePoint t) {
  if (IsZeroTime(t)) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  const auto ns_since = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns_since / 1000000000);
  long frac = static_cast<long>(ns_since % 1000000000);
  // Division rounds toward zero, so a time before 1970 can leave a negative rest: -0.25 s gives
  // secs 0 and frac -250000000, which becomes secs -1 and frac 750000000.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm local{};
  localtime_r(&secs, &local);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                local.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  const long off = local.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return out;
}

Result<TimePoint> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Failf("invalid RFC 3339 time {}", Quote(s)); };
  auto num = [&](std::size_t pos, std::size_t len, int* v) {
    if (pos + len > s.size()) return false;
    int r = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      r = r * 10 + (s[i] - '0');
    }
    *v = r;
    return true;
  };
  int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
  // The shortest accepted text, such as "2024-01-02T03:04:05Z", has 20 characters. The length test
  // comes first because it keeps the fixed indexes in range.
  if (s.size() < 20 || !num(0, 4, &year) || s[4] != '-' || !num(5, 2, &mon) || s[7] != '-' ||
      !num(8, 2, &day) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, &hour) || s[13] != ':' ||
      !num(14, 2, &min) || s[16] != ':' || !num(17, 2, &sec)) {
    return bad();
  }
  std::size_t i = 19;
  // Counted in nanoseconds: ".5" is padded to 500000000, and digits after the ninth are read but
  // dropped.
  long long frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) frac = frac * 10 + (s[i] - '0'), ++digits;
      ++i;
    }
    if (digits == 0) return bad();
    while (digits++ < 9) frac *= 10;
  }
  long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh = 0, om = 0;
    if (!num(i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, &om)) {
      return bad();
    }
    offset = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  if (year < 1678) return kZeroTime;  // before what a time point can hold: the zero time
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, so the offset is taken off: 10:00 at +05:30 is 19800 seconds
  // ahead and becomes 04:30 UTC.
  const std::time_t utc = timegm(&tm) - offset;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(utc) + std::chrono::nanoseconds(frac)));
}

}  // namespace zorvel::base
