/*
 * Turns definitions text into a JSON tree, and that tree into typed server configs, and writes
 * either form back to disk. A load picks the remote or the local source, parses the text and
 * decodes it, keeping tree and decoded table side by side in the document object. An edit is made
 * to both halves: the decoded entry tells which fields really change, and the tree supplies the
 * spelling, the order and the unknown members to keep. The two halves therefore have to describe
 * the same servers before and after an edit. Both kinds of save end in one routine that refuses
 * remote mode and replaces the file by rename.
 */
#include "config/servers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/json.h"
#include "base/text.h"
#include "config/files.h"
#include "config/http_fetch.h"
#include "config/settings.h"

namespace zorvel::config {
namespace {

using base::Json;

// The remote fetch runs under the lifecycle manager's lock; it must end.
constexpr auto kRemoteFetchTimeout = std::chrono::seconds(30);
constexpr int kMaxRedirects = 10;

// The integer, unsigned and float kinds share one word, so a message speaks of what the user
// typed: "args": 5 is reported as a number.
const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// The caller builds where as a path into the document, so the result reads like: server "fs":
// "args": cannot read number as an array of strings.
Error kindError(std::string_view where, std::string_view want, const Json& got) {
  return Error(fmt::format("{}: cannot read {} as {}", where, typeName(got), want));
}

// null counts as absent: the field keeps what it had.
Status readText(const Json& v, std::string_view where, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(kindError(where, "a string", v));
  *out = v.get<std::string>();
  return {};
}

// The list is gathered in a local and moved to *out after the last element passes, so a bad
// element leaves *out as it was. A later spelling of the same key replaces the earlier list
// instead of extending it.
Status readList(const Json& v, std::string_view where, std::vector<std::string>* out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return Fail(kindError(where, "an array of strings", v));
  std::vector<std::string> list;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const Json& item = v[i];
    // A null element keeps its position as an empty string: ["a", null, "b"] gives three entries.
    // Skipping it would shift the arguments behind it.
    if (item.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!item.is_string())
      return Fail(kindError(fmt::format("{}[{}]", where, i), "a string", item));
    list.push_back(item.get<std::string>());
  }
  *out = std::move(list);
  return {};
}

// Replaces *out as a whole, like readList. An empty object therefore clears a table read earlier,
// while null leaves it alone. The keys are data here and keep their letter case.
Status readTable(const Json& v, std::string_view where, std::map<std::string, std::string>* out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(kindError(where, "an object of strings", v));
  std::map<std::string, std::string> table;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // The key stays, with an empty value: {"B": null} gives B = "", which is not the same table as
    // one without B.
    if (it.value().is_null()) {
      table[it.key()] = "";
      continue;
    }
    if (!it.value().is_string()) {
      return Fail(kindError(fmt::format("{}.{}", where, it.key()), "a string", it.value()));
    }
    table[it.key()] = it.value().get<std::string>();
  }
  *out = std::move(table);
  return {};
}

// Writes straight into *out, member by member. Two spellings of "oauth" in one definition thus add
// up field by field, and members read before a failing one are already stored when the error
// returns.
Status readOAuth(const Json& v, std::string_view where, OAuthClientConfig* out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(kindError(where, "an object", v));
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const std::string at = fmt::format("{}.{}", where, k);
    Status st;
    if (base::EqualFold(k, "client_id")) {
      st = readText(it.value(), at, &out->ClientID);
    } else if (base::EqualFold(k, "client_secret")) {
      st = readText(it.value(), at, &out->ClientSecret);
    } else if (base::EqualFold(k, "scopes")) {
      st = readList(it.value(), at, &out->Scopes);
    } else if (base::EqualFold(k, "redirect_port")) {
      const Json& p = it.value();
      if (p.is_null()) continue;
      // Zero passes, being the value for any free port, and 65535 is the highest accepted. A float
      // such as 8080.0 is refused even though it is whole. An unsigned number beyond the int64_t
      // range turns negative in the conversion and fails the lower bound.
      if (!p.is_number_integer() || p.get<int64_t>() < 0 || p.get<int64_t>() > 65535) {
        return Fail(kindError(at, "a port number", p));
      }
      out->RedirectPort = static_cast<int>(p.get<int64_t>());
    }
    // An unknown key has left st at its default, which is success, so it passes here without a
    // trace.
    ZV_TRY(st);
  }
  return {};
}

}  // namespace

