/*
 * Runs the zorvel binary as child processes and talks to the daemon over its socket, all inside
 * one temporary directory. Settings and server definitions have to be on disk before the daemon
 * starts, the order StartWith follows. The daemon and one-off runs go through one fork helper that
 * sends their output to files in the work directory; readiness checks and log searches reread
 * those files. The daemon's pid and exit status are shared state: Running reaps the process and
 * records the status, and starting, waiting, signalling and stopping learn of an exit through it.
 */
#include "e2e/daemon_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <cstring>
#include <thread>

#include "ipc/client.h"

extern char** environ;

namespace zorvel::testing {
namespace {

// Atomic, so fixtures made on different threads still draw different numbers.
std::atomic<int> g_counter{0};

// Folds a waitpid status into one number as a shell does: exit code 3 gives 3, death by SIGKILL
// (9) gives 137.
int decodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

DaemonFixture::DaemonFixture() {
  home_ = root_.Join("home");
  work_ = root_.Join("work");
  run_ = root_.Join("run");
  ::mkdir(home_.c_str(), 0755);
  ::mkdir(work_.c_str(), 0755);
  ::mkdir(run_.c_str(), 0700);
  // The pid separates test processes running at once, the counter separates fixtures within one:
  // zvtest4242-0, then zvtest4242-1.
  user_ = "zvtest" + std::to_string(::getpid()) + "-" + std::to_string(g_counter++);
}

DaemonFixture::~DaemonFixture() {
  // A recorded status means the process was already reaped. Otherwise it is stopped here, before
  // root_ is destroyed as a member.
  if (pid_ > 0 && !status_) Stop();
}

// The text ends inside the daemon section, so an appended line continues that section unless it
// opens a new top-level key. server_path names the file WriteServers writes.
std::string DaemonFixture::Settings(const std::string& extra_daemon_lines) {
  return "version: \"1\"\n"
         "daemon:\n"
         "  mode: local\n"
         "  server_path: ./mcpserver.json\n"
         "  log_dir: ./logs\n" +
         extra_daemon_lines;
}

void DaemonFixture::WriteSettings(const std::string& yaml) {
  WriteFile(work_ + "/zorvel.yml", yaml);
}

void DaemonFixture::WriteServers(const base::Json& servers) {
  base::Json doc = base::Json::object();
  doc["mcpServers"] = servers;
  WriteFile(work_ + "/mcpserver.json", base::IndentJSON(doc));
}

base::Json DaemonFixture::TestServer(const std::vector<std::string>& args) {
  base::Json def = base::Json::object();
  def["command"] = TestServerBinary();
  def["args"] = args;
  return def;
}

void DaemonFixture::Spawn(const std::vector<std::string>& args) {
  // Running reports false while a status is set, so without this reset a restarted daemon would
  // look as if it had already exited.
  status_.reset();
  pid_ = spawn(args, "daemon");
}

// Leaves pid_ and status_ alone, so it can run beside the daemon. The tag "daemon" would overwrite
// the daemon's own output files.
std::optional<int> DaemonFixture::RunOnce(const std::vector<std::string>& args,
                                          const std::string& tag, std::chrono::milliseconds bound) {
  const pid_t pid = spawn(args, tag);
  std::optional<int> status;
  // A child can be reaped only once, so the poll that succeeds must also keep the status.
  auto reaped = [&] {
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) != pid) return false;
    status = decodeStatus(raw);
    return true;
  };
  if (!WaitFor(reaped, bound)) {
    ::kill(-pid, SIGKILL);
    // Reaps the killed process so that no zombie stays. The caller still gets nullopt rather than
    // 137, which tells a timeout from an exit.
    WaitFor(reaped, std::chrono::seconds(10));
    return std::nullopt;
  }
  ::kill(-pid, SIGKILL);  // leftovers of its group
  return status;
}

std::string DaemonFixture::Output(const std::string& tag) const {
  return ReadFile(work_ + "/" + tag + ".out");
}
std::string DaemonFixture::ErrorOutput(const std::string& tag) const {
  return ReadFile(work_ + "/" + tag + ".err");
}

