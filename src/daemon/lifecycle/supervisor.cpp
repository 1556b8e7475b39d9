/*
 * Watches for server processes that exit while their entry still says running, and restarts them
 * with growing delays. One watcher thread polls once a second and starts a handler thread for a
 * crash, so a long delay for one server doesn't hold up the others. A handler waits, asks the
 * manager for the restart and passes the retry count to the new process wrapper. Stop wakes the
 * waiting threads through the shared flag and condition variable; the destructor then joins the
 * watcher before the handlers.
 */
#include "daemon/lifecycle/supervisor.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "daemon/lifecycle/lifecycle_manager.h"
#include "daemon/lifecycle/managed_server.h"
#include "daemon/lifecycle/process_wrapper.h"

namespace zorvel::daemon {

// Starts from the defaults and overrides what is usable: a MaxRetries of 0 keeps 3, and an unknown
// policy word keeps "never".
SupervisorConfig supervisorConfigFor(const std::optional<config::RestartPolicy>& policy) {
  SupervisorConfig cfg;
  if (!policy) return cfg;
  if (policy->Default == kPolicyAlways || policy->Default == kPolicyOnFailure) {
    cfg.Policy = policy->Default;
  }
  if (policy->MaxRetries > 0) cfg.MaxRetries = policy->MaxRetries;
  if (policy->BackoffMax.count() > 0) {
    cfg.MaxDelay = std::chrono::duration<double>(policy->BackoffMax).count();
  }
  return cfg;
}

// With the defaults, n = 0 gives 1s, n = 3 gives 8s, and n = 5 gives 30s instead of 32s. The cap
// is applied while the value is still a double, so a large n can't overflow the integer.
base::Duration calculateBackoff(const SupervisorConfig& cfg, int n) {
  const double seconds = std::min(cfg.InitialDelay * std::pow(2.0, n), cfg.MaxDelay);
  return base::Duration(static_cast<int64_t>(seconds * 1e9));
}

std::unique_ptr<Supervisor> NewSupervisor(LifecycleManager& lm,
                                          const std::optional<config::RestartPolicy>& policy) {
  return std::unique_ptr<Supervisor>(new Supervisor(lm, supervisorConfigFor(policy)));
}

// The watcher is joined first because it is what adds handlers; after that the list can't grow.
// The handlers are joined without mu_, since they need it to finish.
Supervisor::~Supervisor() {
  Stop();
  if (watcher_.joinable()) watcher_.join();
  std::vector<std::thread> handlers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handlers.swap(handlers_);
  }
  for (auto& t : handlers) t.join();
}

void Supervisor::Start() { watcher_ = std::thread([this] { watch(); }); }

void Supervisor::Stop() {
  {
    // Setting the flag under mu_ keeps a thread that has just tested it, but not yet begun to
    // wait, from missing the wake-up.
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

bool Supervisor::stopped() {
  std::lock_guard<std::mutex> lock(mu_);
  return stop_;
}

// Returns false at once if the stop came earlier. The predicate also keeps a spurious wake-up from
// cutting the delay short.
bool Supervisor::sleepFor(base::Duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stop_; });
}

void Supervisor::watch() {
  for (;;) {
    if (!sleepFor(std::chrono::seconds(1))) return;
    reapFinishedHandlers();
    checkProcesses();
  }
}

// Threads are moved out under mu_ and joined after it is released. Their ids were put in as the
// handler's last step, so these joins are short.
void Supervisor::reapFinishedHandlers() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto id : finished_) {
      auto it = std::find_if(handlers_.begin(), handlers_.end(),
                             [&](const std::thread& t) { return t.get_id() == id; });
      if (it != handlers_.end()) {
        done.push_back(std::move(*it));
        handlers_.erase(it);
      }
    }
    finished_.clear();
  }
  for (auto& t : done) t.join();
}

