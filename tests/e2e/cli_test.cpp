// The zorvel binary as a user runs it: argument rules, the exact requests
// each command sends (to a recording endpoint on the real socket), what it
// prints, the log viewer, and the auto-start.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/json.h"
#include "config/settings.h"
#include "support/test_support.h"

// Spawns the client binary with an environment built for one test, drains its output to end of
// file, then compares exit status and text, often to the byte. UserEnv decides which socket path
// the client will compute. A RecordingEndpoint bound to that path before the command runs makes
// the client find a daemon there; left unbound, the path makes commands such as ps start a daemon
// process. The endpoint serves from its own thread and shares its request list with the test under
// a mutex. Daemon-starting tests must stop or kill what they started, because the daemon is not a
// child that Cli reaps.
extern char** environ;

namespace zorvel {
namespace {

using base::Json;
using testing::TempDir;
using testing::WaitFor;
using Clock = std::chrono::steady_clock;

// A private user: home, socket directory, user name and working directory.
struct UserEnv {
  TempDir home;
  TempDir run;
  TempDir cwd;
  // The pid keeps test processes running side by side apart: pid 4242 gives cli-test-4242.
  // Environments within one process share this name, and their separate run directories keep the
  // sockets distinct.
  std::string user = "cli-test-" + std::to_string(::getpid());

  // Must equal the path the client derives from XDG_RUNTIME_DIR and USERNAME. If the two drift
  // apart, the recording endpoint goes unseen and commands try to start a daemon instead.
  std::string SocketPath() const { return run.path() + "/zorvel-" + user + ".sock"; }

  // Copies the caller's environment minus five names, then adds three of them back with private
  // values. Removing before adding matters, since a duplicate entry could let the caller's HOME
  // win. DISPLAY and WAYLAND_DISPLAY are not added back, so the child sees no desktop session.
  std::vector<std::string> Env() const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      const std::string name = kv.substr(0, kv.find('='));
      if (name == "HOME" || name == "XDG_RUNTIME_DIR" || name == "USERNAME" || name == "DISPLAY" ||
          name == "WAYLAND_DISPLAY") {
        continue;
      }
      env.push_back(kv);
    }
    env.push_back("HOME=" + home.path());
    env.push_back("XDG_RUNTIME_DIR=" + run.path());
    env.push_back("USERNAME=" + user);
    return env;
  }
};

// A zorvel process with its standard output and error read through pipes.
class Cli {
 public:
  // Starts the process at once and returns without waiting. The caller then uses Wait for a
  // command that ends, or Pump for one that keeps running.
  Cli(const UserEnv& u, const std::vector<std::string>& args,
      const std::string& bin = testing::ZorvelBinary()) {
    int out[2], err[2];
    // Close-on-exec removes the original pipe ends from the child, while the copies dup2 makes on
    // 1 and 2 lose that flag and survive. The child therefore holds just one write end per stream,
    // and its exit gives end of file here.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Reads from standard input get end of file at once, so a command cannot hang waiting for the
    // terminal of whoever runs the tests.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // Relative names such as ./zorvel.yml and logs/zorvel.log resolve inside the private
    // directory. The change happens before the exec, so a relative bin would be looked up from
    // there too.
    posix_spawn_file_actions_addchdir_np(&fa, u.cwd.path().c_str());
    std::vector<std::string> argv_s{bin};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer to the strings inside argv_s, so that vector must not grow or go away
    // before posix_spawn has returned.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Kept in a named variable because Env returns by value and envp points into its strings until
    // the spawn.
    std::vector<std::string> env_s = u.Env();
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    // With the spawn done, the parent drops its copies of the write ends. While one stayed open
    // here, the reads would not reach end of file and Wait would run to its deadline.
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  // Ends a process that Wait has not reaped, such as a log follower or a command that timed out.
  // Wait sets pid_ to -1 after reaping, and the test for a positive pid matters: the number may
  // belong to another process by then, and kill with -1 signals everything the user may signal.
  ~Cli() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  // Reads whatever output is there within wait.
  void Pump(std::chrono::milliseconds wait) {
    // A stream that has ended has descriptor -1, which poll skips with revents 0, so the other
    // stream can still be read.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) return;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      // One read of at most 4096 bytes per stream and call; anything beyond that stays in the pipe
      // for the next call.
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      if (n <= 0) {
        ::close(fds[i].fd);
        (i == 0 ? out_fd_ : err_fd_) = -1;
      }
    }
  }

