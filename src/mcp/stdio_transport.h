// The MCP stdio transport: starts a prepared child command with pipes on
// its standard input and output and exchanges newline-delimited JSON-RPC
// messages with it. The child's standard error is appended to a log file or
// discarded. Closing closes the child's input, waits for it to exit, then
// asks it to terminate, then kills it; the child is always reaped.
//
// The child is shared: once started it is the command's Process(), so the
// process wrapper and the supervisor watch the very child this transport
// talks to.
//
// Thread-safety: Send may be called from many threads at once (each
// message is written whole). The handlers run on the transport's reader
// thread. REQUIRES: Close is not called from inside a handler.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "mcp/transport.h"
#include "platform/process.h"

namespace zorvel::mcp {

struct StdioTransportOptions {
  std::shared_ptr<platform::Command> Command;
  // The child's standard error is appended here; empty: discarded.
  std::string StderrPath;
  // Each of Close's two waits (after closing the input, after SIGTERM).
  std::chrono::nanoseconds CloseGrace = std::chrono::seconds(5);
};

std::unique_ptr<Transport> NewStdioTransport(StdioTransportOptions options);

// The log file of a server's standard error: "<log_dir>/<name>.log", or
// empty (discard) when log_dir is empty.
std::string ServerLogPath(const std::string& log_dir, const std::string& name);

}  // namespace zorvel::mcp
