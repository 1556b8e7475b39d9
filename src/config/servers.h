// Server definitions: the "mcpServers" document, read afresh by every
// operation that needs it, from a local file or over HTTP in remote mode.
// Thread-safe: plain values; the load and save functions share no state.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "errors/errors.h"

namespace zorvel::config {

struct ZorvelConfig;

// An HTTP server's OAuth client, when the definition names one instead of
// letting zorvel register a client at login ("oauth": {"client_id",
// "client_secret", "scopes", "redirect_port"}).
struct OAuthClientConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::vector<std::string> Scopes;
  int RedirectPort = 0;  // 0: any free port for the login's loopback redirect

  bool empty() const { return ClientID.empty() && ClientSecret.empty() && Scopes.empty() && RedirectPort == 0; }
  bool operator==(const OAuthClientConfig&) const = default;
};

// One server definition. Absent and empty mean the same.
struct ServerConfig {
  std::string Type;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string URL;
  std::map<std::string, std::string> Headers;
  OAuthClientConfig OAuth;

  bool IsHTTP() const;
  bool IsStdio() const;
  Status Validate() const;

  bool operator==(const ServerConfig&) const = default;
};

struct McpServersJson {
  std::map<std::string, ServerConfig> McpServers;  // ascending byte order of names
  bool operator==(const McpServersJson&) const = default;
};

// The largest definitions document fetched in remote mode. Hand-written
// definitions are a few kilobytes; the cap keeps a wrong URL (a disk image,
// an endless stream) from taking the daemon's memory.
constexpr size_t kMaxDefinitionsBytes = size_t{8} << 20;

// The definitions document as read, with its decoded table. Edits made
// through it change only the server they name: what zorvel does not model
// (other top-level members, a server's "disabled", "timeout", "cwd" or an
// editor's keys) keeps its value and every object its key order, since the
// file is shared with other MCP clients.
struct McpServersDocument {
  base::Json Root;         // the document as written (null for a "null" file)
  McpServersJson Decoded;  // what Root holds, as LoadMcpServers gives it

  bool Has(const std::string& name) const { return Decoded.McpServers.contains(name); }
  // Adds the server at the end of the table (the table made when the file
  // has none), or replaces what zorvel models of an existing one: each
  // modelled member takes def's value, in its place and spelling, and is
  // left out when def's field is empty. A member whose value def does not
  // change stays exactly as written; unknown members stay.
  void Put(const std::string& name, const ServerConfig& def);
  // False when the name is not defined.
  bool Remove(const std::string& name);
};

Result<McpServersJson> LoadMcpServers(const ZorvelConfig& cfg);
// As LoadMcpServers (the same sources, checks and errors), keeping the
// document for an edit.
Result<McpServersDocument> LoadMcpServersDocument(const ZorvelConfig& cfg);
// Writes the whole table in zorvel's own layout; members zorvel does not
// model are lost. Edits of a file use SaveMcpServersDocument.
Status SaveMcpServers(const ZorvelConfig& cfg, const McpServersJson& doc);
// Writes the document back, where and as SaveMcpServers writes.
Status SaveMcpServersDocument(const ZorvelConfig& cfg, const McpServersDocument& doc);
// The effective local path: server_path or "./mcpserver.json", ~ expanded;
// when that names a directory, the "mcpserver.json" inside it (the file the
// loader reads and the saver writes).
std::string GetConfigPath(const ZorvelConfig& cfg);

// The daemon's own log in the log directory, where a daemon started in the
// background writes its output and `zorvel logs` without a name reads.
inline constexpr std::string_view kDaemonLogFile = "zorvel.log";

// Whether a stdio server's standard error can go to "<log_dir>/<name>.log"
// without landing in a file of the daemon's: the name may not make
// kDaemonLogFile (in any letter case, as a case-insensitive file system
// takes it), nor hold "/" (which leaves the directory or climbs out of it)
// or NUL (which ends the path early).
Status CheckServerLogName(std::string_view name);

// One definition from its JSON object (keys matched without regard to
// ASCII case, unknown keys ignored, null an empty definition); name only
// labels the errors.
Status DecodeServerConfig(const base::Json& v, const std::string& name, ServerConfig* out);

// Decoding and encoding of the document, also used by the gateway.
Result<McpServersJson> ParseMcpServers(std::string_view text);
std::string EncodeMcpServers(const McpServersJson& doc);

}  // namespace zorvel::config
