// The JSON-RPC 2.0 records of the local IPC and their wire forms: compact
// JSON with the keys in record order, "params" and "result" carried as raw
// JSON text. Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "errors/errors.h"

namespace zorvel::ipc {

constexpr int64_t kCodeMethodNotFound = -32601;
constexpr int64_t kCodeHandlerError = -32000;
// A request read after the daemon began to shut down: not run, so a client
// may send it again (to the next daemon).
constexpr int64_t kCodeShuttingDown = -32001;
inline constexpr const char* kShuttingDownMessage = "daemon is shutting down";

struct RPCError {
  int64_t code = 0;
  std::string message;
  std::optional<base::Json> data;  // never filled by the daemon
};

// The one record every unknown-method reply carries.
const RPCError& ErrMethodNotFound();

struct Request {
  std::string jsonrpc;
  std::string method;
  std::optional<std::string> params;  // raw JSON text; none: no "params" key
  base::Json id;                      // as received; null when absent
};

struct Response {
  std::string jsonrpc = "2.0";
  std::optional<std::string> result;  // raw JSON text
  std::optional<RPCError> error;
  base::Json id;
};

// Compact JSON text, without the line feed that ends a message.
std::string EncodeRequest(const Request& req);
std::string EncodeResponse(const Response& resp);

// Reads one message value into a record. JSON null reads as an empty record;
// anything else that is not an object, or a member of the wrong kind (a
// numeric "method", a textual "code"), is an error. A null member is as if
// absent, except "params"/"result", which then carry the text "null".
Result<Request> DecodeRequest(const base::Json& msg);
Result<Response> DecodeResponse(const base::Json& msg);

}  // namespace zorvel::ipc
