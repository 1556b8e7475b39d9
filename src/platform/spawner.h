// Starting a program: the one fork/exec path behind ChildProcess (children
// that must die with us) and SpawnDetached (the daemon that must outlive its
// client).
//
// Why fork by hand: posix_spawn cannot set the parent-death signal, and a
// child of the daemon must be killed by the kernel when the daemon dies,
// whatever kills it (SIGKILL included) and whatever the child does with a
// closed input or SIGTERM.
//
// Why a spawner thread: the parent-death signal fires when the *thread* that
// forked the child ends, not the process. Children asked for from a
// short-lived thread (an IPC connection, a supervisor's restart) would be
// killed as soon as that thread returns. So every such child is forked by
// one long-lived thread inside this unit, started on first use, that lives
// as long as the process: callers hand it a request and wait for the answer.
// It is detached and owns no lock while idle, so it never holds up exit.
//
// In the child, between fork and exec, only async-signal-safe calls run:
// everything that allocates (argument vectors, the PATH candidates) is
// prepared by the caller beforehand.
//
// Thread-safety: ForkExec may be called from any thread at once; requests
// for the spawner are served one at a time.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zorvel::platform {

struct ExecRequest {
  // Paths to try in order with execve, as a PATH lookup of the program
  // gives them (see ExecCandidates). Not empty.
  std::vector<std::string> Candidates;
  std::vector<std::string> Argv;  // argv[0] first
  std::vector<std::string> Env;   // exactly the child's environment
  // Descriptors that become the child's standard input, output and error.
  // The child keeps nothing else of ours: every descriptor from 3 up is
  // closed before exec.
  int Stdio[3] = {-1, -1, -1};
  // Killed (SIGKILL) when this process dies; forked on the spawner thread.
  bool DieWithParent = false;
  // In a session (and process group) of its own.
  bool NewSession = false;
};

struct ExecResult {
  pid_t Pid = -1;  // the running child, or -1
  int Errno = 0;   // why it could not be started, when Pid is -1
};

// Forks and executes the request. The child starts with an empty signal
// mask and default dispositions. On success the child has executed the
// program (the caller owns the reaping); on failure no child is left.
// REQUIRES: each Stdio descriptor is open.
ExecResult ForkExec(const ExecRequest& req);

// The paths execve should try for program: the program itself when it has a
// slash, else each PATH entry of this process joined with it (PATH unset:
// "/bin:/usr/bin"; an empty entry: the working directory).
std::vector<std::string> ExecCandidates(const std::string& program);

// Whether one of program's candidates is a regular file this process may
// execute: a start of program would find something to run.
bool CanExecute(const std::string& program);

}  // namespace zorvel::platform
