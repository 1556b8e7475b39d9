// Daemon control and logs: daemon (run, start, stop, status), logs.
#include "cmd/commands.h"
#include "cmd/daemon_control.h"
#include "cmd/daemon_exec.h"

namespace zorvel::cmd {
namespace {

// The runner is looked up when the command runs, not when it is registered, so one installed by
// SetDaemonRunner beforehand takes effect. With none installed this is ExecDaemon, which returns
// only when it fails.
Status runDaemon(Invocation& inv) { return CurrentDaemonRunner()(inv.cmd.String("config")); }

}  // namespace

void AddDaemonCommands(Command& root) {
  auto d = std::make_unique<Command>("daemon", "Manage zorvel daemon");
  d->long_ =
      "Control the background daemon. Alone, the command runs the daemon in the\n"
      "foreground, as `zorvel daemon run` does.";
  d->example_ = "  zorvel daemon start --open\n  zorvel daemon status\n  zorvel daemon stop";
  // Bare `daemon` and the hidden `daemon run` share this function, so the two cannot drift apart.
  d->run_ = runDaemon;

  auto start = std::make_unique<Command>("start", "Start daemon in background");
  start->long_ = "Start the daemon in the background and wait up to two seconds for it to answer.";
  start->example_ = "  zorvel daemon start\n  zorvel daemon start --open";
  start->AddBool("open", 0, "Open browser after starting");
  // Success does not prove that the daemon answered: daemonStart also returns success when its
  // wait runs out, and in that case it opens no browser even with --open.
  start->run_ = [](Invocation& inv) { return daemonStart(inv.cmd.Bool("open"), inv.out); };
  d->Add(std::move(start));

  auto stop = std::make_unique<Command>("stop", "Stop daemon");
  stop->long_ = "Ask the running daemon to shut down.";
  stop->example_ = "  zorvel daemon stop";
  stop->run_ = [](Invocation& inv) { return daemonStop(inv.out); };
  d->Add(std::move(stop));

  auto status = std::make_unique<Command>("status", "Show daemon status");
  status->long_ = "Tell whether the daemon runs and how many servers it has defined.";
  status->example_ = "  zorvel daemon status";
  status->run_ = [](Invocation& inv) { return daemonStatus(inv.out); };
  d->Add(std::move(status));

  auto run = std::make_unique<Command>("run", "Run daemon in foreground (internal)");
  // The words "daemon run" are what daemonStart and ExecDaemon put in the daemon's argument list,
  // so a new name here has to be carried over to both.
  run->hidden_ = true;
  run->run_ = runDaemon;
  d->Add(std::move(run));
  root.Add(std::move(d));

  auto logs = std::make_unique<Command>("logs [server]", "View daemon or server logs");
  logs->long_ =
      "Show ./logs/zorvel.log, or ./logs/<server>.log for a server, from the\n"
      "current directory; with --follow, keep printing lines as they are added.\n"
      "With --calls, show the record of tool calls, ./logs/calls.jsonl: one JSON\n"
      "line per call (time, caller, tool, duration, outcome).";
  logs->example_ =
      "  zorvel logs\n  zorvel logs filesystem\n  zorvel logs -f\n  zorvel logs --calls -f";
  logs->args_ = ArgRule::Max(1);
  logs->AddBool("follow", 'f', "follow log output (tail -f)");
  logs->AddBool("calls", 0, "show the record of tool calls");
  logs->run_ = [](Invocation& inv) -> Status {
    if (inv.cmd.Bool("calls")) {
      // The call record is one file for all servers, so a server name is refused rather than
      // ignored.
      if (!inv.args.empty()) return Fail(Error("--calls takes no server name"));
      return showCallLog(inv.cmd.Bool("follow"), inv.out);
    }
    // An empty name stands for the daemon's own log; `logs filesystem -f` passes "filesystem" and
    // true.
    return showLogs(inv.args.empty() ? std::string() : inv.args[0], inv.cmd.Bool("follow"), inv.out);
  };
  root.Add(std::move(logs));
}

}  // namespace zorvel::cmd
