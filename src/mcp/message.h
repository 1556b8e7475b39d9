// Decoding of the JSON-RPC text an MCP server sends, shared by the stdio and
// HTTP transports. Thread-safe: a pure function.
#pragma once

#include <optional>
#include <string_view>

#include "base/json.h"

namespace zorvel::mcp {

// The JSON-RPC code of the error put in place of a refused response.
inline constexpr int kCodeRefusedResponse = -32700;

// One message (or batch) as sent. Text that is not JSON gives nullopt: a
// server's stray print is skipped. Text nested deeper than
// base::kMaxJSONDepth is refused without building its deep part: each
// response in it becomes an error response to the same id, so the waiting
// caller learns why at once; requests and notifications in it are dropped.
std::optional<base::Json> DecodeServerMessage(std::string_view text);

}  // namespace zorvel::mcp