// Lays the members over *out in document order, so a field without a member keeps what the caller
// put there. With {"command": "a", "COMMAND": "b"} the second assignment wins and Command is "b";
// had the second been null, "a" would stay.
Status DecodeServerConfig(const Json& v, const std::string& name, ServerConfig* out) {
  const std::string where = fmt::format("server {}", base::Quote(name));
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(kindError(where, "an object", v));
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const Json& val = it.value();
    const std::string at = fmt::format("{}: {}", where, base::Quote(k));
    Status st;
    if (base::EqualFold(k, "type")) {
      st = readText(val, at, &out->Type);
    } else if (base::EqualFold(k, "command")) {
      st = readText(val, at, &out->Command);
    } else if (base::EqualFold(k, "args")) {
      st = readList(val, at, &out->Args);
    } else if (base::EqualFold(k, "env")) {
      st = readTable(val, at, &out->Env);
    } else if (base::EqualFold(k, "url")) {
      st = readText(val, at, &out->URL);
    } else if (base::EqualFold(k, "headers")) {
      st = readTable(val, at, &out->Headers);
    } else if (base::EqualFold(k, "oauth")) {
      st = readOAuth(val, at, &out->OAuth);
    }
    ZV_TRY(st);
  }
  return {};
}

namespace {

Json stringTable(const std::map<std::string, std::string>& table) {
  Json obj = Json::object();
  for (const auto& [k, v] : table) obj[k] = v;  // std::map iterates in byte order
  return obj;
}

// The members zorvel models, in the order it writes them: each field's
// JSON value (null when the field is empty, which leaves the member out)
// and whether two definitions agree on it.
struct Field {
  // The spelling used when a member is added. A member already in the document keeps its own.
  std::string_view key;
  Json (*encode)(const ServerConfig&);
  bool (*same)(const ServerConfig&, const ServerConfig&);
};

template <typename T>
Json orNull(const T& v, Json (*make)(const T&)) {
  return v.empty() ? Json() : make(v);
}

Json textValue(const std::string& s) { return Json(s); }
// Port 0 is left out, since a missing redirect_port decodes to 0 as well.
Json oauthValue(const OAuthClientConfig& o) {
  Json obj = Json::object();
  if (!o.ClientID.empty()) obj["client_id"] = o.ClientID;
  if (!o.ClientSecret.empty()) obj["client_secret"] = o.ClientSecret;
  if (!o.Scopes.empty()) obj["scopes"] = o.Scopes;
  if (o.RedirectPort != 0) obj["redirect_port"] = o.RedirectPort;
  return obj;
}
Json listValue(const std::vector<std::string>& v) { return Json(v); }

// The order here is the member order of a freshly encoded definition, and the index is what
// fieldOf returns and mergeDefinition tracks. A new field of ServerConfig needs an entry here
// besides its branch in DecodeServerConfig, or it would be read but not written by a save of the
// whole table.
constexpr Field kFields[] = {
    {"type", [](const ServerConfig& d) { return orNull(d.Type, textValue); },
     [](const ServerConfig& a, const ServerConfig& b) { return a.Type == b.Type; }},
    {"command", [](const ServerConfig& d) { return orNull(d.Command, textValue); },
     [](const ServerConfig& a, const ServerConfig& b) { return a.Command == b.Command; }},
    {"args", [](const ServerConfig& d) { return orNull(d.Args, listValue); },
     [](const ServerConfig& a, const ServerConfig& b) { return a.Args == b.Args; }},
    {"env", [](const ServerConfig& d) { return orNull(d.Env, stringTable); },
     [](const ServerConfig& a, const ServerConfig& b) { return a.Env == b.Env; }},
    {"url", [](const ServerConfig& d) { return orNull(d.URL, textValue); },
     [](const ServerConfig& a, const ServerConfig& b) { return a.URL == b.URL; }},
    {"headers", [](const ServerConfig& d) { return orNull(d.Headers, stringTable); },
     [](const ServerConfig& a, const ServerConfig& b) { return a.Headers == b.Headers; }},
    {"oauth", [](const ServerConfig& d) { return orNull(d.OAuth, oauthValue); },
     [](const ServerConfig& a, const ServerConfig& b) { return a.OAuth == b.OAuth; }},
};
constexpr std::size_t kFieldCount = sizeof kFields / sizeof kFields[0];

// The modelled field a member's key names (matched as the decoder matches
// it), or kFieldCount.
std::size_t fieldOf(std::string_view key) {
  // A linear search does for a handful of keys. The comparison has to stay the decoder's: if
  // "Command" were decoded but not recognised here, a merge would copy the old member and append a
  // second one.
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (base::EqualFold(key, kFields[i].key)) return i;
  }
  return kFieldCount;
}

