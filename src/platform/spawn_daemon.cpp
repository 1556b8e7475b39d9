#include "platform/spawn_daemon.h"

#include "platform/spawn_attr.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace zorvel::platform {
namespace {

// Closes a descriptor when it goes out of scope.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

int openOutput(const std::string& path) {
  if (!path.empty()) {
    std::error_code ec;
    const auto dir = std::filesystem::path(path).parent_path();
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) return fd;
  }
  return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

}  // namespace

Result<pid_t> SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                            const std::string& output_path) {
  FdGuard in{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
  FdGuard out{openOutput(output_path)};
  if (in.fd < 0 || out.fd < 0) return Failf("open /dev/null: {}", std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.fd, STDERR_FILENO);

  // The caller may block signals it reads through signalfd; the child must
  // start with none blocked and the default dispositions.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  SetCleanSignals(&attr, POSIX_SPAWN_SETSID);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = program.find('/') == std::string::npos
                     ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ)
                     : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Failf("fork/exec {}: {}", program, std::strerror(rc));
  return pid;
}

std::string SelfExecutable() {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/exe", ec);
  // A replaced binary reads as "<path> (deleted)"; the link itself still
  // starts the running image.
  if (ec || !std::filesystem::exists(target, ec)) return "/proc/self/exe";
  return target.string();
}

}  // namespace zorvel::platform
