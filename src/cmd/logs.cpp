// `logs`: show a log file from ./logs (a server's, the daemon's or the
// call record), or follow it as it grows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "cmd/daemon_control.h"
#include "platform/file_identity.h"

namespace zorvel::cmd {
namespace {

constexpr auto kFollowWait = std::chrono::milliseconds(500);
constexpr std::size_t kReadBuffer = 4096;

Error errnoError(const char* what) { return Error(fmt::format("{}: {}", what, std::strerror(errno))); }

// A descriptor closed when replaced or destroyed.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Result<int> openLog(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errnoError("open").Wrap("failed to open log file"));
  return fd;
}

// A newly opened descriptor for path when path now names another file than
// the one fd holds; -1 otherwise (also when path cannot be opened).
int replacementFor(const std::string& path, int fd) {
  Fd fresh(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fresh.get() < 0) return -1;
  auto now = platform::IdentityOfFd(fresh.get());
  auto held = platform::IdentityOfFd(fd);
  if (!now || !held || *now == *held) return -1;
  return fresh.release();
}

}  // namespace

Status tailFile(const std::string& path, std::ostream& out) {
  ZV_ASSIGN_OR_RETURN(int raw, openLog(path));
  Fd fd(raw);
  if (::lseek(fd.get(), 0, SEEK_END) < 0) return Fail(errnoError("seek"));
  std::string pending;  // an unfinished last line, printed once complete
  char buf[kReadBuffer];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoError("read"));
    }
    if (n > 0) {
      pending.append(buf, static_cast<std::size_t>(n));
      const std::size_t end = pending.rfind('\n');
      if (end != std::string::npos) {
        out.write(pending.data(), static_cast<std::streamsize>(end + 1));
        out.flush();
        pending.erase(0, end + 1);
      }
      continue;
    }
    // At the end of the followed file: everything in it has been read, so
    // a replaced file can be taken up without losing lines.
    if (const int next = replacementFor(path, fd.get()); next >= 0) {
      if (!pending.empty()) {
        out << pending << std::flush;
        pending.clear();
      }
      fd.reset(next);
      continue;
    }
    std::this_thread::sleep_for(kFollowWait);
  }
}

Status showLogs(const std::string& server, bool follow, std::ostream& out) {
  return showLogFile("logs/" + (server.empty() ? std::string("zorvel") : server) + ".log", follow,
                     out);
}

Status showCallLog(bool follow, std::ostream& out) {
  return showLogFile("logs/calls.jsonl", follow, out);
}

Status showLogFile(const std::string& path, bool follow, std::ostream& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Failf("log file not found: {}", path);
  if (follow) return tailFile(path, out);
  ZV_ASSIGN_OR_RETURN(int raw, openLog(path));
  Fd fd(raw);
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoError("read"));
    }
    if (n == 0) break;
    out.write(buf, n);
  }
  out.flush();
  if (!out) return Fail(Error("write error"));
  return {};
}

}  // namespace zorvel::cmd
