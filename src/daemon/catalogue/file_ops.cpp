/*
 * Wraps the POSIX calls for whole-file reads and writes, directory creation and a lock between
 * processes, and turns a failed call into an error naming the operation and the path. Reads,
 * writes and lock attempts that a signal interrupts are tried again. The functions share no state;
 * a FileLock owns the descriptor its lock depends on.
 */
#include "daemon/catalogue/file_ops.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace zorvel::catalogue {

Error sysError(const char* op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)),
               err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric);
}

Status ensureDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 || errno != ENOENT) return {};
  std::string path;
  std::size_t pos = 0;
  // Makes each prefix in turn: "/a/b" gives "/a", then "/a/b". Searching from pos + 1 steps over a
  // leading slash. EEXIST is accepted, as another process may make the same directory meanwhile.
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(sysError("mkdir", path, errno));
    }
  }
  return {};
}

Status writeFile(const std::string& path, const std::string& data, mode_t mode) {
  // Opening empties the file, so a caller whose old content must survive a failed write has to
  // write elsewhere and rename.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(sysError("open", path, errno));
  std::size_t done = 0;
  // One write may take fewer bytes than asked for, so the loop goes on from done.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, as close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail(sysError("write", path, err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return Fail(sysError("close", path, errno));
  return {};
}

Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(sysError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(sysError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

Status FileLock::Acquire(const std::string& path, std::chrono::milliseconds wait) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return Fail(sysError("open", path, errno));
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Tries without blocking so that the wait can be limited. The deadline is looked at after a
    // try, so even a wait of 0 makes one attempt.
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EWOULDBLOCK && errno != EINTR) return Fail(sysError("flock", path, errno));
    if (std::chrono::steady_clock::now() >= until) {
      return Failf("flock {}: still held by another process after {}s", path,
                   std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace zorvel::catalogue
