// Starting many servers at once (up, load, refresh, reload) and what a
// failed start leaves behind (ps, the CLI, REST), with the real binaries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "base/timefmt.h"
#include "e2e/daemon_fixture.h"
#include "e2e/gateway_client.h"

namespace zorvel::testing {
namespace {

using base::Json;
using namespace std::chrono_literals;

// The [received, answered] times of every initialize the servers logged.
std::vector<std::pair<long long, long long>> readStarts(const std::string& file) {
  std::vector<std::pair<long long, long long>> out;
  std::ifstream in(file);
  long long a = 0, b = 0;
  while (in >> a >> b) out.emplace_back(a, b);
  return out;
}

// The largest number of those intervals that were open at one moment.
int maxOverlap(const std::vector<std::pair<long long, long long>>& starts) {
  std::vector<std::pair<long long, int>> events;
  for (const auto& [a, b] : starts) {
    events.emplace_back(a, +1);
    events.emplace_back(b, -1);
  }
  // At one millisecond an end comes before a begin: touching is no overlap.
  std::sort(events.begin(), events.end());
  int open = 0, most = 0;
  for (const auto& [t, d] : events) {
    open += d;
    most = std::max(most, open);
  }
  return most;
}

// count servers "s0".."s<count-1>" that each take delay_ms to answer
// initialize and log their starts to log.
Json slowServers(int count, int delay_ms, const std::string& log) {
  Json j = Json::object();
  for (int i = 0; i < count; ++i) {
    j["s" + std::to_string(i)] = DaemonFixture::TestServer(
        {"--no-builtins", "--tool", "t:", "--init-delay", std::to_string(delay_ms), "--start-log",
         log});
  }
  return j;
}

// Up, load and refresh each start ten slow servers side by side, never more
// than eight at once; the answers stay as they were.
TEST(ConcurrentStartsTest, UpLoadAndRefreshStartSideBySideEightAtMost) {
  DaemonFixture d;
  const std::string log = d.WorkDir() + "/starts.log";
  ASSERT_TRUE(d.StartWith(slowServers(10, 700, log))) << d.Stderr();

  struct Case {
    const char* method;
    const char* params;
  };
  // load first (nothing cached yet, so it starts every server), then
  // refresh (which drops the cache entries), then up.
  const Case cases[] = {{"load", "{}"}, {"refresh", "{}"}, {"up", "{}"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    std::remove(log.c_str());
    const Json answer = d.MustCall(c.method, c.params);
    const auto starts = readStarts(log);
    ASSERT_EQ(starts.size(), 10u) << answer;
    const int overlap = maxOverlap(starts);
    EXPECT_GE(overlap, 2) << "the starts ran one after the other";
    EXPECT_LE(overlap, 8);
    if (std::string(c.method) == "up") {
      EXPECT_EQ(answer["status"], "ok");
      EXPECT_EQ(answer["started"], Json::array({"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7",
                                                "s8", "s9"}));
    } else {
      EXPECT_EQ(answer["failed"], Json::object());
      EXPECT_EQ(answer["loaded"].size(), 10u);
    }
  }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(d.StateOf("s" + std::to_string(i)), "running");
}

// Named servers keep the order they were named in, with the failures
// between them, however the starts finish.
TEST(ConcurrentStartsTest, UpAnswersInTheOrderNamed) {
  DaemonFixture d;
  Json defs = Json::object();
  defs["slow"] = DaemonFixture::TestServer({"--init-delay", "600"});
  defs["bad"] = DaemonFixture::TestServer({"--fail-initialize"});
  defs["quick"] = DaemonFixture::TestServer();
  ASSERT_TRUE(d.StartWith(defs)) << d.Stderr();
  const Json up = d.MustCall("up", R"({"servers":["slow","bad","quick","nope"]})");
  EXPECT_EQ(up["status"], "partial");
  EXPECT_EQ(up["started"], Json::array({"slow", "quick"}));
  ASSERT_EQ(up["errors"].size(), 2u) << up;
  EXPECT_EQ(up["errors"][0].get<std::string>().rfind("bad: ", 0), 0u) << up;
  EXPECT_EQ(up["errors"][1].get<std::string>().rfind("nope: ", 0), 0u) << up;
}

// A reload starts the new servers side by side and names each one that
// failed, over IPC and in the CLI's output.
TEST(ConcurrentStartsTest, ReloadStartsSideBySideAndReportsFailures) {
  DaemonFixture d;
  const std::string log = d.WorkDir() + "/starts.log";
  ASSERT_TRUE(d.StartWith(Json::object())) << d.Stderr();
  EXPECT_EQ(base::CompactJSON(d.MustCall("reload", "{}")), R"({"status":"ok"})");

  Json defs = slowServers(3, 700, log);
  defs["broken"] = DaemonFixture::TestServer({"--fail-initialize"});
  d.WriteServers(defs);
  const Json answer = d.MustCall("reload", "{}");
  EXPECT_EQ(answer["status"], "partial");
  EXPECT_EQ(answer["started"], Json::array({"s0", "s1", "s2"}));
  ASSERT_EQ(answer["errors"].size(), 1u) << answer;
  EXPECT_EQ(answer["errors"][0].get<std::string>().rfind("broken: ", 0), 0u) << answer;
  EXPECT_GE(maxOverlap(readStarts(log)), 2) << "the reload started one after the other";
  EXPECT_TRUE(d.WaitForLog("Config reload complete: 4 servers started, 0 servers stopped"));

  // The CLI prints each failure as `up` does, and what did start.
  d.MustCall("down", R"({"servers":["s0"]})");
  std::remove(log.c_str());
  ASSERT_EQ(d.RunOnce({"reload"}, "reload"), 0) << d.ErrorOutput("reload");
  EXPECT_EQ(d.Output("reload"), "Started: s0\nConfiguration reloaded, 1 server(s) failed\n");
  EXPECT_EQ(d.ErrorOutput("reload").rfind("Warning: broken: ", 0), 0u) << d.ErrorOutput("reload");

  // Only failures: the command fails as `up` does.
  ASSERT_EQ(d.RunOnce({"reload"}, "reload2"), 1) << d.Output("reload2");
  EXPECT_EQ(d.Output("reload2"), "");
  EXPECT_NE(d.ErrorOutput("reload2").find("Warning: broken: "), std::string::npos);
  EXPECT_NE(d.ErrorOutput("reload2").find("Error: all servers failed to start"), std::string::npos)
      << d.ErrorOutput("reload2");
}

// A failed start is kept, with its time, and shown by ps (JSON and -v),
// REST and the console's list, until a start of that server succeeds. A
// server that writes text other than JSON on its output has that line
// quoted, cut to 200 bytes.
TEST(ConcurrentStartsTest, LastStartErrorIsKeptAndShown) {
  DaemonFixture d;
  const std::string banner = "Weather server v1.2 listening on stdio " + std::string(300, 'x');
  const std::string fail_file = d.WorkDir() + "/refuse";
  WriteFile(fail_file, "1");
  Json defs = Json::object();
  defs["noisy"] = DaemonFixture::TestServer({"--stdout-line", banner, "--initialize-reply", "ok"});
  defs["flaky"] = DaemonFixture::TestServer({"--fail-initialize-if", fail_file});
  defs["good"] = DaemonFixture::TestServer();
  d.WriteSettings(DaemonFixture::Settings() + GatewaySection());
  d.WriteServers(defs);
  ASSERT_TRUE(d.Start()) << d.Stderr();
  const int port = GatewayPort(d.Stdout());
  ASSERT_GT(port, 0) << d.Stdout();

  const Json up = d.MustCall("up", "{}");
  EXPECT_EQ(up["started"], Json::array({"good"})) << up;
  const std::string quoted = "\"" + banner.substr(0, 200) + "\"";
  const std::string noisy_error =
      up["errors"][1].get<std::string>();  // "flaky" comes first by name
  EXPECT_NE(noisy_error.find("the server wrote non-JSON to its standard output: " + quoted + ")"),
            std::string::npos)
      << noisy_error;

  std::map<std::string, Json> ps;
  for (const auto& s : d.MustCall("ps", "{}")) ps[s["name"]] = s;
  EXPECT_EQ("noisy: " + ps["noisy"].value("last_error", ""), noisy_error);
  EXPECT_EQ(ps["noisy"]["state"], "stopped");
  EXPECT_NE(ps["flaky"].value("last_error", "").find("initialize refused on purpose"),
            std::string::npos)
      << ps["flaky"];
  EXPECT_TRUE(base::ParseRFC3339(ps["flaky"].value("last_error_at", ""))) << ps["flaky"];
  EXPECT_FALSE(ps["good"].contains("last_error")) << ps["good"];

  // The CLI: ps --json carries it; ps -v prints it under the table.
  ASSERT_EQ(d.RunOnce({"ps", "--json"}, "psjson"), 0) << d.ErrorOutput("psjson");
  EXPECT_NE(d.Output("psjson").find("\"last_error\": \"failed to connect to MCP server: "),
            std::string::npos)
      << d.Output("psjson");
  ASSERT_EQ(d.RunOnce({"ps", "-v"}, "psv"), 0) << d.ErrorOutput("psv");
  EXPECT_NE(d.Output("psv").find("\nflaky last start error ("), std::string::npos)
      << d.Output("psv");
  ASSERT_EQ(d.RunOnce({"ps"}, "ps"), 0);
  EXPECT_EQ(d.Output("ps").find("last start error"), std::string::npos) << d.Output("ps");

  // REST: one server, and the list the console draws its cards from.
  auto http = GatewayClient(port);
  auto one = http->Get("/api/v1/servers/flaky");
  ASSERT_TRUE(one) << httplib::to_string(one.error());
  EXPECT_NE(one->body.find("\"last_error\""), std::string::npos) << one->body;
  auto list = http->Get("/api/v1/servers");
  ASSERT_TRUE(list);
  auto parsed = base::ParseJSON(list->body);
  ASSERT_TRUE(parsed) << list->body;
  for (const auto& s : (*parsed)["servers"]) {
    EXPECT_EQ(s.contains("last_error"), s["name"] != "good") << s;
  }

  // A start that succeeds clears it.
  std::remove(fail_file.c_str());
  EXPECT_EQ(d.MustCall("up", R"({"servers":["flaky"]})")["status"], "ok");
  EXPECT_FALSE(d.MustCall("ps", R"({"server":"flaky"})").contains("last_error"));
}

// What `zorvel <args>` wrote to a terminal as its standard error, and to a
// file as its standard output, with its exit status (-1: killed at the
// bound).
struct TerminalRun {
  int status = -1;
  std::string terminal;
  std::string out;
};

TerminalRun runOnTerminal(const DaemonFixture& d, const std::vector<std::string>& args) {
  TerminalRun run;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
    return run;
  }
  const std::string slave = ::ptsname(master);
  const std::string out = d.WorkDir() + "/tty.out";
  std::vector<std::string> argv_s{ZorvelBinary()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = d.Environment();
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string dir = d.WorkDir();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    const int e = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int n = ::open("/dev/null", O_RDONLY);
    if (e < 0 || o < 0 || n < 0) ::_exit(127);
    ::dup2(n, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Read the terminal until the command has ended, within a bound.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int status = 0;
  bool ended = false;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN) != 0) {
      char buf[4096];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) run.terminal.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (ended) break;  // drained after the exit
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else {
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(master);
  run.out = ReadFile(out);
  return run;
}

// On a terminal, up of many servers, load and refresh draw their progress
// on standard error (done of total, the current one, elapsed time) and
// wipe it; what they print on standard output stays the same. Elsewhere
// they draw nothing (the other tests read their standard error whole).
TEST(ConcurrentStartsTest, ProgressOnATerminalOnly) {
  DaemonFixture d;
  ASSERT_TRUE(d.StartWith(slowServers(3, 300, d.WorkDir() + "/starts.log"))) << d.Stderr();
  struct Case {
    std::vector<std::string> args;
    std::string label;
    std::string out_start;
  };
  const Case cases[] = {
      {{"load"}, "Loading servers: ", ""},
      {{"refresh"}, "Refreshing servers: ", ""},
      {{"up", "--no-open"}, "Starting servers: ", "Started: s0, s1, s2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const TerminalRun tty = runOnTerminal(d, c.args);
    EXPECT_EQ(tty.status, 0) << tty.terminal;
    EXPECT_NE(tty.terminal.find(c.label + "3/3 done"), std::string::npos) << tty.terminal;
    EXPECT_NE(tty.terminal.find(c.label + "0/3 done"), std::string::npos) << tty.terminal;
    EXPECT_NE(tty.terminal.find(", s"), std::string::npos) << "no current server: " << tty.terminal;
    EXPECT_NE(tty.terminal.find("s)"), std::string::npos) << "no elapsed time: " << tty.terminal;
    // Wiped at the end.
    EXPECT_EQ(tty.terminal.substr(tty.terminal.size() - 4), "\r\033[K") << tty.terminal;
    ASSERT_EQ(d.RunOnce(c.args, "plain"), 0);
    EXPECT_EQ(d.ErrorOutput("plain"), "");
    EXPECT_EQ(tty.out, d.Output("plain"));
    EXPECT_EQ(tty.out.rfind(c.out_start, 0), 0u) << tty.out;
  }
  // One named server: no progress line.
  const TerminalRun one = runOnTerminal(d, {"up", "--no-open", "s0"});
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.terminal, "");
}

}  // namespace
}  // namespace zorvel::testing
