// The token store: the OAuth logins of the user's servers, in one JSON file
// (~/.zorvel/tokens.json, mode 0600) that only the daemon reads and writes.
// Each login is bound to the server's URL and the authorization server's
// issuer it was made with. Writes go to a ".tmp" file and a rename, so a
// crash never leaves half a file; a damaged file is never overwritten.
// Thread-safety: every method locks mu_; no I/O but the file's own.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"

namespace zorvel::auth {

struct Login {
  std::string URL;     // the server's URL the tokens are for
  std::string Issuer;  // the authorization server that issued them
  std::string TokenEndpoint;
  std::string RevocationEndpoint;  // empty: the server offers none
  std::string ClientID;
  std::string ClientSecret;  // empty: a public client
  std::string AuthMethod;    // "none", "client_secret_basic" or "client_secret_post"
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresAt = 0;  // Unix seconds; 0: not said
  int64_t Lifetime = 0;   // seconds the access token was issued for; 0: not said
  std::vector<std::string> Scopes;

  bool operator==(const Login&) const = default;
};

class TokenStore {
 public:
  explicit TokenStore(std::string path);

  const std::string& Path() const { return path_; }
  // The login kept for the server (the file is read on first use).
  std::optional<Login> Get(const std::string& server);
  std::map<std::string, Login> All();
  Status Put(const std::string& server, const Login& login);
  // True when there was one.
  Result<bool> Remove(const std::string& server);

 private:
  // REQUIRES: mu_ held.
  Status load();
  Status save();

  const std::string path_;
  std::mutex mu_;
  // Guarded by mu_.
  std::map<std::string, Login> logins_;
  bool loaded_ = false;
  std::string loadError_;  // the file could not be read: it is left alone
};

}  // namespace zorvel::auth
