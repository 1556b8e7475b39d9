// zorvel-daemon: the daemon's executable. It carries the same command tree
// as the client, so `zorvel-daemon daemon run` parses and reports exactly
// as `zorvel daemon run` would, with the daemon linked in.
#include <cstdio>

#include "cmd/daemon_exec.h"
#include "cmd/root.h"
#include "daemon/bootstrap.h"

int main(int argc, char** argv) {
  if (auto st = zorvel::cmd::CheckBuildFlag(argc, argv); !st) {
    std::fprintf(stderr, "Error: %s\n", st.error().Text().c_str());
    return 1;
  }
  zorvel::cmd::SetDaemonRunner(&zorvel::daemon::RunDaemon);
  return zorvel::cmd::RunGuarded(argc, argv);
}
