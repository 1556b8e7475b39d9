/*
 * Starts child processes and follows each one to its end. Spawn opens the pipes and the log file,
 * has ForkExec start the program, gets a pidfd for the child and starts a thread that runs reap.
 * That thread blocks in waitid, stores the status under mu_, wakes the waiters and then runs the
 * callbacks; Wait, Exited, GetExitStatus and OnExit read that one stored status. Signals go
 * through the same pidfd, which stays open until the destructor has dealt with the thread. Command
 * keeps the one child it has started, and the environment helpers build "NAME=value" lists.
 */
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/spawner.h"

extern "C" {
#include <sys/pidfd.h>
}

#include <unordered_map>
#include <utility>

#include "base/text.h"

extern char** environ;

namespace zorvel::platform {
namespace {

std::string errnoText(int err) { return base::ToLower(::strerror(err)); }

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Closes what it holds at scope exit; keeps Spawn's error paths short.
struct FdGuard {
  std::vector<int> fds;
  ~FdGuard() {
    for (int fd : fds) closeFd(fd);
  }
};

// si_status holds an exit code or a signal number, depending on si_code: exit 3 gives Code 3 and
// Signal 0, while SIGKILL gives Code -1 and Signal 9.
ExitStatus statusFromSiginfo(const siginfo_t& info) {
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.Code = info.si_status;
  } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    st.Signal = info.si_status;
  }
  return st;
}

}  // namespace

std::string ExitStatus::Text() const {
  if (Code >= 0) return fmt::format("exit status {}", Code);
  if (Signal > 0) {
    // The result is null for a number without a description; the bare number is printed then.
    const char* name = ::sigdescr_np(Signal);
    return "signal: " + (name != nullptr ? base::ToLower(name) : std::to_string(Signal));
  }
  return "unknown exit status";
}

Result<std::shared_ptr<ChildProcess>> ChildProcess::Spawn(const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          const std::vector<std::string>& env,
                                                          const StdioSetup& stdio) {
  if (program.empty()) return Failf("no program to start");
  // Pipe ends, the log file and the null device are registered as soon as they are open, so an
  // early return closes them.
  FdGuard guard;
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if (stdio.PipeStdin) {
    if (::pipe2(in_pipe, O_CLOEXEC) != 0)
      return Failf("failed to create pipe: {}", errnoText(errno));
    guard.fds.insert(guard.fds.end(), {in_pipe[0], in_pipe[1]});
  }
  if (stdio.PipeStdout) {
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
      return Failf("failed to create pipe: {}", errnoText(errno));
    guard.fds.insert(guard.fds.end(), {out_pipe[0], out_pipe[1]});
  }
  // Opened here rather than in the child so a bad path is a clear error.
  const std::string err_path = stdio.StderrPath.empty() ? "/dev/null" : stdio.StderrPath;
  int err_fd = ::open(err_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (err_fd < 0) return Failf("failed to open log file {}: {}", err_path, errnoText(errno));
  guard.fds.push_back(err_fd);
  int null_fd = -1;
  if (!stdio.PipeStdin || !stdio.PipeStdout) {
    null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return Failf("failed to open /dev/null: {}", errnoText(errno));
    guard.fds.push_back(null_fd);
  }

  ExecRequest req;
  req.Candidates = ExecCandidates(program);
  req.Argv.reserve(args.size() + 1);
  req.Argv.push_back(program);
  req.Argv.insert(req.Argv.end(), args.begin(), args.end());
  req.Env = env;
  // The child reads from in_pipe[0] and writes to out_pipe[1]; one read-write /dev/null descriptor
  // serves whichever of the two has no pipe.
  req.Stdio[0] = stdio.PipeStdin ? in_pipe[0] : null_fd;
  req.Stdio[1] = stdio.PipeStdout ? out_pipe[1] : null_fd;
  req.Stdio[2] = err_fd;
  // A server must not outlive the daemon, however the daemon ends.
  req.DieWithParent = true;
  const ExecResult started = ForkExec(req);
  if (started.Pid < 0) {
    return Failf("failed to start {}: {}", base::Quote(program), errnoText(started.Errno));
  }
  const pid_t pid = started.Pid;

  // Nobody else reaps our children, so the id still names this child (at
  // worst a zombie) until the reaper below waits for it.
  int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) {
    // kill and waitpid can change errno, so it is saved first. No reaper thread exists yet, so the
    // child is ended and reaped here.
    int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return Failf("failed to watch process {}: {}", pid, errnoText(err));
  }

  int parent_in = stdio.PipeStdin ? in_pipe[1] : -1;
  int parent_out = stdio.PipeStdout ? out_pipe[0] : -1;
  // The guard closes the child's ends and the log file; the parent's ends
  // move into the object.
  std::erase_if(guard.fds, [&](int fd) { return fd == parent_in || fd == parent_out; });

  std::shared_ptr<ChildProcess> child(new ChildProcess(pid, pidfd, parent_in, parent_out));
  // The thread gets a raw pointer because a shared_ptr would keep the object alive, and the
  // destructor that kills a running child could not run while the thread waits.
  child->reaper_ = std::thread([raw = child.get()] { raw->reap(); });
  return child;
}

