// The cost the daemon adds to a tool call, and its resident memory.
//
// Calls of the test server's echo tool made through a private daemon
// ("exec" over one IPC connection per client) beside the same calls made
// straight over one MCP session to the same kind of server, with 1 and 8
// concurrent clients; then the daemon's VmRSS with no servers and with 50
// running servers of 20 tools each. Figures are measured side by side in
// one run and printed with their ratio.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "bench_support.h"
#include "e2e/daemon_fixture.h"
#include "ipc/client.h"
#include "mcp/session.h"
#include "mcp/stdio_transport.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace {

using zorvel::bench::Figures;
using zorvel::bench::measure;

using zorvel::base::Json;
using Clock = std::chrono::steady_clock;

// User plus system CPU time of a process so far, in microseconds.
double cpuMicros(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold spaces) start at ") ".
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long vmRSSKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::shared_ptr<zorvel::mcp::Session> directSession() {
  using namespace zorvel;
  auto cmd = std::make_shared<platform::Command>(
      testing::TestServerBinary(), std::vector<std::string>{}, platform::CurrentEnvironment());
  mcp::StdioTransportOptions options;
  options.Command = cmd;
  auto session = mcp::Session::Connect(mcp::NewStdioTransport(options), std::nullopt);
  if (!session) {
    std::fprintf(stderr, "direct session: %s\n", session.error().Text().c_str());
    return nullptr;
  }
  return *session;
}

}  // namespace

int main() {
  using namespace zorvel;
  constexpr int kCalls = 2000;

  constexpr int kSpread = 8;
  testing::DaemonFixture d;
  Json servers = Json::object();
  servers["bench"] = testing::DaemonFixture::TestServer();
  for (int i = 0; i < kSpread; ++i)
    servers["bench" + std::to_string(i)] = testing::DaemonFixture::TestServer();
  d.WriteSettings(testing::DaemonFixture::Settings());
  d.WriteServers(servers);
  if (!d.Start()) {
    std::fprintf(stderr, "daemon did not start:\n%s\n", d.Stderr().c_str());
    return 1;
  }
  const long rss_empty = vmRSSKiB(d.Pid());
  if (!d.Call("up", Json::object())) return 1;

  auto session = directSession();
  if (!session) return 1;
  const Json args = Json::parse(R"({"text":"hello"})");
  Json exec = Json::object();
  exec["tool"] = "bench.echo";
  exec["args"] = args;

  auto via_daemon = [&]() -> std::function<bool()> {
    auto client = d.Connect();
    if (!client) return [] { return false; };
    std::shared_ptr<ipc::Client> c = std::move(*client);
    return [c, &exec] { return c->Call("exec", exec).has_value(); };
  };
  auto direct = [&]() -> std::function<bool()> {
    return [&] { return session->CallTool("echo", args, std::nullopt).has_value(); };
  };

  // The same 8 clients, each with a server of its own: tells queueing on the
  // one test-server child (it answers in order) from queueing in the daemon.
  std::atomic<int> next_daemon{0}, next_direct{0};
  std::vector<std::shared_ptr<mcp::Session>> spread_sessions;
  for (int i = 0; i < kSpread; ++i) {
    spread_sessions.push_back(directSession());
    if (!spread_sessions.back()) return 1;
  }
  auto via_daemon_spread = [&]() -> std::function<bool()> {
    Json e = exec;
    e["tool"] = "bench" + std::to_string(next_daemon++ % kSpread) + ".echo";
    auto client = d.Connect();
    if (!client) return [] { return false; };
    std::shared_ptr<ipc::Client> c = std::move(*client);
    return [c, e] { return c->Call("exec", e).has_value(); };
  };
  auto direct_spread = [&]() -> std::function<bool()> {
    auto s = spread_sessions[next_direct++ % kSpread];
    return [s, &args] { return s->CallTool("echo", args, std::nullopt).has_value(); };
  };

  // Warm both roads before measuring.
  measure(1, 200, via_daemon);
  measure(1, 200, direct);

  std::printf("%-28s %12s %12s %12s %12s %8s\n", "exec of echo", "daemon c/s", "direct c/s",
              "daemon p50", "direct p50", "ratio");
  for (int clients : {1, 8}) {
    const Figures a = measure(clients, kCalls / clients, via_daemon);
    const Figures b = measure(clients, kCalls / clients, direct);
    std::printf(
        "%-28s %12.0f %12.0f %10.1fus %10.1fus %8.2f  (daemon adds %.1f us at the median)\n",
        (std::to_string(clients) + " concurrent client(s)").c_str(), a.per_second, b.per_second,
        a.median_us, b.median_us, a.median_us / b.median_us, a.median_us - b.median_us);
  }
  {
    const double cpu0 = cpuMicros(d.Pid());
    const Figures a = measure(kSpread, kCalls / kSpread, via_daemon_spread);
    const double daemon_cpu = cpuMicros(d.Pid()) - cpu0;
    const Figures b = measure(kSpread, kCalls / kSpread, direct_spread);
    std::printf(
        "%-28s %12.0f %12.0f %10.1fus %10.1fus %8.2f  (daemon adds %.1f us at the median)\n",
        "8 clients, 8 servers", a.per_second, b.per_second, a.median_us, b.median_us,
        a.median_us / b.median_us, a.median_us - b.median_us);
    // On few cores the added latency is CPU the daemon spends per call
    // (both roads saturate the machine), not a wait in the daemon.
    std::printf("daemon CPU per call (8 clients, 8 servers): %.1f us, on %ld cores\n",
                daemon_cpu / kCalls, ::sysconf(_SC_NPROCESSORS_ONLN));
  }
  session->Close();
  for (auto& s : spread_sessions) s->Close();

  // 50 running servers of 20 tools each.
  Json many = Json::object();
  for (int i = 0; i < 50; ++i) {
    many["s" + std::to_string(i)] =
        testing::DaemonFixture::TestServer({"--no-builtins", "--tools", "20"});
  }
  d.WriteServers(many);
  auto up = d.Call("up", Json::object());
  if (!up || (*up)["started"].size() != 50) {
    std::fprintf(stderr, "up of 50 servers failed\n");
    return 1;
  }
  const long rss_many = vmRSSKiB(d.Pid());
  std::printf("daemon VmRSS: %ld KiB with no servers, %ld KiB with 50 servers x 20 tools (%.2fx)\n",
              rss_empty, rss_many, static_cast<double>(rss_many) / static_cast<double>(rss_empty));
  d.Stop();
  return 0;
}
