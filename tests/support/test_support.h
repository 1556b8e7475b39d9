// Helpers for tests: private temporary directories, bounded waiting, and
// the paths of the binaries under test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zorvel::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
// A loopback port that refuses connections for as long as this object
// lives: its socket is bound and never listens, so no server of a test
// running beside this one can be given the port meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Polls cond every 10 ms until it holds or the bound passes.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds bound = std::chrono::seconds(10));

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

// The zorvel binary and the test MCP server built with the tests.
std::string ZorvelBinary();
std::string DaemonBinary();  // zorvel-daemon, which `daemon run` executes
std::string BuildDir();      // the CMake build tree holding both
std::string TestServerBinary();
std::string SourceDir();

// A child started with pipes on its standard input and output and its
// standard error in a file, in dir; pid -1 when it could not be started.
// The caller owns both descriptors and reaps the child.
struct PipedChild {
  pid_t pid = -1;
  int in = -1;   // write end of the child's standard input
  int out = -1;  // read end of the child's standard output
};
PipedChild SpawnPiped(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::string& dir, const std::string& err_path);

}  // namespace zorvel::testing
