// The boundary between the daemon and the event-bus module
// (zorvel-eventbus.so). The daemon loads the module with dlopen, looks up
// the one C entry point kEntrySymbol and gets a Client behind this abstract
// interface; it hands the module a Host for what only the daemon knows.
// Only plain data crosses: strings, numbers and simple structs, never a
// gRPC or protobuf type, never a zorvel type whose code holds globals.
//
// Thread-safety: every method of Client and Host may be called from any
// thread. The Host must outlive the Client's Close.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvel::eventbus {

// Bumped whenever anything in this file changes; a module of another
// version is refused.
inline constexpr unsigned kModuleAbi = 2;
inline constexpr const char* kEntrySymbol = "zorvel_eventbus_create";
inline constexpr const char* kModuleFile = "zorvel-eventbus.so";

using Clock = std::chrono::steady_clock;
// Absent: no deadline.
using Deadline = std::optional<Clock::time_point>;

// The result of an operation: ok, or the error's text.
struct Outcome {
  bool ok = true;
  std::string error;

  static Outcome Ok() { return {}; }
  static Outcome Fail(std::string text) { return {false, std::move(text)}; }
};

// One managed server as the bus sees it.
struct ServerInfo {
  std::string name;
  bool http = false;  // by its definition; else stdio
  std::string state;  // the daemon's state text: "running", "idle", ...
  int32_t tool_count = 0;
};

struct ToolInfo {
  std::string name;
  std::string description;
};

struct EmbeddingOptions {
  bool enable_vector = false;
  std::string embedder;  // empty: "default"
};

struct RetrieveOptions {
  float semantic_ratio = 0;
  int32_t top_k = 0;
  float score_threshold = 0;
};

struct RetrieveHit {
  std::string document_id;
  float score = 0;
  std::string content;
  std::map<std::string, std::string> fields;
};

enum class IndexAction { kUpsert = 1, kDelete = 2 };

// What the daemon offers the module.
class Host {
 public:
  // One line for the daemon log (the module has escaped control
  // characters already).
  virtual void Log(std::string_view line) = 0;
  // The managed servers, in no particular order.
  virtual std::vector<ServerInfo> ListServers() = 0;
  // One managed server; nullopt when the table has no entry of that name.
  virtual std::optional<ServerInfo> GetServer(const std::string& name) = 0;

 protected:
  ~Host() = default;
};

// The module's client of the bus: one connection, the subscriber of the
// mcp.server.* topics, and the publishing operations.
class Client {
 public:
  virtual ~Client() = default;

  // Connects to addr (host:port, plain-text HTTP/2), waiting at most bound
  // for the connection to be ready. Error: "connect to eventbus <addr>:
  // <cause>". Call once, before anything else.
  virtual Outcome Connect(const std::string& addr, std::chrono::milliseconds bound) = 0;
  // Registers for the sixteen topics and receives their events, all in
  // background threads; returns at once.
  virtual void StartSubscriber(const std::string& subscriber_id) = 0;
  // Publishes the tools' documents to the index builder; opts null: no
  // vectors.
  virtual Outcome PublishIndexBuild(Deadline deadline, const std::string& index_name,
                                    const std::vector<ToolInfo>& tools,
                                    const std::string& server_name, IndexAction action,
                                    const EmbeddingOptions* opts) = 0;
  // Asks the retriever; the hits in the bus's order. opts null: defaults.
  virtual Outcome RetrieveTools(Deadline deadline, const std::string& index_name,
                                const std::string& query, const RetrieveOptions* opts,
                                std::vector<RetrieveHit>* hits) = 0;
  // Ends every call in flight, and every later one, with an error; the
  // threads keep running until Close. For shutdown, so that no request
  // waits on the bus while the IPC server drains.
  virtual void Abort() = 0;
  // Cancels every call and stream, wakes every wait, joins every thread.
  // Later calls fail at once. Idempotent.
  virtual void Close() = 0;
};

// The entry point's type: nullptr when abi is not the module's kModuleAbi.
using CreateFn = Client* (*)(unsigned abi, Host* host);

}  // namespace zorvel::eventbus