std::vector<std::string> DaemonFixture::Environment() const {
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    // Inherited values are dropped, not just followed by new ones: with a name listed twice, which
    // one a program sees depends on its lookup.
    if (kv.starts_with("HOME=") || kv.starts_with("XDG_RUNTIME_DIR=") ||
        kv.starts_with("USERNAME=")) {
      continue;
    }
    env_s.emplace_back(kv);
  }
  env_s.push_back("HOME=" + home_);
  env_s.push_back("XDG_RUNTIME_DIR=" + run_);
  env_s.push_back("USERNAME=" + user_);
  if (!leak_check_) {
    auto asan = std::find_if(env_s.begin(), env_s.end(),
                             [](const std::string& kv) { return kv.starts_with("ASAN_OPTIONS="); });
    if (asan == env_s.end()) {
      env_s.push_back("ASAN_OPTIONS=detect_leaks=0");
    } else {
      *asan += ":detect_leaks=0";  // the last setting of an option wins
    }
  }
  return env_s;
}

pid_t DaemonFixture::spawn(const std::vector<std::string>& args, const std::string& tag) {
  const std::string bin = bin_;
  // These vectors own the bytes that argv and envp point into, so they must not change once the
  // pointers are taken. All of it is built before the fork because the child must not allocate.
  std::vector<std::string> argv_s{bin};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = Environment();
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string out = work_ + "/" + tag + ".out";
  const std::string err = work_ + "/" + tag + ".err";

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::setpgid(0, 0);  // its own group, so a stuck run can be ended whole
    // A signal mask survives exec: had the test thread blocked SIGTERM, the daemon would inherit
    // that and Stop would have to wait for its SIGKILL.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // 127 is also the shell's code for a command that could not be run; here it covers a failed
    // chdir, open or exec.
    if (::chdir(work_.c_str()) != 0) ::_exit(127);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int n = ::open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || n < 0) ::_exit(127);
    ::dup2(n, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

bool DaemonFixture::Start(const std::vector<std::string>& args) {
  Spawn(args);
  // The socket answers before the report's last lines are written; a
  // started daemon is one that has printed its whole report.
  return WaitFor(
             [&] {
               // Ends the wait at once when the daemon has died; the Running call after the wait
               // then turns the result into false.
               if (!Running()) return true;
               if (Stdout().find("Idle checker running (") == std::string::npos) return false;
               auto c = Connect();
               return c.has_value();
             },
             std::chrono::seconds(30)) &&
         Running();
}

bool DaemonFixture::StartWith(const base::Json& servers, const std::string& extra_daemon_lines) {
  WriteSettings(Settings(extra_daemon_lines));
  WriteServers(servers);
  return Start();
}

// More than a query: the first call after the exit reaps the process, records its status and kills
// what is left of its group. Later calls return early, so waitpid is not repeated on a pid the
// system may have reused.
bool DaemonFixture::Running() {
  if (pid_ <= 0 || status_) return false;
  int raw = 0;
  const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) {
    status_ = decodeStatus(raw);
    ::kill(-pid_, SIGKILL);  // leftovers of its group, such as server children
    // A daemon killed by a signal (an abort, a sanitizer's report) says why
    // only in its own output, which goes with the fixture's directory.
    if (WIFSIGNALED(raw)) {
      const std::string err = Stderr();
      // Shows at most the last 6000 bytes: a 10000-byte log is printed from offset 4000, a shorter
      // one from 0.
      std::cerr << "daemon ended by signal " << WTERMSIG(raw) << "; the end of its output:\n"
                << err.substr(err.size() > 6000 ? err.size() - 6000 : 0) << "\n";
    }
    return false;
  }
  return true;
}

// Returns the recorded status at once if the process ended earlier, and nullopt at once if none
// was ever spawned.
std::optional<int> DaemonFixture::WaitExit(std::chrono::milliseconds bound) {
  WaitFor([&] { return !Running(); }, bound);
  return status_;
}

// May be called again after the end and then gives the same status; -1 means nothing was spawned.
// SIGTERM goes to the daemon alone so it can shut down in its own way, while the later SIGKILL
// hits its whole group.
int DaemonFixture::Stop() {
  if (pid_ <= 0) return -1;
  if (Running()) {
    ::kill(pid_, SIGTERM);
    if (!WaitExit(std::chrono::seconds(30))) {
      ::kill(-pid_, SIGKILL);
      WaitExit(std::chrono::seconds(10));
    }
  }
  return status_.value_or(-1);
}

void DaemonFixture::Signal(int sig) {
  // Checking first keeps the signal from going to a reaped pid.
  if (Running()) ::kill(pid_, sig);
}

