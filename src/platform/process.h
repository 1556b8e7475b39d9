// Child processes: start a program with a full environment and its
// standard input and output as pipes, wait for it, signal it.
//
// Each ChildProcess has exactly one reaper thread, started with the child,
// which waits for the exit, records the status and wakes every waiter. Any
// number of parties (the MCP stdio transport, the process wrapper's exit
// watcher, a supervisor) share the object through shared_ptr and see the
// same status; nobody else ever reaps the child, so no zombie is left and a
// signal can never reach a recycled process id (signals go through a pidfd).
//
// Thread-safety: every method of ChildProcess and Command may be called from
// any thread at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "errors/errors.h"

namespace zorvel::platform {

// How a child ended.
struct ExitStatus {
  int Code = -1;   // exit code when the child exited normally, else -1
  int Signal = 0;  // signal that ended it, else 0

  bool Success() const { return Code == 0; }
  // "exit status 3", "signal: terminated", or "unknown exit status".
  std::string Text() const;
};

// What the child's standard streams are connected to.
struct StdioSetup {
  bool PipeStdin = true;   // else /dev/null
  bool PipeStdout = true;  // else /dev/null
  // Standard error is appended to this file (created 0644 when missing);
  // empty: /dev/null.
  std::string StderrPath;
};

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;
  using ExitCallback = std::function<void(const ExitStatus&)>;

  // Starts program (looked up in the daemon's PATH when it has no slash)
  // with argv[0] = program, then args, and exactly env ("NAME=value"). The
  // child gets an empty signal mask, default signal dispositions and no
  // descriptor of ours other than its three standard streams, stays in our
  // process group, and is killed by the kernel when this process dies
  // however it dies (parent-death signal; see spawner.h for why a
  // long-lived thread forks it).
  static Result<std::shared_ptr<ChildProcess>> Spawn(const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     const std::vector<std::string>& env,
                                                     const StdioSetup& stdio);

  // A child still running when the last reference goes is killed and
  // reaped: nothing outlives its owner as a zombie.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // The parent's ends of the pipes; each can be taken once, and the taker
  // closes it. -1 when there is none or it was taken.
  int TakeStdin();
  int TakeStdout();

  // Waits until the child has exited and been reaped, or until the
  // deadline (nullopt: no limit). True when it has exited.
  bool Wait(std::optional<Clock::time_point> deadline);
  bool WaitFor(std::chrono::nanoseconds timeout) { return Wait(Clock::now() + timeout); }

  bool Exited() const;
  // The exit status once reaped, else nullopt.
  std::optional<ExitStatus> GetExitStatus() const;

  // SIGTERM and SIGKILL. Signalling a child that has already exited does
  // nothing and succeeds.
  Status Terminate();
  Status Kill();

  // Calls fn once with the exit status: on the reaper thread after the
  // status is recorded (and every Wait has been woken), or at once on the
  // calling thread when the child has already exited. fn must not drop the
  // last reference to this object's owner chain in a way that needs the
  // reaper joined; the destructor copes with being run on the reaper.
  void OnExit(ExitCallback fn);

 private:
  ChildProcess(pid_t pid, int pidfd, int stdin_fd, int stdout_fd);
  void reap();
  Status sendSignal(int sig);

  // Constant after construction.
  const pid_t pid_;
  const int pidfd_;

  mutable std::mutex mu_;
  std::condition_variable exited_cv_;
  // Guarded by mu_.
  int stdin_fd_;
  int stdout_fd_;
  std::optional<ExitStatus> status_;
  std::vector<ExitCallback> callbacks_;

  // Started by Spawn, joined by the destructor.
  std::thread reaper_;
};

// A command to run: program, argument list and environment, and once
// started the child. Shared between the one that starts it (the stdio
// transport) and those that watch it (the process wrapper, the supervisor).
class Command {
 public:
  Command(std::string program, std::vector<std::string> args, std::vector<std::string> env)
      : program_(std::move(program)), args_(std::move(args)), env_(std::move(env)) {}

  const std::string& Program() const { return program_; }
  const std::vector<std::string>& Args() const { return args_; }
  const std::vector<std::string>& Env() const { return env_; }

  // Starts the child once; a second Start fails.
  Result<std::shared_ptr<ChildProcess>> Start(const StdioSetup& stdio);
  // The started child, or nullptr before Start.
  std::shared_ptr<ChildProcess> Process() const;

 private:
  // Constant after construction.
  const std::string program_;
  const std::vector<std::string> args_;
  const std::vector<std::string> env_;

  mutable std::mutex mu_;
  std::shared_ptr<ChildProcess> process_;  // guarded by mu_
};

// The daemon's own environment as "NAME=value" entries, in order.
std::vector<std::string> CurrentEnvironment();

// Appends entries (name, value) to base as "NAME=value"; where a name
// occurs twice the later entry wins, so every name appears once, at the
// place of its first occurrence.
std::vector<std::string> MergeEnvironment(
    const std::vector<std::string>& base,
    const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace zorvel::platform
