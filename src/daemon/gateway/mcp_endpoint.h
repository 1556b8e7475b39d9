// zorvel's MCP server over Streamable HTTP at "/mcp": a POST carries one
// JSON-RPC message and is answered with application/json (202 without a
// body for a notification); initialize opens a session whose id comes back
// in Mcp-Session-Id and must accompany every later request; DELETE ends it.
// GET (the server-to-client event stream) is refused with 405, so
// notifications/tools/list_changed is not delivered over HTTP. The
// surface is the query parameter "surface" at initialize (default all).
// The gateway has already applied its Host, Origin and token checks.
//
// Thread-safety: Serve runs concurrently on the gateway's workers; the
// session table is guarded by one lock, never held while a message is
// handled.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/gateway/api.h"

namespace zorvel::mcpserver {
class Core;
class Backend;
}  // namespace zorvel::mcpserver

namespace zorvel::daemon {
class ToolFinder;
}

namespace zorvel::daemon::gateway {

struct McpRequest {
  std::string Method;           // HTTP method
  std::string Surface;          // the "surface" query value
  std::string SessionId;        // the Mcp-Session-Id header
  std::string ProtocolVersion;  // the MCP-Protocol-Version header
  std::string Body;
};

// Sessions kept at once; past that, the one unused longest is dropped.
constexpr std::size_t kMaxMcpSessions = 256;

class McpEndpoint {
 public:
  // finder may be null: find_tools then answers with an error result.
  McpEndpoint(LifecycleManager& lm, ToolFinder* finder);
  ~McpEndpoint();
  McpEndpoint(const McpEndpoint&) = delete;
  McpEndpoint& operator=(const McpEndpoint&) = delete;

  void Serve(const McpRequest& req, ApiReply& reply);

 private:
  struct Session {
    std::shared_ptr<mcpserver::Core> Core;
    uint64_t LastUse = 0;
  };

  void post(const McpRequest& req, ApiReply& reply);
  std::shared_ptr<mcpserver::Core> find(const std::string& id);

  // Constant after construction.
  std::unique_ptr<mcpserver::Backend> backend_;

  std::mutex mu_;  // guards the two below
  std::map<std::string, Session> sessions_;
  uint64_t uses_ = 0;  // a clock for LastUse
};

}  // namespace zorvel::daemon::gateway
