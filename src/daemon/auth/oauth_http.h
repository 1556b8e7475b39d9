// The bounded HTTP exchanges of an OAuth login and of token refreshes: each
// one ends within its time limit, reads at most a megabyte, ignores the
// environment's proxy settings, and follows a redirect only for a GET and
// only within the same origin, so no request that carries a secret is sent
// on to another host.
// Thread-safety: each call uses its own handle.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"

namespace zorvel::auth {

struct HTTPExchange {
  std::string Method = "GET";  // GET or POST
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

struct HTTPAnswer {
  long Status = 0;
  std::string Body;
  std::string ContentType;
  std::string WWWAuthenticate;
};

struct HTTPLimits {
  std::chrono::milliseconds Timeout{30000};  // the whole exchange, redirects included
  size_t MaxBody = size_t{1} << 20;
  int MaxRedirects = 5;
};

// Fails when no answer came (or a redirect could not be followed); any
// HTTP status is an answer.
Result<HTTPAnswer> Send(const HTTPExchange& request, const HTTPLimits& limits = {});

}  // namespace zorvel::auth
