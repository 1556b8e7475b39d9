// The daemon settings file (YAML): where it is found, its defaults, and a
// safe write-back. Thread-safety: a ZorvelConfig is a plain value; the
// daemon shares one behind its own lock (see daemon/settings_store.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "config/profiles.h"
#include "errors/errors.h"

namespace zorvel::config {

using base::Duration;

struct RestartPolicy {
  std::string Default;
  int MaxRetries = 0;
  std::string Backoff;
  Duration BackoffMax{0};
  bool operator==(const RestartPolicy&) const = default;
};

struct InvalidateOn {
  bool ConfigModified = false;
  bool ManualRefresh = false;
  bool operator==(const InvalidateOn&) const = default;
};

struct CacheConfig {
  bool Enabled = false;
  Duration TTL{0};
  std::string Storage;
  std::string Directory;
  InvalidateOn Invalidate;  // YAML key "invalidate_on"
  bool operator==(const CacheConfig&) const = default;
};

struct DaemonConfig {
  std::string Mode;
  std::string ServerPath;
  Duration IdleCheckInterval{0};
  Duration DefaultIdleTimeout{0};
  std::string LogDir;
  Duration PollInterval{0};
  std::optional<RestartPolicy> Restart;  // YAML key "restart_policy"
  std::optional<CacheConfig> Cache;
  bool AutoStopAfterInit = false;
  bool operator==(const DaemonConfig&) const = default;
};

struct GatewayConfig {
  bool Enabled = false;
  std::string Bind;
  std::string AuthToken;
  bool CORS = false;
  bool operator==(const GatewayConfig&) const = default;
};

struct EventBusConfig {
  bool Enabled = false;
  std::string Addr;
  std::string IndexName;
  bool EnableVector = false;
  std::string Embedder;
  float SemanticRatio = 0;
  bool operator==(const EventBusConfig&) const = default;
};

struct LLMConfig {
  bool Enabled = false;
  std::string BaseURL;
  std::string APIKey;
  std::string Model;
  std::string GraphPath;
  // Each model call of a graph build; zero: 60 seconds (twice that for the
  // relations call). Also bounds the search-time calls.
  Duration Timeout{0};
  // Each model call a search or an ask waits for; zero: 10 seconds.
  Duration SearchTimeout{0};
  bool operator==(const LLMConfig&) const = default;
};

// The record of tool calls (logs/calls.jsonl).
struct AuditConfig {
  // Also write each call's arguments and result, which may hold secrets.
  bool Arguments = false;
  bool operator==(const AuditConfig&) const = default;
};

// What the daemon does about a tool whose definition differs from the one
// pinned when it was first seen.
struct SecurityConfig {
  std::string ToolChanges;  // "block" (also when empty), "warn" or "off"
  std::string PinsFile;     // empty: ~/.zorvel/pins.json
  bool operator==(const SecurityConfig&) const = default;
};

struct ZorvelConfig {
  std::string Version;
  DaemonConfig Daemon;
  GatewayConfig Gateway;
  std::optional<EventBusConfig> EventBus;
  std::optional<LLMConfig> LLM;
  std::map<std::string, Profile> Profiles;  // YAML key "profiles"; by name
  AuditConfig Audit;
  std::optional<SecurityConfig> Security;

  void setDefaults();
  // Writes the record to path (empty: the file it was loaded from).
  Status Save(const std::string& path = "") const;
  bool operator==(const ZorvelConfig&) const = default;
};

// The settings file path for a --config value (empty: ./zorvel.yml, then
// ~/.zorvel/zorvel.yml). A --config value is taken literally (no ~).
Result<std::string> ResolveConfigPath(const std::string& config_flag);
Result<ZorvelConfig> LoadZorvelConfig(const std::string& config_flag);
// A leading "~" replaced by the home directory (when known), then tidied.
std::string expandTilde(const std::string& path);
// The path ResolveConfigPath last found ("" before any). Thread-safe.
std::string activeConfigPath();
// Replaces the remembered path (tests, and callers that load by hand).
void setActiveConfigPath(const std::string& path);

// security.tool_changes in force: "block" when unset.
std::string ToolChangesMode(const ZorvelConfig& cfg);
// security.pins_file in force, "~" expanded: ~/.zorvel/pins.json when unset.
std::string PinsFilePath(const ZorvelConfig& cfg);
// Where the daemon keeps the OAuth tokens of the user's servers:
// ~/.zorvel/tokens.json.
std::string TokensFilePath();

// Decoding and encoding of the settings text (no defaults applied). Unknown
// keys are ignored; a value of the wrong kind, or a bare number where a
// duration belongs, is an error naming the line and the key.
Result<ZorvelConfig> ParseZorvelConfig(std::string_view text);
std::string EncodeZorvelConfig(const ZorvelConfig& cfg);

}  // namespace zorvel::config
