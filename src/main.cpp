// zorvel: the command-line client and, as `zorvel daemon run`, the daemon.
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
