// The gateway's pure request rules: where a listen address binds, which
// Host and Origin headers are served, the bearer-token check, path
// clean-up, and the pattern router (a pattern ending in "/" covers its
// subtree, the longest match wins, a subtree root asked for without its
// slash is redirected).
// Thread-safety: pure functions and immutable values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace zorvel::daemon::gateway {

// Where the gateway listens, from the `bind` setting and the token.
struct ListenPlan {
  std::string Host;  // what the socket binds to ("127.0.0.1", "0.0.0.0", "::1", a name)
  int Port = 0;      // 0: any free port
  // Set when the gateway must not start: a host other than loopback and no
  // token. The text is the bind value as written.
  bool NeedsToken = false;
};

// "" and ":PORT" bind to 127.0.0.1 without a token and to every interface
// with one; "HOST:PORT" binds as written ("[::1]:8080" for IPv6). An empty
// bind means port 8080. Fails with "invalid bind address %q" for text that
// is not host:port with a port in 0..65535.
Result<ListenPlan> PlanListen(std::string_view bind, bool hasToken);

bool IsLoopbackHost(std::string_view host);
// The host part of a Host header or an authority, without port and
// brackets, lower-cased. "" when the text is malformed.
std::string HostOnly(std::string_view authority);
// Served: localhost, any IP literal, and the configured bind host, on any
// port. Everything else (a rebinding DNS name) is refused.
bool HostAllowed(std::string_view hostHeader, std::string_view bindHost);
// A browser's cross-origin request: an Origin other than http://<Host>, or
// Sec-Fetch-Site "cross-site". No Origin and no Sec-Fetch-Site (curl, a
// same-origin GET) is not cross-origin.
bool CrossOrigin(std::string_view origin, std::string_view secFetchSite,
                 std::string_view hostHeader);
// The exact "Bearer <token>" rule, compared in constant time (digests).
bool BearerMatches(std::string_view authorization, std::string_view token);

// The path with repeated slashes, "." and ".." resolved, keeping a trailing
// slash; "" becomes "/".
std::string CleanURLPath(std::string_view path);

// One router: patterns are full paths.
class Router {
 public:
  struct Match {
    int Index = -1;        // the pattern's position, -1 when none matched
    std::string Redirect;  // set: answer 301 to this path
  };
  explicit Router(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}
  Match Find(std::string_view path) const;

 private:
  std::vector<std::string> patterns_;  // constant after construction
};

// "/api/v1/servers/{rest}" split at every "/", empty segments kept.
std::vector<std::string> SplitSegments(std::string_view rest);

// A server name the HTTP API accepts for a new definition: it becomes a
// file name and a tool-name prefix.
bool ValidServerName(std::string_view name);

}  // namespace zorvel::daemon::gateway
