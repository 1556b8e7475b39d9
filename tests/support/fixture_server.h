// Runs the test MCP server in HTTP mode as a child process for one test:
// started on a free loopback port, killed and reaped when the object ends.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace zorvel::testing {

class FixtureHTTPServer {
 public:
  // extra: flags of mcp_test_server beyond --http and --port-file.
  explicit FixtureHTTPServer(std::vector<std::string> extra = {}) {
    std::string port_file = dir_.Join("port");
    std::vector<std::string> args = {TestServerBinary(), "--http", "0", "--port-file", port_file,
                                     "--record", RecordPath(), "--record-http", HTTPRecordPath()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return;
    }
    WaitFor([&] { return !ReadFile(port_file).empty(); });
    std::string text = ReadFile(port_file);
    port_ = text.empty() ? 0 : std::stoi(text);
  }
  ~FixtureHTTPServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  FixtureHTTPServer(const FixtureHTTPServer&) = delete;
  FixtureHTTPServer& operator=(const FixtureHTTPServer&) = delete;

  bool Ready() const { return port_ > 0; }
  int Port() const { return port_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string URL() const { return Base() + "/mcp"; }
  // Every JSON-RPC message the server received, one JSON text a line.
  std::string RecordPath() const { return dir_.Join("messages.jsonl"); }
  // Every HTTP request's method, path and headers (as [name, value] pairs).
  std::string HTTPRecordPath() const { return dir_.Join("http.jsonl"); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace zorvel::testing
