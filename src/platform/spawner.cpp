#include "platform/spawner.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace zorvel::platform {
namespace {

// Everything the child needs, built before the fork so the child allocates
// nothing.
struct Prepared {
  std::vector<char*> candidates;
  std::vector<char*> argv;
  std::vector<char*> envp;
  int stdio[3] = {-1, -1, -1};
  int max_fd = 0;  // highest descriptor to close when close_range is missing
  bool die_with_parent = false;
  bool new_session = false;
};

std::vector<char*> cStrings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

void closeFrom(int first, int last, int max_fd) {
  if (first > last) return;
  if (::close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0) return;
  for (int fd = first; fd <= last && fd <= max_fd; ++fd) ::close(fd);
}

[[noreturn]] void failChild(int err_fd, int err) {
  ssize_t n;
  do {
    n = ::write(err_fd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void execChild(const Prepared& p, pid_t parent, int err_fd) {
  if (p.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failChild(err_fd, errno);
    // The parent may have died before the signal was armed.
    if (::getppid() != parent) ::_exit(127);
  }
  if (p.new_session && ::setsid() < 0) failChild(err_fd, errno);
  // Dispositions first, then the mask, so a signal that arrives on
  // unblocking meets the default action.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The sources are all >= 3 (see forkExecHere), so no dup2 clobbers a
  // source still to be used, and dup2 clears close-on-exec on the targets.
  for (int i = 0; i < 3; ++i) {
    if (::dup2(p.stdio[i], i) < 0) failChild(err_fd, errno);
  }
  // Descriptors other threads opened without O_CLOEXEC must not leak in;
  // err_fd is close-on-exec and tells the parent whether exec worked.
  closeFrom(3, err_fd - 1, p.max_fd);
  closeFrom(err_fd + 1, INT_MAX, p.max_fd);
  // The same rules as a PATH search by posix_spawnp: a file that exists but
  // cannot be run is remembered, missing ones are skipped.
  int err = ENOENT;
  bool eacces = false;
  for (char* const* c = p.candidates.data(); *c != nullptr; ++c) {
    ::execve(*c, p.argv.data(), p.envp.data());
    switch (errno) {
      case EACCES:
        eacces = true;
        break;
      case ENOENT:
      case ENOTDIR:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT:
        err = errno;
        break;
      default:
        failChild(err_fd, errno);
    }
  }
  failChild(err_fd, eacces ? EACCES : err);
}

// Forks on the calling thread.
ExecResult forkExecHere(const ExecRequest& req) {
  Prepared p;
  p.candidates = cStrings(req.Candidates);
  p.argv = cStrings(req.Argv);
  p.envp = cStrings(req.Env);
  p.die_with_parent = req.DieWithParent;
  p.new_session = req.NewSession;
  rlimit lim{};
  p.max_fd = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                 ? static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20))
                 : 1 << 16;

  // A source among 0..2 could be overwritten by an earlier dup2 in the
  // child; copies from 3 up cannot.
  std::vector<int> copies;
  auto closeCopies = [&] {
    for (int fd : copies) ::close(fd);
  };
  for (int i = 0; i < 3; ++i) {
    p.stdio[i] = req.Stdio[i];
    if (p.stdio[i] >= 0 && p.stdio[i] < 3) {
      const int copy = ::fcntl(p.stdio[i], F_DUPFD_CLOEXEC, 3);
      if (copy < 0) {
        const int err = errno;
        closeCopies();
        return {-1, err};
      }
      copies.push_back(copy);
      p.stdio[i] = copy;
    }
  }

  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    closeCopies();
    return {-1, err};
  }
  // With a standard stream closed in this process the pipe could land on
  // 0..2, where the child's dup2 would replace it.
  for (int& end : err_pipe) {
    if (end < 3) {
      const int copy = ::fcntl(end, F_DUPFD_CLOEXEC, 3);
      ::close(end);
      end = copy;
    }
  }
  if (err_pipe[0] < 0 || err_pipe[1] < 0) {
    const int err = errno;
    for (int end : err_pipe) {
      if (end >= 0) ::close(end);
    }
    closeCopies();
    return {-1, err};
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) execChild(p, parent, err_pipe[1]);
  const int fork_err = errno;
  ::close(err_pipe[1]);
  closeCopies();
  if (pid < 0) {
    ::close(err_pipe[0]);
    return {-1, fork_err};
  }
  // End of file: exec succeeded and closed the write end.
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(err_pipe[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(err_pipe[0]);
  if (n != static_cast<ssize_t>(sizeof child_err)) return {pid, 0};
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return {-1, child_err};
}

// The long-lived thread that forks children which must die with us. Never
// destroyed: it is detached and may be waiting when static destructors run.
struct Spawner {
  struct Job {
    const ExecRequest* req;
    ExecResult result;
    bool done = false;
  };

  std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable done_cv;
  // Guarded by mu.
  bool started = false;
  std::deque<Job*> queue;

  void loop() {
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock<std::mutex> lock(mu);
        work_cv.wait(lock, [&] { return !queue.empty(); });
        job = queue.front();
        queue.pop_front();
      }
      ExecResult r;
      try {
        r = forkExecHere(*job->req);
      } catch (const std::bad_alloc&) {
        r = {-1, ENOMEM};
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        job->result = r;
        job->done = true;
      }
      done_cv.notify_all();
    }
  }

  // REQUIRES: mu held. Returns 0 or the errno of a failed thread creation.
  int startLocked() {
    if (started) return 0;
    // The thread takes no process-directed signal (the daemon reads its
    // signals through signalfd); it is created with all of them blocked.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    int err = 0;
    try {
      // Detached: it must live as long as the process, and nothing may wait
      // for it at exit.
      std::thread([this] { loop(); }).detach();
      started = true;
    } catch (const std::system_error& e) {
      err = e.code().value();
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return err;
  }

  ExecResult run(const ExecRequest& req) {
    Job job{&req, {}};
    std::unique_lock<std::mutex> lock(mu);
    if (int err = startLocked(); err != 0) return {-1, err};
    queue.push_back(&job);
    work_cv.notify_one();
    done_cv.wait(lock, [&] { return job.done; });
    return job.result;
  }
};

Spawner& spawner() {
  static Spawner* s = new Spawner;
  return *s;
}

}  // namespace

ExecResult ForkExec(const ExecRequest& req) {
  if (req.DieWithParent) return spawner().run(req);
  return forkExecHere(req);
}

std::vector<std::string> ExecCandidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* env = std::getenv("PATH");
  const std::string path = env != nullptr ? env : "/bin:/usr/bin";
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t colon = path.find(':', start);
    const std::string dir = path.substr(start, colon - start);
    out.push_back(dir.empty() ? program : dir + "/" + program);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

bool CanExecute(const std::string& program) {
  if (program.empty()) return false;
  for (const std::string& c : ExecCandidates(program)) {
    struct stat st {};
    if (::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(c.c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace zorvel::platform