// A definition with all fields empty comes out as {}, so its name still appears in the table.
Json encodeDefinition(const ServerConfig& def) {
  Json obj = Json::object();
  for (const Field& f : kFields) {
    if (Json v = f.encode(def); !v.is_null()) obj[std::string(f.key)] = std::move(v);
  }
  return obj;
}

// old (a server's object as written, decoded as was) changed to next: a
// member of a field next changes takes the new value under its first
// spelling and in its place (further spellings dropped, an empty value
// drops it); new fields go at the end; everything else is copied as is.
Json mergeDefinition(const Json& old, const ServerConfig& was, const ServerConfig& next) {
  // Marks the changed fields whose first spelling has been handled. Take {"command": "a", "x": 1,
  // "COMMAND": "b"} with Command changed to "c": the first member becomes "c", x is copied,
  // COMMAND is dropped, and the second loop adds nothing.
  bool written[kFieldCount] = {};
  Json out = Json::object();
  for (auto it = old.begin(); it != old.end(); ++it) {
    const std::size_t i = fieldOf(it.key());
    // The decoded values are compared, not the JSON text, so an env written as B, A equals a table
    // sorted A, B and keeps its written order. Duplicate spellings of an unchanged field are all
    // copied, which leaves the decoded result the same.
    if (i == kFieldCount || kFields[i].same(was, next)) {
      out[it.key()] = it.value();
      continue;
    }
    // A further spelling must go, because the decoder lets the later one win and the old value
    // would come back on the next load.
    if (written[i]) continue;
    written[i] = true;
    if (Json v = kFields[i].encode(next); !v.is_null()) out[it.key()] = std::move(v);
  }
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    // What is left are changed fields that had no member in old, such as args given to a server
    // that had none.
    if (written[i] || kFields[i].same(was, next)) continue;
    if (Json v = kFields[i].encode(next); !v.is_null())
      out[std::string(kFields[i].key)] = std::move(v);
  }
  return out;
}

// The server table the loader reads: the last member named "mcpServers"
// (any letter case) that is not null. With create, one is made when there
// is none: a null member is given an empty table, else "mcpServers" is
// added at the end.
Json* serverTable(Json& root, bool create) {
  // The pointer returned leads into root, so it holds until root's own members change. Later
  // non-null matches overwrite found, which picks the same table that decodeDocument ends up with.
  Json* found = nullptr;
  Json* null_member = nullptr;
  if (root.is_object()) {
    for (auto it = root.begin(); it != root.end(); ++it) {
      if (!base::EqualFold(it.key(), "mcpServers")) continue;
      if (it.value().is_null()) {
        null_member = &it.value();
      } else {
        found = &it.value();
      }
    }
  }
  if (found != nullptr || !create) return found;
  if (null_member != nullptr) {
    *null_member = Json::object();
    return null_member;
  }
  if (!root.is_object()) root = Json::object();  // a "null" document
  root["mcpServers"] = Json::object();
  return &root["mcpServers"];
}

// The definitions as read, and the context a parse failure is wrapped with.
struct DefinitionsText {
  std::string text;
  const char* parse_context;
};

// The local path with the directory rule of the loader applied.
std::string resolvedLocalPath(const ZorvelConfig& cfg) {
  std::string path =
      expandTilde(cfg.Daemon.ServerPath.empty() ? "./mcpserver.json" : cfg.Daemon.ServerPath);
  struct stat st {};
  // When stat fails the path is returned unchanged, so a save can create a file that does not
  // exist yet. readLocal applies the same directory rule but reports that failure.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    path = JoinPath(path, "mcpserver.json");
  }
  return path;
}

Result<DefinitionsText> readLocal(const ZorvelConfig& cfg) {
  std::string path =
      expandTilde(cfg.Daemon.ServerPath.empty() ? "./mcpserver.json" : cfg.Daemon.ServerPath);
  struct stat st {};
  // Checking the path first tells two mistakes apart: a server_path that does not exist, and a
  // directory that exists but has no mcpserver.json, which shows up as a read failure below.
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(SystemError("stat", path, errno).Wrap("server_path not found"));
  }
  if (S_ISDIR(st.st_mode)) path = JoinPath(path, "mcpserver.json");
  auto text = ReadWholeFile(path);
  if (!text) return Fail(text.error().Wrap("failed to read mcpserver.json"));
  return DefinitionsText{std::move(*text), "failed to parse mcpserver.json"};
}

