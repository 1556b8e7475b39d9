// The daemon's OAuth logins for remote servers. A login is begun by the
// CLI (Begin: discovery of the server's authorization server, client
// registration, PKCE and a single-use state) and finished with the code the
// browser brought back (Finish: the code exchanged for tokens, which go into
// the token store and never leave the daemon). Every request to a server
// then carries its access token through the server's authorizer, which
// refreshes the token before it expires and once when the server refuses
// it, one refresh at a time per server; a refresh the authorization server
// refuses leaves the server "login required".
// Thread-safety: every method may be called from many threads. Lock order:
// mu_, then the token store's. No lock is held across an HTTP exchange:
// a refresh in progress is a flag that other callers wait on (up to their
// deadline).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/auth/token_store.h"
#include "errors/errors.h"
#include "mcp/http_transport.h"

namespace zorvel::auth {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A client the server's definition names instead of registering one.
struct ClientSettings {
  std::string ClientID;
  std::string ClientSecret;
  std::vector<std::string> Scopes;
};

// What Begin needs of the server's definition.
struct ServerTarget {
  std::string Name;
  std::string URL;
  std::map<std::string, std::string> Headers;  // sent with the discovery request
  ClientSettings Client;
};

struct LoginStart {
  std::string AuthorizationURL;
  std::string State;
};

struct AuthState {
  bool LoggedIn = false;       // tokens bound to the server's current URL
  bool LoginRequired = false;  // the server refused us and no refresh helped
  int64_t ExpiresAt = 0;       // Unix seconds; 0: not said
  std::vector<std::string> Scopes;
  std::string Issuer;
  bool CanRefresh = false;
};

// How long a begun login waits for its code.
inline constexpr std::chrono::minutes kLoginStateLifetime{10};

// "login required: run \"zorvel auth login <server>\"".
Error LoginRequiredError(const std::string& server);

class OAuthManager : public std::enable_shared_from_this<OAuthManager> {
 public:
  explicit OAuthManager(std::shared_ptr<TokenStore> store);

  Result<LoginStart> Begin(const ServerTarget& target, const std::string& redirect_uri,
                           Deadline deadline);
  // The server the state was begun for, once its tokens are stored. The
  // state is used up by the first call, whatever its outcome.
  Result<std::string> Finish(const std::string& state, const std::string& code,
                             Deadline deadline);
  // Revokes the tokens at the authorization server when it offers that,
  // then forgets them. Result: whether a revocation was accepted;
  // *revoke_error says why one failed (the tokens are forgotten anyway).
  Result<bool> Logout(const std::string& server, Deadline deadline, std::string* revoke_error);

  AuthState State(const std::string& server, const std::string& url);
  // The server took our requests (it started): it needs no login now.
  void Accepted(const std::string& server);
  bool LoginRequired(const std::string& server);
  // Whether the store holds tokens for the server's current URL.
  bool HasLogin(const std::string& server, const std::string& url);
  // Every stored login's state, by server name (bound to the URL it was
  // made for).
  std::map<std::string, AuthState> Logins();

  // The credentials of every request to the server at url.
  std::shared_ptr<mcp::RequestAuthorizer> AuthorizerFor(const std::string& server,
                                                        const std::string& url);

  // Used by the authorizer.
  Result<std::string> authorization(const std::string& server, const std::string& url,
                                    Deadline deadline);
  Result<bool> refused(const std::string& server, const std::string& url,
                       const std::string& sent, const std::string& challenge, Deadline deadline,
                       bool again);

 private:
  struct Pending {
    std::string Server;
    std::string URL;
    std::string RedirectURI;
    std::string Verifier;
    std::string Issuer;
    std::string TokenEndpoint;
    std::string RevocationEndpoint;
    std::string ClientID;
    std::string ClientSecret;
    std::string AuthMethod;
    std::vector<std::string> Scopes;
    std::chrono::steady_clock::time_point Created;
  };
  struct ServerAuth {
    bool loginRequired = false;
    bool refreshing = false;
    std::string challenge;     // the last WWW-Authenticate of a refusal
    std::string challengeURL;  // the URL that refused
  };

  // Exchanges the refresh token of the login that carried sent_access,
  // unless another caller already did. One at a time per server.
  Status refresh(const std::string& server, const std::string& sent_access, Deadline deadline);
  void markLoginRequired(const std::string& server);

  const std::shared_ptr<TokenStore> store_;

  std::mutex mu_;
  std::condition_variable refreshed_;
  // Guarded by mu_.
  std::map<std::string, Pending> pending_;  // by state
  std::map<std::string, ServerAuth> servers_;
};

}  // namespace zorvel::auth
