/*
 * Finds the settings file, loads it into a ZorvelConfig with defaults filled in, and writes a
 * record back through a temporary file and a rename. Loading runs the lookup, the read, the parse
 * and setDefaults in that order, and the first failure ends it with its own error. A successful
 * lookup also stores its path in a process-wide string behind a mutex, and Save takes that string
 * when its caller gives no path. With nothing stored, such a save goes to the home file, so a
 * lookup has to come first for the write to land in the file that was found.
 */
#include "config/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "config/files.h"

namespace zorvel::config {
namespace {

using namespace std::chrono_literals;

std::mutex g_active_mu;
std::string g_active_path;  // guarded by g_active_mu

// Follows symbolic links, as stat does, so a dangling link counts as absent. A file behind a
// directory that may not be searched gives false too, and err then holds the reason. On success
// err is left untouched.
bool exists(const std::string& path, int* err = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (err != nullptr) *err = errno;
  return false;
}

std::string workingDir() {
  std::vector<char> buf(4096);
  // ERANGE means the path did not fit, so the buffer doubles, from 4096 up to 524288 bytes on the
  // eighth try. Any other error, or eight misfits, gives "", and the lookup then skips the local
  // file.
  for (int i = 0; i < 8; ++i) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE) return "";
    buf.resize(buf.size() * 2);
  }
  return "";
}

// Writes text to path, owner-only, flushed to disk before returning so the
// rename that follows never exposes a half-written file after a crash.
Status writePrivateFile(const std::string& path, const std::string& text) {
  return WriteSyncedFile(path, text, 0600);
}

}  // namespace

std::string activeConfigPath() {
  std::lock_guard<std::mutex> lock(g_active_mu);
  return g_active_path;
}

void setActiveConfigPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_active_mu);
  g_active_path = path;
}

std::string expandTilde(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  auto home = UserHomeDir();
  if (!home) return path;
  return JoinPath(*home, std::string_view(path).substr(1));
}

Result<std::string> ResolveConfigPath(const std::string& config_flag) {
  std::string found;
  // A flag naming a missing file fails at once, without falling back to the search below.
  if (!config_flag.empty()) {
    int err = 0;
    if (!exists(config_flag, &err)) {
      return Failf("config file not found: {}: {}", config_flag, std::strerror(err));
    }
    found = config_flag;
  } else {
    const std::string cwd = workingDir();
    if (!cwd.empty() && exists(JoinPath(cwd, "zorvel.yml"))) {
      found = JoinPath(cwd, "zorvel.yml");
    } else {
      auto home = UserHomeDir();
      if (!home) return Fail(home.error().Wrap("failed to get user home directory"));
      found = JoinPath(*home, ".zorvel", "zorvel.yml");
      if (!exists(found)) {
        // The daemon refuses to run without one; the user is told how to
        // make one rather than left at a dead end.
        return Fail(ZORVELError{
            .Message = "no config file found (searched: ./zorvel.yml, ~/.zorvel/zorvel.yml)",
            .Suggest = "create one with `zorvel config init` (./zorvel.yml) or "
                       "`zorvel config init --global` (~/.zorvel/zorvel.yml)",
        });
      }
    }
  }
  // Reached only on success, so a failed lookup keeps the path remembered earlier.
  setActiveConfigPath(found);
  return found;
}

Result<ZorvelConfig> LoadZorvelConfig(const std::string& config_flag) {
  ZV_ASSIGN_OR_RETURN(const std::string path, ResolveConfigPath(config_flag));
  auto text = ReadWholeFile(path);
  if (!text) return Fail(text.error().Wrap("failed to read zorvel.yml"));
  auto cfg = ParseZorvelConfig(*text);
  if (!cfg) return Fail(cfg.error().Wrap("failed to parse zorvel.yml"));
  cfg->setDefaults();
  return cfg;
}

void ZorvelConfig::setDefaults() {
  if (Daemon.Mode.empty()) Daemon.Mode = "local";
  // An absent interval and a written "0s" both arrive here as zero, so both become 30 seconds.
  if (Daemon.IdleCheckInterval.count() == 0) Daemon.IdleCheckInterval = 30s;
  if (Daemon.DefaultIdleTimeout.count() == 0) Daemon.DefaultIdleTimeout = 5min;
  if (Daemon.LogDir.empty()) Daemon.LogDir = "./logs";
  // A section the file has is kept exactly as written; only an absent one
  // is filled in, so "max_retries: 0" stays 0 for the supervisor to judge.
  if (!Daemon.Restart) {
    Daemon.Restart = RestartPolicy{
        .Default = "on-failure", .MaxRetries = 3, .Backoff = "exponential", .BackoffMax = 30s};
  }
  if (!Daemon.Cache) {
    auto home = UserHomeDir();
    CacheConfig cache;
    cache.Enabled = true;
    cache.TTL = 24h;
    cache.Storage = "disk";
    cache.Directory = home ? JoinPath(*home, ".zorvel", "cache") : JoinPath(".zorvel", "cache");
    cache.Invalidate = InvalidateOn{.ConfigModified = true, .ManualRefresh = true};
    Daemon.Cache = cache;
  }
}

std::string ToolChangesMode(const ZorvelConfig& cfg) {
  if (!cfg.Security || cfg.Security->ToolChanges.empty()) return "block";
  return cfg.Security->ToolChanges;
}

std::string TokensFilePath() { return expandTilde("~/.zorvel/tokens.json"); }

std::string PinsFilePath(const ZorvelConfig& cfg) {
  if (cfg.Security && !cfg.Security->PinsFile.empty()) return expandTilde(cfg.Security->PinsFile);
  return expandTilde("~/.zorvel/pins.json");
}

Status ZorvelConfig::Save(const std::string& path) const {
  std::string target = path.empty() ? activeConfigPath() : path;
  if (target.empty()) {
    auto home = UserHomeDir();
    if (!home) return Fail(home.error().Wrap("failed to get home directory"));
    target = JoinPath(*home, ".zorvel", "zorvel.yml");
  }
  target = expandTilde(target);
  // A rename onto a link would replace the link with a plain file. Resolving first puts the
  // temporary file beside the real one, which also spares the rename a crossing between two
  // directories.
  auto resolved = ResolveLinks(target);
  if (!resolved) return Fail(resolved.error().Wrap("failed to write config"));
  target = std::move(*resolved);

  const std::string dir = DirName(target);
  if (auto made = MakeDirs(dir, 0755); !made) {
    return Fail(made.error().Wrap("failed to create directory"));
  }
  const std::string text = EncodeZorvelConfig(*this);
  const std::string tmp = target + ".tmp";
  // Set up before the write, so that a failed write and a failed rename both leave no temporary
  // file behind. Renamed() is called only once the file has moved.
  TmpFileRemover remover(tmp);
  if (auto written = writePrivateFile(tmp, text); !written) {
    return Fail(written.error().Wrap("failed to write config"));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return Fail(SystemError("rename", tmp, errno).Wrap("failed to rename config"));
  }
  remover.Renamed();
  return {};
}

}  // namespace zorvel::config
