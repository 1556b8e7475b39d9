/*
 * Finds the daemon's executable, builds its argument list and replaces the current process with
 * it. DaemonArgs puts the build id first, and CheckBuildFlag takes it off again on the receiving
 * side, so both depend on kBuildFlag and on that position. g_runner, the one piece of shared
 * state, decides whether a foreground run goes through ExecDaemon or a function installed earlier.
 */
#include "cmd/daemon_exec.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/spawn_daemon.h"

#ifndef ZORVEL_VERSION
#error "ZORVEL_VERSION must be defined by the build"
#endif

namespace zorvel::cmd {
namespace {

constexpr const char* kDaemonName = "zorvel-daemon";
// Relative to the client's directory in an installed prefix.
constexpr const char* kLibexecDir = "../libexec/zorvel";

DaemonRunner g_runner = nullptr;

bool isExecutable(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

void SetDaemonRunner(DaemonRunner runner) { g_runner = runner; }
DaemonRunner CurrentDaemonRunner() { return g_runner ? g_runner : ExecDaemon; }

const char* BuildId() { return ZORVEL_VERSION; }

Result<std::string> DaemonExecutable() {
  const auto dir = std::filesystem::path(platform::SelfExecutable()).parent_path();
  const auto beside = dir / kDaemonName;
  if (isExecutable(beside)) return beside.string();
  // Normalising works on the text alone: from /opt/z/bin it gives
  // /opt/z/libexec/zorvel/zorvel-daemon, which also reads well in the error below.
  const auto installed = (dir / kLibexecDir / kDaemonName).lexically_normal();
  if (isExecutable(installed)) return installed.string();
  return Failf("daemon executable not found: {}", installed.string());
}

std::vector<std::string> DaemonArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size() + 1);
  out.push_back(std::string(kBuildFlag) + BuildId());
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

Status ExecDaemon(const std::string& config_flag) {
  ZV_ASSIGN_OR_RETURN(auto path, DaemonExecutable());
  std::vector<std::string> args = {"daemon", "run"};
  if (!config_flag.empty()) args.push_back("--config=" + config_flag);
  args = DaemonArgs(args);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  // These pointers lead into args and path, so neither may change before execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A successful execv discards unwritten stdio buffers with the old process image.
  std::fflush(nullptr);
  ::execv(path.c_str(), argv.data());
  return Failf("exec {}: {}", path, std::strerror(errno));
}

Status CheckBuildFlag(int& argc, char** argv) {
  if (argc < 2 || std::strncmp(argv[1], kBuildFlag, std::strlen(kBuildFlag)) != 0) return {};
  const std::string theirs = argv[1] + std::strlen(kBuildFlag);
  // {exe, flag, daemon, run} becomes {exe, daemon, run, null} with argc 3, even when the versions
  // differ.
  for (int i = 1; i + 1 < argc; ++i) argv[i] = argv[i + 1];
  argv[--argc] = nullptr;
  if (theirs == BuildId()) return {};
  return Failf("{} is version {} but the zorvel client is version {}", platform::SelfExecutable(),
               BuildId(), theirs);
}

}  // namespace zorvel::cmd
