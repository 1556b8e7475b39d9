// The MCP server zorvel presents to MCP clients, free of any transport: a
// message in, at most one message out. `zorvel mcp` (stdio, in the client)
// and the gateway's /mcp (Streamable HTTP, in the daemon) both drive it,
// each reaching the daemon through its own Backend.
//
// Two surfaces: kAll lists every catalogue tool under its mapped name
// (name_map.h), every other member of the Tool object as its server gave
// it; kDiscover lists only find_tools and call_tool, a list that never
// changes. The first listing (or find_tools) asks the backend to load the
// servers whose tools are not known yet.
//
// Thread-safety: Handle may be called from several threads at once (tool
// calls run concurrently); the backend must allow that too.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "errors/errors.h"
#include "mcpserver/name_map.h"

namespace zorvel::mcpserver {

// The protocol versions accepted from a client, newest first; a client
// asking for another is offered the first.
inline const std::vector<std::string> kProtocolVersions = {"2025-11-25", "2025-06-18",
                                                           "2025-03-26", "2024-11-05"};

struct CatalogueTool {
  std::string Server;
  std::string Name;
  std::string Description;
  base::Json InputSchema;  // null when the server gave none
  // The MCP Tool object as its server gave it, every member kept; null
  // from a daemon that does not send it (the three above then serve).
  base::Json Tool;
  // Left out of every list (a tool changed since it was approved); still
  // named, so a call reaches the daemon and learns why it is refused.
  bool Blocked = false;
};

struct Catalogue {
  uint64_t Version = 0;
  std::vector<CatalogueTool> Tools;
};

// Lets a transport stop waiting for a call its client cancelled: the
// backend hooks what would interrupt its wait, the transport fires it.
// Thread-safety: all methods may be called from any thread.
class CancelToken {
 public:
  // Runs interrupt now when already fired; otherwise keeps it for Fire.
  void OnCancel(std::function<void()> interrupt);
  // Drops the hook (the wait is over).
  void Clear();
  void Fire();
  bool Fired() const;

 private:
  mutable std::mutex mu_;
  bool fired_ = false;          // guarded by mu_
  std::function<void()> hook_;  // guarded by mu_; run under it, so Clear waits for it
};

// Sends one message to the client whose request is being handled, ahead
// of its answer (a transport gives it to Handle). May be called from any
// thread while Handle runs; must not block for long.
using Notify = std::function<void(const base::Json& notification)>;
// Receives the params of each notifications/progress a tool's server sent
// for the call (its token is the daemon's, to be replaced).
using ProgressSink = std::function<void(const base::Json& params)>;

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<Catalogue> GetCatalogue() = 0;
  // The tool's result as MCP gives it ({"content", "isError"}); an error
  // when the tool could not be called (its server failed to start...),
  // with the daemon's text.
  virtual Result<base::Json> CallTool(const std::string& server, const std::string& tool,
                                      const base::Json& arguments, CancelToken* cancel) = 0;
  // CallTool, with the server's progress for the call handed to progress
  // before the result. By default the progress is dropped.
  virtual Result<base::Json> CallToolWithProgress(const std::string& server,
                                                  const std::string& tool,
                                                  const base::Json& arguments, CancelToken* cancel,
                                                  const ProgressSink& progress) {
    (void)progress;
    return CallTool(server, tool, arguments, cancel);
  }
  // The daemon's "find" answer: {"results": [{"server", "tool",
  // "description", "inputSchema", ...}]}; rerank asks the daemon's
  // language model to order the best candidates.
  virtual Result<base::Json> FindTools(const std::string& query, int count, bool rerank) = 0;
  // Asks the daemon to load, in the background, the defined servers whose
  // tools it does not know yet; returns at once. Their tools arrive as a
  // catalogue version change.
  virtual void LoadUncached() {}

  // False: the methods below are not served (a client asking gets "Method
  // not found"), and no resources or prompts are declared.
  virtual bool ServesOffers() const { return false; }
  // What the servers offer besides tools: the daemon's "catalogue.offers"
  // answer ({"resources": [{"server", "resource"}], "templates": [{"server",
  // "template"}], "prompts": [{"server", "prompt"}], "capabilities"}).
  virtual Result<base::Json> GetOffers() { return Fail(Error("resources are not served here")); }
  // The rest give the daemon's answer: {"server", "result"} with the
  // server's result, or {"error"} with the JSON-RPC error object to answer
  // with (the server's, or -32002 when no server has the URI).
  virtual Result<base::Json> ReadResource(const std::string& /*uri*/) {
    return Fail(Error("resources are not served here"));
  }
  virtual Result<base::Json> GetPrompt(const std::string& /*server*/, const std::string& /*name*/,
                                       const base::Json& /*arguments*/) {
    return Fail(Error("prompts are not served here"));
  }
  // server: "" to route by the reference's URI.
  virtual Result<base::Json> Complete(const std::string& /*server*/, const base::Json& /*params*/) {
    return Fail(Error("completions are not served here"));
  }
  virtual Result<base::Json> Subscribe(const std::string& /*uri*/, bool /*subscribe*/) {
    return Fail(Error("subscriptions are not served here"));
  }
};

