#include "daemon/gateway/mcp_endpoint.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>

#include "daemon/catalogue_methods.h"
#include "daemon/find_methods.h"
#include "mcpserver/core.h"

namespace zorvel::daemon::gateway {
namespace {

using base::Json;
using mcpserver::Core;

// The daemon reached by direct calls, as the IPC methods reach it.
class DirectBackend : public mcpserver::Backend {
 public:
  DirectBackend(LifecycleManager& lm, ToolFinder* finder) : lm_(lm), finder_(finder) {}

  Result<mcpserver::Catalogue> GetCatalogue() override {
    ZV_ASSIGN_OR_RETURN(auto j, CatalogueJSON(lm_));
    mcpserver::Catalogue cat;
    cat.Version = j["version"].get<uint64_t>();
    for (auto& t : j["tools"]) {
      cat.Tools.push_back({t["server"].get<std::string>(), t["name"].get<std::string>(),
                           t["description"].get<std::string>(), std::move(t["inputSchema"])});
    }
    return cat;
  }

  // A call over HTTP cannot be given up half-way: the worker waits for it.
  Result<Json> CallTool(const std::string& server, const std::string& tool, const Json& arguments,
                        mcpserver::CancelToken*) override {
    return CallCatalogueTool(lm_, server, tool, arguments);
  }

  Result<Json> FindTools(const std::string& query, int count) override {
    if (finder_ == nullptr) return Fail(Error("the tool finder is not running"));
    Json params = Json::object();
    params["query"] = query;
    params["top_k"] = count;
    return handleFind(*finder_, base::CompactJSON(params));
  }

 private:
  LifecycleManager& lm_;
  ToolFinder* const finder_;
};

// 128 random bits as hex: visible ASCII, as the transport asks.
std::string newSessionId() {
  unsigned char bytes[16];
  if (::RAND_bytes(bytes, sizeof bytes) != 1) return "";
  std::string out;
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

void rpcError(ApiReply& reply, int status, int code, const std::string& message) {
  writeJSON(reply, status, Core::ErrorAnswer(nullptr, code, message));
}

bool isInitialize(const Json& m) {
  return m.is_object() && m.contains("id") && m.value("method", Json()) == "initialize";
}

}  // namespace

McpEndpoint::McpEndpoint(LifecycleManager& lm, ToolFinder* finder)
    : backend_(std::make_unique<DirectBackend>(lm, finder)) {}

McpEndpoint::~McpEndpoint() = default;

std::shared_ptr<Core> McpEndpoint::find(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  it->second.LastUse = ++uses_;
  return it->second.Core;
}

void McpEndpoint::Serve(const McpRequest& req, ApiReply& reply) {
  if (req.Method == "POST") return post(req, reply);
  if (req.Method == "DELETE") {
    if (req.SessionId.empty()) {
      return rpcError(reply, 400, -32000, "Bad Request: Mcp-Session-Id header is required");
    }
    std::lock_guard lock(mu_);
    if (sessions_.erase(req.SessionId) == 0) {
      return rpcError(reply, 404, -32001, "Session not found");
    }
    reply.Status = 204;
    return;
  }
  // No server-to-client stream: GET and anything else.
  reply.Headers.emplace_back("Allow", "POST, DELETE");
  rpcError(reply, 405, -32000, "Method not allowed");
}

void McpEndpoint::post(const McpRequest& req, ApiReply& reply) {
  auto parsed = base::ParseJSON(req.Body);
  if (!parsed) {
    return rpcError(reply, 400, mcpserver::kParseError, "Parse error: " + parsed.error().Text());
  }
  if (!parsed->is_object()) {
    return rpcError(reply, 400, mcpserver::kInvalidRequest,
                    "Invalid Request: expected one JSON-RPC object");
  }
  if (!req.ProtocolVersion.empty() &&
      std::find(mcpserver::kProtocolVersions.begin(), mcpserver::kProtocolVersions.end(),
                req.ProtocolVersion) == mcpserver::kProtocolVersions.end()) {
    return rpcError(reply, 400, -32000,
                    "Bad Request: unsupported MCP-Protocol-Version " + req.ProtocolVersion);
  }

  std::shared_ptr<Core> core;
  std::string opened;
  if (isInitialize(*parsed)) {
    auto surface = mcpserver::ParseSurface(req.Surface.empty() ? "all" : req.Surface);
    if (!surface) return rpcError(reply, 400, mcpserver::kInvalidParams, surface.error().Text());
    opened = newSessionId();
    if (opened.empty()) return rpcError(reply, 500, mcpserver::kInternalError, "no session id");
    core = std::make_shared<Core>(*backend_, *surface, ZORVEL_VERSION);
  } else {
    if (req.SessionId.empty()) {
      return rpcError(reply, 400, -32000, "Bad Request: Mcp-Session-Id header is required");
    }
    core = find(req.SessionId);
    if (!core) return rpcError(reply, 404, -32001, "Session not found");
  }

  auto answer = core->Handle(*parsed);
  if (!opened.empty() && answer && answer->contains("result")) {
    std::lock_guard lock(mu_);
    if (sessions_.size() >= kMaxMcpSessions) {
      auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](auto& a, auto& b) {
        return a.second.LastUse < b.second.LastUse;
      });
      sessions_.erase(oldest);
    }
    sessions_[opened] = Session{core, ++uses_};
    reply.Headers.emplace_back("Mcp-Session-Id", opened);
  }
  if (!answer) {
    reply.Status = 202;
    return;
  }
  writeJSON(reply, 200, *answer);
}

}  // namespace zorvel::daemon::gateway