ChildProcess::ChildProcess(pid_t pid, int pidfd, int stdin_fd, int stdout_fd)
    : pid_(pid), pidfd_(pidfd), stdin_fd_(stdin_fd), stdout_fd_(stdout_fd) {}

ChildProcess::~ChildProcess() {
  // The kill comes before the join, which would otherwise block until the child ended by itself.
  if (!Exited()) (void)Kill();
  if (reaper_.joinable()) {
    // An exit callback may drop the last reference while running on the
    // reaper itself; the reaper touches nothing of ours after the callbacks.
    if (reaper_.get_id() == std::this_thread::get_id()) {
      reaper_.detach();
    } else {
      reaper_.join();
    }
  }
  closeFd(stdin_fd_);
  closeFd(stdout_fd_);
  // The reaper waits on this descriptor, so it is closed only after the join or, on the reaper
  // itself, after waitid has returned.
  closeFd(pidfd_);
}

void ChildProcess::reap() {
  siginfo_t info{};
  ExitStatus st;
  for (;;) {
    int rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED);
    if (rc == 0) {
      st = statusFromSiginfo(info);
      break;
    }
    // The default status, Code -1 and Signal 0, is still recorded below, so waiters do not hang.
    if (errno != EINTR) break;  // ECHILD: reaped elsewhere; status unknown
  }
  std::vector<ExitCallback> callbacks;
  {
    // Storing the status and taking the callbacks under one lock means OnExit either queues fn
    // before the swap or sees the status, so a callback is neither lost nor run twice.
    std::lock_guard<std::mutex> lock(mu_);
    status_ = st;
    callbacks.swap(callbacks_);
  }
  exited_cv_.notify_all();
  // From here on `this` may be destroyed by a callback.
  for (auto& fn : callbacks) fn(st);
}

int ChildProcess::TakeStdin() {
  std::lock_guard<std::mutex> lock(mu_);
  // The -1 left behind makes the destructor skip a descriptor that the caller now owns.
  return std::exchange(stdin_fd_, -1);
}

int ChildProcess::TakeStdout() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(stdout_fd_, -1);
}

bool ChildProcess::Wait(std::optional<Clock::time_point> deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!deadline) {
    exited_cv_.wait(lock, [&] { return status_.has_value(); });
    return true;
  }
  return exited_cv_.wait_until(lock, *deadline, [&] { return status_.has_value(); });
}

bool ChildProcess::Exited() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_.has_value();
}

std::optional<ExitStatus> ChildProcess::GetExitStatus() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

Status ChildProcess::sendSignal(int sig) {
  if (::pidfd_send_signal(pidfd_, sig, nullptr, 0) == 0) return {};
  // ESRCH: the child has been reaped already; nothing left to signal.
  if (errno == ESRCH) return {};
  return Failf("failed to signal process {}: {}", pid_, errnoText(errno));
}

Status ChildProcess::Terminate() { return sendSignal(SIGTERM); }
Status ChildProcess::Kill() { return sendSignal(SIGKILL); }

void ChildProcess::OnExit(ExitCallback fn) {
  std::optional<ExitStatus> st;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!status_) {
      callbacks_.push_back(std::move(fn));
      return;
    }
    st = status_;
  }
  // mu_ is released by now, so fn may call the methods that lock it.
  fn(*st);
}

Result<std::shared_ptr<ChildProcess>> Command::Start(const StdioSetup& stdio) {
  // Held across Spawn so that two callers cannot both start a child. A failed Spawn leaves
  // process_ null, and Start can be tried again.
  std::lock_guard<std::mutex> lock(mu_);
  if (process_) return Failf("process already started");
  ZV_ASSIGN_OR_RETURN(auto child, ChildProcess::Spawn(program_, args_, env_, stdio));
  process_ = child;
  return child;
}

std::shared_ptr<ChildProcess> Command::Process() const {
  std::lock_guard<std::mutex> lock(mu_);
  return process_;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> MergeEnvironment(
    const std::vector<std::string>& base,
    const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::string> all = base;
  for (const auto& [key, value] : entries) all.push_back(key + "=" + value);
  std::vector<std::string> out;
  out.reserve(all.size());
  std::unordered_map<std::string, size_t> index;  // name -> position in out
  for (auto& entry : all) {
    // An entry without '=' makes find return npos, so the whole entry counts as its name.
    std::string name = entry.substr(0, entry.find('='));
    // With base A=1, B=2 and the entry A=x, the name A is already at position 0, so A=x replaces
    // it there and the result is A=x, B=2.
    auto [it, inserted] = index.emplace(name, out.size());
    if (inserted) {
      out.push_back(std::move(entry));
    } else {
      out[it->second] = std::move(entry);
    }
  }
  return out;
}

}  // namespace zorvel::platform
