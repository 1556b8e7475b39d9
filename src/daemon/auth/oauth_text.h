// The small texts of an OAuth login: URLs taken apart and compared, the
// well-known metadata addresses, a Bearer challenge read, forms encoded and
// read, and the random values and PKCE pair.
// Thread-safety: pure functions (the random ones draw from OpenSSL's
// thread-safe generator).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url_form.h"
#include "errors/errors.h"

namespace zorvel::auth {

using base::FormDecode;
using base::FormEncode;
using base::PercentEncode;

struct URLParts {
  std::string Scheme;  // lower case
  std::string Host;    // lower case; an IPv6 address without brackets
  int Port = 0;        // the scheme's default when the URL has none
  std::string Path;    // "/" when empty
  std::string Query;   // without "?"

  // "scheme://host[:port]", the port left out when it is the default.
  std::string Origin() const;
};

// Only http and https URLs with a host and no user part are taken.
Result<URLParts> ParseURL(std::string_view url);
bool SameOrigin(const URLParts& a, const URLParts& b);
// 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(std::string_view host);
// An authorization server's endpoint must be HTTPS, but for loopback hosts
// (tests and local setups). what names it in the error.
Status CheckEndpoint(std::string_view url, std::string_view what);
// Whether metadata naming resource covers the server at url: the same
// origin and a path that is the server's or one of its parents.
bool ResourceCovers(std::string_view resource, std::string_view url);

// Where a server's protected resource metadata may be, most specific first.
std::vector<std::string> ResourceMetadataURLs(std::string_view server_url);
// Where an authorization server's metadata may be (RFC 8414, then OpenID
// Connect discovery), most specific first.
std::vector<std::string> AuthServerMetadataURLs(std::string_view issuer);

// The parameters of a WWW-Authenticate value's Bearer challenge
// (lower-cased names); nullopt when it holds none.
std::optional<std::map<std::string, std::string>> ParseBearerChallenge(std::string_view header);

// url with the fields appended to its query.
std::string WithQuery(const std::string& url,
                      const std::vector<std::pair<std::string, std::string>>& fields);

std::string Base64URL(std::string_view bytes);
std::string Base64(std::string_view bytes);
// n random bytes as base64url text; fails only when the generator does.
Result<std::string> RandomText(size_t n);
// PKCE's S256 challenge of a verifier: BASE64URL(SHA256(verifier)).
std::string S256Challenge(std::string_view verifier);

}  // namespace zorvel::auth
