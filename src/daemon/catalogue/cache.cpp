/*
 * Caches on disk what each server offers: one file per server, and an index telling when each was
 * cached, how long it holds and which definition it was made from. Set() writes the server's file
 * and then the index; Get() and IsValid() look entries up in the index held in memory. LoadIndex()
 * fills that copy from disk, and saveIndex() reads the disk again under a file lock before each
 * change, so daemons sharing the directory keep one another's entries. Inside the process mu_
 * guards the index, shared for readers and exclusive for changes.
 */
#include "daemon/catalogue/cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "daemon/catalogue/file_ops.h"

namespace zorvel::catalogue {
namespace {

constexpr char kIndexFile[] = "index.json";
// A file of its own because each save replaces the index by rename: a lock on the old index file
// would not hold back a daemon that opens the new one.
constexpr char kLockFile[] = "index.json.lock";
// Keeps server files apart from the index, its lock and its temporary files, none of which end
// this way: a server named "index.json" gets "index.json.tools".
constexpr char kToolsSuffix[] = ".tools";
// Another daemon holds the index lock only while it writes a few kilobytes;
// one that holds it longer is stuck, and the update fails rather than wait.
constexpr auto kLockWait = std::chrono::seconds(5);

using IndexLock = FileLock;

// Several daemons of one user may share the directory, so temporary names
// carry the process id and a per-process count.
std::atomic<uint64_t> g_tmp_count{0};

// The name becomes part of a path: "a/b" would lead into another directory, and a NUL would end
// the path early once it is passed as a C string.
bool validFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Field readers: a missing or null key keeps the zero value, a key of the
// wrong type fails the whole document.
Status readInt(const base::Json& j, const char* key, int64_t* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return Failf("{} is not an integer", key);
  *out = it->get<int64_t>();
  return {};
}

Status readText(const base::Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Failf("{} is not a string", key);
  *out = it->get<std::string>();
  return {};
}

// Empty text counts as missing and leaves the time as it was; other text that does not parse as a
// time is an error.
Status readTime(const base::Json& j, const char* key, base::TimePoint* out) {
  std::string text;
  ZV_TRY(readText(j, key, &text));
  if (text.empty()) return {};
  ZV_ASSIGN_OR_RETURN(*out, base::ParseRFC3339(text));
  return {};
}

// A list of objects under key; missing or null leaves out empty.
Status readObjects(const base::Json& j, const char* key, std::vector<base::Json>* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return Failf("{} is not a list", key);
  for (const auto& item : *it) {
    if (!item.is_object()) return Failf("an item of {} is not an object", key);
    out->push_back(item);
  }
  return {};
}

Result<base::Json> parseObject(const std::string& text) {
  ZV_ASSIGN_OR_RETURN(base::Json j, base::ParseJSON(text));
  if (!j.is_object()) return Failf("not a JSON object");
  return j;
}

}  // namespace

base::Json CacheIndexToJson(const CacheIndex& index) {
  base::Json servers = base::Json::object();
  for (const auto& [name, e] : index.Servers) {
    // The ttl is the bare tick count of base::Duration, and CacheIndexFromJson() builds the
    // duration back from it. Changing that type's unit would change the meaning of files already
    // written.
    servers[name] = base::Json{{"cache_file", e.CacheFile},
                               {"mtime", e.Mtime},
                               {"cached_at", base::FormatRFC3339Nano(e.CachedAt)},
                               {"tool_count", e.ToolCount},
                               {"ttl", static_cast<int64_t>(e.TTL.count())}};
    // Without this key the entry reads back with an empty fingerprint, and IsValid() compares
    // modification times instead.
    if (!e.Fingerprint.empty()) servers[name]["fingerprint"] = e.Fingerprint;
  }
  return base::Json{{"version", index.Version},
                    {"servers", std::move(servers)},
                    {"updated", base::FormatRFC3339Nano(index.Updated)}};
}

Result<CacheIndex> CacheIndexFromJson(const base::Json& j) {
  if (!j.is_object()) return Failf("index is not a JSON object");
  CacheIndex index;
  ZV_TRY(readInt(j, "version", &index.Version));
  ZV_TRY(readTime(j, "updated", &index.Updated));
  auto servers = j.find("servers");
  // An index without servers is a valid empty one, not an error.
  if (servers == j.end() || servers->is_null()) return index;
  if (!servers->is_object()) return Failf("servers is not an object");
  for (const auto& [name, v] : servers->items()) {
    // One bad entry fails the whole index; callers then fall back to an empty index or to the copy
    // in memory and never see half of the entries.
    if (!v.is_object()) return Failf("servers entry {} is not an object", base::Quote(name));
    CacheEntry e;
    int64_t ttl = 0;
    ZV_TRY(readText(v, "cache_file", &e.CacheFile));
    ZV_TRY(readInt(v, "mtime", &e.Mtime));
    ZV_TRY(readTime(v, "cached_at", &e.CachedAt));
    ZV_TRY(readInt(v, "tool_count", &e.ToolCount));
    ZV_TRY(readInt(v, "ttl", &ttl));
    ZV_TRY(readText(v, "fingerprint", &e.Fingerprint));
    e.TTL = base::Duration(ttl);
    index.Servers[name] = std::move(e);
  }
  return index;
}

base::Json CachedServerToJson(const CachedServer& s) {
  base::Json j{{"name", s.Name},
               {"tools", base::Json::array()},
               {"description", s.Description},
               {"cached_at", base::FormatRFC3339Nano(s.CachedAt)}};
  for (const auto& t : s.Tools) j["tools"].push_back(t);
  if (!s.ServerType.empty()) j["server_type"] = s.ServerType;
  j["last_health_check"] = base::FormatRFC3339Nano(s.LastHealthCheck);
  if (!s.Capabilities.is_null()) j["capabilities"] = s.Capabilities;
  // Unlike "tools", which is written even when empty, these lists appear only when they hold
  // something. A missing key reads back as the same empty list.
  const auto list = [&](const char* key, const std::vector<base::Json>& items) {
    if (!items.empty()) j[key] = items;
  };
  list("resources", s.Resources);
  list("resource_templates", s.ResourceTemplates);
  list("prompts", s.Prompts);
  return j;
}

Result<CachedServer> CachedServerFromJson(const base::Json& j) {
  if (!j.is_object()) return Failf("cache file is not a JSON object");
  CachedServer s;
  ZV_TRY(readText(j, "name", &s.Name));
  ZV_TRY(readText(j, "description", &s.Description));
  ZV_TRY(readTime(j, "cached_at", &s.CachedAt));
  ZV_TRY(readText(j, "server_type", &s.ServerType));
  ZV_TRY(readTime(j, "last_health_check", &s.LastHealthCheck));
  auto tools = j.find("tools");
  if (tools != j.end() && !tools->is_null()) {
    if (!tools->is_array()) return Failf("tools is not a list");
    for (const auto& t : *tools) {
      if (!t.is_object()) return Failf("a tool is not an object");
      s.Tools.push_back(t);
    }
  }
  if (auto caps = j.find("capabilities"); caps != j.end() && !caps->is_null()) {
    if (!caps->is_object()) return Failf("capabilities is not an object");
    s.Capabilities = *caps;
  }
  ZV_TRY(readObjects(j, "resources", &s.Resources));
  ZV_TRY(readObjects(j, "resource_templates", &s.ResourceTemplates));
  ZV_TRY(readObjects(j, "prompts", &s.Prompts));
  return s;
}

MetadataCache::MetadataCache(std::string cacheDir, CacheConfig config)
    : cacheDir_(std::move(cacheDir)), config_(std::move(config)) {
  index_.Updated = std::chrono::system_clock::now();
}

std::shared_ptr<MetadataCache> NewMetadataCache(const std::string& cacheDir,
                                                const CacheConfig& config) {
  return std::make_shared<MetadataCache>(cacheDir, config);
}

Status MetadataCache::LoadIndex() {
  std::unique_lock lock(mu_);
  const std::string path = join(cacheDir_, kIndexFile);
  auto text = readFile(path);
  // Only a missing file may lead to a fresh start. Any other read error is returned and leaves
  // index_ as it was.
  if (!text && text.error().Kind() != ErrorKind::kNotFound) {
    return Fail(text.error().Wrap("failed to read cache index"));
  }
  // Starts out as a failure so that a missing file, text that is not a JSON object and an object
  // that is no index all end in the same fresh start below.
  Result<CacheIndex> parsed = Fail(Error("no index"));
  if (text) {
    auto j = parseObject(*text);
    if (j) parsed = CacheIndexFromJson(*j);
  }
  if (parsed) {
    index_ = std::move(*parsed);
    return {};
  }
  // Unusable content stays on disk for now; the next saveIndex() replaces it.
  index_ = CacheIndex{};
  index_.Updated = std::chrono::system_clock::now();
  return ensureDir(cacheDir_);
}

// Returns the cached server whatever its age; whether it is still fresh is for IsValid() to say.
// The shared lock is held during the read, so no Set() or Invalidate() on this object changes the
// file meanwhile.
Result<CachedServer> MetadataCache::Get(const std::string& serverName) const {
  std::shared_lock lock(mu_);
  auto it = index_.Servers.find(serverName);
  if (it == index_.Servers.end()) return Failf("server {} not found in cache", serverName);
  auto text = readFile(join(cacheDir_, it->second.CacheFile));
  if (!text) return Fail(text.error().Wrap("failed to read cache file"));
  auto j = parseObject(*text);
  if (!j) return Fail(j.error().Wrap("failed to parse cache file"));
  auto server = CachedServerFromJson(*j);
  if (!server) return Fail(server.error().Wrap("failed to parse cache file"));
  return server;
}

Status MetadataCache::Set(const std::string& serverName, const CachedServer& server,
                          const DefinitionStamp& stamp) {
  std::unique_lock lock(mu_);
  ZV_TRY(ensureDir(cacheDir_));
  // Must come before the name is used to build a path.
  if (!validFileName(serverName)) {
    return Failf("server name {} cannot be used as a cache file name", base::Quote(serverName));
  }
  const std::string file = serverName + kToolsSuffix;
  auto data = base::EncodeJSON(CachedServerToJson(server), base::JsonStyle{.indent = 2});
  if (!data) return Fail(data.error().Wrap("failed to marshal cached server"));
  // Written before the index, so a new entry never names a file that has not been written yet.
  if (auto st = writeFile(join(cacheDir_, file), *data); !st) {
    return Fail(st.error().Wrap("failed to write cache file"));
  }
  // The age counts from now, not from server.CachedAt. The time to live is copied into the entry,
  // so a different configured value applies only to entries set under it.
  CacheEntry entry{file,
                   stamp.Mtime,
                   std::chrono::system_clock::now(),
                   static_cast<int64_t>(server.Tools.size()),
                   config_.TTL,
                   stamp.Fingerprint};
  return saveIndex([&](CacheIndex& index) { index.Servers[serverName] = entry; });
}

// The caller must hold mu_ exclusively, as this replaces index_. The change comes as a function
// because it has to be applied to the entries just read from disk: with {a} in memory and {a, b}
// on disk, setting c must give {a, b, c}, while writing the memory copy with c added would lose b.
Status MetadataCache::saveIndex(const std::function<void(CacheIndex&)>& change) {
  ZV_TRY(ensureDir(cacheDir_));
  const std::string path = join(cacheDir_, kIndexFile);
  // Another daemon sharing the directory may have written the index since
  // we read it: under the lock, its entries are taken in before ours change.
  IndexLock lock;
  if (auto st = lock.Acquire(join(cacheDir_, kLockFile), kLockWait); !st) {
    return Fail(st.error().Wrap("failed to lock cache index"));
  }
  // If the file is missing or cannot be used, the copy in memory is the base for the change and
  // the write below replaces the file.
  if (auto text = readFile(path)) {
    if (auto j = parseObject(*text)) {
      if (auto disk = CacheIndexFromJson(*j)) index_ = std::move(*disk);
    }
  }
  change(index_);
  index_.Updated = std::chrono::system_clock::now();
  auto data = base::EncodeJSON(CacheIndexToJson(index_), base::JsonStyle{.indent = 2});
  if (!data) return Fail(data.error().Wrap("failed to marshal cache index"));
  // Gives names like "index.json.tmp.4120.7". The rename then swaps the finished file in as one
  // step, so a reader, which takes no file lock, finds either the old index or the new one.
  const std::string tmp = fmt::format("{}.tmp.{}.{}", path, ::getpid(), ++g_tmp_count);
  if (auto st = writeFile(tmp, *data); !st) {
    ::unlink(tmp.c_str());
    return Fail(st.error().Wrap("failed to write cache index"));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Kept for the message, as the unlink() that follows may change errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(sysError("rename", tmp, err).Wrap("failed to rename cache index"));
  }
  return {};
}

// Succeeds without doing anything when the index in memory has no such server. Otherwise the file
// goes first and the entry second; if the index cannot be saved in between, IsValid() still
// rejects the entry because its file is gone.
Status MetadataCache::Invalidate(const std::string& serverName) {
  std::unique_lock lock(mu_);
  auto it = index_.Servers.find(serverName);
  if (it == index_.Servers.end()) return {};
  const std::string path = join(cacheDir_, it->second.CacheFile);
  // A file that is already gone is no failure, so the leftover entry can still be dropped.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(sysError("remove", path, errno).Wrap("failed to delete cache file"));
  }
  // Erases by name, not through the iterator: saveIndex() may have replaced the whole index by
  // then.
  return saveIndex([&](CacheIndex& index) { index.Servers.erase(serverName); });
}

