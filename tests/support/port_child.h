// A fixture server run as a child process for one test: started with argv
// and a port file it writes once it listens on loopback; killed and reaped
// when the object ends (stopped or not).
#pragma once

#include <fcntl.h>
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
  // args[0] is the program; port_file is where it writes its port;
  // stdout_path, when given, receives its standard output.
  PortChild(std::vector<std::string> args, const std::string& port_file,
            const std::string& stdout_path = "") {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!stdout_path.empty()) {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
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
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace zorvel::testing
