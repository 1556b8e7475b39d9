/*
 * Waits for SIGHUP on a worker thread and answers each one with a reload, which compares the names
 * in the manager's table with those in the definitions file. Stops run first, then starts in a
 * bounded pool. A server that fails is recorded in the outcome and the others still go ahead.
 */
#include "daemon/lifecycle/config_watcher.h"

#include <signal.h>

#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "config/servers.h"
#include "daemon/lifecycle/lifecycle_manager.h"
#include "daemon/lifecycle/start_pool.h"

namespace zorvel::daemon {

ConfigWatcher::~ConfigWatcher() { Stop(); }

Status ConfigWatcher::Start() {
  ZV_ASSIGN_OR_RETURN(signals_, platform::SignalQueue::Subscribe({SIGHUP}));
  worker_ = std::thread([this] { watch(); });
  return {};
}

void ConfigWatcher::Stop() {
  if (signals_ == nullptr) return;
  signals_->Wake();
  if (worker_.joinable()) worker_.join();
  // The worker uses the queue until Wait returns 0, so it is freed only after the join.
  signals_.reset();
}

void ConfigWatcher::watch() {
  for (;;) {
    const int sig = signals_->Wait();
    if (sig == 0) return;
    if (sig != SIGHUP) continue;
    base::Logf("Received SIGHUP, reloading configuration...");
    if (auto st = Reload(); !st) base::Logf("Failed to reload config: {}", st.error().Text());
  }
}

Result<ReloadOutcome> ConfigWatcher::Reload() {
  const std::vector<std::string> running = lm_.ListServers();
  auto defs = config::LoadMcpServers(settings_());
  if (!defs) return Fail(defs.error().Wrap("failed to load MCP server config"));

  const std::set<std::string> in_table(running.begin(), running.end());
  std::vector<std::string> to_start;
  std::vector<std::string> to_stop;
  // Only names are compared: with a and b in the table and b and c in the file, a is stopped, c is
  // started and b is left alone, even if its definition changed.
  for (const auto& [name, def] : defs->McpServers) {
    if (in_table.count(name) == 0) to_start.push_back(name);
  }
  for (const auto& name : running) {
    if (defs->McpServers.count(name) == 0) to_stop.push_back(name);
  }

  ReloadOutcome outcome;
  for (const auto& name : to_stop) {
    base::Logf("Stopping server {} (removed from config)", name);
    // StopServer refuses an entry in a state such as unhealthy and leaves it in the table, so a
    // later reload tries again.
    if (auto st = lm_.StopServer(Context::Background(), name); !st) {
      base::Logf("Failed to stop server {}: {}", name, st.error().Text());
      outcome.Failed.push_back(fmt::format("{}: {}", name, st.error().Text()));
    } else {
      outcome.Stopped.push_back(name);
    }
  }
  std::vector<Status> starts(to_start.size(), Fail(Error("start not run")));
  RunBounded(to_start.size(), kMaxConcurrentStarts, [&](size_t i) {
    const std::string& name = to_start[i];
    base::Logf("Starting server {} (added to config)", name);
    // Each task writes only its own slot, so starts needs no lock. The deadline begins here, not
    // while the task waits its turn, and passing defs spares each start another read of the file.
    starts[i] = lm_.StartServer(Context::WithTimeout(kStartTimeout), name, &*defs);
    if (!starts[i]) base::Logf("Failed to start server {}: {}", name, starts[i].error().Text());
  });
  for (size_t i = 0; i < to_start.size(); ++i) {
    if (starts[i]) {
      outcome.Started.push_back(to_start[i]);
    } else {
      outcome.Failed.push_back(fmt::format("{}: {}", to_start[i], starts[i].error().Text()));
    }
  }
  base::Logf("Config reload complete: {} servers started, {} servers stopped", to_start.size(),
             to_stop.size());
  // New definitions change which cached tools count even where no server
  // started or stopped.
  lm_.Version().Bump();
  return outcome;
}

}  // namespace zorvel::daemon
