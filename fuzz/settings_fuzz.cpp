// The settings reader on any text: an error or a record, never a crash; a
// record written back reads again as the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = zorvel::config::ParseZorvelConfig(text);
  if (!cfg) return 0;
  const std::string once = zorvel::config::EncodeZorvelConfig(*cfg);
  auto again = zorvel::config::ParseZorvelConfig(once);
  if (!again) std::abort();
  if (zorvel::config::EncodeZorvelConfig(*again) != once) std::abort();
  return 0;
}
