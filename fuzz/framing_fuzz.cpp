// The IPC framing reader against the JSON parser: whatever the bytes and
// however they arrive, a value the scanner delimits must parse, and a value
// it refuses (or finds cut off) must not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "ipc/framing.h"

namespace {

using zorvel::ipc::JsonScanner;

[[noreturn]] void mismatch() { std::abort(); }

bool parses(std::string_view text) {
  auto r = zorvel::base::ParseJSON(text);
  if (r) return true;
  // The parser refuses numbers beyond a double's range; the scanner,
  // which never converts them, cannot know.
  return r.error().Text().find("number overflow") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks how many bytes arrive per read (1..16, or all).
  const std::size_t chunk = data[0] % 17 == 0 ? size : data[0] % 17;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  JsonScanner scanner;
  std::size_t fed = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    const std::string_view seen = input.substr(0, fed);
    const auto outcome = scanner.Scan(seen);
    if (outcome == JsonScanner::Outcome::kComplete) {
      if (!parses(seen.substr(scanner.Start(), scanner.End() - scanner.Start()))) mismatch();
      scanner.Reset(scanner.End());
      continue;
    }
    const std::string_view rest = input.substr(scanner.Start());
    if (outcome == JsonScanner::Outcome::kInvalid) {
      // The parser skips a byte order mark before the first value.
      if (!rest.empty() && static_cast<unsigned char>(rest[0]) == 0xEF) return 0;
      if (scanner.Error().empty()) mismatch();
      // No continuation can make the value valid, so neither can the rest.
      if (zorvel::base::ParseJSON(rest)) mismatch();
      return 0;
    }
    if (fed == input.size()) {
      if (scanner.Finish(fed)) {
        if (!parses(rest)) mismatch();
      } else if (scanner.Started() && zorvel::base::ParseJSON(rest)) {
        mismatch();  // called cut off, yet whole
      }
      return 0;
    }
    fed = std::min(input.size(), fed + chunk);
  }
  return 0;
}
