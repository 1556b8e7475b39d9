// The zorvel command tree: the root command with its global options and
// every command group. Run is the program's entry point.
// Thread-safety: one thread.
#pragma once

#include <memory>

#include "cmd/command.h"

namespace zorvel::cmd {

// The whole tree, ready for Execute.
std::unique_ptr<Command> NewRootCommand();

// Parses argv, runs the command, returns the process exit status.
int Run(int argc, char** argv);
// Run for main: an exception that escapes becomes "Error: ..." and exit 1.
int RunGuarded(int argc, char** argv);

}  // namespace zorvel::cmd
