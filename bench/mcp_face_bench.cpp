// The cost of zorvel's MCP face.
//
// A call of the test server's echo tool made by one kept-alive MCP client
// over pipes through `zorvel mcp`, beside the same call made over the
// daemon's IPC ("exec" on one connection), beside the same client speaking
// straight to the test server over stdio with no zorvel in between: median
// and throughput side by side, and what each road adds per call (exec
// also on a new connection per call, as `zorvel mcp` makes them). Then
// tools/list of 500 tools (25 servers of 20 tools) through `zorvel mcp`:
// its time and its size in bytes. Then resources/read of a 1 MB text
// resource through `zorvel mcp` beside the same read made directly. Then
// two results passed on whole beside direct: one with structuredContent,
// one of 100 KB of text. Last, the time from launching `zorvel mcp` to its
// first listing that holds every tool of 10 servers the daemon has never
// seen (loaded in the background, told by list_changed). And the time from
// launch to the first answer with no daemon running, beside spawning the
// server and calling it directly.
//
// Both MCP roads use the same client code (one JSON line out, read lines
// until the answer's id), so the difference is zorvel alone.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench_support.h"
#include "e2e/daemon_fixture.h"
#include "ipc/client.h"
#include "support/test_support.h"

namespace {

using zorvel::base::Json;
using zorvel::bench::Figures;
using zorvel::bench::measure;
using Clock = std::chrono::steady_clock;

// A child process spoken to in JSON lines over its standard input and
// output; its standard error goes to a file.
class LineProcess {
 public:
  LineProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
              const std::string& dir, const std::string& err_path) {
    const zorvel::testing::PipedChild c = zorvel::testing::SpawnPiped(args, env, dir, err_path);
    pid_ = c.pid;
    in_ = c.in;
    out_ = c.out;
  }
  ~LineProcess() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      // Closed input ends it; a bounded wait, then it is killed.
      for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        ::usleep(50'000);
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  bool Send(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // The next line, or "" when the process ended or said nothing for 30 s.
  std::string Next() {
    for (int i = 0; i < 100000; ++i) {
      const std::size_t eol = buf_.find('\n');
      if (eol != std::string::npos) {
        std::string line = buf_.substr(0, eol);
        buf_.erase(0, eol + 1);
        return line;
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) return "";
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
    return "";
  }
  // Sends a request and returns its answer's line ("" when none came);
  // notifications read on the way are skipped.
  std::string Request(int64_t id, const std::string& method, const std::string& params) {
    if (!Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
              R"(","params":)" + params + "}")) {
      return "";
    }
    const std::string want = R"("id":)" + std::to_string(id) + ",";
    const std::string want_end = R"("id":)" + std::to_string(id) + "}";
    for (int i = 0; i < 1000; ++i) {
      std::string line = Next();
      if (line.empty()) return "";
      if (line.find(want) != std::string::npos || line.find(want_end) != std::string::npos) {
        return line;
      }
    }
    return "";
  }
  bool Initialize() {
    const std::string a = Request(
        0, "initialize",
        R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}})");
    return a.find("\"result\"") != std::string::npos &&
           Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

void row(const char* name, const Figures& f, const Figures& base) {
  std::printf("%-34s %10.0f %10.1fus %+10.1fus\n", name, f.per_second, f.median_us,
              f.median_us - base.median_us);
}

}  // namespace

