#include "cmd/daemon_control.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "cmd/daemon_exec.h"
#include "cmd/render.h"
#include "platform/spawn_daemon.h"
#include "platform/url_opener.h"

namespace zorvel::cmd {
namespace {

constexpr auto kPollPeriod = std::chrono::milliseconds(100);
constexpr int kAutoStartPolls = 10;
constexpr int kStartPolls = 20;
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

}  // namespace

Result<std::unique_ptr<ipc::Client>> ensureDaemon(std::ostream& out) {
  auto client = ipc::Client::NewClient();
  if (client) return client;
  out << "Daemon not running, starting..." << std::endl;
  ZV_ASSIGN_OR_RETURN(pid_t pid, startDaemonChild({"daemon"}));
  out << fmt::format("Daemon started (PID: {})\n", pid) << std::flush;
  Error last = client.error();
  for (int i = 0; i < kAutoStartPolls; ++i) {
    std::this_thread::sleep_for(kPollPeriod);
    client = ipc::Client::NewClient();
    if (client) return client;
    last = client.error();
  }
  return Fail(last.Wrap("daemon started but not responding after 1 second"));
}

Result<base::Json> callDaemon(std::ostream& out, const std::string& method,
                              const std::optional<base::Json>& params) {
  ZV_ASSIGN_OR_RETURN(auto client, ensureDaemon(out));
  auto result = client->Call(method, params);
  closeClient(client);
  return result;
}

Status daemonStart(bool open, std::ostream& out) {
  if (auto client = ipc::Client::NewClient()) {
    closeClient(*client);
    return Fail(Error("daemon is already running"));
  }
  ZV_ASSIGN_OR_RETURN(pid_t pid, startDaemonChild({"daemon", "run"}));
  out << fmt::format("Daemon starting (PID: {})...\n", pid) << std::flush;
  for (int i = 0; i < kStartPolls; ++i) {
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
