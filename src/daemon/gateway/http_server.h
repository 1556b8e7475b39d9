// The gateway's HTTP/1.1 server: an event-driven front (two event threads
// read every connection's request head and body) and a pool of workers for
// the handlers that may block. A slow or silent client costs a
// descriptor, never a thread:
// - a request head must be complete within 10 s of the connection's start
//   (or of the previous answer on a kept-alive one); past that the
//   connection is closed;
// - a body is bounded by size (kMaxBodyBytes, 413 beyond; gzip and deflate
//   bodies are measured inflated) and by 15 s of silence;
// - at most 512 connections are open; above 448 the one that has waited
//   longest for a request head is closed for each new one.
// Cheap answers (triage) are made on an event thread; the rest run on a
// worker while their connection waits, suspended. A streamed answer is
// written by its worker into a buffer the event thread drains; the worker
// notices within a turn when its client has hung up.
//
// This file and http_server.cpp are the only ones that know the HTTP
// library (libmicrohttpd).
//
// Thread-safety: Listen and Stop are called from one thread; the handlers
// run concurrently (Triage on the event threads, Serve on workers).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/gateway/api.h"
#include "errors/errors.h"

namespace zorvel::daemon::gateway {

struct HttpRequest {
  std::string Method;
  std::string Path;  // percent-decoded ("%00" is left as it is), without the query
  std::vector<std::pair<std::string, std::string>> Headers;  // in arrival order
  std::vector<std::pair<std::string, std::string>> Query;    // decoded, in order
  std::string Body;  // set for Serve only: the whole body, inflated
  // Set for Serve only: true once the client has hung up. For the few
  // handlers that work long enough for it to matter; valid until Serve
  // returns.
  std::function<bool()> CallerGone;

  // The first value of a header (any case) or query key (exact); "" when
  // absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::string QueryValue(std::string_view key) const;
};

struct HttpHandlers {
  // On an event thread, once the head is read; must not block. True: the
  // reply is the answer. False: the body is read and the request goes to
  // Serve on a worker, with the same reply (headers set here stay).
  std::function<bool(const HttpRequest&, ApiReply&)> Triage;
  // On a worker; may block. A Stream reply runs on the same worker.
  std::function<void(const HttpRequest&, ApiReply&)> Serve;
};

class HttpServer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HttpServer(HttpHandlers handlers);
  ~HttpServer();  // Stop with no wait, when it was not called
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (port 0: any free one) with SO_REUSEADDR (never
  // SO_REUSEPORT: a port in use is an error), listens and starts serving.
  // Returns the port bound. where names the address in errors:
  // "listen tcp WHERE: ...".
  Result<int> Listen(const std::string& host, int port, const std::string& where);

  // Stops accepting, lets the requests in flight finish until the
  // deadline, then closes every connection. Past the deadline it fails
  // with "context deadline exceeded": the handlers still running finish on
  // their workers (which keep the handlers alive), but their clients are
  // gone.
  Status Stop(Clock::time_point deadline);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace zorvel::daemon::gateway