void DaemonFixture::UseEnv() const {
  ::setenv("USERNAME", user_.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", run_.c_str(), 1);
}

Result<std::unique_ptr<ipc::Client>> DaemonFixture::Connect() {
  // The variables are process-wide, so they are set again for each connection; a test with two
  // fixtures then reaches the right daemon each time.
  UseEnv();
  return ipc::Client::NewClient();
}

Result<base::Json> DaemonFixture::Call(const std::string& method,
                                       const std::optional<base::Json>& params) {
  // A failed connection returns here, so callers see it as an error result just like a failed
  // method.
  ZV_ASSIGN_OR_RETURN(auto client, Connect());
  auto r = client->Call(method, params);
  (void)client->Close();
  return r;
}

base::Json DaemonFixture::MustCall(const std::string& method, const std::string& params_json) {
  auto params = base::ParseJSON(params_json);
  EXPECT_TRUE(params) << params_json;
  // The ASSERT macros need a void function, so failures are recorded with EXPECT and the null is
  // returned by hand.
  if (!params) return nullptr;
  auto r = Call(method, *params);
  EXPECT_TRUE(r) << method << " " << params_json << ": " << r.error().Text();
  return r ? *r : base::Json(nullptr);
}

std::string DaemonFixture::CallError(const std::string& method,
                                     const std::optional<std::string>& params_json) {
  std::optional<base::Json> params;
  if (params_json) {
    auto p = base::ParseJSON(*params_json);
    EXPECT_TRUE(p) << *params_json;
    if (p) params = *p;
  }
  auto r = Call(method, params);
  if (r) return "";
  const std::string prefix = "RPC error -32000: ";
  const std::string& text = r.error().Text();
  // "RPC error -32000: no such server" becomes "no such server". Text without that prefix is
  // marked, so a test cannot take it for the method's own message.
  return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : "(not a method error) " + text;
}

std::string DaemonFixture::StateOf(const std::string& server) {
  base::Json params = base::Json::object();
  params["server"] = server;
  auto r = Call("ps", params);
  // A failed call or an answer without a state gives "", so a comparison in a test fails instead
  // of throwing.
  if (!r || !r->is_object() || !r->contains("state")) return "";
  return (*r)["state"].get<std::string>();
}

std::string DaemonFixture::Stdout() const { return ReadFile(work_ + "/daemon.out"); }
std::string DaemonFixture::Stderr() const { return ReadFile(work_ + "/daemon.err"); }

bool DaemonFixture::WaitForLog(const std::string& text, std::chrono::milliseconds bound) const {
  return WaitFor([&] { return Stderr().find(text) != std::string::npos; }, bound);
}

int DaemonFixture::CountInLog(const std::string& text) const {
  const std::string log = Stderr();
  int n = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

std::string DaemonFixture::CallOverMcp(const std::string& tool, const base::Json& args) const {
  const PipedChild c =
      SpawnPiped({ZorvelBinary(), "mcp"}, Environment(), work_, work_ + "/mcp.err");
  // Id 1 belongs to initialize, so the reader below can pick out this call's answer by its id 2.
  base::Json call = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"}};
  call["params"] = {{"name", tool}, {"arguments", args}};
  const std::string in =
      std::string(
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})") +
      "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +
      base::CompactJSON(call) + "\n";
  EXPECT_EQ(::write(c.in, in.data(), in.size()), static_cast<ssize_t>(in.size()));
  std::string out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (out.find(R"("id":2)") == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{c.out, POLLIN, 0};
    // Waits a second at most, so the 30-second limit is checked again even when the server stays
    // silent.
    if (::poll(&p, 1, 1000) < 0) break;
    char buf[4096];
    // A hangup also sets revents; read then returns 0 and the loop ends.
    const ssize_t n = p.revents ? ::read(c.out, buf, sizeof buf) : 0;
    if (p.revents && n <= 0) break;
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(c.in);
  ::close(c.out);
  ::kill(c.pid, SIGKILL);
  ::waitpid(c.pid, nullptr, 0);
  const size_t at = out.find(R"("id":2)");
  if (at == std::string::npos) return "no answer: " + out;
  const size_t start = out.rfind('\n', at);
  const size_t end = out.find('\n', at);
  // With newlines at 40 and 90 this takes 49 characters from 41. If no newline comes before the
  // match, start + 1 wraps to 0 and the length is simply end.
  return out.substr(start == std::string::npos ? 0 : start + 1,
                    end == std::string::npos ? std::string::npos : end - (start + 1));
}

}  // namespace zorvel::testing
