// The command tree's entry point: parses argv, runs the command, returns
// the process exit status.
#pragma once

namespace zorvel::cmd {

int Run(int argc, char** argv);

}  // namespace zorvel::cmd