Result<DefinitionsText> readRemote(const ZorvelConfig& cfg) {
  const std::string& url = cfg.Daemon.ServerPath;
  if (url.empty()) return Failf("remote mode requires server_path (HTTP URL)");
  // This prefix also lets https URLs through.
  if (!base::HasPrefix(url, "http")) return Failf("remote mode requires HTTP URL");
  FetchOptions opts;
  opts.timeout = kRemoteFetchTimeout;
  opts.max_redirects = kMaxRedirects;
  opts.max_body = kMaxDefinitionsBytes;
  ZV_ASSIGN_OR_RETURN(FetchResult res, HttpGet(url, opts));
  if (!res.transport_error.empty()) {
    return Fail(Error(res.transport_error).Wrap("failed to fetch remote config"));
  }
  // The status is tested before the size and the body, so an error page is reported by its status
  // however long it is. Other success codes, such as 204, are refused too.
  if (res.status != 200) return Failf("remote config returned status: {}", res.status);
  if (res.too_large) {
    // The shift turns bytes into MiB: 8388608 >> 20 is 8.
    return Failf("remote config is larger than the {} MiB limit", kMaxDefinitionsBytes >> 20);
  }
  if (!res.body_error.empty()) return Fail(Error(res.body_error));
  return DefinitionsText{std::move(res.body), "failed to parse remote config"};
}

// Tables under different spellings of "mcpServers" are not merged: a later one that is not null
// replaces the earlier. An earlier table is still decoded in full, so a wrong kind in it fails the
// load.
Result<McpServersJson> decodeDocument(const Json& root) {
  McpServersJson doc;
  if (root.is_null()) return doc;
  if (!root.is_object()) return Fail(kindError("document", "an object", root));
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (!base::EqualFold(it.key(), "mcpServers")) continue;
    const Json& servers = it.value();
    if (servers.is_null()) continue;
    if (!servers.is_object()) return Fail(kindError("\"mcpServers\"", "an object", servers));
    std::map<std::string, ServerConfig> table;
    for (auto s = servers.begin(); s != servers.end(); ++s) {
      // A fresh definition for each name, since the decoder leaves unnamed fields as they are and
      // values would otherwise carry over from the previous server.
      ServerConfig def;
      ZV_TRY(DecodeServerConfig(s.value(), s.key(), &def));
      table[s.key()] = std::move(def);
    }
    doc.McpServers = std::move(table);
  }
  return doc;
}

// Written whole to "<file>.tmp" and renamed over the file (its links
// followed), so a reader never sees half a document; the file keeps its
// permission bits (0644 for a new one).
Status writeFile(const std::string& path, const std::string& text) {
  ZV_ASSIGN_OR_RETURN(const std::string target, ResolveLinks(path));
  mode_t mode = 0644;
  // For a new file stat fails and 0644 stands. The mask strips the file type from st_mode and
  // keeps the permission, set-id and sticky bits.
  if (struct stat st{}; ::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // The temporary name lies beside the link's target, since rename cannot cross file systems.
  const std::string tmp = target + ".tmp";
  // Declared before the write, so it is in scope on both failure returns below. Renamed() is
  // reached after a successful rename, when the temporary name is gone.
  TmpFileRemover remover(tmp);
  ZV_TRY(WriteSyncedFile(tmp, text, mode));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return Fail(SystemError("rename", tmp, errno));
  }
  remover.Renamed();
  return {};
}

}  // namespace

// A URL without a command counts as HTTP whatever Type says, "stdio" and "sse" included.
bool ServerConfig::IsHTTP() const { return Type == "http" || (!URL.empty() && Command.empty()); }

// Cannot hold together with IsHTTP, but both can be false: type "sse" with a command is neither.
bool ServerConfig::IsStdio() const {
  return (Type.empty() || Type == "stdio") && (URL.empty() || !Command.empty());
}

Status ServerConfig::Validate() const {
  // The same condition as IsHTTP, tested before the type name, so an unknown type with nothing but
  // a URL is accepted as HTTP.
  if (Type == "http" || (!URL.empty() && Command.empty())) {
    if (URL.empty()) return Failf("HTTP server requires 'url' field");
    return {};
  }
  if (!Type.empty() && Type != "stdio") {
    return Failf("invalid server type: {} (must be 'stdio' or 'http')", Type);
  }
  if (Command.empty()) return Failf("stdio server requires 'command' field");
  return {};
}

