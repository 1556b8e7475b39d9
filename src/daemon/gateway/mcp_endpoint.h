// zorvel's MCP server over Streamable HTTP at "/mcp": a POST carries one
// JSON-RPC message and is answered with application/json (202 without a
// body for a notification); initialize opens a session whose id comes back
// in Mcp-Session-Id and must accompany every later request; DELETE ends it.
// A GET that accepts text/event-stream opens the session's one event
// stream, on which notifications/tools/list_changed arrives whenever the
// catalogue's version moves; any other GET is refused with 405. The
// surface is the query parameter "surface" at initialize (default all);
// the query parameter "profile" at initialize narrows the session to that
// profile of the settings (an unknown one is answered 404).
// The gateway has already applied its Host, Origin and token checks.
//
// Cancellation: a tools/call runs on a thread of its own while the worker
// serving its POST waits for it. notifications/cancelled naming the call
// (same session, same id) ends that wait at once: the POST is answered 202
// with no body, since the client said it will not use a response. The call
// tells the tool's server (notifications/cancelled for its own request, or
// tasks/cancel for a task) and ends.
//
// Progress: a tools/call whose params._meta hold a progressToken, from a
// client that accepts text/event-stream, is answered as an event stream:
// the server's notifications/progress, with the client's token, then the
// answer (none when cancelled). Events the client has not taken are
// bounded (kMaxMcpCallEvents; the oldest progress goes first).
//
// Thread-safety: Serve runs concurrently on the gateway's workers; the
// session table is guarded by one lock, never held while a message is
// handled or while a stream waits. A stream runs on the worker that serves
// it and wakes at least once a second to see whether it must end.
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
class CancelToken;
}  // namespace zorvel::mcpserver

namespace zorvel::daemon {
class ToolFinder;
}

namespace zorvel::catalogue {
class CatalogueVersion;
class ResourceUpdates;
}  // namespace zorvel::catalogue

namespace zorvel::daemon::gateway {

struct McpRequest {
  std::string Method;           // HTTP method
  std::string Surface;          // the "surface" query value
  std::string SessionId;        // the Mcp-Session-Id header
  std::string ProtocolVersion;  // the MCP-Protocol-Version header
  std::string Accept;           // the Accept header
  std::string Body;
  std::string Profile;  // the "profile" query value
};

// Sessions kept at once; past that, the one unused longest is dropped.
constexpr std::size_t kMaxMcpSessions = 256;
// Event streams open at once: each holds a gateway worker, and the API
// must keep some.
constexpr std::size_t kMaxMcpStreams = 16;
// Tool calls running at once, cancelled ones still running included: each
// holds a thread. Past that a call fails with "too many tool calls running".
constexpr std::size_t kMaxMcpCalls = 64;
// Progress events one streamed call keeps for its client at most.
constexpr std::size_t kMaxMcpCallEvents = 256;

class McpEndpoint {
 public:
  // finder may be null: find_tools then answers with an error result.
  McpEndpoint(LifecycleManager& lm, ToolFinder* finder);
  // Waits for tool calls still running (their clients cancelled them) up
  // to 5 s after Close. They use the manager, which must not be destroyed
  // under them: past that the process ends at once (std::_Exit), as the
  // daemon's stop does for a handler that does not return.
  ~McpEndpoint();
  McpEndpoint(const McpEndpoint&) = delete;
  McpEndpoint& operator=(const McpEndpoint&) = delete;

  void Serve(const McpRequest& req, ApiReply& reply);
  // Ends every event stream (each within a second) and refuses new ones;
  // for the gateway's stop.
  void Close();

  // Runs tool calls apart from the workers (defined in the .cpp).
  class CallRunner;

 private:
  using CallToken = std::shared_ptr<mcpserver::CancelToken>;
  struct Session {
    std::shared_ptr<mcpserver::Core> Core;
    uint64_t LastUse = 0;
    bool Streaming = false;  // its event stream is open
    // The tools/call requests whose POST waits, by id (compact JSON).
    std::multimap<std::string, CallToken> Calls;
    // The resource update last seen when the session opened; its stream
    // tells those after it that the client subscribed to.
    uint64_t UpdatesFrom = 0;
  };
  struct Stream;
  struct StreamSlot;
  struct StreamedCall;

  void post(const McpRequest& req, ApiReply& reply);
  // Answers a tools/call that asked for progress as an event stream; the
  // call is already entered under its session and id.
  void streamCall(const std::shared_ptr<mcpserver::Core>& core, const base::Json& message,
                  const std::string& session, const std::string& id, const CallToken& token,
                  ApiReply& reply);
  // Enters a tools/call's token under its session and id (nothing when the
  // session has gone meanwhile: the call then cannot be cancelled).
  void addCall(const std::string& session, const std::string& id, const CallToken& token);
  void removeCall(const std::string& session, const std::string& id, const CallToken& token);
  // Fires the tokens of the session's calls with that id.
  void cancelCall(const std::string& session, const std::string& id);
  void openStream(const McpRequest& req, ApiReply& reply);
  // One turn of a stream: waits up to a second for a change, then writes
  // what is due. False when the stream must end.
  bool pump(Stream& st, const StreamWrite& write);
  void releaseStream(const std::string& id);
  std::shared_ptr<mcpserver::Core> find(const std::string& id);
  // The backend narrowed to the named profile, made on first use; an
  // error when the settings have no such profile.
  Result<mcpserver::Backend*> profiledBackend(const std::string& name);

  // Constant after construction. calls_ is made before backend_, which is
  // given it; the destructor ends calls_ first, since a streamed call runs
  // the core over backend_.
  std::unique_ptr<CallRunner> calls_;
  std::unique_ptr<mcpserver::Backend> backend_;
  LifecycleManager& lm_;
  ToolFinder* const finder_;
  // One backend per profile in use, kept for the endpoint's life (there
  // are as many as the settings define at most); guarded by mu_. Declared
  // before the sessions, whose cores use them.
  std::map<std::string, std::unique_ptr<mcpserver::Backend>> profiled_;
  catalogue::CatalogueVersion& version_;
  catalogue::ResourceUpdates& updates_;

  std::mutex mu_;  // guards the four below
  std::map<std::string, Session> sessions_;
  uint64_t uses_ = 0;  // a clock for LastUse
  std::size_t streams_ = 0;
  bool closed_ = false;
};

}  // namespace zorvel::daemon::gateway
