// Per-user local stream endpoints: a Unix domain stream socket in a private
// directory, created exclusively (an flock-ed "<path>.lock" beside it decides
// which process serves), connected to with a bounded retry while the
// listener's backlog is full.
//
// Thread-safety: a LocalConnection is used by one thread at a time, except
// Shutdown, which any thread may call to wake a blocked Read. LocalListener's
// Close may be called from any thread and wakes a blocked Accept; the other
// methods are for the one accepting thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace zorvel::platform {

// Makes sure dir exists as a private directory: created with mode 0700 when
// missing; refused when it is a symlink, not a directory, owned by another
// user, or open to group or others.
Status EnsurePrivateDir(const std::string& dir);

class LocalConnection {
 public:
  explicit LocalConnection(int fd) : fd_(fd) {}
  ~LocalConnection();
  LocalConnection(const LocalConnection&) = delete;
  LocalConnection& operator=(const LocalConnection&) = delete;

  // Reads up to size bytes; 0 means the peer closed its side. When the peer
  // closed without reading all that was written to it, the error has
  // ErrorKind::kNotRun.
  Result<std::size_t> Read(char* buf, std::size_t size);
  // Writes all of data (no SIGPIPE on a closed peer: an error instead).
  Status Write(std::string_view data);
  // Ends both directions; a Read blocked in another thread returns 0.
  void Shutdown();
  Status Close();
  // The user id of the process at the other end (taken when it connected).
  Result<uid_t> PeerUid() const;
  int fd() const { return fd_; }

 private:
  int fd_;
};

class LocalListener {
 public:
  // Creates the endpoint at path. Fails when another process serves it
  // (answers on the socket, or holds the lock for more than a second while
  // not answering); a socket file nobody answers on is replaced. The socket
  // file gets mode 0600.
  static Result<std::unique_ptr<LocalListener>> Listen(const std::string& path);
  // Closes the socket and removes its file (if it is still ours).
  ~LocalListener();
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;

  // Waits for the next connection; fails once Close was called.
  Result<std::unique_ptr<LocalConnection>> Accept();
  // Wakes a blocked Accept; later Accepts fail at once. Idempotent.
  void Close();
  // Whether the last failed Accept ran out of descriptors (EMFILE, ENFILE):
  // closing a connection lets the next one succeed.
  bool OutOfDescriptors() const { return out_of_fds_; }
  const std::string& path() const { return path_; }

 private:
  LocalListener() = default;

  // Constant after Listen.
  std::string path_;
  int listen_fd_ = -1;
  int lock_fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  bool out_of_fds_ = false;  // used by the accepting thread only
  dev_t sock_dev_ = 0;       // identity of the socket file we bound
  ino_t sock_ino_ = 0;
};

// Connects to the endpoint at path and checks that it is served by this user.
// Fails at once with ErrorKind::kNotFound when nobody serves it; while the
// listener's backlog is full it retries until busy_limit has passed and then
// fails with ErrorKind::kTimeout.
Result<std::unique_ptr<LocalConnection>> DialLocal(const std::string& path,
                                                   std::chrono::milliseconds busy_limit);

}  // namespace zorvel::platform
