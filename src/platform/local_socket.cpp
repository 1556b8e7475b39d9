#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace zorvel::platform {
namespace {

// How long Listen waits for the endpoint's lock while nobody answers on its
// socket (its holder is between the lock and the socket, either way).
constexpr std::chrono::milliseconds kLockWait{1000};

// "no such file or directory": the system's text in our lower-case style.
std::string errnoText(int e) {
  std::string text = std::system_category().message(e);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

void closeFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return Failf("socket path {} is too long ({} bytes, at most {})", path, path.size(),
                 sizeof(addr.sun_path) - 1);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Connects fd (non-blocking) once; returns 0 or the errno.
int connectOnce(int fd, const sockaddr_un& addr) {
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Whether a process accepts connections on the socket at addr (a full
// backlog counts: it listens).
bool answers(const sockaddr_un& addr) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return false;
  const int e = connectOnce(probe, addr);
  ::close(probe);
  return e == 0 || e == EAGAIN;
}

// A socket file at path that nobody answers on is left over from a process
// that died; it is removed. One that answers means another process serves.
// REQUIRES: the caller holds the endpoint's lock.
Status removeStale(const std::string& path, const sockaddr_un& addr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Failf("cannot examine {}: {}", path, errnoText(errno));
  }
  if (!S_ISSOCK(st.st_mode)) return Failf("{} exists and is not a socket", path);
  if (answers(addr)) return Failf("{} is already served by another process", path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Failf("cannot remove stale socket {}: {}", path, errnoText(errno));
  }
  return {};
}

std::string withoutTrailingSlashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace

Status EnsurePrivateDir(const std::string& dir_in) {
  const std::string dir = withoutTrailingSlashes(dir_in);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return Failf("cannot examine socket directory {}: {}", dir, errnoText(errno));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return Failf("cannot create socket directory {}: {}", dir, errnoText(errno));
    }
    if (::lstat(dir.c_str(), &st) != 0) {
      return Failf("cannot examine socket directory {}: {}", dir, errnoText(errno));
    }
  }
  if (S_ISLNK(st.st_mode)) return Failf("socket directory {} is a symlink", dir);
  if (!S_ISDIR(st.st_mode)) return Failf("socket directory {} is not a directory", dir);
  const uid_t me = ::geteuid();
  if (st.st_uid != me) {
    return Failf("socket directory {} is owned by uid {}, not by this user (uid {})", dir,
                 st.st_uid, me);
  }
  if ((st.st_mode & 077) != 0) {
    return Failf("socket directory {} is open to group or others (mode {:04o}); it must be 0700",
                 dir, st.st_mode & 07777);
  }
  return {};
}

// --- LocalConnection ---

LocalConnection::~LocalConnection() { closeFd(&fd_); }

Result<std::size_t> LocalConnection::Read(char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // The peer closed with bytes of ours unread: it never read them.
    if (errno == ECONNRESET) return Fail(Error("read: " + errnoText(errno), ErrorKind::kNotRun));
    return Failf("read: {}", errnoText(errno));
  }
}

Status LocalConnection::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("write: {}", errnoText(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void LocalConnection::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Status LocalConnection::Close() {
  closeFd(&fd_);
  return {};
}

Result<uid_t> LocalConnection::PeerUid() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Failf("cannot read peer credentials: {}", errnoText(errno));
  }
  return cred.uid;
}

// --- LocalListener ---