  // Waits (at most 20 s) for the exit; returns the exit status, -1 on timeout.
  int Wait() {
    // Output is drained before waitpid, because a child that fills a pipe blocks in write and
    // would not exit. End of file needs all holders of the write end gone, so a background daemon
    // that inherited these pipes would keep this loop going until the deadline.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while ((out_fd_ >= 0 || err_fd_ >= 0) && Clock::now() < deadline) {
      pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      // The short timeout brings the loop back to its deadline check at least about every 100 ms
      // when the child is silent.
      if (::poll(fds, 2, 100) <= 0) continue;
      char buf[4096];
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
        } else {
          ::close(fds[i].fd);
          (i == 0 ? out_fd_ : err_fd_) = -1;
        }
      }
    }
    // pid_ keeps its value here, which leaves the kill and the reaping to the destructor.
    if (out_fd_ >= 0 || err_fd_ >= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // Death by a signal also gives -1, so a crash and a timeout look the same to the caller.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
};

struct CliRun {
  int status;
  std::string out;
  std::string err;
};

// Runs one command to its end. The strings are copied into the result because the Cli that owns
// them is destroyed on return.
CliRun runCli(const UserEnv& u, const std::vector<std::string>& args,
              const std::string& bin = testing::ZorvelBinary()) {
  Cli c(u, args, bin);
  const int status = c.Wait();
  return {status, c.Out(), c.Err()};
}

// A stand-in daemon on the real socket: records every request and answers
// from a table (a method without an entry gets a reply with no result).
class RecordingEndpoint {
 public:
  using Answer = std::function<Json(const Json& request)>;

  // Binds and listens before returning, so a command started right afterwards can connect: the
  // kernel queues the connection even if the thread has not reached accept yet.
  RecordingEndpoint(const std::string& path, std::map<std::string, Answer> answers)
      : answers_(std::move(answers)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and at most size minus one bytes are copied, so the path stays
    // terminated. On Linux sun_path has 108 bytes, which means the socket path must fit in 107.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    EXPECT_EQ(::listen(fd_, 16), 0);
    // Started last, when the socket is listening and the mutex and the request list, though
    // declared after thread_, are already constructed.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: raise the flag, join, then close, so that the thread does not poll a closed
  // descriptor. Both loops wait in 50 ms steps and notice the flag soon after.
  ~RecordingEndpoint() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  // Returns a copy made under the lock, so the test can walk it while the thread may still append.
  std::vector<Json> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Called between table rows so that the count afterwards belongs to one command alone.
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.clear();
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      handle(conn);
      ::close(conn);
    }
  }

  // One connection at a time is enough: each command makes one.
  void handle(int conn) {
    // Holds bytes across reads, since a message ends at a newline and not at the end of a read.
    // With "A\nB\npart" in the buffer, A and B are handled and "part" waits for more data.
    std::string buf;
    // Bounds how long one silent connection can occupy the single serving thread.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!stop_ && Clock::now() < deadline) {
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(conn, chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        auto req = base::ParseJSON(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        // Text that does not parse gets no reply; serve closes the connection, and nothing is
        // recorded.
        if (!req) return;
        {
          // Recorded before the reply is written, so once a client has its answer, Requests
          // already includes the request. The block releases the lock before the answer function
          // runs.
          std::lock_guard<std::mutex> lock(mu_);
          requests_.push_back(*req);
        }
        Json resp = {{"jsonrpc", "2.0"}};
        auto it = answers_.find((*req).value("method", ""));
        if (it != answers_.end()) {
          // An answer object with an rpc_error key is turned into a JSON-RPC error with code
          // -32000 and that text as its message. Other answers become the result unchanged.
          Json answer = it->second(*req);
          if (answer.is_object() && answer.contains("rpc_error")) {
            resp["error"] = {{"code", -32000}, {"message", answer["rpc_error"]}};
          } else {
            resp["result"] = answer;
          }
        }
        // JSON-RPC pairs a reply with its request by id, so the client's own value is echoed.
        resp["id"] = (*req)["id"];
        const std::string text = base::CompactJSON(resp) + "\n";
        if (::write(conn, text.data(), text.size()) < 0) return;
      }
    }
  }

  std::map<std::string, Answer> answers_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Json> requests_;  // guarded by mu_
};

// Parses once, when the table is built, and the lambda keeps the value. The parse result is
// dereferenced unchecked, so the text passed in must be valid JSON.
RecordingEndpoint::Answer constant(const std::string& json) {
  return [v = *base::ParseJSON(json)](const Json&) { return v; };
}

// Without a newline, find gives npos and the whole string comes back; an empty string stays empty.
std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// The daemon an auto-start reported starting ("Daemon started (PID: N)"),
// or 0.
pid_t startedPid(const std::string& out) {
  // For "Daemon started (PID: 4711)", stol reads from just after the marker and stops at the
  // closing parenthesis, giving 4711.
  const std::string started = "Daemon started (PID: ";
  const auto at = out.find(started);
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(out.substr(at + started.size())));
}

