#include "ipc/client.h"

#include <sys/socket.h>

#include <cerrno>

#include "ipc/endpoint.h"
#include "ipc/framing.h"
#include "ipc/protocol.h"

namespace zorvel::ipc {
namespace {

// Generic results carry every number as a 64-bit float, as callers expect.
void numbersToDouble(base::Json* v) {
  if (v->is_number_integer() || v->is_number_unsigned()) {
    *v = v->get<double>();
  } else if (v->is_structured()) {
    for (auto& child : *v) numbersToDouble(&child);
  }
}

Error notRun(const Error& e) { return Error(e.Text(), ErrorKind::kNotRun); }

}  // namespace

Client::Client(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}

Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::NewClient() {
  ZV_ASSIGN_OR_RETURN(auto conn, Dial());
  return std::unique_ptr<Client>(new Client(std::move(conn)));
}

Result<base::Json> Client::Call(const std::string& method,
                                const std::optional<base::Json>& params) {
  return call(method, params, false);
}

Result<base::Json> Client::CallExact(const std::string& method,
                                     const std::optional<base::Json>& params) {
  return call(method, params, true);
}

void Client::Interrupt() { conn_->stream().Shutdown(); }

bool Client::Stale() {
  std::lock_guard<std::mutex> lock(mu_);
  // An idle connection may hold the white space after the last answer
  // (the reader skips it); anything else, an end of stream or an error
  // means the daemon is done with it.
  char buf[64];
  const ssize_t n = ::recv(conn_->stream().fd(), buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  if (n == 0) return true;
  for (ssize_t i = 0; i < n; ++i) {
    if (buf[i] != ' ' && buf[i] != '\n' && buf[i] != '\r' && buf[i] != '\t') return true;
  }
  return false;
}

Result<base::Json> Client::CallExactNotified(
    const std::string& method, const std::optional<base::Json>& params,
    const std::function<void(const base::Json& notification)>& on_notification) {
  return call(method, params, true, &on_notification);
}

Result<base::Json> Client::CallNotified(
    const std::string& method, const std::optional<base::Json>& params,
    const std::function<void(const base::Json& notification)>& on_notification) {
  return call(method, params, false, &on_notification);
}

Result<base::Json> Client::call(const std::string& method, const std::optional<base::Json>& params,
                                bool exact,
                                const std::function<void(const base::Json&)>* on_notification) {
  std::lock_guard<std::mutex> lock(mu_);
  ++id_;
  Request req;
  req.jsonrpc = "2.0";
  req.method = method;
  req.id = id_;
  if (params) {
    // Parameter objects are key/value tables: keys in ascending byte order.
    base::JsonStyle style;
    style.sort_keys = true;
    auto text = base::EncodeJSON(*params, style);
    if (!text) return Fail(text.error().Wrap("failed to marshal params"));
    req.params = std::move(*text);
  }
  // A request the daemon cannot have read (it was never written whole, or
  // the daemon closed the connection with it unread) did not run.
  if (auto st = conn_->WriteMessage(EncodeRequest(req)); !st) {
    return Fail(notRun(st.error().Wrap("failed to send request")));
  }
  auto msg = conn_->ReadValue();
  // Notifications come only to a caller that asked for them.
  while (on_notification && msg && msg->is_object() && msg->contains("method") &&
         !msg->contains("id")) {
    (*on_notification)(*msg);
    msg = conn_->ReadValue();
  }
  if (!msg) return Fail(msg.error().Wrap("failed to decode response"));
  // The result is taken out before the envelope is decoded, which would
  // otherwise write all of it out as text only to say it is there.
  base::Json result;
  bool has_result = false;
  if (msg->is_object()) {
    if (auto it = msg->find("result"); it != msg->end()) {
      result = std::move(*it);
      *it = nullptr;
      has_result = true;
    }
  }
  auto resp = DecodeResponse(*msg);
  if (!resp) return Fail(resp.error().Wrap("failed to decode response"));
  if (resp->error) {
    Error e(fmt::format("RPC error {}: {}", resp->error->code, resp->error->message));
    return Fail(resp->error->code == kCodeShuttingDown ? notRun(e) : e);
  }
  if (!has_result) return base::Json();
  if (!exact) numbersToDouble(&result);
  return result;
}

Status Client::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  return conn_->Close();
}

}  // namespace zorvel::ipc