Result<std::unique_ptr<LocalListener>> LocalListener::Listen(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(const sockaddr_un addr, socketAddress(path));
  std::unique_ptr<LocalListener> l(new LocalListener());
  l->path_ = path;

  // The lock decides between daemons starting at the same moment; the kernel
  // drops it when its holder dies, so a killed daemon never blocks the next.
  // A holder that does not answer on the socket is about to listen, or has
  // just stopped listening and is about to drop the lock: it is waited for,
  // briefly.
  const std::string lock_path = path + ".lock";
  l->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (l->lock_fd_ < 0) return Failf("cannot open {}: {}", lock_path, errnoText(errno));
  const auto lock_until = std::chrono::steady_clock::now() + kLockWait;
  while (::flock(l->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Failf("cannot lock {}: {}", lock_path, errnoText(errno));
    if (answers(addr) || std::chrono::steady_clock::now() >= lock_until) {
      return Failf("{} is already served by another process", path);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ZV_TRY(removeStale(path, addr));

  l->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (l->listen_fd_ < 0) return Failf("socket: {}", errnoText(errno));
  if (::bind(l->listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Failf("bind {}: {}", path, errnoText(errno));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    l->sock_dev_ = st.st_dev;
    l->sock_ino_ = st.st_ino;
  }
  // The directory is private already; 0600 keeps the socket private by itself too.
  if (::chmod(path.c_str(), 0600) != 0) return Failf("chmod {}: {}", path, errnoText(errno));
  if (::listen(l->listen_fd_, SOMAXCONN) != 0)
    return Failf("listen {}: {}", path, errnoText(errno));

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return Failf("pipe: {}", errnoText(errno));
  l->wake_read_ = wake[0];
  l->wake_write_ = wake[1];
  return l;
}

LocalListener::~LocalListener() {
  closeFd(&listen_fd_);
  // Remove the socket file only while it is still the one we bound.
  struct stat st {};
  if (sock_ino_ != 0 && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == sock_dev_ &&
      st.st_ino == sock_ino_) {
    ::unlink(path_.c_str());
  }
  closeFd(&wake_read_);
  closeFd(&wake_write_);
  // Released last: the next daemon may bind as soon as it gets the lock.
  closeFd(&lock_fd_);
}

Result<std::unique_ptr<LocalConnection>> LocalListener::Accept() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Failf("poll: {}", errnoText(errno));
    }
    if (fds[1].revents != 0) return Failf("listener closed");
    if ((fds[0].revents & POLLIN) == 0) return Failf("accept: listener failed");
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    out_of_fds_ = fd < 0 && (errno == EMFILE || errno == ENFILE);
    if (fd >= 0) return std::make_unique<LocalConnection>(fd);
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
    return Failf("accept: {}", errnoText(errno));
  }
}

void LocalListener::Close() {
  // The byte stays unread, so every later poll sees it as well.
  const char b = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_write_, &b, 1);
}

// --- Dial ---

Result<std::unique_ptr<LocalConnection>> DialLocal(const std::string& path,
                                                   std::chrono::milliseconds busy_limit) {
  ZV_ASSIGN_OR_RETURN(const sockaddr_un addr, socketAddress(path));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Failf("socket: {}", errnoText(errno));
  auto conn = std::make_unique<LocalConnection>(fd);
  const auto deadline = std::chrono::steady_clock::now() + busy_limit;
  for (;;) {
    const int e = connectOnce(fd, addr);
    if (e == 0) break;
    if (e == ENOENT || e == ECONNREFUSED) {
      return Fail(Error(fmt::format("connect {}: {}", path, errnoText(e)), ErrorKind::kNotFound));
    }
    if (e != EAGAIN) return Failf("connect {}: {}", path, errnoText(e));
    // The backlog is full: the daemon is busy accepting others.
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(Error(fmt::format("connect {}: timed out after {} ms (all instances busy)", path,
                                    busy_limit.count()),
                        ErrorKind::kTimeout));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Failf("fcntl: {}", errnoText(errno));
  }
  // Only a daemon of this very user may receive this user's requests.
  ZV_ASSIGN_OR_RETURN(const uid_t peer, conn->PeerUid());
  if (peer != ::geteuid()) {
    return Failf("{} is served by uid {}, not by this user (uid {})", path, peer, ::geteuid());
  }
  return conn;
}

}  // namespace zorvel::platform