enum class Surface { kAll, kDiscover };
// "all" or "discover"; otherwise `invalid surface "x" (want all or discover)`.
Result<Surface> ParseSurface(std::string_view text);

// JSON-RPC error codes used in answers.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// A request that gets an error answer instead of a result.
struct RpcFailure {
  int Code;
  std::string Message;
  base::Json Data = nullptr;  // the error's "data", left out when null
};
using RpcResult = tl::expected<base::Json, RpcFailure>;

class Core {
 public:
  Core(Backend& backend, Surface surface, std::string version);

  // One parsed message: the answer to a request, nullopt for a
  // notification or a response. cancel (may be null) is handed to the
  // backend by tools/call. notify (may be empty) carries the progress of a
  // tools/call whose params._meta hold a progressToken, as
  // notifications/progress with the client's own token.
  std::optional<base::Json> Handle(const base::Json& message, CancelToken* cancel = nullptr,
                                   const Notify& notify = {});
  // The progressToken a tools/call asks progress with; nullopt otherwise.
  static std::optional<base::Json> ProgressToken(const base::Json& message);
  // A line of text: a message, or a parse error answer.
  std::optional<base::Json> HandleText(std::string_view text, CancelToken* cancel = nullptr);

  // A request whose answer may take long (tools/call): a transport runs it
  // apart from the others.
  static bool IsToolCall(const base::Json& message);
  // The request id a notifications/cancelled names; nullopt for any other
  // message.
  static std::optional<base::Json> CancelledRequest(const base::Json& message);
  static base::Json ListChangedNotification();
  // notifications/resources/updated with the server's params.
  static base::Json ResourceUpdatedNotification(const base::Json& params);
  // The list_changed notifications of resources and prompts this face
  // declared at initialize (none before).
  std::vector<base::Json> OfferListChangedNotifications() const;
  // True when the client subscribed to uri (and has not unsubscribed).
  bool Subscribed(const std::string& uri) const;
  bool HasSubscriptions() const;
  static base::Json ErrorAnswer(const base::Json& id, int code, const std::string& message);

  Surface GetSurface() const { return surface_; }
  // The protocol version agreed at initialize ("" before).
  std::string ProtocolVersion() const;

 private:
  struct Names {
    NameTable Mapped;
    std::map<std::string, ToolRef> Full;  // by "server.tool"
  };

  RpcResult dispatch(const std::string& method, const base::Json& params, CancelToken* cancel,
                     const Notify& notify = {});
  base::Json initialize(const base::Json& params);
  RpcResult listTools();
  RpcResult callTool(const base::Json& params, CancelToken* cancel, const Notify& notify = {});
  // name: a mapped name, or (full_too) also "server.tool". progress may be
  // empty.
  RpcResult callByName(const std::string& name, const base::Json& arguments, bool full_too,
                       CancelToken* cancel, const ProgressSink& progress = {});
  base::Json findTools(const base::Json& arguments);
  // Looks the name up, fetching the catalogue again when it is unknown.
  Result<std::optional<ToolRef>> resolve(const std::string& name, bool full_too);
  // Fetches the catalogue and keeps its names for later calls.
  Result<Catalogue> refresh();
  // The backend's LoadUncached, the first time only.
  void askLoad();

  RpcResult listResources();
  RpcResult listTemplates();
  RpcResult readResource(const base::Json& params);
  RpcResult listPrompts();
  RpcResult getPrompt(const base::Json& params);
  RpcResult complete(const base::Json& params);
  RpcResult subscribe(const base::Json& params, bool on);
  // Fetches the offers and keeps the prompts' names.
  Result<base::Json> refreshOffers();
  // A mapped prompt name's server and prompt, fetching the offers again
  // when it is unknown.
  Result<std::optional<ToolRef>> resolvePrompt(const std::string& name);

  // Constant after construction.
  Backend& backend_;
  const Surface surface_;
  const std::string version_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::optional<Names> names_;
  std::string protocol_;
  bool load_asked_ = false;  // LoadUncached was called
  std::optional<NameTable> prompt_names_;  // the prompts' mapped names
  bool offers_resources_ = false;          // declared at initialize
  bool offers_prompts_ = false;            // declared at initialize
  std::set<std::string> subscriptions_;    // URIs the client subscribed to
};

}  // namespace zorvel::mcpserver
