// Starting a program that outlives us: the background daemon started by the
// client, and the desktop's URL handler. The child runs in a session of its
// own (so a Ctrl+C or a closing terminal aimed at the client does not reach
// it), inherits the working directory and the environment, gets a clean
// signal mask and only its three standard streams, and is never waited for.
// Unlike a ChildProcess it is not tied to our life.
// Thread-safe: pure functions.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "errors/errors.h"

namespace zorvel::platform {

// Starts program (a path, or a bare name looked up in PATH) with args after
// argv[0]. Standard input is the null device; standard output and error are
// appended to output_path (its directory created when missing), or go to
// the null device when output_path is empty or cannot be opened.
// Returns the child's process id.
Result<pid_t> SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                            const std::string& output_path);

// The path of the running executable (from /proc/self/exe).
std::string SelfExecutable();

}  // namespace zorvel::platform