Status CheckServerLogName(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    return Failf("server name {} cannot name a log file: it holds \"/\"", base::Quote(name));
  }
  if (name.find('\0') != std::string_view::npos) {
    return Failf("server name {} cannot name a log file: it holds a NUL character",
                 base::Quote(name));
  }
  // "ZORVEL" gives "ZORVEL.log" and is refused, whereas "zorvel.log" gives "zorvel.log.log" and
  // passes.
  if (base::EqualFold(std::string(name) + ".log", kDaemonLogFile)) {
    return Failf("server name {} is reserved: {} is the daemon's own log", base::Quote(name),
                 kDaemonLogFile);
  }
  return {};
}

Result<McpServersJson> ParseMcpServers(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(const Json root, base::ParseJSON(text));
  return decodeDocument(root);
}

std::string EncodeMcpServers(const McpServersJson& doc) {
  Json servers = Json::object();
  for (const auto& [name, def] : doc.McpServers) {
    servers[name] = encodeDefinition(def);
  }
  Json root = Json::object();
  root["mcpServers"] = std::move(servers);
  return base::IndentJSON(root);
}

Result<McpServersDocument> LoadMcpServersDocument(const ZorvelConfig& cfg) {
  // The mode word has to match exactly; any other value, even an empty one, reads the local file.
  ZV_ASSIGN_OR_RETURN(DefinitionsText src,
                      cfg.Daemon.Mode == "remote" ? readRemote(cfg) : readLocal(cfg));
  McpServersDocument doc;
  auto root = base::ParseJSON(src.text);
  if (!root) return Fail(root.error().Wrap(src.parse_context));
  auto decoded = decodeDocument(*root);
  if (!decoded) return Fail(decoded.error().Wrap(src.parse_context));
  // Root is moved after the decoding, which still reads from it.
  doc.Root = std::move(*root);
  doc.Decoded = std::move(*decoded);
  return doc;
}

Result<McpServersJson> LoadMcpServers(const ZorvelConfig& cfg) {
  ZV_ASSIGN_OR_RETURN(McpServersDocument doc, LoadMcpServersDocument(cfg));
  // The explicit move is needed because a member of a local variable is not moved implicitly on
  // return.
  return std::move(doc.Decoded);
}

void McpServersDocument::Put(const std::string& name, const ServerConfig& def) {
  Json& table = *serverTable(Root, /*create=*/true);
  auto it = table.find(name);
  auto was = Decoded.McpServers.find(name);
  // The definition is written from scratch when there is nothing to merge with: the name is new,
  // or its value is null. Replacing a null member keeps its place in the table.
  if (it == table.end() || !it->is_object() || was == Decoded.McpServers.end()) {
    table[name] = encodeDefinition(def);  // a new name goes at the end
  } else {
    *it = mergeDefinition(*it, was->second, def);
  }
  // This comes last because was refers to this very entry. Assigned earlier, def would be compared
  // with itself and the merge would see no change.
  Decoded.McpServers[name] = def;
}

bool McpServersDocument::Remove(const std::string& name) {
  Json* table = serverTable(Root, /*create=*/false);
  // Covers both a document without a table, where nothing is created just to remove from it, and a
  // table without the name. Decoded is touched only once Root has lost the member.
  if (table == nullptr || table->erase(name) == 0) return false;
  Decoded.McpServers.erase(name);
  return true;
}

namespace {

Status saveText(const ZorvelConfig& cfg, const std::string& text) {
  // Refused before the path is worked out, since server_path holds a URL in this mode.
  if (cfg.Daemon.Mode == "remote") return Failf("cannot save in remote mode");
  if (auto written = writeFile(resolvedLocalPath(cfg), text); !written) {
    return Fail(written.error().Wrap("failed to write config"));
  }
  return {};
}

}  // namespace

Status SaveMcpServers(const ZorvelConfig& cfg, const McpServersJson& doc) {
  return saveText(cfg, EncodeMcpServers(doc));
}

Status SaveMcpServersDocument(const ZorvelConfig& cfg, const McpServersDocument& doc) {
  // Root is what gets written, so a change made directly to Decoded would not reach the file;
  // edits go through Put and Remove.
  return saveText(cfg, base::IndentJSON(doc.Root));
}

std::string GetConfigPath(const ZorvelConfig& cfg) { return resolvedLocalPath(cfg); }

}  // namespace zorvel::config
