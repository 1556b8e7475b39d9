// zorvel-daemon: the daemon's executable. It carries the same command tree
// as the client, so `zorvel-daemon daemon run` parses and reports exactly
// as `zorvel daemon run` would, with the daemon linked in.
#include <cstdio>
#include <exception>

#include "cmd/daemon_exec.h"
#include "cmd/root.h"
#include "daemon/bootstrap.h"

int main(int argc, char** argv) {
  try {
    if (auto st = zorvel::cmd::CheckBuildFlag(argc, argv); !st) {
      std::fprintf(stderr, "Error: %s\n", st.error().Text().c_str());
      return 1;
    }
    zorvel::cmd::SetDaemonRunner(&zorvel::daemon::RunDaemon);
    return zorvel::cmd::Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Error: internal error\n");
  }
  return 1;
}
