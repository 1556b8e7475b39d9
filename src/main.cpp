// zorvel: the command-line client. `zorvel daemon run` hands over to
// zorvel-daemon, which holds the daemon and its libraries.
#include <cstdio>
#include <exception>

#include "cmd/root.h"

int main(int argc, char** argv) {
  try {
    return zorvel::cmd::Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Error: internal error\n");
  }
  return 1;
}
