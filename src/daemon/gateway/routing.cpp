/*
 * Decides from text alone where the gateway listens and which requests it serves, without opening
 * a socket or resolving a name. The header checks share one way of reducing an authority to its
 * host and fold case in ASCII only, so their answers do not depend on the locale. Paths are
 * normalised by a stack of segments, and the router expects patterns and paths in the same
 * spelling, since it compares them byte for byte.
 */
#include "daemon/gateway/routing.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <charconv>

#include "base/text.h"

namespace zorvel::daemon::gateway {
namespace {

// Applies only to a wholly empty bind; ":" alone has an empty port and is rejected.
constexpr int kDefaultPort = 8080;

// The 16-byte buffer holds either family. The text must be the bare address, without brackets or
// port, as HostOnly returns it.
bool isIPLiteral(const std::string& host) {
  std::array<unsigned char, 16> buf{};
  return ::inet_pton(AF_INET, host.c_str(), buf.data()) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf.data()) == 1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

using Digest = std::array<unsigned char, 32>;

// Gives inputs of any length a 32-byte result, which lets BearerMatches compare equal-sized
// buffers.
Digest sha256(std::string_view s) {
  Digest d{};
  unsigned int n = 0;
  ::EVP_Digest(s.data(), s.size(), d.data(), &n, ::EVP_sha256(), nullptr);
  return d;
}

}  // namespace

Result<ListenPlan> PlanListen(std::string_view bind, bool hasToken) {
  auto invalid = [&] { return Failf("invalid bind address {}", base::Quote(bind)); };
  ListenPlan plan;
  std::string_view host;
  std::string_view port;
  if (bind.empty()) {
    plan.Port = kDefaultPort;
  } else {
    // The last colon separates the port, so "[::1]:9000" gives "[::1]" and "9000". For "::1:9000"
    // the host part is "::1", which is refused below for lacking brackets.
    const std::size_t colon = bind.rfind(':');
    if (colon == std::string_view::npos) return invalid();
    host = bind.substr(0, colon);
    port = bind.substr(colon + 1);
    if (host.starts_with('[')) {
      // A size below 3 means "[]", which has no address inside.
      if (!host.ends_with(']') || host.size() < 3) return invalid();
      host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
      return invalid();  // IPv6 needs brackets
    }
    int value = -1;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars accepts a minus sign and stops at the first non-digit, so "-1" needs the range
    // check and "80x" the end check. "99999" fits an int and fails on range, while a number too
    // big for int sets ec.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 0 ||
        value > 65535) {
      return invalid();
    }
    plan.Port = value;
  }
  if (host.empty()) {
    // Every interface only when a token guards the API.
    plan.Host = hasToken ? "0.0.0.0" : "127.0.0.1";
    return plan;
  }
  plan.Host = std::string(host);
  // A missing token is reported in the plan and is not an error here; the caller has to look at
  // the flag.
  plan.NeedsToken = !hasToken && !IsLoopbackHost(plan.Host);
  return plan;
}

bool IsLoopbackHost(std::string_view host) {
  const std::string h = lower(host);
  if (h == "localhost" || h == "::1") return true;
  std::array<unsigned char, 4> v4{};
  return ::inet_pton(AF_INET, h.c_str(), v4.data()) == 1 && v4[0] == 127;
}

// The port is cut off without being checked. "[::1]:8080" has its bracket at 4, so three
// characters from 1 give "::1"; "[::1]x" is malformed because only a colon may follow the bracket.
std::string HostOnly(std::string_view authority) {
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return "";
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return "";
    return lower(authority.substr(1, close - 1));
  }
  const std::size_t colon = authority.find(':');
  if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos) {
    return lower(authority);  // a bare IPv6 literal
  }
  return lower(authority.substr(0, colon));
}

// An IP literal involves no DNS lookup, so a rebinding name cannot pass as one. bindHost is
// compared as given, so it must come without port or brackets, as in ListenPlan.
bool HostAllowed(std::string_view hostHeader, std::string_view bindHost) {
  const std::string host = HostOnly(hostHeader);
  if (host.empty()) return false;
  if (host == "localhost" || isIPLiteral(host)) return true;
  return !bindHost.empty() && host == lower(bindHost);
}

bool CrossOrigin(std::string_view origin, std::string_view secFetchSite,
                 std::string_view hostHeader) {
  // Tested first, so "cross-site" decides even when Origin matches or is absent.
  if (lower(secFetchSite) == "cross-site") return true;
  if (origin.empty()) return false;
  return lower(origin) != "http://" + lower(hostHeader);
}

// The scheme is case-sensitive and followed by one space; a second space would become part of the
// presented token and change its digest.
bool BearerMatches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  if (!authorization.starts_with(kScheme)) return false;
  const Digest got = sha256(authorization.substr(kScheme.size()));
  const Digest want = sha256(token);
  return ::CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0;
}

std::string CleanURLPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The bound is inclusive so that an empty path gets one pass; i ends at size + 1.
  // "/api/v1/../../health" pushes two segments, pops both and leaves "health".
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      // A ".." at the root is dropped, so the result cannot climb above "/".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    out += '/';
    out += p;
  }
  if (out.empty()) return "/";
  // A trailing slash (or a final "." or "..") names a directory.
  if (path.ends_with('/') || path.ends_with("/.") || path.ends_with("/..")) out += '/';
  return out;
}

Router::Match Router::Find(std::string_view path) const {
  Match m;
  std::size_t best = 0;
  bool exact_subtree = false;
  for (std::size_t i = 0; i < patterns_.size(); ++i) {
    const std::string& p = patterns_[i];
    const bool subtree = p.ends_with('/');
    const bool hit = subtree ? path.starts_with(p) : path == p;
    // The strict comparison keeps the first of two equal patterns.
    if (hit && p.size() > best) {
      best = p.size();
      m.Index = static_cast<int>(i);
    }
    if (subtree && p.size() == path.size() + 1 && p.starts_with(path)) exact_subtree = true;
  }
  // "/api/v1" with only "/api/v1/" registered: the slash form, unless the
  // path is a pattern of its own.
  if (exact_subtree && (m.Index < 0 || patterns_[static_cast<std::size_t>(m.Index)] != path)) {
    m.Index = -1;
    m.Redirect = std::string(path) + "/";
  }
  return m;
}

// Gives one more segment than there are slashes, so even "" yields one empty segment.
std::vector<std::string> SplitSegments(std::string_view rest) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    const std::size_t j = rest.find('/', i);
    out.emplace_back(rest.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

bool ValidServerName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  // Works on bytes, so non-ASCII text and embedded NULs fail. With no dot or slash allowed, a name
  // cannot leave its directory when used as a file name.
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace zorvel::daemon::gateway
