/*
 * Keeps one entry's changing state behind a reader-writer lock, so each accessor is a single
 * atomic step. Tool calls bracket their work with BeginCall and EndCall, which count them and
 * renew the activity clock. TryIdle takes the same lock, so an entry is never idled while a call
 * is counted.
 */
#include "daemon/lifecycle/managed_server.h"

#include <mutex>

namespace zorvel::daemon {

std::string ServerStateText(ServerState state) {
  switch (state) {
    case StateStopped:
      return "stopped";
    case StateStarting:
      return "starting";
    case StateRunning:
      return "running";
    case StateIdle:
      return "idle";
    case StateStopping:
      return "stopping";
    case StateError:
      return "error";
    case StateAvailable:
      return "available";
    case StateUnhealthy:
      return "unhealthy";
  }
  // Reached by integers cast to the enum, such as 8 or -1. Without a default case, compilers can
  // warn about an enumerator missing above.
  return "unknown";
}

ManagedServer::ManagedServer(std::string name, config::ServerConfig config)
    : Name(std::move(name)),
      Config(std::move(config)),
      last_active_(std::chrono::system_clock::now()) {}

ServerState ManagedServer::GetState() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return state_;
}

void ManagedServer::SetState(ServerState state) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  state_ = state;
}

void ManagedServer::UpdateLastActive() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  last_active_ = std::chrono::system_clock::now();
  idle_count_ = 0;
}

ManagedServer::TimePoint ManagedServer::GetLastActive() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return last_active_;
}

int ManagedServer::GetIdleCount() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return idle_count_;
}

int ManagedServer::IncrementIdleCount() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  return ++idle_count_;
}

void ManagedServer::ResetIdleCount() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  idle_count_ = 0;
}

// Counting and reading the state under one lock settles the race with TryIdle: if this runs first,
// calls_ is 1 and TryIdle refuses; otherwise StateIdle comes back. The call is counted whatever
// the state, so EndCall is always owed.
ServerState ManagedServer::BeginCall() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  ++calls_;
  last_active_ = std::chrono::system_clock::now();
  idle_count_ = 0;
  return state_;
}

// Pairs with exactly one BeginCall: the count has no floor, and at -1 the next call would be
// invisible to TryIdle.
void ManagedServer::EndCall() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  --calls_;
  last_active_ = std::chrono::system_clock::now();
  idle_count_ = 0;
}

int ManagedServer::CallsInFlight() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return calls_;
}

bool ManagedServer::TryIdle() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (calls_ > 0) return false;
  state_ = StateIdle;
  idle_count_ = 0;
  return true;
}

void ManagedServer::MarkUnhealthy(TimePoint at) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  state_ = StateUnhealthy;
  last_health_check_ = at;
}

ManagedServer::TimePoint ManagedServer::GetLastHealthCheck() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return last_health_check_;
}

}  // namespace zorvel::daemon