void Supervisor::checkProcesses() {
  for (const auto& name : lm_.ListServers()) {
    auto entry = lm_.GetServer(name);
    if (!entry || !*entry) continue;
    if ((*entry)->GetState() != ServerState::StateRunning) continue;
    std::shared_ptr<ProcessWrapper> wrapper = (*entry)->Process;
    if (!wrapper) continue;  // HTTP servers have no child
    auto cmd = wrapper->Cmd();
    auto child = cmd ? cmd->Process() : nullptr;
    if (!child || !child->Exited()) continue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The exited child is seen again on later polls while its handler waits; the set lets one
      // handler at a time work on a name.
      if (stop_ || !handling_.insert(name).second) continue;
    }
    base::Logf("Process for server {} (PID {}) has exited unexpectedly", name, child->Pid());
    // Holding mu_ here makes the handler's closing steps wait until its thread is in handlers_,
    // where its id will be looked up.
    std::lock_guard<std::mutex> lock(mu_);
    // Name and entry are captured by value, as the loop's own go away long before the delay ends.
    handlers_.emplace_back([this, name, e = *entry] {
      handleCrash(name, e);
      std::lock_guard<std::mutex> lock(mu_);
      handling_.erase(name);
      finished_.push_back(std::this_thread::get_id());
    });
  }
}

void Supervisor::handleCrash(const std::string& name, std::shared_ptr<ManagedServer> entry) {
  if (config_.Policy == kPolicyNever) {
    base::Logf("Server {} crashed but restart policy is 'never'", name);
    entry->SetState(ServerState::StateError);
    return;
  }
  std::shared_ptr<ProcessWrapper> wrapper = entry->Process;
  int n = wrapper ? wrapper->GetRestartCount() : 0;
  {
    // A server this supervisor restarted carries its count on; one that
    // kept running long enough since starts afresh.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = restarted_.find(name);
    // The wrapper must be the one recorded at the restart; otherwise the time belongs to another
    // process and says nothing about this one.
    if (it != restarted_.end() && it->second.wrapper == wrapper &&
        std::chrono::steady_clock::now() - it->second.at >= kStableAfter) {
      n = 0;
    }
  }
  // With MaxRetries 3 and the default delays, counts 0, 1 and 2 restart after 1s, 2s and 4s, and
  // count 3 gives up.
  if (n >= config_.MaxRetries) {
    base::Logf("Server {} exceeded max retries ({}), giving up", name, config_.MaxRetries);
    entry->SetState(ServerState::StateError);
    return;
  }

  const base::Duration delay = calculateBackoff(config_, n);
  base::Logf("Restarting server {} in {} (attempt {}/{})", name, base::FormatDuration(delay), n + 1,
             config_.MaxRetries);
  // On a stop the entry's state is left as it was.
  if (!sleepFor(delay)) return;
  if (wrapper) wrapper->IncrementRestartCount();

  // A `down` (or any other start, stop or idle) during the delay wins: the
  // restart is made only on the very entry that crashed, still running.
  auto restarted = lm_.RestartServer(Context::WithTimeout(kStartTimeout), name, entry);
  // The error state also takes the entry out of checkProcesses, which looks at running ones, so a
  // failed restart is not tried again from there.
  if (!restarted) {
    base::Logf("Failed to restart server {}: {}", name, restarted.error().Text());
    entry->SetState(ServerState::StateError);
    return;
  }
  if (!*restarted) {
    base::Logf("Server {} was stopped or replaced during the restart delay, restart dropped", name);
    return;
  }
  base::Logf("Successfully restarted server {}", name);
  // The restart puts a new entry under the name, so it is looked up again; it may already be gone.
  auto fresh = lm_.GetServer(name);
  if (!fresh || !*fresh || !(*fresh)->Process) return;
  // For n = 1 the loop below runs twice, so the next crash reads 2 and waits 4s by default.
  std::shared_ptr<ProcessWrapper> next = (*fresh)->Process;
  // The new entry's wrapper starts at 0; carry the count over.
  for (int i = 0; i <= n; ++i) next->IncrementRestartCount();
  std::lock_guard<std::mutex> lock(mu_);
  // Noted for the next crash, which compares both the wrapper and the running time; the steady
  // clock is not moved by changes to the system time.
  restarted_[name] = Restarted{next, std::chrono::steady_clock::now()};
}

}  // namespace zorvel::daemon
