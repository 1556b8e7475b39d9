// The daemon's handle on one stdio server's child process: the command
// (program, arguments, merged environment, and once started the child),
// its state, its restart counter, and Stop with its escalation.
//
// The wrapper never starts the child: the MCP stdio transport does, from
// Cmd(), when the session opens. MarkRunning then watches that same child
// (platform::ChildProcess has one reaper, so the transport's Close, the
// exit watcher and Stop all see one exit status).
//
// Thread-safety: every method may be called from any thread. mu_ guards
// state_, restart_count_, stdin_fd_ and cmd_. Stop holds mu_ exclusively
// while it waits (up to twice the grace), so the exit watcher's update and
// GetRestartCount wait behind it. Lock order: the manager's lock, an
// entry's lock, then mu_; no other lock is taken while mu_ is held.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "platform/process.h"

namespace zorvel::daemon {

enum ProcessState : int {
  ProcessStopped = 0,
  ProcessStarting = 1,
  ProcessRunning = 2,
  ProcessStopping = 3,
  ProcessError = 4,
};

class ProcessWrapper : public std::enable_shared_from_this<ProcessWrapper> {
 public:
  // Use NewProcessWrapper; the exit watcher needs a shared owner.
  explicit ProcessWrapper(std::shared_ptr<platform::Command> cmd) : cmd_(std::move(cmd)) {}
  ~ProcessWrapper();
  ProcessWrapper(const ProcessWrapper&) = delete;
  ProcessWrapper& operator=(const ProcessWrapper&) = delete;

  // Fails with "process already running" when running; otherwise the state
  // becomes ProcessStarting and a non-empty logDir is created with its
  // parents (0755); a failure there leaves ProcessError and the error
  // "failed to create log directory: <cause>".
  Status PrepareProcess(const std::string& logDir);

  // The command, for the stdio transport (which starts it) and the
  // supervisor (which reads the child's id and exit status).
  std::shared_ptr<platform::Command> Cmd() const;

  // ProcessRunning, and a watcher that sets ProcessStopped when the child
  // exits while still running. REQUIRES: the command has been started.
  void MarkRunning();

  // Not running: success, nothing done. Otherwise ProcessStopping; wait up
  // to the grace for the child to exit; SIGTERM and wait once more; then
  // kill it, leave ProcessError and fail with "process unresponsive, killed".
  Status Stop();

  ProcessState GetState() const;
  int GetRestartCount() const;
  void IncrementRestartCount();

  // Each of Stop's two waits; 5 seconds unless a test shortens it.
  void SetStopGrace(std::chrono::nanoseconds grace);

 private:
  void onChildExit();

  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  std::shared_ptr<platform::Command> cmd_;
  int stdin_fd_ = -1;  // the stdio transport owns the child's pipes, so never held today
  ProcessState state_ = ProcessStopped;
  int restart_count_ = 0;
  std::chrono::nanoseconds grace_ = std::chrono::seconds(5);
};

// The child's environment is the daemon's own followed by "KEY=value" for
// each definition entry; where a name occurs twice the later entry wins.
// The name is not used; no working directory is set.
std::shared_ptr<ProcessWrapper> NewProcessWrapper(const std::string& name, const std::string& command,
                                                  const std::vector<std::string>& args,
                                                  const std::map<std::string, std::string>& env);

}  // namespace zorvel::daemon
