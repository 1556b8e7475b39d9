// Whole-command timing of the client, measured from inside this one process
// (fork, exec, wait4) so no helper process is counted:
//   zorvel --help   beside a C++ hello world linked the same way (CPU time)
//   zorvel ps       beside bench/raw_ps.c, against a private daemon with 20
//                   defined servers (wall and CPU time)
// The runs of each pair are interleaved so drift hits both alike. Prints
// medians, ratios, the load average and the client's shared libraries.
// Usage: cli_bench BUILD_DIR [ROUNDS]
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

struct Sample {
  double wall_us = 0;
  double cpu_us = 0;
};

double tvUs(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) * 1e6 + static_cast<double>(tv.tv_usec);
}

// Runs argv with output to /dev/null; wall from fork to reaping, CPU from
// the child's own rusage.
Sample runOnce(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  const auto t1 = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "cli_bench: %s failed (status %d)\n", args[0].c_str(), status);
    std::exit(1);
  }
  return {std::chrono::duration<double, std::micro>(t1 - t0).count(),
          tvUs(ru.ru_utime) + tvUs(ru.ru_stime)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Series {
  std::vector<double> wall, cpu;
  void Add(const Sample& s) {
    wall.push_back(s.wall_us);
    cpu.push_back(s.cpu_us);
  }
};

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: cli_bench BUILD_DIR [ROUNDS]\n");
    return 2;
  }
  namespace fs = std::filesystem;
  const std::string build = fs::absolute(argv[1]).lexically_normal().string();
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 100;
  const std::string zorvel = build + "/zorvel";
  const std::string hello = build + "/bench/bench_hello";
  const std::string raw = build + "/bench/raw_ps";

  char tmpl[] = "/tmp/zvbench-XXXXXX";
  const std::string work = ::mkdtemp(tmpl);
  const std::string home = work + "/home", run = work + "/run";
  fs::create_directories(home);
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  const std::string user = "bench" + std::to_string(::getpid());
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  ::setenv("USERNAME", user.c_str(), 1);
  if (::chdir(work.c_str()) != 0) return 1;
  std::ofstream("zorvel.yml")
      << "daemon:\n  server_path: ./mcpserver.json\n  cache:\n    enabled: false\n";
  {
    std::ofstream defs("mcpserver.json");
    defs << "{\"mcpServers\":{";
    for (int i = 1; i <= 20; ++i)
      defs << (i > 1 ? "," : "") << "\"s" << i << "\":{\"command\":\"/bin/true\"}";
    defs << "}}";
  }

  const pid_t daemon = ::fork();
  if (daemon == 0) {
    const int log = ::open("daemon.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execl(zorvel.c_str(), zorvel.c_str(), "daemon", "run", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string sock = run + "/zorvel-" + user + ".sock";
  for (int i = 0; i < 200 && !fs::exists(sock); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  Series s_hello, s_help, s_ps, s_raw;
  for (int i = 0; i < 5; ++i) runOnce({zorvel, "ps"});  // warm the page cache
  // Each round starts at a different one of the four, so none always runs
  // first (or last) after the others.
  const std::vector<std::pair<Series*, std::vector<std::string>>> commands = {
      {&s_hello, {hello}},
      {&s_help, {zorvel, "--help"}},
      {&s_ps, {zorvel, "ps"}},
      {&s_raw, {raw, sock}}};
  for (int i = 0; i < rounds; ++i) {
    for (std::size_t k = 0; k < commands.size(); ++k) {
      const auto& [series, argv_] = commands[(static_cast<std::size_t>(i) + k) % commands.size()];
      series->Add(runOnce(argv_));
    }
  }
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  if (::chdir("/") != 0) return 1;
  fs::remove_all(work);

  auto row = [](const char* name, const Series& s) {
    std::printf("  %-22s wall %8.0f us   cpu %8.0f us\n", name, median(s.wall), median(s.cpu));
  };
  std::printf("cli_bench: medians of %d interleaved rounds, load average %s\n", rounds,
              loadAverage().c_str());
  row("C++ hello world", s_hello);
  row("zorvel --help", s_help);
  row("raw C client (ps)", s_raw);
  row("zorvel ps", s_ps);
  std::printf("  ratio --help / hello:  cpu %.2f, wall %.2f (target cpu <= 1.5)\n",
              median(s_help.cpu) / median(s_hello.cpu), median(s_help.wall) / median(s_hello.wall));
  std::printf("  ratio ps / raw client: wall %.2f, cpu %.2f (target wall <= 1.5)\n",
              median(s_ps.wall) / median(s_raw.wall), median(s_ps.cpu) / median(s_raw.cpu));
  std::printf("  client size %ju bytes, daemon size %ju bytes\n",
              static_cast<std::uintmax_t>(fs::file_size(zorvel)),
              static_cast<std::uintmax_t>(fs::file_size(build + "/zorvel-daemon")));
  std::printf("  client libraries (ldd):\n%s", capture("ldd " + zorvel).c_str());
  return 0;
}
