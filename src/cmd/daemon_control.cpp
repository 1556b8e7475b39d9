#include "cmd/daemon_control.h"

#include <fmt/format.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/daemon_exec.h"
#include "cmd/render.h"
#include "platform/spawn_daemon.h"
#include "platform/url_opener.h"

namespace zorvel::cmd {
namespace {

// A new daemon is looked for this often: it usually answers within tens of
// milliseconds, and a try is one connect.
constexpr auto kPollPeriod = std::chrono::milliseconds(5);
constexpr auto kAutoStartWait = std::chrono::seconds(1);
// Past that second, a daemon child still alive is starting slowly (a loaded
// machine), not failing: it is waited for this long more.
constexpr auto kSlowStartWait = std::chrono::seconds(4);
constexpr auto kStartWait = std::chrono::seconds(2);
// A request the daemon did not run because it was shutting down goes to the
// next daemon, at most this many times in all, this long apart.
constexpr int kCallAttempts = 3;
constexpr auto kNotRunPause = std::chrono::milliseconds(50);
// The most read back from the daemon's output to find why it ended.
constexpr std::size_t kReasonReadLimit = 1 << 20;
// The background daemon's standard output and error, so that `zorvel logs`
// shows them and a daemon that fails to start can be diagnosed.
constexpr const char* kDaemonOutput = "./logs/zorvel.log";

// The daemon child: zorvel-daemon, our working directory and environment;
// never the --config value.
Result<pid_t> startDaemonChild(const std::vector<std::string>& args) {
  auto exe = DaemonExecutable();
  if (!exe) return Fail(exe.error().Wrap("failed to start daemon"));
  auto pid = platform::SpawnDetached(*exe, DaemonArgs(args), kDaemonOutput);
  if (!pid) return Fail(pid.error().Wrap("failed to start daemon"));
  return pid;
}

void closeClient(std::unique_ptr<ipc::Client>& c) {
  if (c) (void)c->Close();
}

// How much the daemon's output file holds now: what a daemon started next
// writes comes after it.
std::uintmax_t outputSize() {
  std::error_code ec;
  const std::uintmax_t n = std::filesystem::file_size(kDaemonOutput, ec);
  return ec ? 0 : n;
}

// Whether the daemon child has ended (reaped here); its wait status then.
std::optional<int> childEnded(pid_t pid) {
  int raw = 0;
  const pid_t r = ::waitpid(pid, &raw, WNOHANG);
  if (r == pid) return raw;
  // Reaped by someone else (SIGCHLD ignored): ended, status unknown.
  if (r < 0 && errno == ECHILD) return -1;
  return std::nullopt;
}

// Why a daemon child that ended never answered: how it ended, and the
// error it printed (its last "Error: " line in the output file past offset).
std::string childFailure(int raw, std::uintmax_t offset) {
  std::string why = "the daemon exited";
  if (raw != -1 && WIFEXITED(raw)) {
    why = fmt::format("the daemon exited with status {}", WEXITSTATUS(raw));
  } else if (raw != -1 && WIFSIGNALED(raw)) {
    why = fmt::format("the daemon was killed by signal {}", WTERMSIG(raw));
  }
  std::ifstream in(kDaemonOutput, std::ios::binary);
  if (!in) return why;
  in.seekg(static_cast<std::streamoff>(offset));
  std::string text(kReasonReadLimit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  std::string said;
  // An error's suggestion follows it after an empty line; it tells the user
  // what to do (e.g. create the missing settings file), so it comes along.
  int since_error = -1;  // lines since the last "Error: " line; -1: none yet
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(at, end - at);
    if (line.starts_with("Error: ")) {
      said = line.substr(7);
      since_error = 0;
    } else if (since_error >= 0) {
      ++since_error;
      if (since_error == 2 && line.starts_with("Suggestion: ")) said += "\n\n" + std::string(line);
      if (since_error == 1 && !line.empty()) since_error = -1;
    }
    at = end + 1;
  }
  return said.empty() ? why : why + ": " + said;
}

}  // namespace

Result<std::unique_ptr<ipc::Client>> ensureDaemon(std::ostream& out) {
  auto client = ipc::Client::NewClient();
  if (client) return client;
  out << "Daemon not running, starting..." << std::endl;
  const std::uintmax_t offset = outputSize();
  ZV_ASSIGN_OR_RETURN(pid_t pid, startDaemonChild({"daemon"}));
  out << fmt::format("Daemon started (PID: {})\n", pid) << std::flush;
  Error last = client.error();
  std::optional<int> ended;
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  while (Clock::now() - started < kAutoStartWait) {
    std::this_thread::sleep_for(kPollPeriod);
    client = ipc::Client::NewClient();
    if (client) return client;
    last = client.error();
    // Polling goes on when it has ended: another daemon, started at the same
    // moment, may be the one that serves.
    if (!ended) ended = childEnded(pid);
  }
  const auto slow = Clock::now();
  while (!ended && Clock::now() - slow < kSlowStartWait) {
    std::this_thread::sleep_for(kPollPeriod);
    client = ipc::Client::NewClient();
    if (client) return client;
    last = client.error();
    ended = childEnded(pid);
  }
  Error failed = last.Wrap("daemon started but not responding after 1 second");
  if (!ended) return Fail(failed);
  // The daemon's own reason, which its caller could not see otherwise.
  return Fail(Error(failed.Text() + "; " + childFailure(*ended, offset)));
}

Result<base::Json> callDaemon(std::ostream& out, const std::string& method,
                              const std::optional<base::Json>& params) {
  for (int attempt = 1;; ++attempt) {
    ZV_ASSIGN_OR_RETURN(auto client, ensureDaemon(out));
    auto result = client->Call(method, params);
    closeClient(client);
    // A daemon that was stopping did not run it; the next one will.
    if (result || result.error().Kind() != ErrorKind::kNotRun || attempt == kCallAttempts) {
      return result;
    }
    std::this_thread::sleep_for(kNotRunPause);
  }
}

Result<base::Json> callDaemonNotified(
    std::ostream& out, const std::string& method, const std::optional<base::Json>& params,
    const std::function<void(const base::Json& notification)>& on_notification) {
  for (int attempt = 1;; ++attempt) {
    ZV_ASSIGN_OR_RETURN(auto client, ensureDaemon(out));
    auto result = client->CallNotified(method, params, on_notification);
    closeClient(client);
    if (result || result.error().Kind() != ErrorKind::kNotRun || attempt == kCallAttempts) {
      return result;
    }
    std::this_thread::sleep_for(kNotRunPause);
  }
}

Status daemonStart(bool open, std::ostream& out) {
  if (auto client = ipc::Client::NewClient()) {
    closeClient(*client);
    return Fail(Error("daemon is already running"));
  }
  ZV_ASSIGN_OR_RETURN(pid_t pid, startDaemonChild({"daemon", "run"}));
  out << fmt::format("Daemon starting (PID: {})...\n", pid) << std::flush;
  const auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < kStartWait) {
    std::this_thread::sleep_for(kPollPeriod);
    if (auto client = ipc::Client::NewClient()) {
      closeClient(*client);
      out << "Daemon started successfully!\n" << "Web UI: " << kWebUIURL << "\n" << std::flush;
      if (open) openBrowser(kWebUIURL);
      return {};
    }
  }
  out << "Daemon started but may still be initializing...\n" << "Web UI: " << kWebUIURL << "\n";
  return {};
}

Status daemonStop(std::ostream& out) {
  auto client = ipc::Client::NewClient();
  if (!client) return Fail(Error("daemon is not running"));
  auto result = (*client)->Call("shutdown");
  if (!result) {
    closeClient(*client);
    return Fail(result.error().Wrap("failed to stop daemon gracefully"));
  }
  out << "Daemon stopped\n";
  closeClient(*client);
  return {};
}

Status daemonStatus(std::ostream& out) {
  auto client = ipc::Client::NewClient();
  if (!client) {
    out << "Daemon is not running\n";
    return {};
  }
  out << "Daemon is running\n";
  auto result = (*client)->Call("ps", base::Json::object());
  if (result && result->is_array()) out << fmt::format("Servers: {}\n", result->size());
  out << "Web UI: " << kWebUIURL << "\n";
  closeClient(*client);
  return {};
}

void openBrowser(const std::string& url) { platform::OpenURL(url); }

}  // namespace zorvel::cmd
