// A private daemon for end-to-end tests: the real zorvel binary running
// `daemon run` in its own home, working directory, socket directory and user
// name, driven over the real IPC socket. Each test makes its own.
// Thread-safety: one test thread drives a fixture; Call may be used from
// several threads at once (each call opens its own connection).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "errors/errors.h"
#include "support/test_support.h"

namespace zorvel::ipc {
class Client;
}

namespace zorvel::testing {

class DaemonFixture {
 public:
  DaemonFixture();
  ~DaemonFixture();  // stops the daemon if it still runs
  DaemonFixture(const DaemonFixture&) = delete;
  DaemonFixture& operator=(const DaemonFixture&) = delete;

  const std::string& Home() const { return home_; }
  const std::string& WorkDir() const { return work_; }
  const std::string& RunDir() const { return run_; }
  const std::string& UserName() const { return user_; }
  // The zorvel executable every later Start, Spawn and RunOnce runs (the
  // build's by default), e.g. an installed copy.
  void SetBinary(const std::string& path) { bin_ = path; }
  // Runs the daemon without LeakSanitizer's check at exit. Only for daemons
  // that load the event-bus module: on a loaded machine LeakSanitizer's
  // tracer itself crashes in them ("Tracer caught signal 11") and turns a
  // clean exit into an abort.
  void WithoutLeakCheck() { leak_check_ = false; }

  // zorvel.yml in the working directory. The default has quick intervals, a
  // cache inside the temporary home, and the given extra lines appended to
  // the daemon section (each already indented by two spaces).
  void WriteSettings(const std::string& yaml);
  static std::string Settings(const std::string& extra_daemon_lines = "");
  // mcpserver.json in the working directory with {"mcpServers": servers}.
  void WriteServers(const base::Json& servers);
  // A definition running the test MCP server with these arguments.
  static base::Json TestServer(const std::vector<std::string>& args = {});

  // Starts `zorvel <args>` and waits until its socket answers and its
  // start-up report is complete. False when it exited or did not answer
  // within the bound.
  bool Start(const std::vector<std::string>& args = {"daemon", "run"});
  // Writes the settings (with the extra daemon lines) and these definitions,
  // then Start.
  bool StartWith(const base::Json& servers, const std::string& extra_daemon_lines = "");
  // Starts the process without waiting for it to answer.
  void Spawn(const std::vector<std::string>& args = {"daemon", "run"});
  // Runs one more zorvel process of the same user, directory and home (its
  // output in <tag>.out and <tag>.err) and returns its exit status; it is
  // killed when it outlives the bound.
  std::optional<int> RunOnce(const std::vector<std::string>& args, const std::string& tag,
                             std::chrono::milliseconds bound = std::chrono::seconds(30));
  std::string Output(const std::string& tag) const;
  std::string ErrorOutput(const std::string& tag) const;
  // The exit status once the process has ended (128+n for a signal), or
  // nullopt when it is still running after the bound.
  std::optional<int> WaitExit(std::chrono::milliseconds bound);
  // SIGTERM, a bounded wait, then SIGKILL. Returns the exit status.
  int Stop();
  void Signal(int sig);
  bool Running();
  pid_t Pid() const { return pid_; }

  // The environment every zorvel process of this fixture runs with: ours,
  // with HOME, XDG_RUNTIME_DIR and USERNAME pointing at the fixture.
  std::vector<std::string> Environment() const;
  // Points this process's USERNAME and XDG_RUNTIME_DIR at the daemon, so
  // ipc::Client::NewClient reaches it.
  void UseEnv() const;
  // One call on a new connection, as the command-line client makes it.
  Result<base::Json> Call(const std::string& method,
                          const std::optional<base::Json>& params = std::nullopt);
  // Call with params parsed from JSON text; a failed call is a test failure
  // and gives null.
  base::Json MustCall(const std::string& method, const std::string& params_json = "{}");
  // The method's error text of a call expected to fail, without the
  // client's "RPC error -32000: " ("" when it succeeded).
  std::string CallError(const std::string& method, const std::optional<std::string>& params_json);
  // The "state" that "ps" reports for one server.
  std::string StateOf(const std::string& server);
  // One tools/call (a name of the MCP face) through a new `zorvel mcp`
  // over pipes: the line of its answer, or "no answer: <output>".
  std::string CallOverMcp(const std::string& tool, const base::Json& args) const;
  Result<std::unique_ptr<ipc::Client>> Connect();

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the daemon log (stderr) holds the text.
  bool WaitForLog(const std::string& text,
                  std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // How often the text occurs in the daemon log.
  int CountInLog(const std::string& text) const;

 private:
  pid_t spawn(const std::vector<std::string>& args, const std::string& tag);

  TempDir root_;
  std::string home_, work_, run_, user_;
  std::string bin_ = ZorvelBinary();
  pid_t pid_ = -1;
  std::optional<int> status_;
  bool leak_check_ = true;
};

}  // namespace zorvel::testing
