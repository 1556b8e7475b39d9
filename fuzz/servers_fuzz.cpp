// The server definitions reader on any text: an error or a document, never
// a crash; a document written back reads again as the same document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/servers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = zorvel::config::ParseMcpServers(text);
  if (!doc) return 0;
  const std::string once = zorvel::config::EncodeMcpServers(*doc);
  auto again = zorvel::config::ParseMcpServers(once);
  if (!again) std::abort();
  if (zorvel::config::EncodeMcpServers(*again) != once) std::abort();
  return 0;
}
