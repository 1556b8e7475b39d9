#include "platform/spawn_daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/spawner.h"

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

  ExecRequest req;
  req.Candidates = ExecCandidates(program);
  req.Argv.reserve(args.size() + 1);
  req.Argv.push_back(program);
  req.Argv.insert(req.Argv.end(), args.begin(), args.end());
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) req.Env.emplace_back(*e);
  req.Stdio[0] = in.fd;
  req.Stdio[1] = out.fd;
  req.Stdio[2] = out.fd;
  // Outlives us, and keeps none of the caller's descriptors (a pipe the
  // caller waits on must see end-of-file when the caller exits).
  req.DieWithParent = false;
  req.NewSession = true;
  const ExecResult started = ForkExec(req);
  if (started.Pid < 0) return Failf("fork/exec {}: {}", program, std::strerror(started.Errno));
  return started.Pid;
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
