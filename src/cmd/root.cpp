#include "cmd/root.h"

#include <cstdio>
#include <string_view>

namespace zorvel::cmd {

int Run(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--version") {
    std::puts("zorvel v1.0.0");
    return 0;
  }
  std::fputs("Usage:\n  zorvel [command]\n", stderr);
  return 1;
}

}  // namespace zorvel::cmd
