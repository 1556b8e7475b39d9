// The crash supervisor: once a second it looks for running stdio servers
// whose child has exited on its own and, by the restart policy, restarts
// them after an exponential delay or marks them "error".
//
// The restart count of a server passes from the crashed entry to the one the
// supervisor starts in its place, so consecutive crashes grow the delay and
// end at MaxRetries. It returns to 0 when anybody else starts the server (a
// new entry begins at 0) and once a restarted server has kept running for
// kStableAfter.
//
// Thread-safety: Start and Stop from the owning thread; the watch worker and
// the crash handlers run on their own threads. Lock order: the manager's
// lock, then mu_ (mu_ is never held while calling the manager).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "config/settings.h"

namespace zorvel::daemon {

class LifecycleManager;
class ManagedServer;
class ProcessWrapper;

constexpr char kPolicyNever[] = "never";
constexpr char kPolicyAlways[] = "always";
constexpr char kPolicyOnFailure[] = "on-failure";

struct SupervisorConfig {
  std::string Policy = kPolicyNever;
  int MaxRetries = 3;
  double InitialDelay = 1;  // seconds
  double MaxDelay = 30;     // seconds
};

// The policy record of the settings (possibly absent) as the supervisor
// reads it: unknown words mean "never", non-positive numbers the defaults.
SupervisorConfig supervisorConfigFor(const std::optional<config::RestartPolicy>& policy);

// min(InitialDelay * 2^n, MaxDelay) seconds, truncated to nanoseconds.
base::Duration calculateBackoff(const SupervisorConfig& cfg, int n);

class Supervisor {
 public:
  // A restarted server that keeps running this long starts counting anew.
  static constexpr std::chrono::seconds kStableAfter{60};

  ~Supervisor();  // stops and joins every thread it started
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  void Start();
  // Fires the stop signal: waiting handlers give up their restarts; a
  // handler already inside StartServer completes. Does not wait.
  void Stop();

  const SupervisorConfig& Config() const { return config_; }

 private:
  friend std::unique_ptr<Supervisor> NewSupervisor(
      LifecycleManager& lm, const std::optional<config::RestartPolicy>& policy);
  Supervisor(LifecycleManager& lm, SupervisorConfig config) : lm_(lm), config_(std::move(config)) {}

  void watch();
  void checkProcesses();
  void handleCrash(const std::string& name, std::shared_ptr<ManagedServer> entry);
  // Waits for d or the stop signal; true when the full delay passed.
  bool sleepFor(base::Duration d);
  bool stopped();
  void reapFinishedHandlers();

  // Constant after construction.
  LifecycleManager& lm_;
  const SupervisorConfig config_;

  struct Restarted {
    std::shared_ptr<ProcessWrapper> wrapper;  // the one the supervisor started
    std::chrono::steady_clock::time_point at;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  bool stop_ = false;
  std::set<std::string> handling_;         // servers whose crash handler runs
  std::map<std::string, Restarted> restarted_;
  std::vector<std::thread> handlers_;      // joined by reapFinishedHandlers / destructor
  std::vector<std::thread::id> finished_;

  std::thread watcher_;  // owned; joined by the destructor
};

std::unique_ptr<Supervisor> NewSupervisor(LifecycleManager& lm,
                                          const std::optional<config::RestartPolicy>& policy);

}  // namespace zorvel::daemon
