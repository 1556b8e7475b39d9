// The file operations the catalogue's files (the cache, the pins) share:
// whole-file reads and writes, directories with parents, and an flock held
// across processes. Thread-safety: plain functions; a FileLock belongs to
// one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "errors/errors.h"

namespace zorvel::catalogue {

// "<op> <path>: <strerror>", of kind kNotFound for ENOENT.
Error sysError(const char* op, const std::string& path, int err);
// Creates the directory with its missing parents (0755) when it does not
// exist; any other answer of the file system counts as existing.
Status ensureDir(const std::string& dir);
Status writeFile(const std::string& path, const std::string& data, mode_t mode = 0644);
Result<std::string> readFile(const std::string& path);
std::string join(const std::string& dir, const std::string& name);

// An exclusive flock on a lock file, across processes; released when the
// object goes.
class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Waits for the lock at most wait; past that it fails, as a holder that
  // long is stuck.
  Status Acquire(const std::string& path, std::chrono::milliseconds wait);

 private:
  int fd_ = -1;
};

}  // namespace zorvel::catalogue
