// Decoding of the JSON-RPC text an MCP server sends, shared by the stdio and
// HTTP transports (lines, JSON bodies and event-stream events alike).
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/json.h"

namespace zorvel::mcp {

// The JSON-RPC code of the error put in place of a refused response.
inline constexpr int kCodeRefusedResponse = -32700;

// Text from a server that is no message, with what could still be read of
// it, so the request it may answer can fail at once instead of waiting.
struct InvalidMessage {
  // The top-level "id" read by a tolerant scan of the text; null when none
  // could be read.
  base::Json ID;
  // False when the text is no response to anyone: it has a top-level
  // "method" (a request or notification of the server's).
  bool MaybeResponse = true;
  // What is wrong with it, cut to a few hundred bytes.
  std::string Why;
};

// One message (or batch) as sent. Real servers print file names in
// Latin-1: byte sequences that are not UTF-8, and escaped lone surrogates
// ("\ud800"), are taken as U+FFFD. Text nested deeper than
// base::kMaxJSONDepth is refused without building its deep part: each
// response in it becomes an error response to the same id, so the waiting
// caller learns why at once; requests and notifications in it are dropped.
// Anything else that is not JSON (cut short, a number past the double
// range, a stray print) is an InvalidMessage.
tl::expected<base::Json, InvalidMessage> DecodeServerMessage(std::string_view text);

// True for text with nothing but white space: no message at all (a blank
// line, or the empty event some servers send first on a stream).
bool BlankMessage(std::string_view text);

}  // namespace zorvel::mcp
