/*
 * Parses and builds the texts of an OAuth login: URLs, metadata addresses, Bearer challenges,
 * base64 and the PKCE values. ParseURL is the base of the URL half: endpoint checks, resource
 * coverage and the well-known addresses work on its parts, so letter case and default ports are
 * settled there once. Both base64 forms share one encoder, and RandomText and S256Challenge end in
 * its base64url form. No state is kept between calls, and failure is reported in the return value:
 * an error, an empty list, false or an empty string.
 */
#include "daemon/auth/oauth_text.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>

namespace zorvel::auth {
namespace {

// std::tolower is undefined for negative values other than EOF, and a plain char above 127 may be
// negative, hence the cast.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int defaultPort(const std::string& scheme) { return scheme == "https" ? 443 : 80; }

// The path of a URL without a trailing "/" (the root becomes empty).
std::string trimmedPath(const URLParts& u) {
  // All trailing slashes go, not just one: "/v1/mcp//" becomes "/v1/mcp".
  std::string p = u.Path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// Three bytes form 24 bits, read as four 6-bit indexes into alphabet, which must hold 64
// characters. One leftover byte gives two characters and two give three; pad fills the group up to
// four with "=".
std::string base64With(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Without the unsigned cast a byte such as 0xfb could turn negative, and its sign bits would
  // overwrite the others in the OR.
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = at(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += "=";
  }
  return out;
}

}  // namespace

std::string URLParts::Origin() const {
  // A colon in Host marks an IPv6 address; the brackets go back on so its colons are not read as
  // the port separator.
  const std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  if (Port == defaultPort(Scheme)) return fmt::format("{}://{}", Scheme, host);
  return fmt::format("{}://{}:{}", Scheme, host, Port);
}

Result<URLParts> ParseURL(std::string_view url) {
  URLParts u;
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) return Failf("not a URL: {}", url);
  u.Scheme = lower(url.substr(0, colon));
  if (u.Scheme != "http" && u.Scheme != "https") {
    return Failf("not an http or https URL: {}", url);
  }
  std::string_view rest = url.substr(colon + 3);
  // The fragment goes first, so a "/", "?" or "@" inside it cannot affect the splits below.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    rest = rest.substr(0, hash);
  }
  const size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  // Only the authority is searched, so "@" stays allowed in a path or query. The error leaves the
  // URL out, as its user part may hold a password.
  if (authority.find('@') != std::string_view::npos) {
    return Failf("a URL with a user part is not taken: {}", u.Origin());
  }
  std::string_view port_text;
  // Colons inside the brackets belong to the address, so a port is looked for only after "]".
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Failf("not a URL: {}", url);
    u.Host = lower(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Failf("not a URL: {}", url);
      port_text = after.substr(1);
    }
  } else {
    const size_t c = authority.rfind(':');
    u.Host = lower(authority.substr(0, c));
    if (c != std::string_view::npos) port_text = authority.substr(c + 1);
  }
  if (u.Host.empty()) return Failf("a URL without a host: {}", url);
  u.Port = defaultPort(u.Scheme);
  if (!port_text.empty()) {
    // The five-digit limit keeps std::stoi from overflowing; "99999" passes here and fails the
    // range check below.
    if (port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return Failf("not a URL: {}", url);
    }
    u.Port = std::stoi(std::string(port_text));
    if (u.Port <= 0 || u.Port > 65535) return Failf("not a URL: {}", url);
  }
  const size_t q = tail.find('?');
  u.Path = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) u.Query = std::string(tail.substr(q + 1));
  if (u.Path.empty()) u.Path.push_back('/');  // not = "/": a false -Wrestrict of g++ 12 at -O3
  return u;
}

bool SameOrigin(const URLParts& a, const URLParts& b) {
  return a.Scheme == b.Scheme && a.Host == b.Host && a.Port == b.Port;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string h(host);
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  return false;
}

Status CheckEndpoint(std::string_view url, std::string_view what) {
  auto u = ParseURL(url);
  if (!u) return Fail(u.error().Wrap(fmt::format("the authorization server's {}", what)));
  if (u->Scheme != "https" && !IsLoopbackHost(u->Host)) {
    return Failf("the authorization server's {} is not HTTPS: {}", what, u->Origin() + u->Path);
  }
  return {};
}

bool ResourceCovers(std::string_view resource, std::string_view url) {
  auto r = ParseURL(resource);
  auto s = ParseURL(url);
  if (!r || !s || !SameOrigin(*r, *s) || !r->Query.empty()) return false;
  const std::string rp = trimmedPath(*r);
  const std::string sp = trimmedPath(*s);
  if (rp == sp) return true;
  // The "/" after the prefix keeps the match on whole segments: for "/v1/mcp", "/v1" covers it,
  // but "/v" meets "1" and does not.
  return sp.size() > rp.size() && sp.compare(0, rp.size(), rp) == 0 && sp[rp.size()] == '/';
}