// Decides from the index and a stat() alone, without reading the server's file. The definition is
// compared first, then the age, and last whether the file is there.
bool MetadataCache::IsValid(const std::string& serverName, const DefinitionStamp& stamp) const {
  std::shared_lock lock(mu_);
  auto it = index_.Servers.find(serverName);
  if (it == index_.Servers.end()) return false;
  const CacheEntry& e = it->second;
  if (config_.InvalidateOn.ConfigModified) {
    // The definitions file holds every server: its time moves with an edit
    // of any of them, a fingerprint only with an edit of this one.
    if (!e.Fingerprint.empty() && !stamp.Fingerprint.empty()) {
      if (e.Fingerprint != stamp.Fingerprint) return false;
    } else if (e.Mtime < stamp.Mtime) {
      // Used when either side lacks a fingerprint: an entry stamped 100 is out of date for a
      // definitions file stamped 150, but holds for one stamped 100 or less.
      return false;
    }
  }
  // The zero time (an entry with no "cached_at") is older than any time to
  // live; a time to live of 0 or less makes an entry invalid at once.
  if (base::IsZeroTime(e.CachedAt) || e.TTL <= base::Duration::zero()) return false;
  const int64_t now = std::chrono::system_clock::now().time_since_epoch().count();
  const int64_t at = e.CachedAt.time_since_epoch().count();
  int64_t elapsed = 0;
  // Times read from a file can lie so far apart that their difference does not fit in 64 bits, and
  // plain signed overflow is undefined. On overflow only the order of the two times counts.
  if (__builtin_sub_overflow(now, at, &elapsed)) {
    // An entry is good up to and including its time to live: with one hour, 60 minutes passes and
    // 61 does not. A time in the future gives a negative age, or overflows with at above now, and
    // does not count as expired.
    if (at < now) return false;  // centuries old
  } else if (std::chrono::system_clock::duration(elapsed) > e.TTL) {
    return false;
  }
  struct stat st {};
  // Only a file known to be absent makes the entry invalid. Any other stat() failure is left for
  // Get() to meet when it reads the file.
  return ::stat(join(cacheDir_, e.CacheFile).c_str(), &st) == 0 || errno != ENOENT;
}

// Returns a copy, so the caller can go through it without the lock while entries change.
CacheIndex MetadataCache::GetIndex() const {
  std::shared_lock lock(mu_);
  return index_;
}

}  // namespace zorvel::catalogue
