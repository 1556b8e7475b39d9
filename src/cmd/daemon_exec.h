// The daemon runs from its own executable, zorvel-daemon, so that client
// commands never load the daemon's libraries (libcurl with its TLS stack,
// yaml-cpp, and later the HTTP server, ICU and gRPC). The client finds it
// beside itself (build tree) or in ../libexec/zorvel (installed prefix),
// and runs it for `daemon run` and for auto-start.
// Thread-safety: pure functions, except SetDaemonRunner (call from main
// before Run).
#pragma once

#include <string>
#include <vector>

#include "errors/errors.h"

namespace zorvel::cmd {

// What `daemon run` (and bare `daemon`) does: the client replaces itself
// with zorvel-daemon; zorvel-daemon installs daemon::RunDaemon.
using DaemonRunner = Status (*)(const std::string& config_flag);
void SetDaemonRunner(DaemonRunner runner);
DaemonRunner CurrentDaemonRunner();

// The version both executables must share; passed to zorvel-daemon as
// "--zorvel-build=<id>" ahead of the command line.
const char* BuildId();
inline constexpr const char* kBuildFlag = "--zorvel-build=";

// The path of zorvel-daemon for this client, or "daemon executable not
// found: <path>" naming where it was looked for.
Result<std::string> DaemonExecutable();

// The argument list (after argv[0]) that runs the daemon with the build
// check: "--zorvel-build=<id>", then args.
std::vector<std::string> DaemonArgs(const std::vector<std::string>& args);

// Replaces this process with `zorvel-daemon daemon run [--config=...]`.
// Returns only on failure.
Status ExecDaemon(const std::string& config_flag);

// For zorvel-daemon's main: strips a leading "--zorvel-build=<id>" from
// argv (argc adjusted) and checks it against BuildId(). A mismatch is an
// error naming this executable and both versions.
Status CheckBuildFlag(int& argc, char** argv);

}  // namespace zorvel::cmd