std::vector<std::string> ResourceMetadataURLs(std::string_view server_url) {
  std::vector<std::string> out;
  auto u = ParseURL(server_url);
  if (!u) return out;
  const std::string path = trimmedPath(*u);
  if (!path.empty()) out.push_back(u->Origin() + "/.well-known/oauth-protected-resource" + path);
  out.push_back(u->Origin() + "/.well-known/oauth-protected-resource");
  return out;
}

std::vector<std::string> AuthServerMetadataURLs(std::string_view issuer) {
  std::vector<std::string> out;
  auto u = ParseURL(issuer);
  if (!u) return out;
  const std::string path = trimmedPath(*u);
  out.push_back(u->Origin() + "/.well-known/oauth-authorization-server" + path);
  out.push_back(u->Origin() + "/.well-known/openid-configuration" + path);
  // Without a path this would repeat the address above it.
  if (!path.empty()) out.push_back(u->Origin() + path + "/.well-known/openid-configuration");
  return out;
}

std::optional<std::map<std::string, std::string>> ParseBearerChallenge(std::string_view header) {
  // Challenges are "Scheme param=value, param="quoted", Scheme2 ...".
  size_t i = 0;
  const size_t n = header.size();
  auto skipSpace = [&] {
    while (i < n && (header[i] == ' ' || header[i] == '\t' || header[i] == ',')) ++i;
  };
  auto token = [&] {
    const size_t start = i;
    while (i < n && header[i] != ' ' && header[i] != '\t' && header[i] != ',' &&
           header[i] != '=') {
      ++i;
    }
    return header.substr(start, i - start);
  };
  // "Bearer" without parameters gives an empty map, not nullopt. current points into this map,
  // which is created once at most, so the pointer stays valid.
  std::optional<std::map<std::string, std::string>> bearer;
  std::map<std::string, std::string>* current = nullptr;
  while (i < n) {
    skipSpace();
    if (i >= n) break;
    const std::string_view word = token();
    // Looks ahead with j so that i moves only when a "=" shows the word to be a parameter name;
    // otherwise it is a scheme.
    size_t j = i;
    while (j < n && (header[j] == ' ' || header[j] == '\t')) ++j;
    if (j < n && header[j] == '=') {
      // A parameter of the current challenge.
      i = j + 1;
      while (i < n && (header[i] == ' ' || header[i] == '\t')) ++i;
      std::string value;
      if (i < n && header[i] == '"') {
        ++i;
        // Commas and spaces are part of a quoted value, a backslash takes the next character as it
        // is, and a missing end quote lets the value run to the end.
        while (i < n && header[i] != '"') {
          if (header[i] == '\\' && i + 1 < n) ++i;
          value += header[i++];
        }
        if (i < n) ++i;
      } else {
        const size_t start = i;
        while (i < n && header[i] != ',' && header[i] != ' ' && header[i] != '\t') ++i;
        value = std::string(header.substr(start, i - start));
      }
      // Parameters of other schemes are read but dropped, so their quoted text is never taken for
      // a scheme. The first of a repeated name wins.
      if (current != nullptr) current->emplace(lower(word), std::move(value));
      continue;
    }
    // A new challenge's scheme.
    if (lower(word) == "bearer" && !bearer) {
      bearer.emplace();
      current = &*bearer;
    } else {
      current = nullptr;
    }
  }
  return bearer;
}

std::string WithQuery(const std::string& url,
                      const std::vector<std::pair<std::string, std::string>>& fields) {
  // The fragment is dropped; fields added after it would not be part of the query.
  const size_t hash = url.find('#');
  std::string base = url.substr(0, hash);
  const char sep = base.find('?') == std::string::npos ? '?'
                   : (base.back() == '?' || base.back() == '&') ? '\0'
                                                                : '&';
  if (sep != '\0') base += sep;
  return base + FormEncode(fields);
}

std::string Base64URL(std::string_view bytes) {
  return base64With(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
                    false);
}

std::string Base64(std::string_view bytes) {
  return base64With(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
                    true);
}

Result<std::string> RandomText(size_t n) {
  std::string bytes(n, '\0');
  // The result must be checked: the buffer starts as zero bytes, which would make a predictable
  // value.
  if (::RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    return Failf("no random bytes available");
  }
  return Base64URL(bytes);
}

// Encodes the raw 32 digest bytes, not their hex form, into 43 characters. A digest failure gives
// "", which a caller has to test for.
std::string S256Challenge(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (::EVP_Digest(verifier.data(), verifier.size(), digest, &n, ::EVP_sha256(), nullptr) != 1) {
    return "";
  }
  return Base64URL(std::string_view(reinterpret_cast<const char*>(digest), n));
}

}  // namespace zorvel::auth
