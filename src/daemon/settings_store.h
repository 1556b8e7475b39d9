// The daemon's one settings record, shared by every component. Readers take
// a copy; the settings methods change it in place under the write lock, so
// no reader ever sees a half-applied change.
// Thread-safety: all methods may be called from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "config/settings.h"
#include "errors/errors.h"

namespace zorvel::daemon {

class SettingsStore {
 public:
  explicit SettingsStore(config::ZorvelConfig cfg) : cfg_(std::move(cfg)) {}

  config::ZorvelConfig Get() const {
    std::shared_lock lock(mu_);
    return cfg_;
  }

  // Runs fn on the record with the write lock held; fn's result is returned.
  // Writers are serialised, so a save inside fn writes the file in the
  // order the changes were made.
  Status Update(const std::function<Status(config::ZorvelConfig&)>& fn) {
    std::unique_lock lock(mu_);
    return fn(cfg_);
  }

 private:
  mutable std::shared_mutex mu_;
  config::ZorvelConfig cfg_;  // guarded by mu_
};

}  // namespace zorvel::daemon
