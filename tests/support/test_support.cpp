/*
 * Gives tests the process, file and port plumbing they run on. Objects that hold a socket or
 * directory acquire it in the constructor and release it in the destructor, while the free
 * functions keep no state between calls. Fixtures combine them: a child writes its port into a
 * temporary directory, and polling rereads that file until it has text.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zorvel::testing {

// Port 0 in the zeroed address lets the kernel choose a free port, which getsockname then reads
// back; on failure port_ stays 0.
RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port_ = ntohs(a.sin_port);
  }
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zvtest-XXXXXX";
  // mkdtemp replaces the six X's in place, so it needs a writable buffer.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A last check catches a condition met during the final sleep, and with a zero bound it is the
  // only check.
  return cond();
}

// A file that cannot be opened reads as empty, so pollers can treat missing and empty alike.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string ZorvelBinary() { return ZORVEL_BINARY; }
std::string DaemonBinary() { return ZORVEL_DAEMON_BINARY; }
std::string BuildDir() { return ZORVEL_BUILD_DIR; }

std::string TestServerBinary() {
#ifdef ZORVEL_TEST_SERVER
  return ZORVEL_TEST_SERVER;
#else
  return "";
#endif
}

std::string SourceDir() { return ZORVEL_SOURCE_DIR; }

PipedChild SpawnPiped(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::string& dir, const std::string& err_path) {
  PipedChild c;
  int in[2], out[2];
  // Close-on-exec drops the original pipe ends at execve; the dup2 copies on 0 and 1 survive it.
  if (::pipe2(in, O_CLOEXEC) != 0) return c;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return c;
  }
  // The pointer arrays point into these copies and are built before fork, so the child need not
  // allocate.
  std::vector<std::string> argv_s = args, env_s = env;
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  c.pid = ::fork();
  if (c.pid == 0) {
    // Opened before chdir, so a relative err_path resolves against the caller's directory.
    const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Failures after fork show up as exit status 127, not as pid -1.
    if (e < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(e, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (c.pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return c;
  }
  c.in = in[1];
  c.out = out[0];
  return c;
}

}  // namespace zorvel::testing
