// An MCP client session over one transport: the initialize handshake,
// tools/list, tools/call, and answers to the server's own requests.
// Thread-safety: every public method may be called from many threads at
// once; one reader matches responses to waiters by id.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "errors/errors.h"
#include "mcp/transport.h"

namespace zorvel::mcp {

constexpr char kClientName[] = "zorvel";
constexpr char kClientVersion[] = "v1.0.0";
// The version offered at initialize: the newest spoken.
constexpr char kProtocolVersion[] = "2025-11-25";
// Every version a server may answer with, newest first.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                         "2024-11-05"};

struct CallToolResult {
  std::vector<base::Json> Content;  // MCP content items, kept whole, in order
  bool IsError = false;
  bool HasContent = false;  // the server sent a "content" member
  // The result object exactly as the server sent it (structuredContent,
  // _meta and members this client does not know included); what every
  // face passes on.
  base::Json Whole = base::Json::object();
};

class Session {
 public:
  // Starts the transport, sends initialize and the initialized
  // notification. On failure the transport has been closed (a child it
  // started has ended) and no session remains. server_name names the
  // server in errors about what it sent.
  static Result<std::shared_ptr<Session>> Connect(std::unique_ptr<Transport> transport,
                                                  Deadline deadline,
                                                  const std::string& server_name = "");
  virtual ~Session() = default;

  // One tools/list request, no cursor; the first page of Tool objects whole.
  virtual Result<std::vector<base::Json>> ListTools(Deadline deadline) = 0;
  // tools/call with the name and arguments unchanged.
  virtual Result<CallToolResult> CallTool(const std::string& name, const base::Json& arguments,
                                          Deadline deadline) = 0;
  // The initialize result the server sent (serverInfo, capabilities, ...).
  virtual const base::Json& ServerInitializeResult() const = 0;
  // Ends the session and its transport; idempotent.
  virtual void Close() = 0;
  // True once the transport has died or Close was called.
  virtual bool Closed() const = 0;
};

}  // namespace zorvel::mcp