// Launch to the first answer with no daemon running and the server's tools
// cached: `zorvel mcp` (which starts the daemon, which starts the server on
// the call) beside spawning the server and calling it directly. Rounds
// interleaved; medians. False when a road failed.
bool coldStart(const char* what, const std::vector<std::string>& server_argv,
               const std::string& tool, const std::string& arguments) {
  using namespace zorvel;
  constexpr int kRounds = 7;
  testing::DaemonFixture d;
  Json servers = Json::object();
  servers["bench"] = {{"command", server_argv[0]},
                      {"args", std::vector<std::string>(server_argv.begin() + 1, server_argv.end())}};
  d.WriteSettings(testing::DaemonFixture::Settings());
  d.WriteServers(servers);
  // A first daemon lists the tools into the cache, then stops.
  if (!d.Start() || !d.Call("up", Json::object())) {
    std::fprintf(stderr, "cold start: the first daemon failed:\n%s\n", d.Stderr().c_str());
    return false;
  }
  d.Stop();
  d.UseEnv();
  // Until the endpoint is gone, so the next face starts a daemon afresh.
  auto noDaemon = [] {
    for (int i = 0; i < 500; ++i) {
      if (!ipc::Client::NewClient()) return true;
      ::usleep(10'000);
    }
    return false;
  };
  const std::string via_face_call = R"({"name":"bench__)" + tool + R"(","arguments":)" + arguments + "}";
  const std::string direct_call = R"({"name":")" + tool + R"(","arguments":)" + arguments + "}";
  std::vector<double> via_zorvel, direct;
  int64_t id = 1;
  for (int r = 0; r < kRounds; ++r) {
    if (!noDaemon()) {
      std::fprintf(stderr, "cold start: the daemon did not stop\n");
      return false;
    }
    const std::string tag = "cold" + std::to_string(r);
    auto t0 = Clock::now();
    {
      LineProcess face({testing::ZorvelBinary(), "mcp"}, d.Environment(), d.WorkDir(),
                       d.WorkDir() + "/" + tag + ".err");
      const std::string a = face.Initialize() ? face.Request(id++, "tools/call", via_face_call) : "";
      if (a.find("\"result\"") == std::string::npos) {
        std::fprintf(stderr, "cold start: the call through zorvel mcp failed (%s/%s.err)\n",
                     d.WorkDir().c_str(), tag.c_str());
        return false;
      }
      via_zorvel.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    (void)d.RunOnce({"daemon", "stop"}, tag + "-stop");

    t0 = Clock::now();
    {
      LineProcess server(server_argv, d.Environment(), d.WorkDir(),
                         d.WorkDir() + "/cold-direct.err");
      const std::string a = server.Initialize() ? server.Request(id++, "tools/call", direct_call) : "";
      if (a.find("\"result\"") == std::string::npos) {
        std::fprintf(stderr, "cold start: the direct call failed\n");
        return false;
      }
      direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double z = median(via_zorvel), s = median(direct);
  std::printf("launch to the first answer of %s, no daemon running, tools cached (median of %d)\n",
              what, kRounds);
  std::printf("  server spawned and called directly      %8.1f ms\n", s);
  std::printf("  zorvel mcp, starting the daemon         %8.1f ms   %.2fx\n", z, z / s);
  return true;
}

// Both servers: ours, and the npm reference server when ./scripts/test-setup
// has fetched it (it starts as slowly as a typical server written in Node).
bool coldStarts() {
  using namespace zorvel;
  if (!coldStart("the test server", {testing::TestServerBinary()}, "echo", R"({"text":"hello"})")) {
    return false;
  }
  const std::string everything =
      testing::SourceDir() + "/tests/interop/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  if (::access(everything.c_str(), R_OK) != 0 || ::access("/usr/bin/node", X_OK) != 0) {
    std::printf("(the npm reference server is not installed: run ./scripts/test-setup)\n");
    return true;
  }
  return coldStart("the npm reference server", {"/usr/bin/node", everything}, "echo",
                   R"({"message":"hello"})");
}

// An optional argument gives the calls per road (a quick look: 50);
// "cold" runs the last row alone.
int main(int argc, char** argv) {
  using namespace zorvel;
  if (argc > 1 && std::string(argv[1]) == "cold") return coldStarts() ? 0 : 1;
  const int kCalls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const int kWarm = std::min(200, kCalls);
  constexpr int kServers = 25;
  constexpr int kToolsEach = 20;
  constexpr long kBigResource = 1 << 20;

  testing::DaemonFixture d;
  Json servers = Json::object();
  servers["bench"] = testing::DaemonFixture::TestServer({"--rich-tools"});
  const std::vector<std::string> big_args = {"--resources", "--resource-scheme", "big",
                                             "--big-resource", std::to_string(kBigResource)};
  servers["big"] = testing::DaemonFixture::TestServer(big_args);
  for (int i = 0; i < kServers; ++i) {
    servers["many" + std::to_string(i)] = testing::DaemonFixture::TestServer(
        {"--no-builtins", "--tools", std::to_string(kToolsEach), "--tool-prefix", "t"});
  }
  d.WriteSettings(testing::DaemonFixture::Settings());
  d.WriteServers(servers);
  if (!d.Start()) {
    std::fprintf(stderr, "daemon did not start:\n%s\n", d.Stderr().c_str());
    return 1;
  }
  if (!d.Call("up", Json::object())) {
    std::fprintf(stderr, "up failed:\n%s\n", d.Stderr().c_str());
    return 1;
  }

  LineProcess face({testing::ZorvelBinary(), "mcp"}, d.Environment(), d.WorkDir(),
                   d.WorkDir() + "/mcp.err");
  LineProcess direct({testing::TestServerBinary(), "--rich-tools"}, d.Environment(), d.WorkDir(),
                     d.WorkDir() + "/direct.err");
  if (!face.Initialize() || !direct.Initialize()) {
    std::fprintf(stderr, "initialize failed; see %s/mcp.err\n", d.WorkDir().c_str());
    return 1;
  }
  auto ipc_client = d.Connect();
  if (!ipc_client) return 1;
  std::shared_ptr<ipc::Client> ipc = std::move(*ipc_client);

  int64_t next_id = 1;
  auto via_face = [&]() -> std::function<bool()> {
    return [&] {
      const std::string a = face.Request(next_id++, "tools/call",
                                         R"({"name":"bench__echo","arguments":{"text":"hello"}})");
      return a.find("\"result\"") != std::string::npos;
    };
  };
  auto via_direct = [&]() -> std::function<bool()> {
    return [&] {
      const std::string a = direct.Request(next_id++, "tools/call",
                                           R"({"name":"echo","arguments":{"text":"hello"}})");
      return a.find("\"result\"") != std::string::npos;
    };
  };
  const Json exec = Json::parse(R"({"tool":"bench.echo","args":{"text":"hello"}})");
  auto via_ipc = [&]() -> std::function<bool()> {
    return [&] { return ipc->Call("exec", exec).has_value(); };
  };

  // As zorvel mcp makes its calls: a new connection for each.
  auto via_ipc_each = [&]() -> std::function<bool()> {
    return [&] {
      auto c = d.Connect();
      if (!c) return false;
      const bool ok = (*c)->Call("exec", exec).has_value();
      (void)(*c)->Close();
      return ok;
    };
  };

  // Warm every road before measuring.
  measure(1, kWarm, via_face);
  measure(1, kWarm, via_ipc);
  measure(1, kWarm, via_ipc_each);
  measure(1, kWarm, via_direct);

  const Figures f = measure(1, kCalls, via_face);
  const Figures i = measure(1, kCalls, via_ipc);
  const Figures e = measure(1, kCalls, via_ipc_each);
  const Figures s = measure(1, kCalls, via_direct);
  std::printf("%-34s %10s %12s %12s\n", "echo, one client, in turn", "calls/s", "p50", "vs direct");
  row("direct stdio session (no zorvel)", s, s);
  row("exec over IPC", i, s);
  row("exec over IPC, a connection each", e, s);
  row("zorvel mcp over pipes", f, s);
  std::printf("zorvel mcp adds %.1f us per call over IPC, %.1f us over the direct session\n",
              f.median_us - i.median_us, f.median_us - s.median_us);

  // tools/list of every tool: the first answer builds the name table.
  constexpr int kLists = 50;
  std::vector<double> times;
  std::size_t bytes = 0, count = 0;
  for (int k = 0; k < kLists; ++k) {
    const auto t0 = Clock::now();
    const std::string a = face.Request(next_id++, "tools/list", "{}");
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (a.empty()) {
      std::fprintf(stderr, "tools/list failed\n");
      return 1;
    }
    bytes = a.size();
    if (k == 0) {
      auto j = base::ParseJSON(a);
      if (j) count = (*j)["result"]["tools"].size();
    }
  }
  const double first = times.front();
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  std::printf(
      "tools/list through zorvel mcp: %zu tools, %zu bytes, first %.2f ms, median %.2f ms\n", count,
      bytes, first, times[times.size() / 2]);

  // resources/read of 1 MB: through zorvel mcp (the daemon routes it to
  // the server that listed it) beside a direct session with that server.
  std::vector<std::string> big_argv = {testing::TestServerBinary()};
  big_argv.insert(big_argv.end(), big_args.begin(), big_args.end());
  LineProcess big_direct(big_argv, d.Environment(), d.WorkDir(), d.WorkDir() + "/big.err");
  if (!big_direct.Initialize()) return 1;
  const std::string read_params = R"({"uri":"big://static/big"})";
  std::size_t read_bytes = 0;
  auto read_via = [&](LineProcess& p) -> std::function<bool()> {
    return [&] {
      const std::string a = p.Request(next_id++, "resources/read", read_params);
      read_bytes = a.size();
      return a.size() > static_cast<std::size_t>(kBigResource);
    };
  };
  const int kReads = std::min(kCalls, 200);
  measure(1, std::min(kWarm, 20), [&] { return read_via(face); });
  measure(1, std::min(kWarm, 20), [&] { return read_via(big_direct); });
  const Figures rf = measure(1, kReads, [&] { return read_via(face); });
  const Figures rd = measure(1, kReads, [&] { return read_via(big_direct); });
  std::printf("%-34s %10s %12s %12s\n", "resources/read of 1 MB, in turn", "reads/s", "p50",
              "vs direct");
  row("direct stdio session (no zorvel)", rd, rd);
  row("zorvel mcp over pipes", rf, rd);
  std::printf("answer: %zu bytes; zorvel mcp adds %.1f us per read\n", read_bytes,
              rf.median_us - rd.median_us);

  // Whole results: the same call through zorvel mcp and direct.
  struct Road {
    const char* name;
    const char* tool;
    const char* arguments;
  };
  const std::vector<Road> roads = {
      {"structuredContent (weather)", "weather", R"({"city":"Oslo"})"},
      {"100 KB of text (big_text)", "big_text", R"({"bytes":102400})"},
  };
  const int kWholeCalls = std::max(1, kCalls / 4);
  std::printf("%-34s %10s %12s %12s\n", "whole results, one client", "calls/s", "p50", "vs direct");
  for (const auto& r : roads) {
    auto call = [&](LineProcess& p, const std::string& name) -> std::function<bool()> {
      return [&p, &next_id, name, args = std::string(r.arguments)] {
        const std::string a = p.Request(next_id++, "tools/call",
                                        R"({"name":")" + name + R"(","arguments":)" + args + "}");
        return a.find("\"result\"") != std::string::npos;
      };
    };
    const std::string mapped = std::string("bench__") + r.tool;
    measure(1, std::min(kWarm, kWholeCalls), [&] { return call(face, mapped); });
    measure(1, std::min(kWarm, kWholeCalls), [&] { return call(direct, r.tool); });
    const Figures wf = measure(1, kWholeCalls, [&] { return call(face, mapped); });
    const Figures wd = measure(1, kWholeCalls, [&] { return call(direct, r.tool); });
    std::printf("%s\n", r.name);
    row("  direct stdio session", wd, wd);
    row("  zorvel mcp over pipes", wf, wd);
  }

  // Launch to a listing of every tool of 10 servers never seen.
  constexpr int kUnseen = 10;
  constexpr int kUnseenTools = 5;
  testing::DaemonFixture fresh;
  Json unseen = Json::object();
  for (int k = 0; k < kUnseen; ++k) {
    unseen["unseen" + std::to_string(k)] = testing::DaemonFixture::TestServer(
        {"--no-builtins", "--tools", std::to_string(kUnseenTools), "--tool-prefix", "u"});
  }
  fresh.WriteSettings(testing::DaemonFixture::Settings());
  fresh.WriteServers(unseen);
  if (!fresh.Start()) {
    std::fprintf(stderr, "second daemon did not start:\n%s\n", fresh.Stderr().c_str());
    return 1;
  }
  const auto launched = Clock::now();
  LineProcess late({testing::ZorvelBinary(), "mcp"}, fresh.Environment(), fresh.WorkDir(),
                   fresh.WorkDir() + "/mcp.err");
  if (!late.Initialize()) return 1;
  std::size_t listed = 0;
  int lists = 0;
  // Listed every 10 ms (list_changed tells when, but a poll also sees a
  // change told while another answer was awaited).
  for (; lists < 3000 && listed < static_cast<std::size_t>(kUnseen * kUnseenTools); ++lists) {
    if (lists > 0) ::usleep(10'000);
    const std::string a = late.Request(next_id++, "tools/list", "{}");
    auto j = base::ParseJSON(a);
    if (!j) break;
    listed = (*j)["result"]["tools"].size();
  }
  const double took = std::chrono::duration<double, std::milli>(Clock::now() - launched).count();
  std::printf("launch to a listing of all %d tools of %d unseen servers: %.0f ms (%d listings, %zu tools)\n",
              kUnseen * kUnseenTools, kUnseen, took, lists, listed);
  return coldStarts() ? 0 : 1;
}
