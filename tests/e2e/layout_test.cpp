// The client and daemon executables as they are laid out: side by side in
// the build tree, bin/ and libexec/zorvel/ in an installed prefix, and the
// client loading none of the daemon's libraries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "e2e/daemon_fixture.h"
#ifdef ZORVEL_HAS_EVENTBUS
#include "fixtures/fake_eventbus.h"
#endif

namespace zorvel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs a command line of fixed test paths and returns its standard output.
std::string capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

std::string exeOf(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

TEST(LayoutTest, ClientLoadsNoDaemonLibrary) {
  const std::string client = capture("ldd " + ZorvelBinary());
  ASSERT_NE(client.find("libc.so"), std::string::npos) << client;
  for (const char* lib : {"libcurl", "libyaml-cpp", "libcpp-httplib", "libssl", "libcrypto",
                          "libicu", "libgrpc", "libprotobuf", "libz.so"}) {
    EXPECT_EQ(client.find(lib), std::string::npos) << lib << " in\n" << client;
  }
#ifndef ZORVEL_SANITIZED
  // Outside sanitizer builds the C++ runtime and {fmt} are linked in too.
  for (const char* lib : {"libstdc++", "libfmt"}) {
    EXPECT_EQ(client.find(lib), std::string::npos) << lib << " in\n" << client;
  }
#endif
  // The daemon loads libcurl only when it first needs it, and gRPC only
  // with the event-bus module, when the bus is enabled.
  const std::string daemon = capture("ldd " + DaemonBinary());
  ASSERT_NE(daemon.find("libc.so"), std::string::npos) << daemon;
  for (const char* lib : {"libcurl", "libgrpc", "libgpr", "libprotobuf", "libabsl"}) {
    EXPECT_EQ(daemon.find(lib), std::string::npos) << lib << " in\n" << daemon;
  }
}

TEST(LayoutTest, InstalledPrefixRunsAndAutoStartsItsOwnDaemon) {
  DaemonFixture d;
  const std::string prefix = d.WorkDir() + "/prefix";
  const std::string install = "cmake --install " + BuildDir() + " --prefix " + prefix + " 2>&1";
  const std::string log = capture(install);
  const std::string bin = prefix + "/bin/zorvel";
  const std::string daemon = prefix + "/libexec/zorvel/zorvel-daemon";
  ASSERT_TRUE(fs::exists(bin)) << log;
  ASSERT_TRUE(fs::exists(daemon)) << log;

  d.SetBinary(bin);
  d.WriteSettings(DaemonFixture::Settings());
  base::Json servers = base::Json::object();
  servers["a"] = DaemonFixture::TestServer();
  d.WriteServers(servers);

  // Auto-start from the installed client.
  ASSERT_EQ(d.RunOnce({"up", "a"}, "up"), 0) << d.ErrorOutput("up");
  const std::string out = d.Output("up");
  const std::string mark = "Daemon started (PID: ";
  const auto at = out.find(mark);
  ASSERT_NE(at, std::string::npos) << out;
  const pid_t pid = std::stoi(out.substr(at + mark.size()));
  EXPECT_EQ(exeOf(pid), daemon);
  ASSERT_EQ(d.RunOnce({"ps"}, "ps"), 0) << d.ErrorOutput("ps");
  EXPECT_NE(d.Output("ps").find("running"), std::string::npos) << d.Output("ps");
  ASSERT_EQ(d.RunOnce({"daemon", "stop"}, "stop"), 0) << d.ErrorOutput("stop");
  EXPECT_TRUE(WaitFor([&] { return ::kill(pid, 0) != 0; }, 30s));

  // `daemon run` in the foreground keeps its process id and becomes the
  // installed daemon executable.
#ifdef ZORVEL_HAS_EVENTBUS
  // With the bus enabled it loads the installed module beside it.
  ASSERT_TRUE(fs::exists(prefix + "/libexec/zorvel/zorvel-eventbus.so")) << log;
  FakeEventBus bus;
  ASSERT_TRUE(bus.Start());
  d.WriteSettings(DaemonFixture::Settings() + "eventbus:\n  enabled: true\n  addr: \"" +
                  bus.Addr() + "\"\n");
#endif
#if defined(ZORVEL_SANITIZED) && defined(ZORVEL_HAS_EVENTBUS)
  // This installed daemon, with the installed bus module loaded, made
  // LeakSanitizer's own tracer crash (signal 11) at exit in about one run of
  // three, failing the exit status with no leak found. Leaks are checked by
  // every other daemon of the suite, the bus module's included.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                              "detect_leaks=0";
  ::setenv("ASAN_OPTIONS", options.c_str(), 1);
#endif
  ASSERT_TRUE(d.Start()) << d.Stderr();
  EXPECT_EQ(exeOf(d.Pid()), daemon);
#ifdef ZORVEL_HAS_EVENTBUS
  EXPECT_TRUE(bus.WaitAllSubscribed({"mcp.server.list_servers"}, 30s)) << d.Stdout();
#endif
  EXPECT_EQ(d.Stop(), 0) << d.Stderr();
}

TEST(LayoutTest, MissingDaemonExecutableNamesThePathLookedFor) {
  DaemonFixture d;
  const std::string bin = d.WorkDir() + "/lonely/bin/zorvel";
  fs::create_directories(fs::path(bin).parent_path());
  fs::copy_file(ZorvelBinary(), bin);
  d.SetBinary(bin);
  d.WriteSettings(DaemonFixture::Settings());
  d.WriteServers(base::Json::object());
  const std::string looked = d.WorkDir() + "/lonely/libexec/zorvel/zorvel-daemon";

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"daemon", "run"}, "Error: daemon executable not found: " + looked + "\n"},
      {{"ps"}, "Error: failed to start daemon: daemon executable not found: " + looked + "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d.RunOnce(c.args, "run"), 1) << c.args[0];
    const std::string err = d.ErrorOutput("run");
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
  }
}

TEST(LayoutTest, DaemonOfAnotherVersionRefusesToRun) {
  DaemonFixture d;
  d.SetBinary(DaemonBinary());
  d.WriteSettings(DaemonFixture::Settings());
  d.WriteServers(base::Json::object());
  EXPECT_EQ(d.RunOnce({"--zorvel-build=0.0.0-other", "daemon", "run"}, "run"), 1);
  EXPECT_EQ(d.ErrorOutput("run"), "Error: " + DaemonBinary() + " is version " +
                                      ZORVEL_VERSION_TEXT +
                                      " but the zorvel client is version 0.0.0-other\n");
  EXPECT_EQ(d.Output("run"), "");
}

}  // namespace
}  // namespace zorvel::testing
