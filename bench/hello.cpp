// The yardstick for command start-up: a C++ hello world linked the way the
// client is (libstdc++ and libfmt, dynamically).
#include <fmt/format.h>

#include <iostream>

int main() {
  std::cout << fmt::format("hello, {}\n", "world");
  return 0;
}
