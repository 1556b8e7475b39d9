// A bounded HTTP GET for the remote server definitions. Environment proxy
// variables are ignored, only http and https are spoken (redirects too),
// and the whole exchange ends within the given time. Thread-safe: each call
// uses its own handle.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "errors/errors.h"

namespace zorvel::config {

struct FetchOptions {
  std::chrono::milliseconds timeout{30000};  // the whole exchange
  int max_redirects = 10;
  // A longer body ends the transfer with too_large set; 0: no limit.
  size_t max_body = 0;
};

// What came back. A failure before any response head is a transport error;
// a failure while reading the body of a received head is a body error.
struct FetchResult {
  long status = 0;
  std::string body;
  std::string transport_error;
  std::string body_error;
  bool too_large = false;  // the body passed max_body (body_error says so too)
};

// Fails only when the HTTP library cannot be set up.
Result<FetchResult> HttpGet(const std::string& url, const FetchOptions& opts);

}  // namespace zorvel::config
