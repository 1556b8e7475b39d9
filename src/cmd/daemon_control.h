// Reaching the daemon: the auto-start every client command goes through,
// the explicit `daemon start|stop|status`, opening the web console, and the
// log viewer (`logs`, with following). Progress lines go to out.
// Thread-safety: used from the command's one thread.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "base/json.h"
#include "errors/errors.h"
#include "ipc/client.h"

namespace zorvel::cmd {

// Connects to the daemon, starting it in the background when nobody
// answers, and polls for it up to 10 times, 100 ms apart.
Result<std::unique_ptr<ipc::Client>> ensureDaemon(std::ostream& out);

// Auto-start, one call, close: the shape of almost every command.
Result<base::Json> callDaemon(std::ostream& out, const std::string& method,
                              const std::optional<base::Json>& params);

// callDaemon for a method that may send notifications before its answer
// (to a caller that asked for them in its params): each is handed to
// on_notification on this thread.
Result<base::Json> callDaemonNotified(
    std::ostream& out, const std::string& method, const std::optional<base::Json>& params,
    const std::function<void(const base::Json& notification)>& on_notification);

Status daemonStart(bool open, std::ostream& out);
Status daemonStop(std::ostream& out);
Status daemonStatus(std::ostream& out);

// Opens url in the desktop's browser; failures are ignored.
void openBrowser(const std::string& url);

// `logs`: the file "./logs/<server>.log" (or zorvel.log), whole or followed.
Status showLogs(const std::string& server, bool follow, std::ostream& out);
// `logs --calls`: the call record "./logs/calls.jsonl", whole or followed
// (across its rotation).
Status showCallLog(bool follow, std::ostream& out);
// The file at path, whole or followed; "log file not found: %s" when
// there is none.
Status showLogFile(const std::string& path, bool follow, std::ostream& out);
// Prints lines appended to path as they arrive; when path comes to name a
// different file (rotation), goes on with that file from its beginning.
// Runs until interrupted.
Status tailFile(const std::string& path, std::ostream& out);

}  // namespace zorvel::cmd
