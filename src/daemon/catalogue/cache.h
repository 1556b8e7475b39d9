// The tool metadata cache: each server's tool list on disk ("<name>.tools")
// with an index ("index.json") saying when it was written, under which
// definitions time and with which time to live, so tools of servers that
// are not running can be shown without starting them.
// Thread-safety: every public method may be called from any thread; one
// reader-writer lock covers the index and the file operations, and no
// other lock is taken under it. Several processes (daemons of one user)
// may share the directory: each index update holds an flock on
// "index.json.lock", takes in the entries on disk, applies its change and
// renames a temporary file of its own over "index.json".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "errors/errors.h"

namespace zorvel::catalogue {

// The cache's own settings record. Storage and ManualRefresh are carried
// but change nothing: the cache always stores on disk.
struct CacheConfig {
  struct Switches {
    bool ConfigModified = true;
    bool ManualRefresh = true;
  };
  bool Enabled = true;
  base::Duration TTL = std::chrono::hours(24);
  std::string Storage = "disk";
  std::string Directory;
  Switches InvalidateOn;
};

struct CacheEntry {
  std::string CacheFile;  // "<server>.tools", relative to the directory
  int64_t Mtime = 0;      // definitions time when written, Unix seconds
  base::TimePoint CachedAt = base::kZeroTime;
  int64_t ToolCount = 0;
  base::Duration TTL{0};  // the time to live in force when written
  // The fingerprint of the server's own definition when written ("" in
  // entries written before fingerprints were kept; left out of the file).
  std::string Fingerprint;
};

// What an entry is judged against: the definitions file's time and the
// fingerprint of the server's current definition ("" when not known, e.g.
// the server is no longer defined or the definitions could not be read).
struct DefinitionStamp {
  int64_t Mtime = 0;
  std::string Fingerprint;
};

struct CacheIndex {
  int64_t Version = 1;
  std::map<std::string, CacheEntry> Servers;  // sorted, as written
  base::TimePoint Updated = base::kZeroTime;
};

struct CachedServer {
  std::string Name;
  std::vector<base::Json> Tools;  // MCP Tool objects, kept whole
  std::string Description;
  base::TimePoint CachedAt = base::kZeroTime;
  std::string ServerType;  // "http", "stdio", or empty (left out)
  base::TimePoint LastHealthCheck = base::kZeroTime;
  // What the server offers besides tools, kept whole; files written before
  // these were kept have none of them (left out when empty or null).
  base::Json Capabilities;  // the server's declared capabilities; null when not known
  std::vector<base::Json> Resources;
  std::vector<base::Json> ResourceTemplates;
  std::vector<base::Json> Prompts;
};

class MetadataCache {
 public:
  // An empty index (version 1, updated now); nothing is read or written.
  MetadataCache(std::string cacheDir, CacheConfig config);

  // Reads "index.json"; a missing or unparsable one gives a fresh index.
  Status LoadIndex();
  // The stored tools; validity is not judged (ask IsValid first).
  Result<CachedServer> Get(const std::string& serverName) const;
  // Writes "<server>.tools" and saves the index. A name that is not a
  // plain file name ("", ".", "..", or holding "/") is refused.
  Status Set(const std::string& serverName, const CachedServer& server,
             const DefinitionStamp& stamp);
  Status Set(const std::string& serverName, const CachedServer& server, int64_t configMtime) {
    return Set(serverName, server, DefinitionStamp{configMtime, {}});
  }
  Status Invalidate(const std::string& serverName);
  // With config_modified on, an entry that carries a fingerprint is stale
  // only when the server's own definition changed (an edit of another
  // server leaves it valid); one without, or judged without a current
  // fingerprint, is stale when the definitions file is newer than it.
  bool IsValid(const std::string& serverName, const DefinitionStamp& stamp) const;
  bool IsValid(const std::string& serverName, int64_t configMtime) const {
    return IsValid(serverName, DefinitionStamp{configMtime, {}});
  }
  bool NeedsRefresh(const std::string& serverName, const DefinitionStamp& stamp) const {
    return !IsValid(serverName, stamp);
  }
  bool NeedsRefresh(const std::string& serverName, int64_t configMtime) const {
    return !IsValid(serverName, configMtime);
  }
  CacheIndex GetIndex() const;

  const std::string& Dir() const { return cacheDir_; }

 private:
  // Under the directory's lock: reads the index on disk into index_ (when
  // it parses), applies change, and writes the result.
  // REQUIRES: mu_ held exclusively.
  Status saveIndex(const std::function<void(CacheIndex&)>& change);

  // Constant after construction.
  const std::string cacheDir_;
  const CacheConfig config_;

  mutable std::shared_mutex mu_;
  CacheIndex index_;  // guarded by mu_
};

std::shared_ptr<MetadataCache> NewMetadataCache(const std::string& cacheDir,
                                                const CacheConfig& config);

// File forms, shared with tests and the graph builder.
base::Json CacheIndexToJson(const CacheIndex& index);
Result<CacheIndex> CacheIndexFromJson(const base::Json& j);
base::Json CachedServerToJson(const CachedServer& server);
Result<CachedServer> CachedServerFromJson(const base::Json& j);

}  // namespace zorvel::catalogue
