// Echo calls over one MCP session to the test server on stdio, beside the
// same exchange written and read by hand on the child's pipes, in one run.
// Prints calls per second and median latency for 1 and 8 calls in flight,
// and the ratio session/raw (the client's overhead).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "mcp/session.h"
#include "mcp/stdio_transport.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace {

using namespace zorvel;
using Clock = std::chrono::steady_clock;
using base::Json;

// For each depth, main runs the same echo calls by hand and through a session, each run with its
// own freshly spawned server. RunSession gets its depth from threads that each block on one call,
// RunRaw from a single thread that sends a new request for each reply. Both finish the handshake
// before starting the clock and return Figures, which main divides. A failure exits the process,
// so no partial figures are printed.
constexpr int kCalls = 4000;

struct Figures {
  double calls_per_sec = 0;
  double median_us = 0;
};

// Takes a copy, so sorting leaves the caller's samples in order. An even count yields the upper
// middle value: 4000 samples give index 2000.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::shared_ptr<platform::Command> ServerCommand() {
  return std::make_shared<platform::Command>(
      testing::TestServerBinary(), std::vector<std::string>{}, platform::CurrentEnvironment());
}

Figures RunSession(int in_flight) {
  mcp::StdioTransportOptions opts;
  opts.Command = ServerCommand();
  auto session =
      mcp::Session::Connect(mcp::NewStdioTransport(opts), Clock::now() + std::chrono::seconds(20));
  if (!session) {
    std::fprintf(stderr, "connect: %s\n", session.error().Text().c_str());
    std::exit(1);
  }
  // One vector per thread, all created up front, lets the threads record without a lock.
  std::vector<std::vector<double>> lat(in_flight);
  const Json args = {{"message", "hello"}};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < in_flight; ++t) {
    threads.emplace_back([&, t] {
      // kCalls must divide evenly by in_flight for both sides to make the same number of calls:
      // 4000 / 8 is 500 per thread.
      for (int i = 0; i < kCalls / in_flight; ++i) {
        auto t0 = Clock::now();
        auto r = (*session)->CallTool("echo", args, std::nullopt);
        if (!r) std::exit(1);
        lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& th : threads) th.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  (*session)->Close();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  return {all.size() / secs, Median(all)};
}

// The raw exchange: one thread keeps in_flight requests outstanding,
// writing a line and reading lines on the pipes itself.
struct RawPipe {
  // Named from the child's side: Write sends to its stdin, Read takes from its stdout.
  int in = -1;
  int out = -1;
  // Bytes read but not yet returned, kept between calls to Read.
  std::string buf;

  void Write(const Json& msg) {
    std::string line = base::CompactJSON(msg) + "\n";
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(in, line.data() + done, line.size() - done);
      if (n <= 0) std::exit(1);
      done += static_cast<size_t>(n);
    }
  }
  // Looks in buf before reading, because one read may bring several replies and another could then
  // block forever. A line that does not parse as JSON is dropped.
  Json Read() {
    for (;;) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        auto msg = base::ParseJSON(std::string_view(buf).substr(0, nl));
        buf.erase(0, nl + 1);
        if (msg) return *msg;
        continue;
      }
      char chunk[65536];
      ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) std::exit(1);
      buf.append(chunk, static_cast<size_t>(n));
    }
  }
};

Json CallMessage(int64_t id) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "tools/call"},
          {"params", {{"name", "echo"}, {"arguments", {{"message", "hello"}}}}}};
}

Figures RunRaw(int in_flight) {
  auto cmd = ServerCommand();
  auto child = cmd->Start({});
  if (!child) std::exit(1);
  RawPipe p{(*child)->TakeStdin(), (*child)->TakeStdout(), {}};
  // The handshake uses id 0, leaving 1 to kCalls for the timed calls. The notification that
  // follows has no id, so no reply is awaited.
  p.Write({{"jsonrpc", "2.0"},
           {"id", 0},
           {"method", "initialize"},
           {"params",
            {{"protocolVersion", mcp::kProtocolVersion},
             {"capabilities", Json::object()},
             {"clientInfo", {{"name", "raw"}, {"version", "0"}}}}}});
  p.Read();
  p.Write({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});

  // Send times by request id, so a latency is right even if replies come out of order.
  std::map<int64_t, Clock::time_point> sent;
  std::vector<double> lat;
  int64_t next = 1;
  auto start = Clock::now();
  // Fills the window: at depth 8 this sends ids 1 to 8 and leaves next at 9.
  for (; next <= in_flight; ++next) {
    sent[next] = Clock::now();
    p.Write(CallMessage(next));
  }
  while (static_cast<int>(lat.size()) < kCalls) {
    Json r = p.Read();
    int64_t id = r["id"].get<int64_t>();
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent[id]).count());
    sent.erase(id);
    // Each reply frees one slot. At depth 8, reply 3992 triggers request 4000, and the last eight
    // replies drain the window without new sends.
    if (next <= kCalls) {
      sent[next] = Clock::now();
      p.Write(CallMessage(next++));
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(p.in);
  ::close(p.out);
  (*child)->Wait(std::nullopt);
  return {lat.size() / secs, Median(lat)};
}

}  // namespace

int main() {
  if (testing::TestServerBinary().empty()) {
    std::fprintf(stderr, "test MCP server not built\n");
    return 1;
  }
  std::printf("%-10s %14s %14s %14s %14s %12s %12s\n", "in_flight", "session_cps", "raw_cps",
              "session_p50us", "raw_p50us", "cps_ratio", "p50_ratio");
  for (int in_flight : {1, 8}) {
    // Warm both paths once so the page cache and the allocator settle.
    RunRaw(in_flight);
    Figures raw = RunRaw(in_flight);
    Figures ses = RunSession(in_flight);
    // Overhead shows as a cps_ratio below 1 and a p50_ratio above 1: 40000 against 50000 calls per
    // second prints 0.800.
    std::printf("%-10d %14.0f %14.0f %14.1f %14.1f %12.3f %12.3f\n", in_flight, ses.calls_per_sec,
                raw.calls_per_sec, ses.median_us, raw.median_us,
                ses.calls_per_sec / raw.calls_per_sec, ses.median_us / raw.median_us);
  }
  return 0;
}
