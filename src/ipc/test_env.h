// Test helpers for the IPC tests: a private endpoint per test (its own
// socket directory and user name) and raw socket access for wire checks.
// Not thread-safe: set up and torn down on the test's main thread.
#pragma once

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <optional>
#include <string>

#include "support/test_support.h"

namespace zorvel::ipc::testenv {

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The endpoint of one test: XDG_RUNTIME_DIR is a fresh 0700 directory.
struct PrivateEndpoint {
  zorvel::testing::TempDir dir;
  ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path()};
  ScopedEnv user{"USERNAME", std::string("ipc-test")};
};

// Bounds every blocking read of a test socket, so a missing reply fails
// the test instead of hanging it.
inline void SetReadTimeout(int fd, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace zorvel::ipc::testenv
