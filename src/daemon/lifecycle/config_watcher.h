// The definitions watcher: on the hang-up signal or a "reload" request it
// brings the manager's table in line with the server definitions file,
// stopping servers no longer defined and starting defined ones that are not
// in the table. The file itself is not watched.
// Thread-safety: Reload may be called from any thread, also while a reload
// from the signal runs; Start and Stop from the owning thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "errors/errors.h"
#include "platform/signals.h"

namespace zorvel::daemon {

class LifecycleManager;

// What a reload did: the servers it started and stopped, and each failure
// as "name: error", starts and stops in the order they were planned.
struct ReloadOutcome {
  std::vector<std::string> Started;
  std::vector<std::string> Stopped;
  std::vector<std::string> Failed;
};

class ConfigWatcher {
 public:
  // settings gives the current settings record each time it is called.
  ConfigWatcher(std::function<config::ZorvelConfig()> settings, LifecycleManager& lm)
      : settings_(std::move(settings)), lm_(lm) {}
  ~ConfigWatcher();  // Stop
  ConfigWatcher(const ConfigWatcher&) = delete;
  ConfigWatcher& operator=(const ConfigWatcher&) = delete;

  // Subscribes to SIGHUP (blocked by the caller beforehand) and starts the
  // watch worker.
  Status Start();
  // Ends the worker and the subscription. Idempotent.
  void Stop();

  // Stops the servers no longer defined, one after the other, then starts
  // the new ones side by side (kMaxConcurrentStarts at a time). Fails only
  // when the definitions cannot be read.
  Result<ReloadOutcome> Reload();

 private:
  void watch();

  // Constant after construction.
  const std::function<config::ZorvelConfig()> settings_;
  LifecycleManager& lm_;

  // Set by Start, cleared by Stop (owning thread only).
  std::unique_ptr<platform::SignalQueue> signals_;
  std::thread worker_;
};

}  // namespace zorvel::daemon
