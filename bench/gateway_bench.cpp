// What the HTTP gateway costs beside the local IPC socket.
//
// Through one private daemon with 20 defined servers: GET /health beside
// the cheapest IPC method (debug.status), GET /api/v1/servers beside the
// IPC catalogue (tools), and a call of the test server's echo through
// POST /api/v1/servers/{name}/tools/{tool} beside the same call over IPC
// (exec), each with 1 and 16 concurrent clients holding one connection
// each (HTTP keep-alive). Then the daemon's VmRSS with the gateway on and
// off. Figures are measured side by side in one run and printed with their
// ratio (HTTP over IPC).
//
// Usage: gateway_bench [calls per figure, default 2000]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "bench_support.h"
#include "e2e/daemon_fixture.h"
#include "e2e/gateway_client.h"
#include "ipc/client.h"
#include "support/test_support.h"

namespace {

using zorvel::bench::Figures;
using zorvel::bench::measure;

using zorvel::base::Json;
using zorvel::testing::DaemonFixture;
using Clock = std::chrono::steady_clock;

long vmRSSKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

Json twentyServers() {
  Json servers = Json::object();
  servers["bench"] = DaemonFixture::TestServer();
  for (int i = 1; i < 20; ++i) {
    std::string name = std::to_string(i);
    name.insert(0, 1, 's');
    servers[name] = DaemonFixture::TestServer({"--no-builtins", "--tools", "5"});
  }
  return servers;
}

// A caller making one HTTP request on its own kept-alive connection.
std::function<std::function<bool()>()> httpCaller(int port, std::string method, std::string path,
                                                  std::string body) {
  return [=]() -> std::function<bool()> {
    std::shared_ptr<httplib::Client> c = zorvel::testing::GatewayClient(port);
    c->set_keep_alive(true);
    c->set_tcp_nodelay(true);  // else Nagle holds the body behind the headers
    return [c, method, path, body] {
      httplib::Result r =
          method == "GET" ? c->Get(path.c_str()) : c->Post(path.c_str(), body, "application/json");
      return r && r->status == 200;
    };
  };
}

// A caller making one IPC call on its own connection.
std::function<std::function<bool()>()> ipcCaller(DaemonFixture& d, std::string method,
                                                 Json params) {
  return [&d, method, params]() -> std::function<bool()> {
    auto client = d.Connect();
    if (!client) return [] { return false; };
    std::shared_ptr<zorvel::ipc::Client> c = std::move(*client);
    return [c, method, params] { return c->Call(method, params).has_value(); };
  };
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(16, std::atoi(argv[1])) : 2000;

  DaemonFixture off;
  off.WriteSettings(DaemonFixture::Settings());
  off.WriteServers(twentyServers());
  DaemonFixture d;
  d.WriteSettings(DaemonFixture::Settings() + zorvel::testing::GatewaySection());
  d.WriteServers(twentyServers());
  if (!off.Start() || !d.Start()) {
    std::fprintf(stderr, "daemon did not start:\n%s%s\n", off.Stderr().c_str(), d.Stderr().c_str());
    return 1;
  }
  const int port = zorvel::testing::GatewayPort(d.Stdout());
  if (port == 0) {
    std::fprintf(stderr, "no gateway line in:\n%s\n", d.Stdout().c_str());
    return 1;
  }
  const long rss_off = vmRSSKiB(off.Pid());
  const long rss_on = vmRSSKiB(d.Pid());
  off.Stop();
  if (!d.Call("up", Json::parse(R"({"servers":["bench"]})"))) return 1;

  struct Row {
    const char* name;
    std::function<std::function<bool()>()> http, ipc;
  };
  const Row rows[] = {
      {"GET /health | debug.status", httpCaller(port, "GET", "/health", ""),
       ipcCaller(d, "debug.status", Json::object())},
      {"GET servers (20) | tools", httpCaller(port, "GET", "/api/v1/servers", ""),
       ipcCaller(d, "tools", Json::object())},
      {"echo call | exec",
       httpCaller(port, "POST", "/api/v1/servers/bench/tools/echo", R"({"args":{"text":"hello"}})"),
       ipcCaller(d, "exec", Json::parse(R"({"tool":"bench.echo","args":{"text":"hello"}})"))},
  };

  std::printf("%-30s %8s %10s %10s %10s %10s %7s %7s\n", "request (HTTP | IPC)", "clients",
              "HTTP r/s", "IPC r/s", "HTTP p50", "IPC p50", "r/s", "p50");
  for (const Row& row : rows) {
    // Warm both roads first.
    measure(1, std::max(1, calls / 10), row.http);
    measure(1, std::max(1, calls / 10), row.ipc);
    for (int clients : {1, 16}) {
      const Figures h = measure(clients, calls / clients, row.http);
      const Figures i = measure(clients, calls / clients, row.ipc);
      std::printf("%-30s %8d %10.0f %10.0f %8.1fus %8.1fus %7.2f %7.2f\n", row.name, clients,
                  h.per_second, i.per_second, h.median_us, i.median_us, h.per_second / i.per_second,
                  h.median_us / i.median_us);
    }
  }
  std::printf("(ratios: HTTP over IPC)\n");
  const long rss_after = vmRSSKiB(d.Pid());
  std::printf(
      "daemon VmRSS, 20 servers defined: %ld KiB gateway off, %ld KiB gateway on (%.2fx); "
      "%ld KiB gateway on after the runs\n",
      rss_off, rss_on, static_cast<double>(rss_on) / static_cast<double>(rss_off), rss_after);
  d.Stop();
  return 0;
}