// Whatever happens in a test, a daemon it started does not outlive it.
struct DaemonReaper {
  // Zero means that no daemon was started. It must not reach kill, which would signal the test's
  // own process group.
  pid_t pid;
  ~DaemonReaper() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

TEST(CliTest, RefusedBeforeAnyDaemonIsReached) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The rows cover different rules: an upper limit, an exact count, a minimum, a command without
  // arguments, an unknown flag and an unknown command. For ps with a and b, two words exceed the
  // limit of one.
  const Case cases[] = {
      {{"ps", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"search"}, "accepts 1 arg(s), received 0"},
      {{"ask"}, "requires at least 1 arg(s), only received 0"},
      {{"config", "set"}, "requires at least 1 arg(s), only received 0"},
      {{"validate", "extra"}, "unknown command \"extra\" for \"zorvel validate\""},
      {{"ps", "--bogus"}, "unknown flag: --bogus"},
      {{"nosuch"}, "unknown command \"nosuch\" for \"zorvel\""},
  };
  // One environment for all the runs, so the two checks at the end of the test speak for every
  // command above them.
  UserEnv u;
  for (const auto& c : cases) {
    const CliRun r = runCli(u, c.args);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.out, "") << c.error;
    EXPECT_EQ(firstLine(r.err), "Error: " + c.error);
    EXPECT_NE(r.err.find("\nUsage:\n"), std::string::npos) << r.err;
  }
  // exec checks its JSON before anything else.
  const CliRun bad = runCli(u, {"exec", "fs.read_file", "{not json"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  // Searching backwards from position 0 can match just at the start, which makes this a prefix
  // test. The parser's own wording after the colon is left open.
  EXPECT_EQ(firstLine(bad.err).rfind("Error: invalid JSON arguments: ", 0), 0u) << bad.err;
  // down alone shows its help and succeeds.
  const CliRun down = runCli(u, {"down"});
  EXPECT_EQ(down.status, 0);
  EXPECT_NE(down.out.find("Usage:\n  zorvel down [servers...] [flags]\n"), std::string::npos);

  // A started daemon writes its output under logs in the working directory, so a missing directory
  // shows that none was launched.
  EXPECT_FALSE(std::filesystem::exists(u.cwd.Join("logs"))) << "no daemon was started";
  EXPECT_FALSE(std::filesystem::exists(u.SocketPath()));
}

TEST(CliTest, RequestsEachCommandSends) {
  UserEnv u;
  // The canned replies are minimal. reload and config.show have no entry and get a reply without a
  // result, which is enough because this test looks at requests and not at exit statuses.
  RecordingEndpoint ep(u.SocketPath(),
                       {{"ps", constant("[]")},
                        {"tools", constant("[]")},
                        {"search", constant("[]")},
                        {"up", constant(R"({"status":"ok","started":[],"errors":[]})")},
                        {"down", constant(R"({"status":"ok"})")},
                        {"load", constant("{}")},
                        {"refresh", constant("{}")},
                        {"validate", constant(R"({"server_count":0,"errors":[]})")},
                        {"index", constant("{}")},
                        {"ask", constant("{}")},
                        {"exec", constant(R"({"content":[]})")},
                        {"graph.build", constant("{}")},
                        {"graph.show", constant("{}")},
                        {"graph.neighbors", constant("{}")},
                        {"config.update", constant(R"({"status":"ok","updated":[],"message":"m"})")}});
  struct Case {
    std::vector<std::string> args;
    std::string method;
    // "{}" and "-" are different expectations: the first is a params member holding an empty
    // object, the second a request without that member.
    std::string params;  // compact JSON; "-" for none
  };
  const Case cases[] = {
      {{"ps"}, "ps", "{}"},
      {{"ps", "fs", "-v"}, "ps", R"({"server":"fs","verbose":1})"},
      {{"tools", "--json"}, "tools", R"({"verbose":true})"},
      {{"tools", "fs", "-a"}, "tools", R"({"all":true,"server":"fs"})"},
      {{"search", "q"}, "search", R"({"query":"q","top_k":10})"},
      {{"search", "q", "--semantic", "0", "-k", "0"}, "search", R"({"query":"q","semantic_ratio":0})"},
      {{"search", "q", "--semantic", "0.8", "--threshold", "0.3"}, "search",
       R"({"query":"q","score_threshold":0.3,"semantic_ratio":0.8,"top_k":10})"},
      {{"up", "a", "b", "--lazy"}, "up", R"({"lazy":true,"servers":["a","b"]})"},
      {{"up"}, "up", "{}"},
      {{"down", "--all"}, "down", "{}"},
      {{"down", "fs", "github"}, "down", R"({"servers":["fs","github"]})"},
      {{"load", "fs"}, "load", R"({"servers":["fs"]})"},
      {{"refresh"}, "refresh", "{}"},
      {{"reload"}, "reload", "-"},
      {{"validate"}, "validate", "{}"},
      {{"index", "--all", "--rebuild", "--vector"}, "index",
       R"({"all":true,"enable_vector":true,"rebuild":true})"},
      {{"index", "fs"}, "index", R"({"servers":["fs"]})"},
      {{"ask", "find x", "more", "-k", "3"}, "ask", R"({"query":"find x","skip_llm":false,"top_k":3})"},
      {{"ask", "q", "--skip-llm"}, "ask", R"({"query":"q","skip_llm":true,"top_k":5})"},
      {{"exec", "fs.read_file"}, "exec", R"({"args":null,"tool":"fs.read_file"})"},
      {{"exec", "fs.read_file", R"({"path":"a<b"})", "ignored"}, "exec",
       R"({"args":{"path":"a\u003cb"},"tool":"fs.read_file"})"},
      {{"graph", "build"}, "graph.build", "-"},
      {{"graph", "show"}, "graph.show", "-"},
      {{"graph", "neighbors", "fs.x"}, "graph.neighbors", R"({"tool":"fs.x"})"},
      {{"config", "show"}, "config.show", "-"},
      {{"config", "set", "llm.enabled=true", "llm.model=m", "gateway.cors=false"}, "config.update",
       R"({"updates":{"gateway":{"cors":false},"llm":{"enabled":true,"model":"m"}}})"},
      {{"daemon", "status"}, "ps", "{}"},
  };
  for (const auto& c : cases) {
    ep.Clear();
    const CliRun r = runCli(u, c.args);
    // That phrase opens the auto-start message; seeing it would mean that the client did not find
    // the endpoint.
    EXPECT_EQ(r.out.find("Daemon not running"), std::string::npos) << c.args[0];
    const auto reqs = ep.Requests();
    // Exactly one request is required, so an extra probe before the real call would fail here. It
    // is an assertion because the following lines index the first element.
    ASSERT_EQ(reqs.size(), 1u) << c.args[0] << " " << r.err;
    EXPECT_EQ(reqs[0]["jsonrpc"], "2.0");
    EXPECT_EQ(reqs[0]["method"], c.method);
    // Each row runs a new process that sends a single request, so the id is 1 every time.
    EXPECT_EQ(reqs[0]["id"], 1);
    const std::string params = reqs[0].contains("params") ? base::CompactJSON(reqs[0]["params"]) : "-";
    EXPECT_EQ(params, c.params) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
  }
}

TEST(CliTest, PrintsAnswersAndErrors) {
  UserEnv u;
  RecordingEndpoint ep(
      u.SocketPath(),
      {{"config.show", constant(R"({"daemon":{"mode":"local"},"gateway":{"enabled":false}})")},
       {"config.update",
        constant(R"({"status":"ok","updated":["gateway.cors"],"message":"Config saved successfully"})")},
       {"exec", constant(R"({"rpc_error":"tool \"x\" not found"})")},
       {"ps", constant(R"([{"name":"fs","state":"running","tool_count":1}])")},
       {"up", constant(R"({"status":"partial","started":[],"errors":["fs: boom"]})")}});

  // The values come from the endpoint's answer, and my.yml, which does not exist, shows up just in
  // the last line. The answer has no llm section, hence "(not configured)".
  CliRun r = runCli(u, {"--config", "my.yml", "config", "show"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "=== Daemon ===\n  mode:  local\n\n=== Gateway ===\n  enabled:  false\n\n"
            "=== LLM ===\n  (not configured)\n\nConfig file: my.yml\n");

  r = runCli(u, {"config", "set", "gateway.cors=true"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Config updated successfully!\nConfig saved successfully\n");
  EXPECT_EQ(r.err, "");

  r = runCli(u, {"config", "set", "novalue"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(firstLine(r.err), "Error: invalid format: novalue (expected key=value)");

  // exec reports its failure itself, then the parser does: twice.
  r = runCli(u, {"exec", "x"});
  EXPECT_EQ(r.status, 1);
  const std::string line = "Error: RPC error -32000: tool \"x\" not found\n";
  // Compares exactly twice the length of the line, which leaves out whatever follows the two
  // errors.
  EXPECT_EQ(r.err.substr(0, 2 * line.size()), line + line) << r.err;

  // The server count is the length of the array that ps returned, here one entry.
  r = runCli(u, {"daemon", "status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Daemon is running\nServers: 1\nWeb UI: http://localhost:18423/\n");

  // The answer says "partial", yet nothing is listed as started, so the command fails. The entry
  // in errors is printed as a warning ahead of the final error.
  r = runCli(u, {"up"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.substr(0, r.err.find("Usage:")),
            "Warning: fs: boom\nError: all servers failed to start\n");

  // The endpoint answers on the socket, and that is enough for the client to treat a daemon as
  // running.
  r = runCli(u, {"daemon", "start"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(firstLine(r.err), "Error: daemon is already running");
}

// config set knows the keys the daemon applies: any other is refused
// before anything is sent (a typo never looks like a success), and keys a
// daemon answers it did not apply are named.
TEST(CliTest, ConfigSetRefusesUnknownKeysAndNamesIgnoredOnes) {
  UserEnv u;
  // A daemon that knows no llm.model (one of another version).
  auto answer = [](const Json& req) {
    // Builds the reply from the request itself: updates with gateway.cors and llm.model yield the
    // list ["gateway.cors"]. The client has to notice by comparison that llm.model is absent from
    // it.
    Json updated = Json::array();
    const Json& updates = req["params"]["updates"];
    for (auto sec = updates.begin(); sec != updates.end(); ++sec) {
      if (!sec->is_object()) continue;
      for (auto kv = sec->begin(); kv != sec->end(); ++kv) {
        const std::string name = sec.key() + "." + kv.key();
        if (name != "llm.model") updated.push_back(name);
      }
    }
    return Json{{"status", "ok"}, {"updated", updated}, {"message", "Config saved successfully"}};
  };
  RecordingEndpoint ep(u.SocketPath(), {{"config.update", answer}});
  // The full list of settable keys in the order the client prints it; a key added to the client
  // has to be added here as well.
  const std::string settable =
      " (settable: daemon.auto_stop_after_init, gateway.bind, gateway.cors, gateway.enabled, "
      "llm.api_key, llm.base_url, llm.enabled, llm.model)";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err_first_line;
    // Zero shows that the refusal came from the client, since a listening endpoint would have
    // recorded a request.
    std::size_t requests;
  };
  // One unknown key refuses the whole command: llm.model=m beside a bad key sends nothing. With
  // two known keys and one ignored, the command succeeds with a warning; when the sole key is
  // ignored, it fails with status 1.
  const Case cases[] = {
      {{"gateway.enable=true"}, 1, "", "Error: unknown setting: gateway.enable" + settable, 0},
      {{"llm.model=m", "daemon.default_idle_timeout=10m"}, 1, "",
       "Error: unknown setting: daemon.default_idle_timeout" + settable, 0},
      {{"version=2"}, 1, "", "Error: unknown setting: version" + settable, 0},
      {{"llm=x", "llm.model=y"}, 1, "", "Error: unknown setting: llm" + settable, 0},
      {{"a.b.c=1"}, 1, "", "Error: unknown setting: a.b.c" + settable, 0},
      {{"gateway.cors=true", "llm.enabled=false"}, 0,
       "Config updated successfully!\nConfig saved successfully\n", "", 1},
      {{"gateway.cors=true", "llm.model=m"}, 0,
       "Config updated successfully!\nConfig saved successfully\n",
       "Warning: the daemon ignored llm.model", 1},
      {{"llm.model=m"}, 1, "", "Error: no setting was applied: the daemon ignored llm.model", 1},
  };
  for (const auto& c : cases) {
    ep.Clear();
    std::vector<std::string> args = {"config", "set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliRun r = runCli(u, args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(firstLine(r.err), c.err_first_line) << c.args[0];
    EXPECT_EQ(ep.Requests().size(), c.requests) << c.args[0];
  }
}

TEST(CliTest, NoDaemon) {
  // Neither command starts a daemon. Asking for the status of an absent one succeeds, while
  // stopping it is an error.
  UserEnv u;
  CliRun r = runCli(u, {"daemon", "status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Daemon is not running\n");
  r = runCli(u, {"daemon", "stop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(firstLine(r.err), "Error: daemon is not running");
}

// Without a settings file the started daemon cannot come up; its own
// output lands in ./logs/zorvel.log, and it never got --config.
TEST(CliTest, AutoStartOfADaemonThatCannotStart) {
  UserEnv u;
  const CliRun r = runCli(u, {"--config", "x.yml", "ps"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("Daemon not running, starting...\nDaemon started (PID: ", 0), 0u) << r.out;
  EXPECT_EQ(firstLine(r.err).rfind("Error: daemon started but not responding after 1 second: ", 0), 0u)
      << r.err;
  const std::string log = u.cwd.Join("logs/zorvel.log");
  // Polled because the daemon is a separate process whose output need not be in the file at the
  // moment the client exits.
  ASSERT_TRUE(WaitFor([&] { return testing::ReadFile(log).find("failed to load config") != std::string::npos; }))
      << testing::ReadFile(log);
  EXPECT_EQ(testing::ReadFile(log).find("x.yml"), std::string::npos);
}

// A daemon that takes longer than the first second to listen (a loaded
// machine) is waited for while it lives, not reported as not responding.
TEST(CliTest, AutoStartWaitsForADaemonStillStarting) {
  UserEnv u;
  testing::WriteFile(u.cwd.Join("zorvel.yml"),
                     "version: \"1\"\ndaemon:\n  mode: local\n  server_path: ./mcpserver.json\n"
                     "  log_dir: ./logs\n");
  testing::WriteFile(u.cwd.Join("mcpserver.json"), R"({"mcpServers":{}})");
  // The client starts the daemon beside itself: here, one that waits first.
  const std::string bin = u.cwd.Join("bin");
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(testing::ZorvelBinary(), bin + "/zorvel");
  // Two seconds is longer than the first second the client allows. exec replaces the shell under
  // the same pid, so the process that the client watches becomes the daemon, and "$@" hands on the
  // client's arguments.
  testing::WriteFile(bin + "/zorvel-daemon",
                     "#!/bin/sh\nsleep 2\nexec '" + testing::DaemonBinary() + "' \"$@\"\n");
  ::chmod((bin + "/zorvel-daemon").c_str(), 0755);
  const CliRun r = runCli(u, {"ps"}, bin + "/zorvel");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("NAME"), std::string::npos) << r.out;
  // Stops the daemon through the copied client as well, so that it does not keep running after the
  // test.
  EXPECT_EQ(runCli(u, {"daemon", "stop"}, bin + "/zorvel").status, 0);
}

// The version, as a flag and as a command; the root alone shows its help,
// and an unknown word after it is still an error. None needs a daemon.
TEST(CliTest, VersionAndTheRootAlone) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_prefix, err_prefix;
  };
  const std::string version = std::string("zorvel version ") + ZORVEL_VERSION_TEXT + "\n";
  const std::vector<Case> cases = {
      {{"--version"}, 0, version, ""},
      {{"version"}, 0, version, ""},
      {{}, 0, "zorvel manages the MCP servers of one user", ""},
      {{"nope"}, 1, "", "Error: unknown command \"nope\" for \"zorvel\"\n"},
      {{"version", "x"}, 1, "", "Error: unknown command \"x\" for \"zorvel version\"\n"},
  };
  for (const auto& c : cases) {
    UserEnv u;
    const CliRun r = runCli(u, c.args);
    const std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << name << ": " << r.err;
    EXPECT_EQ(r.out.rfind(c.out_prefix, 0), 0u) << name << ": " << r.out;
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << name << ": " << r.err;
    // An empty prefix matches any text, so the check above proves nothing for the successful rows.
    // They must leave standard error entirely empty.
    if (c.err_prefix.empty()) {
      EXPECT_EQ(r.err, "") << name;
    }
    EXPECT_EQ(r.out.find("Daemon"), std::string::npos) << name;
  }
}

// The auto-start's error says why the daemon it started exited, from the
// daemon's own error, and only from this start's.
TEST(CliTest, AutoStartReportsWhyTheDaemonExited) {
  struct Case {
    std::string name;
    std::optional<std::string> settings;  // ./zorvel.yml; none: no file
    std::string reason;
  };
  // Broken settings are matched up to the common prefix, because the text after it comes from the
  // parser.
  const std::vector<Case> cases = {
      {"no settings", std::nullopt,
       "failed to load config: no config file found (searched: ./zorvel.yml, "
       "~/.zorvel/zorvel.yml)"},
      {"broken settings", "daemon: [unclosed\n", "failed to load config: "},
  };
  for (const auto& c : cases) {
    UserEnv u;
    if (c.settings) testing::WriteFile(u.cwd.Join("zorvel.yml"), *c.settings);
    // An earlier daemon's error in the same output file is not this one's.
    ::mkdir(u.cwd.Join("logs").c_str(), 0755);
    testing::WriteFile(u.cwd.Join("logs/zorvel.log"), "Error: an older failure\n");
    const CliRun r = runCli(u, {"ps"});
    EXPECT_EQ(r.status, 1) << c.name;
    const std::string line = firstLine(r.err);
    // The line joins three parts: the failed connect, the daemon's exit status and its own error.
    // The socket file is missing because the daemon exited without listening.
    const std::string want =
        "Error: daemon started but not responding after 1 second: connect " + u.SocketPath() +
        ": no such file or directory; the daemon exited with status 1: " + c.reason;
    EXPECT_EQ(line.rfind(want, 0), 0u) << c.name << ": " << r.err;
    EXPECT_EQ(line.find("older"), std::string::npos) << c.name;
  }
}

// A real daemon: started on demand by the first command, reached at once
// by the next, stopped by `daemon stop`.
TEST(CliTest, AutoStartsARealDaemon) {
  UserEnv u;
  testing::WriteFile(u.cwd.Join("zorvel.yml"), "daemon:\n  mode: local\n");
  testing::WriteFile(u.cwd.Join("mcpserver.json"), R"({"mcpServers":{}})");
  CliRun r = runCli(u, {"ps"});
  const pid_t pid = startedPid(r.out);
  // Set up before the checks, so the daemon is killed at the end of the test even if the stop
  // command fails.
  const DaemonReaper reaper{pid};
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Daemon not running, starting...\nDaemon started (PID: ", 0), 0u) << r.out;
  // With no servers the table is its header alone, each column as wide as its title.
  EXPECT_NE(r.out.find("NAME  TYPE  STATE  TOOLS  UPTIME  LAST ACTIVE\n"), std::string::npos) << r.out;

  r = runCli(u, {"daemon", "status"});
  EXPECT_EQ(r.out, "Daemon is running\nServers: 0\nWeb UI: http://localhost:18423/\n");
  r = runCli(u, {"daemon", "stop"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Daemon stopped\n");
  // Signal 0 delivers nothing and just asks whether the process exists. The poll allows for a
  // daemon that is still exiting after the client has returned, and a pid of 0 makes it fail
  // instead of probing the test's own process group.
  EXPECT_TRUE(WaitFor([&] { return pid > 0 && ::kill(pid, 0) != 0; }, std::chrono::seconds(10)));
  // The message shows that the daemon went through its own shutdown.
  EXPECT_NE(testing::ReadFile(u.cwd.Join("logs/zorvel.log")).find("Shutting down daemon..."),
            std::string::npos);
}

TEST(CliTest, Logs) {
  UserEnv u;
  CliRun r = runCli(u, {"logs", "myserver"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(firstLine(r.err), "Error: log file not found: logs/myserver.log");

  std::filesystem::create_directories(u.cwd.Join("logs"));
  // The last line has no newline, and the viewer must print it as it is, without adding one.
  testing::WriteFile(u.cwd.Join("logs/myserver.log"), "one\ntwo\nno newline");
  r = runCli(u, {"logs", "myserver"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "one\ntwo\nno newline");
}

TEST(CliTest, LogsFollowAppendedLinesAndAReplacedFile) {
  UserEnv u;
  std::filesystem::create_directories(u.cwd.Join("logs"));
  const std::string path = u.cwd.Join("logs/zorvel.log");
  testing::WriteFile(path, "old line\n");
  // Without a server name the viewer reads logs/zorvel.log. This command does not end by itself,
  // so the test reads with Pump and the destructor kills it.
  Cli tail(u, {"logs", "-f"});
  // Opens by name on each call, so after the rename below it writes to the new file. Without
  // O_CREAT a missing file fails instead of being created.
  auto append = [&](const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  };
  // Pumps while it waits and searches everything printed so far, so each awaited text must differ
  // from earlier output.
  auto seen = [&](const std::string& text) {
    return WaitFor([&] {
      tail.Pump(std::chrono::milliseconds(20));
      return tail.Out().find(text) != std::string::npos;
    });
  };
  // Following starts at the end: lines added after it started are shown
  // (retried, since the follower may not have reached the end yet).
  for (int i = 0; i < 20 && tail.Out().find("appended") == std::string::npos; ++i) {
    append("appended " + std::to_string(i) + "\n");
    seen("appended");
  }
  ASSERT_TRUE(seen("appended")) << tail.Out();
  EXPECT_EQ(tail.Out().find("old line"), std::string::npos);

  // A line written in two pieces comes out whole.
  append("half ");
  append("and half\n");
  ASSERT_TRUE(seen("half and half\n")) << tail.Out();

  // Replaced: the new file is followed from its beginning.
  const std::string fresh = u.cwd.Join("logs/new.tmp");
  // Written under another name and then renamed, so the path switches in one step to a different
  // file that is already complete.
  testing::WriteFile(fresh, "first of new file\n");
  ASSERT_EQ(::rename(fresh.c_str(), path.c_str()), 0);
  ASSERT_TRUE(seen("first of new file\n")) << tail.Out();
  // Shows that following goes on in the new file, beyond what it held when it took over the name.
  append("second of new file\n");
  ASSERT_TRUE(seen("second of new file\n")) << tail.Out();
}

// Masks off the file type: a regular file with st_mode 0100600 gives 0600. A missing file gives 0,
// which fails a comparison with 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A home without settings, as a new user has it. The auto-start's error
// says how to make the file; config init makes it without a daemon
// (commented, owner-only, read by the loader as its defaults, with an
// empty definitions file when there is none), never overwrites it, and the
// next command starts a daemon that uses it.
TEST(CliTest, ConfigInitInASettingsLessHome) {
  struct Case {
    std::string name;
    bool global;
  };
  for (const Case& c : {Case{"here", false}, Case{"global", true}}) {
    SCOPED_TRACE(c.name);
    UserEnv u;
    // The client prints its working directory with symbolic links resolved, so the expected path
    // is resolved too. The home path is expected exactly as HOME gives it.
    const std::string cwd = std::filesystem::canonical(u.cwd.path()).string();
    const std::string dir = c.global ? u.home.path() + "/.zorvel" : cwd;
    const std::string settings = dir + "/zorvel.yml";
    const std::string defs = dir + "/mcpserver.json";
    // Global: definitions already there are kept as they are.
    const std::string own_defs = R"({"mcpServers":{"x":{"command":"sh"}}})";
    if (c.global) {
      std::filesystem::create_directories(dir);
      testing::WriteFile(defs, own_defs);
    }

    CliRun r = runCli(u, {"ps"});
    EXPECT_EQ(r.status, 1);
    // Searched as one piece across line breaks, which fixes the suggestion between the error and
    // the usage text.
    EXPECT_NE(r.err.find("; the daemon exited with status 1: failed to load config: no config file "
                         "found (searched: ./zorvel.yml, ~/.zorvel/zorvel.yml)\n\nSuggestion: create "
                         "one with `zorvel config init` (./zorvel.yml) or `zorvel config init "
                         "--global` (~/.zorvel/zorvel.yml)\nUsage:"),
              std::string::npos)
        << r.err;

    // A mistyped key starts no daemon.
    r = runCli(u, {"config", "set", "gateway.enable=true"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(firstLine(r.err).rfind("Error: unknown setting: gateway.enable (settable: ", 0), 0u) << r.err;

    std::vector<std::string> init = {"config", "init"};
    if (c.global) init.push_back("--global");
    r = runCli(u, init);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Created " + settings + "\n" + (c.global ? "Using the existing " : "Created ") +
                         defs + "\nNext: add servers to " + defs + ", then run: zorvel up\n");
    EXPECT_FALSE(std::filesystem::exists(u.SocketPath())) << "init needs no daemon";
    EXPECT_EQ(modeOf(settings), 0600u);
    // With --global no settings file may appear in the working directory.
    EXPECT_EQ(std::filesystem::exists(u.cwd.Join("zorvel.yml")), !c.global);
    EXPECT_EQ(testing::ReadFile(defs), c.global ? own_defs : "{\n  \"mcpServers\": {}\n}\n");

    // The file holds the defaults the daemon assumes without it.
    const std::string text = testing::ReadFile(settings);
    EXPECT_NE(text.find("\n# llm:\n"), std::string::npos) << "commented";
    auto loaded = config::ParseZorvelConfig(text);
    ASSERT_TRUE(loaded) << loaded.error().Text();
    // Defaults are filled in on both sides, so a setting left out of the file equals the same
    // setting written with its default value.
    loaded->setDefaults();
    config::ZorvelConfig want;
    want.setDefaults();
    // Version and the definitions path are set after the defaults, as the two values in which the
    // generated file may differ from them.
    want.Version = "1";
    want.Daemon.ServerPath = c.global ? "~/.zorvel/mcpserver.json" : "./mcpserver.json";
    EXPECT_TRUE(*loaded == want) << config::EncodeZorvelConfig(*loaded);

    // Never overwritten: a line of the user's own stays.
    std::ofstream(settings, std::ios::app) << "# mine\n";
    r = runCli(u, init);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(firstLine(r.err), "Error: settings file already exists: " + settings);
    EXPECT_EQ(testing::ReadFile(settings), text + "# mine\n");
    EXPECT_EQ(modeOf(settings), 0600u);

    // The next command starts a daemon that uses both files.
    r = runCli(u, {"validate"});
    const pid_t pid = startedPid(r.out);
    const DaemonReaper reaper{pid};
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("Validating ") + (c.global ? "1" : "0") +
                         " servers...\n\n✓ Configuration is valid\n"),
              std::string::npos)
        << r.out;

    // Refused keys leave the file as it is; every settable key is one the
    // daemon applies.
    r = runCli(u, {"config", "set", "llm.model=m", "gateway.enable=true"});
    // llm.model=m is a valid key, but the mistyped one beside it keeps both from being written.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(testing::ReadFile(settings), text + "# mine\n");
    // These are the eight settable keys in one command. An empty standard error means that the
    // daemon reported none of them as ignored.
    r = runCli(u, {"config", "set", "daemon.auto_stop_after_init=false", "gateway.bind=127.0.0.1:18499",
                   "gateway.cors=false", "gateway.enabled=false", "llm.api_key=k",
                   "llm.base_url=http://127.0.0.1:9/v1", "llm.enabled=false", "llm.model=m"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Config updated successfully!\nConfig saved successfully\n");
    EXPECT_EQ(r.err, "");
    // The file has been rewritten with new values, an API key among them, and must still be
    // readable by its owner alone.
    EXPECT_EQ(modeOf(settings), 0600u);
    EXPECT_NE(testing::ReadFile(settings).find("model: m"), std::string::npos);

    EXPECT_EQ(runCli(u, {"daemon", "stop"}).status, 0);
    EXPECT_TRUE(WaitFor([&] { return pid > 0 && ::kill(pid, 0) != 0; }, std::chrono::seconds(10)));
  }
}

}  // namespace
}  // namespace zorvel
