// The local IPC client: one connection to the daemon of this user, calls
// made one at a time (JSON-RPC 2.0, one JSON value per message).
// Thread-safe: Call serialises on an internal lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "errors/errors.h"

namespace zorvel::ipc {

class Connection;  // a JSON message stream (ipc/framing.h)

class Client {
 public:
  // Dials the endpoint; a dial error is returned unchanged (it fails at once
  // when no daemon serves, with ErrorKind::kNotFound).
  static Result<std::unique_ptr<Client>> NewClient();
  ~Client();

  // Sends method with params (none: no "params" key) and returns the
  // decoded "result" (null when the response carried none). Every number in
  // it arrives as a 64-bit floating-point value; the response's "id" is not
  // compared with the request's.
  // Errors: "failed to marshal params: %w", "failed to send request: %w",
  // "failed to decode response: %w", "RPC error %d: %s". The error has
  // ErrorKind::kNotRun when the daemon certainly did not run the request:
  // it could not be sent, the daemon closed the connection without reading
  // it, or the daemon refused it because it is shutting down; such a
  // request may be sent again (to the next daemon).
  Result<base::Json> Call(const std::string& method,
                          const std::optional<base::Json>& params = std::nullopt);
  // Call, with the result's numbers as the daemon wrote them (for values
  // passed on whole, such as a tool's schema or result).
  Result<base::Json> CallExact(const std::string& method,
                               const std::optional<base::Json>& params = std::nullopt);
  // CallExact for a method that may write JSON-RPC notifications (messages
  // with a "method" and no "id") before its answer: each is handed to
  // on_notification on this thread, in order, as the daemon wrote it.
  Result<base::Json> CallExactNotified(
      const std::string& method, const std::optional<base::Json>& params,
      const std::function<void(const base::Json& notification)>& on_notification);
  // Call, with the notifications handed over as CallExactNotified does.
  Result<base::Json> CallNotified(
      const std::string& method, const std::optional<base::Json>& params,
      const std::function<void(const base::Json& notification)>& on_notification);
  // Ends the connection from another thread: a Call waiting on it fails
  // at once. The client is unusable afterwards.
  void Interrupt();
  Status Close();
  // Between calls: whether the daemon has closed the connection or left
  // something unasked on it, so it must not carry another call.
  bool Stale();

 private:
  explicit Client(std::unique_ptr<Connection> conn);
  Result<base::Json> call(const std::string& method, const std::optional<base::Json>& params,
                          bool exact,
                          const std::function<void(const base::Json&)>* on_notification = nullptr);

  // The pointer is constant after construction (Interrupt reads it
  // without the lock); the connection's use is guarded by mu_.
  const std::unique_ptr<Connection> conn_;
  std::mutex mu_;  // guards the connection's use and id_; held for a whole call
  int64_t id_ = 0;
};

}  // namespace zorvel::ipc
