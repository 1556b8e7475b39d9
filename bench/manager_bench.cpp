// What the lifecycle manager adds to a server start, and how fast a tool
// name resolves.
//
// 100 starts and stops of the test server through the manager (spawn,
// handshake, tool listing, registration, cache write) beside 100 of the
// same spawns and handshakes made straight with the MCP client; medians
// and their ratio. Then the median Resolve time over a registry of 10,000
// tools (full names, unique bare names and ambiguous ones).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"
#include "daemon/catalogue/registry.h"
#include "daemon/lifecycle/lifecycle_manager.h"
#include "mcp/session.h"
#include "mcp/stdio_transport.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace {

using namespace zorvel;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

int benchStarts(int rounds) {
  testing::TempDir tmp;
  config::ZorvelConfig cfg;
  cfg.Daemon.ServerPath = tmp.Join("mcpserver.json");
  cfg.Daemon.LogDir = tmp.Join("logs");
  config::CacheConfig cache;
  cache.Enabled = true;
  cache.TTL = std::chrono::hours(24);
  cache.Directory = tmp.Join("cache");
  cfg.Daemon.Cache = cache;
  testing::WriteFile(cfg.Daemon.ServerPath,
                     base::CompactJSON(base::Json{
                         {"mcpServers", {{"fs", {{"command", testing::TestServerBinary()}}}}}}));
  auto lm = daemon::NewLifecycleManager(cfg);

  std::vector<double> managed, direct;
  for (int i = 0; i < rounds; ++i) {
    // Alternate the two so drift of the machine hits both alike.
    auto t0 = Clock::now();
    if (auto st = lm->StartServer(daemon::Context::Background(), "fs"); !st) {
      std::fprintf(stderr, "start failed: %s\n", st.error().Text().c_str());
      return 1;
    }
    managed.push_back(since(t0));
    (void)lm->StopServer(daemon::Context::Background(), "fs");

    t0 = Clock::now();
    auto cmd = std::make_shared<platform::Command>(
        testing::TestServerBinary(), std::vector<std::string>{}, platform::CurrentEnvironment());
    mcp::StdioTransportOptions so;
    so.Command = cmd;
    so.StderrPath = mcp::ServerLogPath(cfg.Daemon.LogDir, "fs");
    auto session = mcp::Session::Connect(mcp::NewStdioTransport(std::move(so)), std::nullopt);
    if (!session) {
      std::fprintf(stderr, "connect failed: %s\n", session.error().Text().c_str());
      return 1;
    }
    direct.push_back(since(t0));
    (*session)->Close();
  }
  const double m = median(managed), d = median(direct);
  std::printf(
      "start through the manager: median %.0f us (spawn, handshake, tools/list, cache write)\n", m);
  std::printf("direct spawn + handshake:  median %.0f us\n", d);
  std::printf("ratio manager/direct: %.2f (target <= 1.2)\n", d > 0 ? m / d : 0);
  return 0;
}

void benchResolve() {
  catalogue::ToolRegistry reg;
  constexpr int kServers = 100, kToolsEach = 100;  // 10,000 tools
  for (int s = 0; s < kServers; ++s) {
    std::vector<base::Json> tools;
    for (int t = 0; t < kToolsEach; ++t) {
      // Every tenth name is shared by all servers (an ambiguity marker).
      const std::string name = t % 10 == 0 ? "shared" + std::to_string(t)
                                           : "s" + std::to_string(s) + "_t" + std::to_string(t);
      tools.push_back(base::Json{{"name", name}});
    }
    reg.Register("srv" + std::to_string(s), tools);
  }
  struct Kind {
    const char* label;
    std::string name;
  };
  const std::vector<Kind> kinds = {{"full name", "srv57.s57_t33"},
                                   {"unique bare name", "s57_t33"},
                                   {"ambiguous bare name", "shared30"},
                                   {"unknown name", "nope"}};
  for (const Kind& k : kinds) {
    std::vector<double> ns;
    for (int i = 0; i < 2000; ++i) {
      const auto t0 = Clock::now();
      auto r = reg.Resolve(k.name);
      ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
      if (r.has_value() && k.name == "nope") std::fprintf(stderr, "unexpected resolution\n");
    }
    std::printf("Resolve with 10,000 tools, %s: median %.0f ns\n", k.label, median(ns));
  }
}

}  // namespace

int main() {
  if (int rc = benchStarts(100); rc != 0) return rc;
  benchResolve();
  return 0;
}
