// `config init`: a first settings file, commented, holding the defaults the
// daemon would use anyway, and an empty server definitions file beside it
// when there is none. Without a settings file the daemon refuses to run, so
// this is the first command of a new user. Needs no daemon.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "cmd/commands.h"

namespace zorvel::cmd {
namespace {

// Every active line equals what the daemon assumes when the key is absent;
// the sections whose defaults apply only when they are absent as a whole
// (restart_policy, cache) stay commented out.
constexpr std::string_view kSettingsTemplate = R"(# zorvel settings, written by `zorvel config init`.
#
# The daemon reads ./zorvel.yml, else ~/.zorvel/zorvel.yml. The values below
# are the defaults; a commented line shows a setting you may turn on.
# Durations are written as 30s, 5m0s, 1h30m0s. `zorvel config set` rewrites
# this file, without these comments.

version: "1"

daemon:
    # "local" reads the server definitions from the file at server_path;
    # "remote" fetches them from the http(s) URL given there.
    mode: local
    # The server definitions: {"mcpServers": {"name": {"command": ...}}}.
    server_path: "@SERVER_PATH@"
    # How often unused servers are looked for, and how long a stdio server
    # may stay unused before it is stopped (its tools stay listed).
    idle_check_interval: 30s
    default_idle_timeout: 5m0s
    # Each stdio server's standard error goes to <log_dir>/<name>.log.
    log_dir: ./logs
    # Stop every server right after its start, keeping its tools cached.
    # auto_stop_after_init: true

    # Restarting crashed servers. Written here, the section replaces the
    # defaults below as a whole: give every key.
    # restart_policy:
    #     default: on-failure    # always, on-failure or never
    #     max_retries: 3
    #     backoff: exponential
    #     backoff_max: 30s

    # The cache of every server's tool list, by default in ~/.zorvel/cache.
    # Written here, the section replaces the defaults as a whole.
    # cache:
    #     enabled: true
    #     ttl: 24h0m0s
    #     storage: disk
    #     directory: /absolute/path/to/cache
    #     invalidate_on:
    #         config_modified: true
    #         manual_refresh: true

# The HTTP gateway: REST API and web console (http://localhost:18423/).
gateway:
    enabled: false
    # Left out: port 18423 on 127.0.0.1, or on every interface once an
    # auth_token is set. Listening beyond this machine needs auth_token.
    # bind: 127.0.0.1:18423
    # auth_token: a-long-random-text
    # cors: true

# The language model behind `graph build` and `ask` (OpenAI-compatible).
# llm:
#     enabled: true
#     base_url: https://api.openai.com/v1
#     api_key: your-api-key
#     model: gpt-4o-mini

# The event bus that indexes tools for `search` and `index`.
# eventbus:
#     enabled: true
#     addr: 127.0.0.1:50051
#     index_name: mcp_tools

# Every tool call is recorded in <log_dir>/calls.jsonl; its arguments and
# result, which may hold secrets, only with this on.
# audit:
#     arguments: true
)";

constexpr std::string_view kEmptyDefinitions = "{\n  \"mcpServers\": {}\n}\n";

Result<std::string> homeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home);
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return Failf("$HOME is not defined");
}

bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;  // a dangling link counts: it is not ours to replace
}

std::string sysError(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// Writes text to path with mode, never replacing anything there: the text
// goes to path.tmp, which is then linked in (refused when path exists) and
// removed, so no reader ever sees the file half-written.
Status writeNewFile(const std::string& path, std::string_view text, mode_t mode) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(Error(sysError("open", tmp, errno)));
  auto fail = [&](std::string text_of_error) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Error(std::move(text_of_error)));
  };
  // A leftover .tmp keeps its old mode through O_TRUNC.
  if (::fchmod(fd, mode) != 0) return fail(sysError("chmod", tmp, errno));
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("write", tmp, errno));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(sysError("fsync", tmp, errno));
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Fail(Error(sysError("close", tmp, errno)));
  }
  int rc = ::link(tmp.c_str(), path.c_str());
  int err = errno;
  if (rc != 0 && (err == EPERM || err == EOPNOTSUPP || err == ENOSYS) && !present(path)) {
    // A file system without hard links: the check just made is the best
    // there is.
    rc = ::rename(tmp.c_str(), path.c_str());
    err = errno;
  }
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (err == EEXIST) return Failf("{} already exists", path);
    return Fail(Error(sysError("create", path, err)));
  }
  return {};
}

