/*
 * Follows a child process from preparation to its end, with one lock ordering the state changes.
 * Callers run PrepareProcess, start the command from Cmd(), then call MarkRunning, which registers
 * an exit watcher. After that either the child exits by itself and onChildExit records it, or Stop
 * waits, terminates and finally kills it.
 */
#include "daemon/lifecycle/process_wrapper.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "base/text.h"

namespace zorvel::daemon {
namespace {

// mkdir -p with mode 0755 for each directory it creates.
Status makeDirs(const std::string& path) {
  std::string partial;
  size_t pos = 0;
  // Each pass takes the path up to the next slash: "/a/b" gives "" (skipped), "/a", then "/a/b".
  // The <= lets a trailing slash through as one more pass, which finds the directory already
  // there.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    partial = path.substr(0, slash);
    pos = slash + 1;
    if (partial.empty()) continue;  // leading "/"
    if (::mkdir(partial.c_str(), 0755) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // The name exists but is not a directory, so "not a directory" tells more than "file exists"
    // would.
    if (err == EEXIST) err = ENOTDIR;
    return Failf("mkdir {}: {}", partial, base::ToLower(::strerror(err)));
  }
  return {};
}

}  // namespace

ProcessWrapper::~ProcessWrapper() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
}

Status ProcessWrapper::PrepareProcess(const std::string& logDir) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (state_ == ProcessRunning) return Failf("process already running");
  state_ = ProcessStarting;
  if (!logDir.empty()) {
    if (auto st = makeDirs(logDir); !st) {
      state_ = ProcessError;
      return Fail(st.error().Wrap("failed to create log directory"));
    }
  }
  return {};
}

std::shared_ptr<platform::Command> ProcessWrapper::Cmd() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return cmd_;
}

void ProcessWrapper::MarkRunning() {
  std::shared_ptr<platform::ChildProcess> child;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    state_ = ProcessRunning;
    // The child is copied out and the lock dropped before the watcher is registered, because
    // onChildExit takes mu_ and a shared_mutex must not be locked twice by one thread.
    child = cmd_->Process();
  }
  if (!child) return;
  // Runs on the child's reaper after the status is recorded; a Stop in
  // progress has already been woken and owns the state until it returns.
  child->OnExit([weak = weak_from_this()](const platform::ExitStatus&) {
    // A weak pointer keeps the callback from extending the wrapper's life; if the wrapper is gone,
    // there is no state left to update.
    if (auto self = weak.lock()) self->onChildExit();
  });
}

void ProcessWrapper::onChildExit() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  // During Stop this waits for mu_, then finds ProcessStopped or ProcessError and leaves Stop's
  // verdict alone.
  if (state_ == ProcessRunning) state_ = ProcessStopped;
}

Status ProcessWrapper::Stop() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (state_ != ProcessRunning) return {};
  state_ = ProcessStopping;
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  auto child = cmd_->Process();
  // A child already waited for counts as exited.
  if (!child || child->WaitFor(grace_)) {
    state_ = ProcessStopped;
    return {};
  }
  (void)child->Terminate();
  if (child->WaitFor(grace_)) {
    state_ = ProcessStopped;
    return {};
  }
  (void)child->Kill();
  // Returns without waiting for the killed child to be reaped, so a caller needing its exit status
  // must wait for it.
  state_ = ProcessError;
  return Failf("process unresponsive, killed");
}

ProcessState ProcessWrapper::GetState() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return state_;
}

int ProcessWrapper::GetRestartCount() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return restart_count_;
}

void ProcessWrapper::IncrementRestartCount() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  ++restart_count_;
}

void ProcessWrapper::SetStopGrace(std::chrono::nanoseconds grace) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  grace_ = grace;
}

std::shared_ptr<ProcessWrapper> NewProcessWrapper(const std::string& /*name*/,
                                                  const std::string& command,
                                                  const std::vector<std::string>& args,
                                                  const std::map<std::string, std::string>& env) {
  std::vector<std::pair<std::string, std::string>> entries(env.begin(), env.end());
  auto cmd = std::make_shared<platform::Command>(
      command, args, platform::MergeEnvironment(platform::CurrentEnvironment(), entries));
  // Shared ownership from the start is what makes weak_from_this in MarkRunning usable.
  return std::make_shared<ProcessWrapper>(std::move(cmd));
}

}  // namespace zorvel::daemon
