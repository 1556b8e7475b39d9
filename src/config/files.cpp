/*
 * Turns paths into tidy text, creates directories and moves whole files in and out through POSIX
 * calls. The path functions work on text alone: both JoinPath forms end in CleanPath, and MakeDirs
 * climbs with DirName. ResolveLinks instead asks the file system, because ".." after a link can
 * mean another directory than the text suggests. Failed system calls on a path become errors
 * through SystemError, which needs errno taken before another call can change it. A save writes
 * with WriteSyncedFile while a TmpFileRemover holds the same path, and calls Renamed() once the
 * rename has succeeded.
 */
#include "config/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zorvel::config {

// An empty HOME counts as unset, so the lookup falls through to the password database.
Result<std::string> UserHomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size, hence the fallback of 16384 bytes.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  // getpwuid_r returns the error number itself. A user without an entry is no error: rc is 0 and
  // found stays null.
  if (rc != 0) return Failf("user lookup failed: {}", std::strerror(rc));
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return Failf("$HOME is not defined");
  }
  // pw_dir points into buf, so the text must be copied before buf goes.
  return std::string(found->pw_dir);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it unless that is itself a kept "..": "a/../../b" drops
      // "a", keeps the second ".." and gives "../b". Under a root there is nothing to climb to, so
      // "/../x" gives "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "" : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return CleanPath(joined);
}

std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) {
  return JoinPath(JoinPath(a, b), c);
}

// "a//b" leaves "a/" before the last separator, which CleanPath turns into "a". A trailing
// separator counts as the last one, so "a/b/" gives "a/b".
std::string DirName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return CleanPath(path.substr(0, slash));
}

Error SystemError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

Status MakeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SystemError("mkdir", path, ENOTDIR));
  }
  const std::string parent = DirName(path);
  // Parents come first, since mkdir creates one level only. The recursion ends at a directory that
  // exists, at "." or at "/".
  if (parent != path && parent != "." && parent != "/") ZV_TRY(MakeDirs(parent, mode));
  // EEXIST is accepted because the directory may have appeared since the stat: made by another
  // process, or by the parent step when path ends in a separator.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(SystemError("mkdir", path, errno));
  }
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read's error is kept first.
      const int err = errno;
      ::close(fd);
      return Fail(SystemError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> ResolveLinks(std::string path) {
  constexpr int kMaxLinks = 40;  // as the kernel allows
  for (int i = 0; i < kMaxLinks; ++i) {
    struct stat st {};
    // A path that lstat cannot reach is returned as it stands, which lets a link name a file still
    // to be created.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(SystemError("readlink", path, errno));
    // readlink cuts a long target without an error. The buffer has one byte to spare, so a full
    // buffer means the target may be incomplete.
    if (static_cast<std::size_t>(n) >= buf.size()) continue;  // changed under us; read it again
    std::string target(buf.data(), static_cast<std::size_t>(n));
    // Relative to the link's directory, joined without lexical clean-up,
    // which could resolve ".." differently from the kernel.
    const std::size_t slash = path.rfind('/');
    // For a link "/home/u/cfg" with target "dot/cfg" the next path is "/home/u/dot/cfg"; an
    // absolute target replaces the path whole.
    path = target.starts_with('/') || slash == std::string::npos
               ? target
               : path.substr(0, slash + 1) + target;
  }
  return Fail(SystemError("readlink", path, ELOOP));
}

}  // namespace zorvel::config

namespace zorvel::config {

Status WriteSyncedFile(const std::string& path, const std::string& text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  auto fail = [&](const char* op) {
    const int err = errno;
    ::close(fd);
    return Fail(SystemError(op, path, err));
  };
  // A leftover file keeps its old mode through O_TRUNC.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  std::size_t done = 0;
  // write may take only part of the text, so each round continues at done.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("fsync");
  // A file system may report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return Fail(SystemError("close", path, errno));
  return {};
}

TmpFileRemover::~TmpFileRemover() {
  // A directory standing at the name (the write could not create the file)
  // is not ours and stays.
  if (!path_.empty()) (void)::unlink(path_.c_str());
}

}  // namespace zorvel::config
