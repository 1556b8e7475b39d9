// The REST API under "/api/v1/": servers, tools, tool calls, index,
// search, ask, graph and settings. Each handler decodes its body, calls the
// operation another component owns (the same functions the IPC methods
// use), and maps the outcome to a status and a JSON body. The HTTP server
// itself (gateway.h) knows nothing of these; tests drive them directly.
// Thread-safety: ServeAPI runs concurrently on the server's workers. The
// definitions file's read-change-write cycles are serialised by one lock of
// the API; everything else locks inside the component it reaches.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zorvel::daemon {
class LifecycleManager;
class SettingsStore;
class ToolFinder;
}  // namespace zorvel::daemon

namespace zorvel::daemon::gateway {

// A request as the handlers see it: the decoded path, the first value of
// each query key the API reads, and the whole body.
struct ApiRequest {
  std::string Method;
  std::string Path;
  std::string ToolQuery;  // the first "tool" query value
  std::string Body;
  // True once the client has closed its connection. May be empty (unknown).
  std::function<bool()> CallerGone;
};

// Sends bytes on a streamed answer; false once the client is gone.
using StreamWrite = std::function<bool(std::string_view)>;

struct ApiReply {
  int Status = 200;
  std::string ContentType;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;
  // Set for a streamed answer (Body unused): called again and again on the
  // serving worker until it returns false. Each call must return within a
  // bounded time, so a stopping server is not held up.
  std::function<bool(const StreamWrite&)> Stream;
};

// The largest request body the API reads (after decompression).
constexpr std::size_t kMaxBodyBytes = std::size_t{8} << 20;

// Sets a JSON answer: compact, "<", ">" and "&" escaped, one line feed. A
// value that cannot be encoded gives 500 {"error":"failed to encode
// response"}.
void writeJSON(ApiReply& reply, int status, const base::Json& value);
// The platform's plain-text error: the message and a line feed.
void writePlainError(ApiReply& reply, std::string_view message, int status);

class Api {
 public:
  // finder (may be null) answers searches no other source can.
  Api(LifecycleManager& lm, SettingsStore& store, ToolFinder* finder = nullptr)
      : lm_(lm), store_(store), finder_(finder) {}
  // Routes a request whose path is under "/api/v1/" (filters already
  // passed) and fills the reply.
  void ServeAPI(const ApiRequest& req, ApiReply& reply);

 private:
  void handleServers(const ApiRequest& req, ApiReply& reply);
  void handleServerDetail(const ApiRequest& req, ApiReply& reply);
  void handleGraphDetail(const ApiRequest& req, ApiReply& reply);
  void listServers(ApiReply& reply);
  void createServer(const ApiRequest& req, ApiReply& reply);
  void getServer(const std::string& name, ApiReply& reply);
  void updateServer(const std::string& name, const ApiRequest& req, ApiReply& reply);
  void deleteServer(const std::string& name, ApiReply& reply);
  void serverUp(const std::string& name, ApiReply& reply);
  void serverDown(const std::string& name, ApiReply& reply);
  void listServerTools(const std::string& name, ApiReply& reply);
  void callTool(const std::string& name, const std::string& tool, const ApiRequest& req,
                ApiReply& reply);
  void handleIndex(const ApiRequest& req, ApiReply& reply);
  void handleSearch(const ApiRequest& req, ApiReply& reply);
  void handleAsk(const ApiRequest& req, ApiReply& reply);
  void getGraph(ApiReply& reply);
  void buildGraph(const ApiRequest& req, ApiReply& reply);
  void getNeighbors(const ApiRequest& req, ApiReply& reply);
  void getConfig(ApiReply& reply);
  void updateConfig(const ApiRequest& req, ApiReply& reply);

  LifecycleManager& lm_;
  SettingsStore& store_;
  ToolFinder* const finder_;
  // Serialises read-change-write cycles of the definitions file, so two
  // concurrent creates cannot lose one another.
  std::mutex defsMu_;
};

}  // namespace zorvel::daemon::gateway
