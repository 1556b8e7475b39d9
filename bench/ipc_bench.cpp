// Round trips over the local IPC beside a minimal hand-written echo over a
// Unix socket (the anchor), measured in the same run: a trivial method on one
// open connection, and connect + call + close. Prints the medians and ratios.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/ipc_server.h"
#include "ipc/client.h"
#include "ipc/endpoint.h"

namespace {

using namespace zorvel;

// Times each kind of round trip on two servers that run as threads of this same process, so client
// and server share its CPUs in both halves of a ratio. main starts both servers, runs the four
// benchmark functions against them and divides the medians that MedianReporter kept. The
// environment must be set before the IPC server starts and before a client is made, since neither
// is handed a socket path. A failed connect or call in a benchmark aborts the process, so no
// figure includes one.
const std::string kRequest = "{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"id\":1}\n";

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  return addr;
}

// The anchor: accept, then echo every byte back, one thread per connection.
class EchoServer {
 public:
  explicit EchoServer(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = addressOf(path);
    // Listening starts before the accept thread exists, so a client may connect once the
    // constructor returns; it waits in the backlog until accepted.
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, SOMAXCONN) != 0) {
      std::abort();
    }
    accept_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // the listening socket was shut down
        // Detached: the task owns nothing but its descriptor, and thousands of
        // short connections must not pile up unjoined threads.
        std::thread([c] {
          char buf[4096];
          for (;;) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            // Zero bytes means the client closed; a short write also ends the connection.
            if (n <= 0 || ::write(c, buf, static_cast<std::size_t>(n)) != n) break;
          }
          ::close(c);
        }).detach();
      }
    });
  }
  // The shutdown makes the blocked accept4 fail, which ends the accept thread. The descriptor is
  // closed after the join, so its number cannot be reused while that thread still accepts on it.
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread accept_;
};

// Set by main before the benchmarks run, because a benchmark function receives nothing but its
// State.
std::string g_echo_path;

int echoConnect() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = addressOf(g_echo_path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  return fd;
}

// The stream may split the echo, so this counts bytes instead of reading once: kRequest is 41
// bytes, and reads of 30 and 11 end the loop.
void echoCall(int fd) {
  if (::write(fd, kRequest.data(), kRequest.size()) != static_cast<ssize_t>(kRequest.size())) {
    std::abort();
  }
  char buf[4096];
  std::size_t got = 0;
  while (got < kRequest.size()) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) std::abort();
    got += static_cast<std::size_t>(n);
  }
}

// Connects before the loop, so the timing covers just the write and the echoed read.
void BM_AnchorOpenConnection(benchmark::State& state) {
  const int fd = echoConnect();
  for (auto _ : state) echoCall(fd);
  ::close(fd);
}

void BM_IPCOpenConnection(benchmark::State& state) {
  auto client = ipc::Client::NewClient();
  if (!client) std::abort();
  for (auto _ : state) {
    auto r = (*client)->Call("ping");
    if (!r) std::abort();
  }
}

void BM_AnchorConnectCallClose(benchmark::State& state) {
  for (auto _ : state) {
    const int fd = echoConnect();
    echoCall(fd);
    ::close(fd);
  }
}

void BM_IPCConnectCallClose(benchmark::State& state) {
  for (auto _ : state) {
    auto client = ipc::Client::NewClient();
    if (!client) std::abort();
    if (!(*client)->Call("ping")) std::abort();
    (*client)->Close();
  }
}

// Keeps the median real time of each benchmark beside the console output.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  // The key is the registered name without the suffixes the library adds for repetitions and
  // minimum time, so main can look it up by the plain name. The value is in the unit set at
  // registration.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.aggregate_name == "median") medians[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;  // microseconds
};

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "/tmp/zvbench-XXXXXX";
  // mkdtemp replaces the X's inside the string's own buffer, so dir holds the real name from here
  // on.
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  ::setenv("USERNAME", "bench", 1);
  g_echo_path = dir + "/echo.sock";

  daemon::IPCServer server([] {});
  server.RegisterMethod("ping", [](std::string_view) -> Result<std::optional<base::Json>> {
    return base::Json{{"ok", true}};
  });
  if (auto st = server.Start(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  std::unique_ptr<EchoServer> echo = std::make_unique<EchoServer>(g_echo_path);

  const struct {
    const char* name;
    void (*fn)(benchmark::State&);
  } benches[] = {
      {"AnchorOpenConnection", BM_AnchorOpenConnection},
      {"IPCOpenConnection", BM_IPCOpenConnection},
      {"AnchorConnectCallClose", BM_AnchorConnectCallClose},
      {"IPCConnectCallClose", BM_IPCConnectCallClose},
  };
  for (const auto& b : benches) {
    // With seven repetitions the median is the fourth smallest time.
    benchmark::RegisterBenchmark(b.name, b.fn)
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(7)
        ->ReportAggregatesOnly(true)
        ->MinTime(0.2);
  }
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto& m = reporter.medians;
  auto ratio = [&](const char* ours, const char* anchor) {
    // A benchmark filter on the command line can leave a name out. The counts are checked first
    // because m[...] would insert a zero entry.
    if (m.count(ours) == 0 || m.count(anchor) == 0 || m[anchor] <= 0) return;
    std::printf("%-24s median %8.1f us   anchor %8.1f us   ratio %.2fx\n", ours, m[ours], m[anchor],
                m[ours] / m[anchor]);
  };
  std::printf("\n");
  ratio("IPCOpenConnection", "AnchorOpenConnection");
  ratio("IPCConnectCallClose", "AnchorConnectCallClose");
  // Both servers stop before the directory that holds the echo socket is removed.
  echo.reset();
  server.Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
