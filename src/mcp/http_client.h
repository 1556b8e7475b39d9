// A small HTTP client over libcurl's multi interface: one connection pool
// per client with a cap on connections per host, idle connections closed
// after a while, a time limit on each whole request, no proxy, and an
// optional header sender that may change every outgoing request's headers.
// Response bodies are streamed to the caller as they arrive.
// Thread-safety: HTTPClient and HTTPCall are safe for use from many threads;
// one worker thread owned by the client drives every transfer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"

namespace zorvel::mcp {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Sets or changes headers on an outgoing request, just before it is sent.
using HeaderSender = std::function<void(HeaderList& headers)>;

// "x-api-key" -> "X-Api-Key": first letter and each letter after a hyphen
// upper case, the rest lower case.
std::string CanonicalHeaderKey(std::string_view name);
// Sets name (made canonical) to value, removing every earlier value under
// that name, whatever its case.
void SetHeader(HeaderList& headers, std::string_view name, std::string value);
// The first value under name (case-insensitive), if any.
std::optional<std::string> FindHeader(const HeaderList& headers, std::string_view name);

// The URL with any password in it replaced by "xxxxx", for error texts.
std::string RedactedURL(std::string_view url);

struct HTTPClientConfig {
  // Connections per host in all, and idle connections kept.
  int MaxConns = 3;
  std::chrono::milliseconds IdleConnTimeout = std::chrono::seconds(30);
  // The limit for each whole request, from sending to the end of the body.
  std::chrono::milliseconds RequestTimeout = std::chrono::seconds(60);
  HeaderSender Headers;  // optional
};

struct HTTPRequest {
  std::string Method = "POST";
  std::string URL;
  HeaderList Headers;
  std::string Body;
  // An earlier end than the client's RequestTimeout; none: that limit only.
  std::optional<std::chrono::steady_clock::time_point> Deadline;
};

// One transfer in progress. Destroying it abandons the transfer.
class HTTPCall {
 public:
  virtual ~HTTPCall() = default;
  // Waits for the response's status line and headers. A connection that
  // could not be made gives an error whose text says "connection refused"
  // when the peer refused it; a time limit reached gives a kTimeout error.
  virtual Status WaitHeaders() = 0;
  virtual int StatusCode() const = 0;
  // REQUIRES: WaitHeaders succeeded.
  virtual HeaderList ResponseHeaders() const = 0;
  // Waits for more of the body and appends it to out. False at the end of
  // the body; an error when the transfer failed.
  virtual Result<bool> Read(std::string& out) = 0;
  // True when the failure of WaitHeaders was in making the connection.
  virtual bool ConnectFailed() const = 0;
  // Abandons the transfer: waiting calls end with an error. Idempotent.
  virtual void Cancel() = 0;
  // Lets the transfer run to its end unread for at most grace more, instead
  // of being cancelled when this object goes, so a body that is about to
  // end keeps its connection for the next request; one still running after
  // grace is cancelled, so a stream the server holds open cannot keep a
  // pooled connection.
  virtual void Detach(std::chrono::milliseconds grace) = 0;
};

class HTTPClient {
 public:
  static std::shared_ptr<HTTPClient> New(HTTPClientConfig config);
  virtual ~HTTPClient() = default;
  virtual std::unique_ptr<HTTPCall> Start(HTTPRequest request) = 0;
  // Closes the pooled connections no transfer is using.
  virtual void CloseIdleConnections() = 0;
  virtual const HTTPClientConfig& Config() const = 0;
};

}  // namespace zorvel::mcp
