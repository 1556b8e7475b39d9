// Server definitions: the "mcpServers" document, read afresh by every
// operation that needs it, from a local file or over HTTP in remote mode.
// Thread-safe: plain values; the load and save functions share no state.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "errors/errors.h"

namespace zorvel::config {

struct ZorvelConfig;

// One server definition. Absent and empty mean the same.
struct ServerConfig {
  std::string Type;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string URL;
  std::map<std::string, std::string> Headers;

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

Result<McpServersJson> LoadMcpServers(const ZorvelConfig& cfg);
Status SaveMcpServers(const ZorvelConfig& cfg, const McpServersJson& doc);
// The effective local path: server_path or "./mcpserver.json", ~ expanded;
// when that names a directory, the "mcpserver.json" inside it (the file the
// loader reads and the saver writes).
std::string GetConfigPath(const ZorvelConfig& cfg);

// One definition from its JSON object (keys matched without regard to
// ASCII case, unknown keys ignored, null an empty definition); name only
// labels the errors.
Status DecodeServerConfig(const base::Json& v, const std::string& name, ServerConfig* out);

// Decoding and encoding of the document, also used by the gateway.
Result<McpServersJson> ParseMcpServers(std::string_view text);
std::string EncodeMcpServers(const McpServersJson& doc);

}  // namespace zorvel::config
