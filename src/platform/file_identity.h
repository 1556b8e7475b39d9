// File identity (device and inode): tells whether a path still names the
// file a reader holds open, e.g. after a log file was replaced.
// Thread-safe: pure functions over the file system.
#pragma once

#include <cstdint>
#include <string>

#include "errors/errors.h"

namespace zorvel::platform {

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Identity of the file at path (symlinks followed).
Result<FileIdentity> IdentityOfPath(const std::string& path);
// Identity of an open descriptor.
Result<FileIdentity> IdentityOfFd(int fd);

}  // namespace zorvel::platform
