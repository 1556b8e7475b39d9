/*
 * Logs in to servers with the OAuth authorization code flow and keeps their tokens usable. Begin
 * discovers the authorization server, settles on a client and parks the details under a random
 * state; Finish takes them back by that state, trades the code for tokens and stores them.
 * Requests then go through an Authorizer, which asks authorization for the header value and
 * reports a refusal to refused; both may call refresh. The mutex mu_ guards pending_ and servers_
 * and is not held during HTTP exchanges, so a per-server refreshing flag keeps refreshes from
 * overlapping.
 */
#include "daemon/auth/oauth_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/json.h"
#include "daemon/auth/oauth_http.h"
#include "daemon/auth/oauth_text.h"

namespace zorvel::auth {
namespace {

using SteadyClock = std::chrono::steady_clock;

// At most this many logins wait for their code at once; the oldest goes.
constexpr size_t kMaxPending = 32;
// Caps a single HTTP exchange, and also bounds refresh as a whole when its caller gives no
// deadline.
constexpr auto kExchangeLimit = std::chrono::seconds(30);

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Turns a caller's deadline into a timeout for one exchange. With 5 minutes left the result is 30
// seconds, with 2 seconds left it is 2 seconds, and a deadline already past gives 1 ms, so Send
// still receives a positive timeout. Without a deadline the defaults of HTTPLimits apply.
HTTPLimits limitsFor(Deadline deadline) {
  HTTPLimits limits;
  if (deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now());
    limits.Timeout = std::clamp(left, std::chrono::milliseconds(1),
                                std::chrono::milliseconds(kExchangeLimit));
  }
  return limits;
}

// Text from an outside server as our errors may show it: printable, short.
std::string outsideText(std::string_view s) {
  std::string out;
  for (const char c : s.substr(0, 200)) {
    out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
  }
  return out;
}

// A missing key and a value of another type both give an empty string, so callers need one
// emptiness test to reject either.
std::string text(const base::Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Splits a scope string at spaces and yields no empty entries: "a  b " gives "a" and "b". The
// function joined does the reverse with single spaces.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& w : v) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::vector<std::string> stringArray(const base::Json& o, const char* key) {
  std::vector<std::string> out;
  auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

bool contains(const std::vector<std::string>& v, std::string_view x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

std::string withoutTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A JSON object fetched with GET; nullopt for an answer that is not one
// (404 and the like), an error when nothing came back.
Result<std::optional<base::Json>> fetchJSON(const std::string& url, Deadline deadline) {
  HTTPExchange req;
  req.URL = url;
  req.Headers = {{"Accept", "application/json"}};
  ZV_ASSIGN_OR_RETURN(HTTPAnswer answer, Send(req, limitsFor(deadline)));
  if (answer.Status != 200) return std::optional<base::Json>();
  auto doc = base::ParseJSON(answer.Body);
  if (!doc || !doc->is_object()) return std::optional<base::Json>();
  return std::optional<base::Json>(std::move(*doc));
}

// Why an authorization server refused a request, from its error answer.
std::string refusalText(const HTTPAnswer& answer) {
  // An answer with error "invalid_grant" and description "expired" reads "invalid_grant
  // (expired)"; one without a usable error field reads "HTTP 503" or the like. The server's words
  // pass through outsideText before they reach our error.
  auto doc = base::ParseJSON(answer.Body);
  if (doc && doc->is_object() && !text(*doc, "error").empty()) {
    std::string why = outsideText(text(*doc, "error"));
    if (const std::string d = text(*doc, "error_description"); !d.empty()) {
      why += " (" + outsideText(d) + ")";
    }
    return why;
  }
  return fmt::format("HTTP {}", answer.Status);
}

// How the client identifies itself to the token and revocation endpoints. postForm treats just
// "client_secret_basic" specially; with another Method, the ID and a secret, if there is one, go
// into the form.
struct ClientAuth {
  std::string ClientID;
  std::string ClientSecret;
  std::string Method;
};

// A form POST to a token or revocation endpoint, with the client's
// authentication in the form or in a Basic header.
Result<HTTPAnswer> postForm(const std::string& url,
                            std::vector<std::pair<std::string, std::string>> fields,
                            const ClientAuth& client, Deadline deadline) {
  HTTPExchange req;
  req.Method = "POST";
  req.URL = url;
  req.Headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"}};
  // Basic needs a secret, so a client without one is sent as a plain client_id field whatever its
  // Method says. ID and secret are encoded separately before the joining, since the colon between
  // them is the separator.
  if (client.Method == "client_secret_basic" && !client.ClientSecret.empty()) {
    req.Headers.emplace_back(
        "Authorization", "Basic " + Base64(PercentEncode(client.ClientID) + ":" +
                                           PercentEncode(client.ClientSecret)));
  } else {
    fields.emplace_back("client_id", client.ClientID);
    if (!client.ClientSecret.empty()) fields.emplace_back("client_secret", client.ClientSecret);
  }
  req.Body = FormEncode(fields);
  return Send(req, limitsFor(deadline));
}

// The tokens of a successful token answer put into login.
Status takeTokens(const HTTPAnswer& answer, const std::vector<std::string>& asked, Login* login) {
  auto doc = base::ParseJSON(answer.Body);
  if (!doc || !doc->is_object()) return Failf("the token answer is not a JSON object");
  const std::string access = text(*doc, "access_token");
  if (access.empty()) return Failf("the token answer has no access_token");
  std::string type = text(*doc, "token_type");
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (type != "bearer") return Failf("the token answer's token_type is not Bearer");
  login->AccessToken = access;
  // Many servers leave the refresh token out of a refresh answer when the old one stays valid.
  // Keeping the present value then preserves the ability to refresh.
  if (const std::string r = text(*doc, "refresh_token"); !r.empty()) login->RefreshToken = r;
  // Some servers send the number as a string, so "3600" is read like 3600. A missing, non-numeric
  // or non-positive value ends as 0 in both Lifetime and ExpiresAt, which means the expiry is
  // unknown and authorization does not refresh ahead of time.
  int64_t expires_in = 0;
  if (auto it = doc->find("expires_in"); it != doc->end()) {
    if (it->is_number_integer()) {
      expires_in = it->get<int64_t>();
    } else if (it->is_string()) {
      expires_in = std::atoll(it->get<std::string>().c_str());
    }
  }
  login->Lifetime = expires_in > 0 ? expires_in : 0;
  login->ExpiresAt = expires_in > 0 ? unixNow() + expires_in : 0;
  if (const std::string s = text(*doc, "scope"); !s.empty()) {
    login->Scopes = words(s);
  } else if (login->Scopes.empty()) {
    login->Scopes = asked;
  }
  return {};
}

// How long before expiry a token is refreshed: a minute, or a third of a
// short lifetime.
int64_t refreshMargin(const Login& l) {
  if (l.Lifetime <= 0) return 60;
  return std::min<int64_t>(60, l.Lifetime / 3);
}

// Ties one server name and URL to the manager for the code that sends requests. The weak pointer
// keeps an authorizer from prolonging the manager's life. Once the manager is gone, Authorization
// gives an empty string, as it does when there is no login, and Refused asks for a login.
class Authorizer : public mcp::RequestAuthorizer {
 public:
  Authorizer(std::weak_ptr<OAuthManager> manager, std::string server, std::string url)
      : manager_(std::move(manager)), server_(std::move(server)), url_(std::move(url)) {}

  Result<std::string> Authorization(Deadline deadline) override {
    auto m = manager_.lock();
    if (!m) return std::string();
    return m->authorization(server_, url_, deadline);
  }
  Result<bool> Refused(const std::string& sent, const std::string& challenge, Deadline deadline,
                       bool again) override {
    auto m = manager_.lock();
    if (!m) return Fail(LoginRequiredError(server_));
    return m->refused(server_, url_, sent, challenge, deadline, again);
  }

 private:
  const std::weak_ptr<OAuthManager> manager_;
  const std::string server_;
  const std::string url_;
};

}  // namespace

Error LoginRequiredError(const std::string& server) {
  return Error(fmt::format("login required: run \"zorvel auth login {}\"", server));
}

OAuthManager::OAuthManager(std::shared_ptr<TokenStore> store) : store_(std::move(store)) {}

// Runs discovery and client setup in the numbered steps below and returns the URL to open in the
// browser together with the state that Finish expects. Each step depends on values checked in the
// one before, and nothing is kept in pending_ until all have succeeded. When the definition has no
// client ID, each call registers a new client.
Result<LoginStart> OAuthManager::Begin(const ServerTarget& target, const std::string& redirect_uri,
                                       Deadline deadline) {
  auto server_url = ParseURL(target.URL);
  if (!server_url) return Fail(server_url.error().Wrap("the server's URL"));

  // 1. The server's challenge: the one it last refused us with, else a
  //    request without credentials.
  std::string challenge;
  {
    std::lock_guard lock(mu_);
    const ServerAuth& s = servers_[target.Name];
    // A challenge remembered from another URL is ignored, since the name may have been given a new
    // address since then. An empty challenge leads to the probe below.
    if (s.challengeURL == target.URL) challenge = s.challenge;
  }
  if (challenge.empty()) {
    HTTPExchange probe;
    probe.Method = "POST";
    probe.URL = target.URL;
    // The probe carries the definition's own headers, so the server judges it like a usual request
    // apart from the missing login. Only a 401 leads on; a 2xx shows that no login is needed.
    for (const auto& [k, v] : target.Headers) probe.Headers.emplace_back(k, v);
    probe.Headers.emplace_back("Content-Type", "application/json");
    probe.Headers.emplace_back("Accept", "application/json, text/event-stream");
    probe.Body = base::CompactJSON(base::Json{
        {"jsonrpc", "2.0"},
        {"id", 0},
        {"method", "initialize"},
        {"params",
         {{"protocolVersion", "2025-06-18"},
          {"capabilities", base::Json::object()},
          {"clientInfo", {{"name", "zorvel"}, {"version", "1"}}}}}});
    auto answer = Send(probe, limitsFor(deadline));
    if (!answer) return Fail(answer.error().Wrap(fmt::format("failed to reach {}", target.Name)));
    if (answer->Status != 401) {
      if (answer->Status >= 200 && answer->Status < 300) {
        return Failf("server {} answers without a login; it needs no OAuth login", target.Name);
      }
      return Failf("server {} answered HTTP {} instead of asking for a login", target.Name,
                   answer->Status);
    }
    challenge = answer->WWWAuthenticate;
  }
  // A challenge that is no Bearer challenge leaves both values empty, and discovery goes on with
  // the derived metadata URLs and without a scope hint.
  const auto bearer = ParseBearerChallenge(challenge);
  const std::string metadata_url = bearer ? bearer->count("resource_metadata") != 0
                                                ? bearer->at("resource_metadata")
                                                : std::string()
                                          : std::string();
  const std::string challenge_scope =
      bearer && bearer->count("scope") != 0 ? bearer->at("scope") : std::string();

  // 2. The protected resource metadata names the authorization server.
  std::vector<std::string> candidates =
      metadata_url.empty() ? ResourceMetadataURLs(target.URL) : std::vector{metadata_url};
  std::optional<base::Json> resource;
  for (const auto& url : candidates) {
    ZV_ASSIGN_OR_RETURN(resource, fetchJSON(url, deadline));
    if (resource) break;
  }
  std::string issuer;
  std::vector<std::string> resource_scopes;
  if (resource) {
    const std::string named = text(*resource, "resource");
    // The metadata chooses where the user logs in, so it must describe this very server. Otherwise
    // a document about some other resource could pick the authorization server, and tokens would
    // be requested on the wrong basis.
    if (named.empty() || !ResourceCovers(named, target.URL)) {
      return Failf(
          "the protected resource metadata of {} names another resource ({}) than the server's "
          "URL; refused",
          target.Name, outsideText(named));
    }
    const auto servers = stringArray(*resource, "authorization_servers");
    if (servers.empty()) {
      return Failf("the protected resource metadata of {} names no authorization server",
                   target.Name);
    }
    issuer = servers.front();
    resource_scopes = stringArray(*resource, "scopes_supported");
  } else if (!metadata_url.empty()) {
    return Failf("no protected resource metadata at {}", outsideText(metadata_url));
  } else {
    // Servers without the metadata keep their authorization server at
    // their own origin.
    issuer = server_url->Origin();
  }
  // The issuer is checked before a request goes to a URL derived from it. The endpoints found in
  // its metadata pass the same check below, before they are used or stored.
  ZV_TRY(CheckEndpoint(issuer, "issuer"));

  // 3. The authorization server's metadata.
  std::optional<base::Json> meta;
  for (const auto& url : AuthServerMetadataURLs(issuer)) {
    ZV_ASSIGN_OR_RETURN(meta, fetchJSON(url, deadline));
    if (meta) break;
  }
  if (!meta) return Failf("no authorization server metadata found for {}", outsideText(issuer));
  // The document must claim the issuer it was looked up for, so that one issuer cannot speak for
  // another. Trailing slashes are ignored: "x/" and "x" count as equal.
  if (withoutTrailingSlash(text(*meta, "issuer")) != withoutTrailingSlash(issuer)) {
    return Failf("the authorization server metadata names another issuer than {}; refused",
                 outsideText(issuer));
  }
  const std::string authorize_at = text(*meta, "authorization_endpoint");
  const std::string token_at = text(*meta, "token_endpoint");
  const std::string register_at = text(*meta, "registration_endpoint");
  const std::string revoke_at = text(*meta, "revocation_endpoint");
  // These two endpoints are indispensable. A missing registration endpoint matters just when the
  // definition has no client ID, and a missing revocation endpoint makes Logout skip the
  // revocation.
  if (authorize_at.empty() || token_at.empty()) {
    return Failf("the authorization server metadata lacks its authorization or token endpoint");
  }
  ZV_TRY(CheckEndpoint(authorize_at, "authorization endpoint"));
  ZV_TRY(CheckEndpoint(token_at, "token endpoint"));
  if (!register_at.empty()) ZV_TRY(CheckEndpoint(register_at, "registration endpoint"));
  if (!revoke_at.empty()) ZV_TRY(CheckEndpoint(revoke_at, "revocation endpoint"));
  // A missing or malformed list reads as empty, so a server that does not state its support for
  // S256 is refused too.
  if (!contains(stringArray(*meta, "code_challenge_methods_supported"), "S256")) {
    return Failf("the authorization server does not offer PKCE with S256; refused");
  }
  const auto auth_methods = stringArray(*meta, "token_endpoint_auth_methods_supported");

  // 4. The scopes: the definition's, else what the server asked for, else
  //    what it offers.
  std::vector<std::string> scopes = target.Client.Scopes;
  if (scopes.empty()) scopes = words(challenge_scope);
  if (scopes.empty()) scopes = resource_scopes;

  // 5. The client: the definition's, else a registered one.
  ClientAuth client;
  // A configured client without a secret uses "none". With a secret, an empty method list or one
  // containing "client_secret_basic" selects Basic; a list holding just "client_secret_post"
  // selects the form.
  if (!target.Client.ClientID.empty()) {
    client.ClientID = target.Client.ClientID;
    client.ClientSecret = target.Client.ClientSecret;
    // Basic is the default method when the server does not list its own.
    client.Method = client.ClientSecret.empty() ? "none"
                    : auth_methods.empty() || contains(auth_methods, "client_secret_basic")
                        ? "client_secret_basic"
                        : "client_secret_post";
  } else {
    if (register_at.empty()) {
      return Failf(
          "the authorization server of {} offers no client registration; give the server's "
          "definition \"oauth\": {{\"client_id\": ...}}",
          target.Name);
    }
    // The registration asks for a client without a secret, as PKCE protects the code exchange. The
    // server may still assign a secret or another method, so the values in its answer are the ones
    // kept.
    base::Json body = {{"client_name", "zorvel"},
                       {"redirect_uris", {redirect_uri}},
                       {"grant_types", {"authorization_code", "refresh_token"}},
                       {"response_types", {"code"}},
                       {"token_endpoint_auth_method", "none"}};
    if (!scopes.empty()) body["scope"] = joined(scopes);
    HTTPExchange req;
    req.Method = "POST";
    req.URL = register_at;
    req.Headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    req.Body = base::CompactJSON(body);
    ZV_ASSIGN_OR_RETURN(HTTPAnswer answer, Send(req, limitsFor(deadline)));
    if (answer.Status != 200 && answer.Status != 201) {
      return Failf("the authorization server refused to register a client: {}",
                   refusalText(answer));
    }
    auto doc = base::ParseJSON(answer.Body);
    if (!doc || !doc->is_object() || text(*doc, "client_id").empty()) {
      return Failf("the authorization server's registration answer has no client_id");
    }
    client.ClientID = text(*doc, "client_id");
    client.ClientSecret = text(*doc, "client_secret");
    client.Method = text(*doc, "token_endpoint_auth_method");
    if (client.Method.empty()) client.Method = client.ClientSecret.empty() ? "none" : "client_secret_basic";
  }

  // 6. PKCE and the state.
  ZV_ASSIGN_OR_RETURN(std::string verifier, RandomText(32));
  ZV_ASSIGN_OR_RETURN(std::string state, RandomText(24));
  // The browser's URL carries the S256 hash of the verifier, while the verifier itself stays in
  // Pending until Finish sends it. Someone who sees just this URL and the returned code cannot
  // redeem the code. The hash has to be taken here, before the verifier is moved into p.
  std::vector<std::pair<std::string, std::string>> query = {
      {"response_type", "code"},
      {"client_id", client.ClientID},
      {"redirect_uri", redirect_uri},
      {"code_challenge", S256Challenge(verifier)},
      {"code_challenge_method", "S256"},
      {"state", state},
      {"resource", target.URL}};
  if (!scopes.empty()) query.emplace_back("scope", joined(scopes));

  // Holds all that Finish needs, so the exchange uses exactly the endpoints and client checked
  // here without a second discovery.
  Pending p;
  p.Server = target.Name;
  p.URL = target.URL;
  p.RedirectURI = redirect_uri;
  p.Verifier = std::move(verifier);
  p.Issuer = issuer;
  p.TokenEndpoint = token_at;
  p.RevocationEndpoint = revoke_at;
  p.ClientID = client.ClientID;
  p.ClientSecret = client.ClientSecret;
  p.AuthMethod = client.Method;
  p.Scopes = scopes;
  p.Created = SteadyClock::now();
  {
    std::lock_guard lock(mu_);
    // Expired logins go first, so a live one is evicted only when the table is still full. With 32
    // live entries the oldest is dropped, leaving 31, and the insertion brings the count back to
    // 32.
    std::erase_if(pending_, [&](const auto& kv) {
      return p.Created - kv.second.Created >= kLoginStateLifetime;
    });
    while (pending_.size() >= kMaxPending) {
      auto oldest = std::min_element(pending_.begin(), pending_.end(), [](auto& a, auto& b) {
        return a.second.Created < b.second.Created;
      });
      pending_.erase(oldest);
    }
    pending_[state] = std::move(p);
  }
  return LoginStart{WithQuery(authorize_at, query), state};
}

// Completes the login that Begin started and returns the server's name, which the caller may not
// know from the state alone. The entry leaves pending_ under the lock before the network exchange,
// so a state works once: a repeated callback is refused, and a failed exchange needs a new Begin.
Result<std::string> OAuthManager::Finish(const std::string& state, const std::string& code,
                                         Deadline deadline) {
  Pending p;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(state);
    if (state.empty() || it == pending_.end()) {
      return Failf("the login's state is unknown or was already used; refused");
    }
    p = std::move(it->second);
    pending_.erase(it);
  }
  // Begin purges old entries only when it runs, so an expired one can still be found here and has
  // to be tested again.
  if (SteadyClock::now() - p.Created >= kLoginStateLifetime) {
    return Failf("the login of {} took longer than 10 minutes; run \"zorvel auth login {}\" again",
                 p.Server, p.Server);
  }
  if (code.empty()) return Failf("the login of {} brought back no code", p.Server);
  const ClientAuth client{p.ClientID, p.ClientSecret, p.AuthMethod};
  // The redirect URI must equal the one in the authorization URL, and the verifier must match the
  // hash sent there, or the authorization server rejects the code.
  ZV_ASSIGN_OR_RETURN(HTTPAnswer answer, postForm(p.TokenEndpoint,
                                                  {{"grant_type", "authorization_code"},
                                                   {"code", code},
                                                   {"redirect_uri", p.RedirectURI},
                                                   {"code_verifier", p.Verifier},
                                                   {"resource", p.URL}},
                                                  client, deadline));
  if (answer.Status != 200) {
    return Failf("the authorization server refused the login of {}: {}", p.Server,
                 refusalText(answer));
  }
  Login login;
  login.URL = p.URL;
  login.Issuer = p.Issuer;
  login.TokenEndpoint = p.TokenEndpoint;
  login.RevocationEndpoint = p.RevocationEndpoint;
  login.ClientID = p.ClientID;
  login.ClientSecret = p.ClientSecret;
  login.AuthMethod = p.AuthMethod;
  if (auto st = takeTokens(answer, p.Scopes, &login); !st) {
    return Fail(st.error().Wrap(fmt::format("the login of {} failed", p.Server)));
  }
  // The tokens are stored before the server's flags are cleared. If storing fails, loginRequired
  // stays as it was.
  if (auto st = store_->Put(p.Server, login); !st) {
    return Fail(st.error().Wrap("failed to store the tokens"));
  }
  {
    std::lock_guard lock(mu_);
    auto& s = servers_[p.Server];
    s.loginRequired = false;
    s.challenge.clear();
  }
  return p.Server;
}

// Revocation is a best effort: its failure lands in *revoke_error, and the local tokens are
// removed regardless. The result is true only if the authorization server confirmed with 200, so
// false can also mean there was no login or no revocation endpoint. The revoke_error pointer must
// not be null, because the failure branches write through it unchecked.
Result<bool> OAuthManager::Logout(const std::string& server, Deadline deadline,
                                  std::string* revoke_error) {
  auto login = store_->Get(server);
  bool revoked = false;
  if (login && !login->RevocationEndpoint.empty()) {
    const ClientAuth client{login->ClientID, login->ClientSecret, login->AuthMethod};
    // Revoking the refresh token ends the access tokens issued with it.
    const bool refresh = !login->RefreshToken.empty();
    auto answer = postForm(
        login->RevocationEndpoint,
        {{"token", refresh ? login->RefreshToken : login->AccessToken},
         {"token_type_hint", refresh ? "refresh_token" : "access_token"}},
        client, deadline);
    if (!answer) {
      *revoke_error = answer.error().Text();
    } else if (answer->Status != 200) {
      *revoke_error = refusalText(*answer);
    } else {
      revoked = true;
    }
  }
  ZV_ASSIGN_OR_RETURN(bool removed, store_->Remove(server));
  {
    std::lock_guard lock(mu_);
    auto& s = servers_[server];
    s.challenge.clear();
    // Without its tokens the server needs a login again.
    if (removed) s.loginRequired = true;
  }
  return revoked;
}

// The loginRequired flag is kept per server name, while the login's details are filled in only if
// the stored URL equals url. After a change of URL the old login is therefore not reported as the
// server's own.
AuthState OAuthManager::State(const std::string& server, const std::string& url) {
  AuthState s;
  {
    std::lock_guard lock(mu_);
    auto it = servers_.find(server);
    s.LoginRequired = it != servers_.end() && it->second.loginRequired;
  }
  auto login = store_->Get(server);
  if (login && login->URL == url) {
    s.LoggedIn = true;
    s.ExpiresAt = login->ExpiresAt;
    s.Scopes = login->Scopes;
    s.Issuer = login->Issuer;
    s.CanRefresh = !login->RefreshToken.empty();
  }
  return s;
}

void OAuthManager::Accepted(const std::string& server) {
  std::lock_guard lock(mu_);
  auto it = servers_.find(server);
  if (it != servers_.end()) it->second.loginRequired = false;
}

bool OAuthManager::LoginRequired(const std::string& server) {
  std::lock_guard lock(mu_);
  auto it = servers_.find(server);
  return it != servers_.end() && it->second.loginRequired;
}

// Tells whether tokens are stored for this URL, not whether they still work: neither the expiry
// nor loginRequired is consulted.
bool OAuthManager::HasLogin(const std::string& server, const std::string& url) {
  auto login = store_->Get(server);
  return login && login->URL == url;
}

std::map<std::string, AuthState> OAuthManager::Logins() {
  std::map<std::string, AuthState> out;
  // State locks mu_ itself and reads the store again, so this loop must run without holding the
  // lock.
  for (const auto& [name, login] : store_->All()) out[name] = State(name, login.URL);
  return out;
}

std::shared_ptr<mcp::RequestAuthorizer> OAuthManager::AuthorizerFor(const std::string& server,
                                                                    const std::string& url) {
  // The manager has to be owned by a shared_ptr. Otherwise weak_from_this gives an empty pointer
  // and the authorizer acts as if the manager were gone.
  return std::make_shared<Authorizer>(weak_from_this(), server, url);
}

// Takes mu_ itself, so it must not be called with the lock held; refresh sets the flag directly
// for that reason.
void OAuthManager::markLoginRequired(const std::string& server) {
  std::lock_guard lock(mu_);
  servers_[server].loginRequired = true;
}

Result<std::string> OAuthManager::authorization(const std::string& server, const std::string& url,
                                                Deadline deadline) {
  auto login = store_->Get(server);
  // Tokens go only to the URL they were issued for.
  if (!login || login->URL != url) return std::string();
  // A token is renewed ahead of time only if its expiry is known and a refresh token exists;
  // otherwise it is sent as it is until the server refuses it. With a lifetime of 3600 seconds,
  // renewal starts 60 seconds before ExpiresAt.
  if (login->ExpiresAt != 0 && !login->RefreshToken.empty() &&
      unixNow() >= login->ExpiresAt - refreshMargin(*login)) {
    ZV_TRY(refresh(server, login->AccessToken, deadline));
    // The new token is in the store, not in the local copy. The login may also have been removed
    // in the meantime, hence the second check.
    login = store_->Get(server);
    if (!login) return Fail(LoginRequiredError(server));
  }
  return "Bearer " + login->AccessToken;
}

// Decides what follows a refusal. True means the store now holds a token other than the refused
// one, so a retry makes sense; false means the refusal is not about OAuth; an error means a login
// is needed or the refresh failed.
Result<bool> OAuthManager::refused(const std::string& server, const std::string& url,
                                   const std::string& sent, const std::string& challenge,
                                   Deadline deadline, bool again) {
  auto login = store_->Get(server);
  const bool ours = login && login->URL == url;
  // A server that asks for no Bearer token, and that we hold none for, is
  // refusing something else (a wrong key in the definition's headers).
  if (!ours && !ParseBearerChallenge(challenge)) return false;
  {
    std::lock_guard lock(mu_);
    // Begin starts from this challenge and can then skip its probe. The URL is kept with it so
    // that a later change of address makes it void.
    servers_[server].challenge = challenge;
    servers_[server].challengeURL = url;
  }
  // With again set no further refresh is tried, which keeps a server that rejects renewed tokens
  // from causing endless rounds.
  if (again || !ours || login->RefreshToken.empty()) {
    markLoginRequired(server);
    return Fail(LoginRequiredError(server));
  }
  constexpr std::string_view kBearer = "Bearer ";
  // The sent value is a whole header such as "Bearer abc", whereas refresh compares bare tokens,
  // so "abc" is passed on. Left in place, the prefix would make each token look already replaced.
  const std::string token = sent.rfind(kBearer, 0) == 0 ? sent.substr(kBearer.size()) : sent;
  ZV_TRY(refresh(server, token, deadline));
  return true;
}

// Replaces the access token sent_access, with at most one exchange per server at a time. Callers
// arriving meanwhile wait and then find the new token in the store. This matters because many
// servers make a refresh token invalid once it has been used, so a second parallel exchange would
// fail.
Status OAuthManager::refresh(const std::string& server, const std::string& sent_access,
                             Deadline deadline) {
  // One time limit covers both the waiting and the exchange that may follow it.
  const auto until = deadline.value_or(SteadyClock::now() + kExchangeLimit);
  std::optional<Login> login;
  {
    std::unique_lock lock(mu_);
    auto& s = servers_[server];
    if (!refreshed_.wait_until(lock, until, [&] { return !servers_[server].refreshing; })) {
      return Fail(Error(fmt::format("timed out waiting for the token refresh of {}", server),
                        ErrorKind::kTimeout));
    }
    // Reading after the wait, still under the lock, shows the result of the refresh that just
    // ended, because that one writes the store before it clears refreshing.
    login = store_->Get(server);
    if (!login || login->RefreshToken.empty()) {
      s.loginRequired = true;
      return Fail(LoginRequiredError(server));
    }
    // Another caller refreshed while this one waited.
    if (login->AccessToken != sent_access) return {};
    // The flag is set in the same locked section that found it clear, so two callers cannot both
    // go on to the exchange. The lock is then released for the slow network part.
    s.refreshing = true;
  }
  const ClientAuth client{login->ClientID, login->ClientSecret, login->AuthMethod};
  auto answer = postForm(login->TokenEndpoint,
                         {{"grant_type", "refresh_token"},
                          {"refresh_token", login->RefreshToken},
                          {"resource", login->URL}},
                         client, until);
  // From here on the result is collected in outcome instead of being returned. An early return
  // would leave refreshing set, and later callers would wait until their time ran out.
  Status outcome;
  bool required = false;
  if (!answer) {
    outcome = Fail(answer.error().Wrap(fmt::format("failed to refresh the token of {}", server)));
  } else if (answer->Status != 200) {
    // The authorization server refused the refresh token: only a new login helps.
    required = answer->Status == 400 || answer->Status == 401;
    // A 400 or 401 makes the stored login useless, so it is removed and a login demanded. Another
    // status, such as 503, may pass: the login stays, and a later call can try again with the same
    // refresh token.
    outcome = required ? Status(Fail(LoginRequiredError(server)))
                       : Status(Failf("failed to refresh the token of {}: {}", server,
                                      refusalText(*answer)));
    if (required) (void)store_->Remove(server);
  } else {
    // Starting from a copy keeps the endpoints, the client and, if the answer brings no new one,
    // the refresh token. An unusable answer leaves the stored login unchanged.
    Login renewed = *login;
    if (auto st = takeTokens(*answer, login->Scopes, &renewed); !st) {
      outcome = Fail(st.error().Wrap(fmt::format("failed to refresh the token of {}", server)));
    } else {
      outcome = store_->Put(server, renewed);
    }
  }
  std::lock_guard lock(mu_);
  auto& s = servers_[server];
  s.refreshing = false;
  if (required) s.loginRequired = true;
  // Waiters for different servers share this one condition variable, so all are woken and each
  // checks its own server's flag again.
  refreshed_.notify_all();
  return outcome;
}

}  // namespace zorvel::auth
