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
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/transport.h"
#include "platform/process.h"

namespace zorvel::mcp {

// How much of a stray line is kept.
inline constexpr size_t kStrayLineLimit = 200;

// The first line a child wrote to its standard output that is no JSON (a
// banner, a log line printed to the wrong stream), cut to kStrayLineLimit
// bytes: a start that fails can say why the server's answers never came.
// Thread-safe.
class StrayOutput {
 public:
  // Keeps line when it is the first one noted.
  void Note(std::string_view line);
  std::optional<std::string> First() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> first_;  // guarded by mu_
};

struct StdioTransportOptions {
  std::shared_ptr<platform::Command> Command;
  // The child's standard error is appended here; empty: discarded.
  std::string StderrPath;
  // Each of Close's two waits (after closing the input, after SIGTERM).
  std::chrono::nanoseconds CloseGrace = std::chrono::seconds(5);
  // Told of every line that is no JSON; may be null.
  std::shared_ptr<StrayOutput> Stray;
};

std::unique_ptr<Transport> NewStdioTransport(StdioTransportOptions options);

// The log file of a server's standard error: "<log_dir>/<name>.log", or
// empty (discard) when log_dir is empty.
std::string ServerLogPath(const std::string& log_dir, const std::string& name);

}  // namespace zorvel::mcp
