// The wall time of `zorvel up` of 8 servers that each take 500 ms to start.
//
// Three ways, side by side in one run, each against a private daemon of
// its own and repeated (the median is printed):
//  - before: the zorvel executable named by the first argument (e.g. one
//    built from the previous code), `zorvel up` of the 8;
//  - serial: this build, the 8 started one `zorvel up <name>` after the
//    other, which is the sum of the starts;
//  - after: this build, `zorvel up` of the 8.
// Without an argument "before" is left out. The load average is printed
// beside the figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "e2e/daemon_fixture.h"
#include "support/test_support.h"

namespace {

using zorvel::base::Json;
using zorvel::testing::DaemonFixture;
using Clock = std::chrono::steady_clock;

constexpr int kServers = 8;
constexpr int kStartMillis = 500;
constexpr int kRuns = 3;

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

// "s<i>" (built by appending: g++ 12 at -O3 warns, wrongly, about the
// copy in "literal" + std::string).
std::string serverName(int i) {
  std::string name = "s";
  name += std::to_string(i);
  return name;
}

Json servers() {
  Json j = Json::object();
  for (int i = 0; i < kServers; ++i) {
    j[serverName(i)] = DaemonFixture::TestServer(
        {"--no-builtins", "--tool", "t:", "--init-delay", std::to_string(kStartMillis)});
  }
  return j;
}

// One run: a fresh daemon of binary, then the timed command(s); seconds, or
// none when something failed.
std::optional<double> run(const std::string& binary, bool one_by_one) {
  DaemonFixture d;
  if (!binary.empty()) d.SetBinary(binary);
  if (!d.StartWith(servers())) {
    std::fprintf(stderr, "daemon did not start:\n%s\n", d.Stderr().c_str());
    return std::nullopt;
  }
  const auto t0 = Clock::now();
  if (one_by_one) {
    for (int i = 0; i < kServers; ++i) {
      const std::string name = serverName(i);
      std::string tag = "up";
      tag += name;
      if (d.RunOnce({"up", "--no-open", name}, tag) != 0) return std::nullopt;
    }
  } else if (d.RunOnce({"up", "--no-open"}, "up") != 0) {
    std::fprintf(stderr, "up failed:\n%s\n", d.ErrorOutput("up").c_str());
    return std::nullopt;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (d.Output("up").empty() && !one_by_one) return std::nullopt;
  return seconds;
}

std::optional<double> median(const std::string& binary, bool one_by_one) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    auto t = run(binary, one_by_one);
    if (!t) return std::nullopt;
    times.push_back(*t);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void line(const char* what, std::optional<double> seconds, const std::string& load) {
  if (seconds) {
    std::printf("  %-44s %6.2f s   loadavg %s\n", what, *seconds, load.c_str());
  } else {
    std::printf("  %-44s failed\n", what);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string before = argc > 1 ? argv[1] : "";
  std::printf("up of %d servers, %d ms start each (median of %d runs, wall time of the command)\n",
              kServers, kStartMillis, kRuns);
  std::optional<double> old_up;
  if (!before.empty()) {
    old_up = median(before, false);
    std::string what = "before: up of all (";
    what += before;
    what += ")";
    line(what.c_str(), old_up, loadAverage());
  }
  const auto serial = median("", true);
  line("serial: up of one server at a time", serial, loadAverage());
  const auto after = median("", false);
  line("after: up of all", after, loadAverage());
  if (after && *after > 0) {
    if (old_up) std::printf("  before / after: %.1fx\n", *old_up / *after);
    if (serial) std::printf("  serial / after: %.1fx\n", *serial / *after);
  }
  return after ? 0 : 1;
}