std::string absolute(const std::string& path) {
  std::error_code ec;
  const auto full = std::filesystem::absolute(path, ec);
  return ec ? path : full.lexically_normal().string();
}

// Where init writes: the settings file, the definitions file and the
// server_path that names the latter from the former.
struct InitTarget {
  std::string settings;
  std::string definitions;
  std::string server_path;
};

Result<InitTarget> initTarget(bool global, const std::string& config_flag) {
  if (global && !config_flag.empty()) {
    return Failf("--global and --config name two different files: give one of them");
  }
  if (!global) {
    // The daemon finds ./mcpserver.json in its working directory, the one
    // where it finds ./zorvel.yml.
    const std::string settings = config_flag.empty() ? "zorvel.yml" : config_flag;
    return InitTarget{absolute(settings), absolute("mcpserver.json"), "./mcpserver.json"};
  }
  auto home = homeDir();
  if (!home) return Fail(home.error().Wrap("failed to get user home directory"));
  // Used from any directory, so the definitions are named by a home path.
  const std::string dir = *home + "/.zorvel";
  return InitTarget{dir + "/zorvel.yml", dir + "/mcpserver.json", "~/.zorvel/mcpserver.json"};
}

Status runConfigInit(Invocation& inv) {
  ZV_ASSIGN_OR_RETURN(const InitTarget t, initTarget(inv.cmd.Bool("global"), inv.cmd.String("config")));
  if (present(t.settings)) {
    return Fail(ZORVELError{
        .Message = fmt::format("settings file already exists: {}", t.settings),
        .Suggest = "edit it, or change a setting with: zorvel config set <key>=<value>",
    });
  }
  const std::string dir = std::filesystem::path(t.settings).parent_path().string();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Failf("failed to create directory: mkdir {}: {}", dir, ec.message());
  }
  std::string text(kSettingsTemplate);
  const std::string_view mark = "@SERVER_PATH@";
  text.replace(text.find(mark), mark.size(), t.server_path);
  // Owner only: the file comes to hold the model's API key.
  if (auto st = writeNewFile(t.settings, text, 0600); !st) {
    return Fail(st.error().Wrap("failed to write settings file"));
  }
  inv.out << "Created " << t.settings << "\n";
  if (present(t.definitions)) {
    inv.out << "Using the existing " << t.definitions << "\n";
  } else if (auto st = writeNewFile(t.definitions, kEmptyDefinitions, 0644); !st) {
    return Fail(st.error().Wrap("failed to write server definitions"));
  } else {
    inv.out << "Created " << t.definitions << "\n";
  }
  inv.out << "Next: add servers to " << t.definitions << ", then run: zorvel up\n";
  return {};
}

}  // namespace

std::unique_ptr<Command> NewConfigInitCommand() {
  auto init = std::make_unique<Command>("init", "Create a settings file with the defaults");
  init->long_ =
      "Write a commented settings file holding the defaults: ./zorvel.yml, or\n"
      "~/.zorvel/zorvel.yml with --global (the --config path when given). An\n"
      "existing file is never overwritten. An empty mcpserver.json is written\n"
      "beside it when there is none. The daemon is not started.";
  init->example_ = "  zorvel config init\n  zorvel config init --global";
  init->args_ = ArgRule::None();
  init->AddBool("global", 0, "write ~/.zorvel/zorvel.yml, used from every directory");
  init->run_ = runConfigInit;
  return init;
}

}  // namespace zorvel::cmd
