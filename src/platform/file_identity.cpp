/*
 * Reads the device and inode numbers through stat or fstat and returns them as one comparable
 * pair, with a failed call becoming an error that carries the errno text.
 */
#include "platform/file_identity.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace zorvel::platform {
namespace {

FileIdentity fromStat(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

Result<FileIdentity> IdentityOfPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Failf("stat {}: {}", path, std::strerror(errno));
  return fromStat(st);
}

// A descriptor keeps naming its file after a rename or unlink.
Result<FileIdentity> IdentityOfFd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Failf("fstat: {}", std::strerror(errno));
  return fromStat(st);
}

}  // namespace zorvel::platform
