/*
 * Keeps the logins in a map in memory and writes that map to disk as one JSON document. The first
 * call that needs the map reads the file through load(), which remembers its outcome for the life
 * of the object. A change edits the map, writes the whole document with save(), and takes the edit
 * back if the write fails, so memory does not keep a login the disk refused. load() and save() do
 * not lock; the public methods hold mu_ around them.
 */
#include "daemon/auth/token_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/json.h"
#include "daemon/catalogue/file_ops.h"

namespace zorvel::auth {
namespace {

// A missing key and a value of another type both read as empty, so one odd field does not make the
// whole file count as damaged.
std::string text(const base::Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t number(const base::Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

base::Json encode(const Login& l) {
  base::Json o = base::Json::object();
  o["url"] = l.URL;
  o["issuer"] = l.Issuer;
  o["token_endpoint"] = l.TokenEndpoint;
  // The fields left out when empty or 0 come back as the same empty or 0 from decode(), so a login
  // survives the round trip unchanged.
  if (!l.RevocationEndpoint.empty()) o["revocation_endpoint"] = l.RevocationEndpoint;
  o["client_id"] = l.ClientID;
  if (!l.ClientSecret.empty()) o["client_secret"] = l.ClientSecret;
  o["token_endpoint_auth_method"] = l.AuthMethod;
  o["access_token"] = l.AccessToken;
  if (!l.RefreshToken.empty()) o["refresh_token"] = l.RefreshToken;
  if (l.ExpiresAt != 0) o["expires_at"] = l.ExpiresAt;
  if (l.Lifetime != 0) o["lifetime"] = l.Lifetime;
  o["scopes"] = l.Scopes;
  return o;
}

Login decode(const base::Json& o) {
  Login l;
  l.URL = text(o, "url");
  l.Issuer = text(o, "issuer");
  l.TokenEndpoint = text(o, "token_endpoint");
  l.RevocationEndpoint = text(o, "revocation_endpoint");
  l.ClientID = text(o, "client_id");
  l.ClientSecret = text(o, "client_secret");
  l.AuthMethod = text(o, "token_endpoint_auth_method");
  l.AccessToken = text(o, "access_token");
  l.RefreshToken = text(o, "refresh_token");
  l.ExpiresAt = number(o, "expires_at");
  l.Lifetime = number(o, "lifetime");
  if (auto it = o.find("scopes"); it != o.end() && it->is_array()) {
    for (const auto& s : *it) {
      if (s.is_string()) l.Scopes.push_back(s.get<std::string>());
    }
  }
  return l;
}

}  // namespace

TokenStore::TokenStore(std::string path) : path_(std::move(path)) {}

Status TokenStore::load() {
  // Later calls repeat the first outcome without touching the disk, which is how a failed load
  // keeps blocking Put() and Remove().
  if (loaded_) return loadError_.empty() ? Status{} : Fail(Error(loadError_));
  loaded_ = true;
  auto data = catalogue::readFile(path_);
  if (!data) {
    // No file yet is a good start with no logins: the first save() creates it.
    if (data.error().Kind() == ErrorKind::kNotFound) return {};
    loadError_ = data.error().Text();
    return Fail(data.error());
  }
  auto doc = base::ParseJSON(*data);
  // The type is tested before the key is looked up, so a document that is, say, a list is reported
  // as damaged, not indexed by name.
  if (!doc || !doc->is_object() || !(*doc)["servers"].is_object()) {
    loadError_ = "token store " + path_ + " is damaged; remove it and log in again";
    return Fail(Error(loadError_));
  }
  for (auto it = (*doc)["servers"].begin(); it != (*doc)["servers"].end(); ++it) {
    if (it->is_object()) logins_[it.key()] = decode(*it);
  }
  return {};
}

Status TokenStore::save() {
  base::Json servers = base::Json::object();
  for (const auto& [name, login] : logins_) servers[name] = encode(login);
  base::Json doc = {{"version", 1}, {"servers", std::move(servers)}};
  const std::string dir = std::filesystem::path(path_).parent_path().string();
  if (!dir.empty()) ZV_TRY(catalogue::ensureDir(dir));
  // Placed beside the target because rename() cannot move a file across filesystems.
  const std::string tmp = path_ + ".tmp";
  ::unlink(tmp.c_str());  // a stale one may have other permissions
  ZV_TRY(catalogue::writeFile(tmp, base::IndentJSON(doc) + "\n", 0600));
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    // Saved first, since unlink() may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(catalogue::sysError("rename", tmp, err));
  }
  return {};
}

// Returns a copy, which stays usable after the lock is gone. A failed load and an unknown server
// look the same to the caller.
std::optional<Login> TokenStore::Get(const std::string& server) {
  std::lock_guard lock(mu_);
  if (!load()) return std::nullopt;
  auto it = logins_.find(server);
  if (it == logins_.end()) return std::nullopt;
  return it->second;
}

// A failed load leaves the map empty, so the result is then empty too.
std::map<std::string, Login> TokenStore::All() {
  std::lock_guard lock(mu_);
  (void)load();
  return logins_;
}

Status TokenStore::Put(const std::string& server, const Login& login) {
  std::lock_guard lock(mu_);
  ZV_TRY(load());
  auto old = logins_.find(server);
  // save() writes what is in logins_, so the edit must come first and the old value is kept for
  // undoing it. If "a" held token t1 and saving t2 fails, t1 is put back; if "a" was new, it is
  // erased.
  std::optional<Login> before;
  if (old != logins_.end()) before = old->second;
  logins_[server] = login;
  if (auto st = save(); !st) {
    if (before) {
      logins_[server] = *before;
    } else {
      logins_.erase(server);
    }
    return st;
  }
  return {};
}

// An unknown server gives false without a write; an error means the login is still kept.
Result<bool> TokenStore::Remove(const std::string& server) {
  std::lock_guard lock(mu_);
  ZV_TRY(load());
  auto it = logins_.find(server);
  if (it == logins_.end()) return false;
  Login before = it->second;
  logins_.erase(it);
  if (auto st = save(); !st) {
    logins_[server] = std::move(before);
    return Fail(st.error());
  }
  return true;
}

}  // namespace zorvel::auth
