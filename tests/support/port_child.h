// A fixture server run as a child process for one test: started with argv
// and a port file it writes once it listens on loopback; killed and reaped
// when the object ends.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace zorvel::testing {

class PortChild {
 public:
  // args[0] is the program; port_file is where it writes its port.
  PortChild(std::vector<std::string> args, const std::string& port_file) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return;
    }
    WaitFor([&] { return !ReadFile(port_file).empty(); });
    const std::string text = ReadFile(port_file);
    port_ = text.empty() ? 0 : std::stoi(text);
  }
  ~PortChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  PortChild(const PortChild&) = delete;
  PortChild& operator=(const PortChild&) = delete;

  int Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace zorvel::testing
