/*
 * Runs the lifecycle manager against real child processes and a loopback HTTP server, and checks
 * what starts, stops, idles, preloads and restarts leave behind. The fixture writes a definitions
 * file into a temporary directory; a manager built over it starts test servers from that file, and
 * the checks then compare the table, registry and cache with two outside witnesses: the process
 * list in /proc and a traffic record kept by the server. Because that directory's path stands in
 * the children's command lines, a test can find its own children. A definition rewritten during a
 * test takes effect at the next start, while a changed setting needs a new manager.
 */
#include "daemon/lifecycle/lifecycle_manager.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "daemon/lifecycle/managed_server.h"
#include "mcp/session.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace zorvel::daemon {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WaitFor;

// Live (not yet reaped) children of this process whose command line holds
// marker: the test servers of one test.
std::vector<pid_t> childPids(const std::string& marker) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    // Names such as "self" or "meminfo" convert to 0, so entries of /proc that are not processes
    // drop out here.
    if (pid <= 0) continue;
    const std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The program name in parentheses may itself hold spaces or parentheses, so the fields are
    // read after the last one. For "42 (a) b) S 7" the text from close + 2 is "S 7", giving state
    // S and parent 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != ::getpid()) continue;
    std::string cmdline = testing::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    // The kernel separates the arguments with NUL bytes; spaces make the command line one
    // searchable text. A zombie's command line reads as empty, so a child that has exited but is
    // not yet reaped does not match a marker.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(marker) != std::string::npos) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// Signal 0 delivers nothing and only tests that the pid exists. A zombie still exists, so for a
// child of this process this turns false only after it has been reaped, a stricter test than
// childPids.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Building from an explicit array keeps "args" an array even when there are no arguments.
base::Json stdioDef(const std::vector<std::string>& args) {
  base::Json a = base::Json::array();
  for (const auto& s : args) a.push_back(s);
  return base::Json{{"command", testing::TestServerBinary()}, {"args", a}};
}

// A private world: definitions file, log and cache directories.
class LifecycleManagerTest : public ::testing::Test {
 protected:
  // Fills in the settings without building a manager, so a test can still change cfg_ before it
  // calls manager().
  void SetUp() override {
    ASSERT_FALSE(testing::TestServerBinary().empty());
    cfg_.Daemon.ServerPath = tmp_.Join("mcpserver.json");
    cfg_.Daemon.LogDir = tmp_.Join("logs");
    cfg_.Daemon.IdleCheckInterval = 30s;
    cfg_.Daemon.DefaultIdleTimeout = 5min;
    config::CacheConfig cache;
    cache.Enabled = true;
    cache.TTL = 24h;
    cache.Storage = "disk";
    cache.Directory = tmp_.Join("cache");
    cache.Invalidate = {true, true};
    cfg_.Daemon.Cache = cache;
  }

  // Every stdio server records its traffic into the test's directory, which
  // also marks its command line as this test's.
  base::Json server(const std::string& name, std::vector<std::string> args = {}) {
    args.push_back("--record");
    args.push_back(tmp_.Join("rec-" + name));
    return stdioDef(args);
  }

  // Replaces the whole definitions file, so a server left out of the argument is no longer
  // defined. A manager that already exists sees the change at its next start, since starts read
  // the definitions afresh.
  void writeDefs(const base::Json& servers) {
    testing::WriteFile(cfg_.Daemon.ServerPath,
                       base::CompactJSON(base::Json{{"mcpServers", servers}}));
  }

  std::vector<pid_t> children() { return childPids(tmp_.path()); }

  // Counts handshakes, and so real starts, over the whole test: the record goes on growing when
  // the server is started again. The quotes in the search text matter, as without them the
  // "notifications/initialized" message would be counted as well.
  int initializeCount(const std::string& name) {
    std::istringstream in(testing::ReadFile(tmp_.Join("rec-" + name)));
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      n += line.find("\"initialize\"") != std::string::npos ? 1 : 0;
    }
    return n;
  }

  std::unique_ptr<LifecycleManager> manager() { return NewLifecycleManager(cfg_); }

  // A name without a table entry reads as stopped, so the callers can compare a single value
  // whether or not the entry exists.
  ServerState state(LifecycleManager& lm, const std::string& name) {
    auto e = lm.GetServer(name);
    return e ? (*e)->GetState() : ServerState::StateStopped;
  }

  // Managers are locals of the test bodies, so they are destroyed before the directory their log
  // and cache paths point into.
  TempDir tmp_;
  config::ZorvelConfig cfg_;
};

TEST_F(LifecycleManagerTest, StartRegistersToolsAndCachesThem) {
  // Without the built-in tools the server offers exactly the two named here, which the counts of 2
  // below rely on.
  writeDefs({{"fs", server("fs", {"--no-builtins", "--tool", "read_file:Reads a file", "--tool",
                                  "write_file:Writes"})}});
  auto lm = manager();
  ASSERT_TRUE(lm->StartServer(Context::Background(), "fs"));

  auto entry = lm->GetServer("fs");
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)->GetState(), ServerState::StateRunning);
  ASSERT_EQ((*entry)->Tools.size(), 2u);
  EXPECT_EQ((*entry)->Tools[0]["name"], "read_file");
  EXPECT_EQ(lm->ListServers(), std::vector<std::string>{"fs"});
  EXPECT_EQ(children().size(), 1u);

  auto r = lm->ResolveTool("read_file");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Server, "fs");
  EXPECT_EQ(lm->ListToolsFromRegistry("fs").size(), 2u);
  // An empty server name asks for the tools of all servers; with a single server that gives the
  // same two.
  EXPECT_EQ(lm->ListToolsFromRegistry("").size(), 2u);

  auto cache = lm->GetCache();
  ASSERT_TRUE(cache);
  EXPECT_TRUE(cache->IsValid("fs", lm->GetConfigMtime()));
  auto cached = cache->Get("fs");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Tools, (*entry)->Tools);
  EXPECT_EQ(cached->ServerType, "stdio");
  // GetConfigMtime gives 0 on an error, so a positive value shows that the validity check above
  // was made against a real file time.
  EXPECT_GT(lm->GetConfigMtime(), 0);

  // The manager's destructor leaves servers as they are, so the test stops its own server and
  // waits for the child to go.
  ASSERT_TRUE(lm->StopServer(Context::Background(), "fs"));
  EXPECT_TRUE(WaitFor([&] { return children().empty(); }));
}

// The definitions make the start fail at successive steps: an unusable definition, a program that
// does not exist, a refused handshake and a refused tool listing. The case table adds a name that
// is not defined at all. Whatever step failed, the table, registry, cache and process list must
// look as if nothing had been tried.
TEST_F(LifecycleManagerTest, FailedStartsLeaveNoEntryAndNoChild) {
  writeDefs({{"nodef", base::Json::object()},
             {"missing", base::Json{{"command", tmp_.Join("no-such-program")}}},
             {"badinit", server("badinit", {"--fail-initialize"})},
             {"badlist", server("badlist", {"--fail-list"})}});
  struct Case {
    std::string name;
    std::string prefix;  // the start's error text begins with this
  };
  const std::vector<Case> cases = {
      {"nodef", "invalid server config: "},
      {"missing", "failed to connect to MCP server: "},
      {"badinit", "failed to connect to MCP server: "},
      {"badlist", "failed to list tools: "},
      {"undefined",
       "server \"undefined\" not found in config\n\n"
       "Suggestion: Check available servers with: zorvel ps"},
  };
  auto lm = manager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = lm->StartServer(Context::Background(), c.name);
    ASSERT_FALSE(st);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test; it prints the full text when it fails.
    EXPECT_EQ(st.error().Text().rfind(c.prefix, 0), 0u) << st.error().Text();
    EXPECT_FALSE(lm->GetServer(c.name));
    EXPECT_TRUE(lm->ListToolsFromRegistry(c.name).empty());
    EXPECT_FALSE(lm->GetCache()->IsValid(c.name, lm->GetConfigMtime()));
    EXPECT_TRUE(WaitFor([&] { return children().empty(); }));
  }
  EXPECT_TRUE(lm->ListServers().empty());

  // The file is broken under a live manager. "badinit" was defined before, so the load error shows
  // that reading the definitions comes ahead of anything done with the name.
  testing::WriteFile(cfg_.Daemon.ServerPath, "{not json");
  auto st = lm->StartServer(Context::Background(), "badinit");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("failed to load MCP server configs: ", 0), 0u);
}

TEST_F(LifecycleManagerTest, StopIdleAndTheirRefusals) {
  writeDefs({{"fs", server("fs")}});
  auto lm = manager();
  ASSERT_TRUE(lm->StartServer(Context::Background(), "fs"));
  // The pid is kept so that the check after idling concerns this very child and not merely an
  // empty process list.
  const auto first = children();
  ASSERT_EQ(first.size(), 1u);

  ASSERT_TRUE(lm->IdleServer("fs"));
  EXPECT_EQ(state(*lm, "fs"), ServerState::StateIdle);
  EXPECT_TRUE(WaitFor([&] { return !alive(first[0]); }));
  EXPECT_TRUE(lm->ResolveTool("fs.echo"));  // an idle server's tools stay callable
  auto tools = lm->ListTools("fs");
  ASSERT_TRUE(tools);
  EXPECT_FALSE(tools->empty());
  EXPECT_TRUE(children().empty());  // listing did not start it
  // The entry is still in the table, but idling closed its session, so there is nothing to run a
  // call on.
  EXPECT_FALSE(lm->GetSession("fs"));

  auto again = lm->IdleServer("fs");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "server fs is not running (state: idle)");

  ASSERT_TRUE(lm->StopServer(Context::Background(), "fs"));  // stopping an idle server
  EXPECT_FALSE(lm->GetServer("fs"));
  EXPECT_FALSE(lm->ResolveTool("fs.echo"));
  EXPECT_TRUE(lm->GetCache()->IsValid("fs", lm->GetConfigMtime()));  // cache kept
  // With the entry gone the list comes from the cache, and it must equal what the idle entry gave.
  auto fromCache = lm->ListTools("fs");
  ASSERT_TRUE(fromCache);
  EXPECT_EQ(*fromCache, *tools);

  // Both calls work on the table entry, so a server that is still defined but already stopped gets
  // the same text as an undefined name. The two statuses are produced before the first pass of the
  // loop.
  for (const auto& st : {lm->StopServer(Context::Background(), "fs"), lm->IdleServer("fs")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "server \"fs\" not found in config\n\n"
              "Suggestion: Check available servers with: zorvel ps");
  }
}

TEST_F(LifecycleManagerTest, StartOfARunningServerLeavesItAlone) {
  writeDefs({{"fs", server("fs")}});
  auto lm = manager();
  ASSERT_TRUE(lm->StartServer(Context::Background(), "fs"));
  const auto before = children();
  ASSERT_EQ(before.size(), 1u);
  auto first = lm->GetServer("fs");
  ASSERT_TRUE(first);

  ASSERT_TRUE(lm->StartServer(Context::Background(), "fs"));
  EXPECT_EQ(state(*lm, "fs"), ServerState::StateRunning);
  // Compares the shared pointers, so it demands the same entry object and not just an equal state.
  // Together with the unchanged pids and the single handshake it shows that the second start did
  // nothing.
  EXPECT_EQ(*lm->GetServer("fs"), *first);
  EXPECT_EQ(children(), before);
  EXPECT_EQ(initializeCount("fs"), 1);

  // An idle server is started anew; a failed start of it leaves the entry
  // idle, its tools registered, and no child.
  ASSERT_TRUE(lm->IdleServer("fs"));
  // Same name, but its handshake now fails. The new definition reaches the existing manager
  // because the start reads the file again.
  writeDefs({{"fs", server("fs", {"--fail-initialize"})}});
  ASSERT_FALSE(lm->StartServer(Context::Background(), "fs"));
  EXPECT_EQ(state(*lm, "fs"), ServerState::StateIdle);
  EXPECT_TRUE(lm->ResolveTool("fs.echo"));
  EXPECT_TRUE(WaitFor([&] { return children().empty(); }));

  // A name gone from the definitions is not started even if in the table.
  writeDefs(base::Json::object());
  auto gone = lm->StartServer(Context::Background(), "fs");
  ASSERT_FALSE(gone);
  ASSERT_NE(gone.error().AsZORVEL(), nullptr);
  EXPECT_EQ(gone.error().AsZORVEL()->Code, "SERVER_NOT_FOUND");
}

// The running handshake count shows which calls really started something: the first crash and the
// start after it make 2, the crash after the stop makes 3, the last crash 4 and the accepted
// restart 5. The two dropped restarts add none.
TEST_F(LifecycleManagerTest, RestartOnlyOfTheCrashedEntryStillInTheTable) {
  writeDefs({{"fs", server("fs")}});
  auto lm = manager();
  // Starts the server and has it exit through its own "exit" tool. Nothing tells the manager, so
  // the table keeps a "running" entry whose child is dead, which is the state the supervisor would
  // find. The wait matters: until the child is gone, a following start could take the server for a
  // live one and leave it alone.
  auto crash = [&] {
    ASSERT_TRUE(lm->StartServer(Context::Background(), "fs"));
    auto session = lm->GetSession("fs");
    ASSERT_TRUE(session);
    (void)(*session)->CallTool("exit", {{"code", 3}}, std::nullopt);
    EXPECT_TRUE(WaitFor([&] { return children().empty(); }));
  };

  // A running entry whose child exited counts as crashed: a start replaces
  // it, and the crash's restart is then dropped.
  crash();
  // Holding the pointer keeps the old entry alive, so a new entry cannot get the same address and
  // be mistaken for it in the comparisons below.
  auto crashed = *lm->GetServer("fs");
  ASSERT_TRUE(lm->StartServer(Context::Background(), "fs"));
  EXPECT_NE(*lm->GetServer("fs"), crashed);
  auto replaced = lm->RestartServer(Context::Background(), "fs", crashed);
  // Two answers in one value: the result itself says that the call did not fail, and the bool
  // inside says whether a restart took place. A dropped restart is a success holding false.
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(*replaced);
  EXPECT_EQ(initializeCount("fs"), 2);

  // Stopped meanwhile: dropped, and nothing starts.
  ASSERT_TRUE(lm->StopServer(Context::Background(), "fs"));
  crash();
  crashed = *lm->GetServer("fs");
  ASSERT_TRUE(lm->StopServer(Context::Background(), "fs"));
  auto stopped = lm->RestartServer(Context::Background(), "fs", crashed);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);
  EXPECT_FALSE(lm->GetServer("fs"));

  // Still the table's running entry: restarted in its place.
  crash();
  crashed = *lm->GetServer("fs");
  auto restarted = lm->RestartServer(Context::Background(), "fs", crashed);
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(*restarted);
  EXPECT_NE(*lm->GetServer("fs"), crashed);
  EXPECT_EQ(state(*lm, "fs"), ServerState::StateRunning);
  EXPECT_EQ(initializeCount("fs"), 5);
  ASSERT_TRUE(lm->StopServer(Context::Background(), "fs"));
}

// Handshakes tell a real start from a skipped one: 1 for the first preload, still 1 with a valid
// cache entry, 2 after the explicit start, unchanged by the refresh, and 4 after two preloads
// without a cache.
TEST_F(LifecycleManagerTest, Preload) {
  writeDefs({{"fs", server("fs")}});
  auto lm = manager();

  // No cache entry: started and stopped, tools cached.
  ASSERT_TRUE(lm->PreloadServer(Context::Background(), "fs"));
  EXPECT_FALSE(lm->GetServer("fs"));
  EXPECT_TRUE(lm->GetCache()->IsValid("fs", lm->GetConfigMtime()));
  EXPECT_EQ(initializeCount("fs"), 1);
  EXPECT_TRUE(WaitFor([&] { return children().empty(); }));

  // A valid entry: nothing happens.
  ASSERT_TRUE(lm->PreloadServer(Context::Background(), "fs"));
  EXPECT_EQ(initializeCount("fs"), 1);

  // A running server with a stale entry: refreshed from its session and
  // left running.
  ASSERT_TRUE(lm->StartServer(Context::Background(), "fs"));
  const auto running = children();
  ASSERT_EQ(running.size(), 1u);
  // The start has just written a valid entry, so it is removed to give the preload something to
  // do.
  ASSERT_TRUE(lm->GetCache()->Invalidate("fs"));
  ASSERT_TRUE(lm->PreloadServer(Context::Background(), "fs"));
  EXPECT_EQ(state(*lm, "fs"), ServerState::StateRunning);
  // The same pid and an unchanged handshake count show that the tools were listed over the open
  // session and not by a second child.
  EXPECT_EQ(children(), running);
  EXPECT_EQ(initializeCount("fs"), 2);
  EXPECT_TRUE(lm->GetCache()->IsValid("fs", lm->GetConfigMtime()));
  ASSERT_TRUE(lm->StopServer(Context::Background(), "fs"));

  // Without a cache every preload starts and stops the server.
  cfg_.Daemon.Cache.reset();
  // A manager keeps the settings record it was built with, so dropping the cache from cfg_ takes a
  // second manager.
  auto nocache = manager();
  ASSERT_TRUE(nocache->PreloadServer(Context::Background(), "fs"));
  ASSERT_TRUE(nocache->PreloadServer(Context::Background(), "fs"));
  EXPECT_EQ(initializeCount("fs"), 4);
  EXPECT_FALSE(nocache->GetServer("fs"));

  // The preload puts its own words in front of the start's error, which remains readable behind
  // them.
  auto bad = nocache->PreloadServer(Context::Background(), "undefined");
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().Text().rfind("failed to start server for preloading: server \"undefined\"", 0),
      0u);
  EXPECT_TRUE(WaitFor([&] { return children().empty(); }));
}

// The checker thread is not started here. The test makes each tick itself and moves a clock of its
// own, so hours of idleness take no real time and the count can be read between ticks.
TEST_F(LifecycleManagerTest, IdleCheckCountsOnlyTimesPastTheTimeout) {
  cfg_.Daemon.DefaultIdleTimeout = 1h;
  writeDefs({{"fs", server("fs")}});
  auto lm = manager();
  base::TimePoint now = std::chrono::system_clock::now();
  // The clock reads the local variable by reference, so assigning to now moves the manager's time.
  // It is set before the first start because the manager requires that of any replaced clock.
  lm->SetClockForTesting([&now] { return now; });
  ASSERT_TRUE(lm->StartServer(Context::Background(), "fs"));
  auto entry = *lm->GetServer("fs");
  // Later times are computed from the entry's own stamp, which makes the boundary exact: one hour
  // after it must not count, one nanosecond more must.
  const base::TimePoint started = entry->GetLastActive();

  now = started + 1h;  // exactly the timeout: not idle
  lm->checkIdleServers();
  EXPECT_EQ(entry->GetIdleCount(), 0);
  now = started + 1h + 1ns;
  lm->checkIdleServers();
  EXPECT_EQ(entry->GetIdleCount(), 1);
  EXPECT_EQ(entry->GetState(), ServerState::StateRunning);
  entry->UpdateLastActive();  // a call in between starts the count anew
  now = entry->GetLastActive() + 30min;
  lm->checkIdleServers();
  EXPECT_EQ(entry->GetIdleCount(), 0);
  // A call in flight is activity, however long it has been running.
  EXPECT_EQ(entry->BeginCall(), ServerState::StateRunning);
  now = entry->GetLastActive() + 2h;
  lm->checkIdleServers();
  lm->checkIdleServers();
  EXPECT_EQ(entry->GetState(), ServerState::StateRunning);
  EXPECT_EQ(entry->GetIdleCount(), 0);
  // From here the entry can be idled again. The first late check only raises the count to 1 and
  // the second one idles the server, which also sets the count back to 0.
  entry->EndCall();
  now = entry->GetLastActive() + 2h;
  lm->checkIdleServers();
  EXPECT_EQ(entry->GetState(), ServerState::StateRunning);
  lm->checkIdleServers();
  EXPECT_EQ(entry->GetState(), ServerState::StateIdle);
  EXPECT_EQ(entry->GetIdleCount(), 0);
  EXPECT_TRUE(WaitFor([&] { return children().empty(); }));
}

// Idling takes two late checks in a row, so with a 200 ms timeout and ticks 100 ms apart it comes
// about 300 ms after the start at the earliest.
TEST_F(LifecycleManagerTest, IdleCheckerIdlesStdioServersInTheBackground) {
  cfg_.Daemon.IdleCheckInterval = 100ms;
  cfg_.Daemon.DefaultIdleTimeout = 200ms;
  writeDefs({{"fs", server("fs")}});
  auto lm = manager();
  ASSERT_TRUE(lm->StartServer(Context::Background(), "fs"));
  lm->StartIdleChecker();
  EXPECT_TRUE(WaitFor([&] { return state(*lm, "fs") == ServerState::StateIdle; }));
  lm->StopIdleChecker();
  lm->StopIdleChecker();  // idempotent
  EXPECT_TRUE(WaitFor([&] { return children().empty(); }));
}

// An HTTP test server of the test's own, on a free loopback port.
class HTTPServer {
 public:
  // Port 0 lets the system pick a free port, which the server then reports through the file. If
  // the spawn fails, child_ stays null and Kill has nothing to do.
  explicit HTTPServer(const TempDir& tmp) : portFile_(tmp.Join("port")) {
    auto child = platform::ChildProcess::Spawn(
        testing::TestServerBinary(), {"--http", "0", "--port-file", portFile_},
        platform::CurrentEnvironment(), {.PipeStdin = false, .PipeStdout = false});
    if (child) child_ = *child;
  }
  ~HTTPServer() { Kill(); }
  // Waits for the closing newline, so a half-written number is not taken for the port: "48" is
  // refused until "48213" and its newline are there. The line end is then cut off before the URL
  // is put together.
  std::string URL() {
    std::string port;
    WaitFor([&] {
      port = testing::ReadFile(portFile_);
      return !port.empty() && port.back() == '\n';
    });
    while (!port.empty() && (port.back() == '\n' || port.back() == '\r')) port.pop_back();
    return "http://127.0.0.1:" + port + "/mcp";
  }
  // Waits up to 10 s for the process to end, so that a connection attempted afterwards meets a
  // closed port. The test of the unhealthy state depends on that order.
  void Kill() {
    if (!child_) return;
    (void)child_->Kill();
    child_->WaitFor(10s);
  }

 private:
  std::string portFile_;
  std::shared_ptr<platform::ChildProcess> child_;
};

TEST_F(LifecycleManagerTest, HTTPServerAvailableIdleAndUnhealthy) {
  HTTPServer http(tmp_);
  const std::string url = http.URL();
  writeDefs({{"web", base::Json{{"type", "http"}, {"url", url}}}});
  cfg_.Daemon.IdleCheckInterval = 100ms;
  // With a timeout of 1 ns any check comes too late, so only the kind of server can keep it from
  // being idled. Two late checks would idle a stdio server; three are made.
  cfg_.Daemon.DefaultIdleTimeout = 1ns;
  auto lm = manager();

  ASSERT_TRUE(lm->StartServer(Context::Background(), "web"));
  EXPECT_EQ(state(*lm, "web"), ServerState::StateAvailable);
  EXPECT_TRUE(lm->ResolveTool("web.echo"));
  EXPECT_EQ(lm->GetCache()->Get("web")->ServerType, "http");

  // The idle checker never idles an HTTP server.
  lm->checkIdleServers();
  lm->checkIdleServers();
  lm->checkIdleServers();
  EXPECT_EQ(state(*lm, "web"), ServerState::StateAvailable);

  // A start of the available server leaves it alone.
  ASSERT_TRUE(lm->StartServer(Context::Background(), "web"));
  EXPECT_EQ(state(*lm, "web"), ServerState::StateAvailable);

  // The endpoint goes away: the restart of the idled server is refused, the
  // entry turns unhealthy, and starts are refused for a minute.
  ASSERT_TRUE(lm->IdleServer("web"));
  // The server was idled first because a start leaves an available one alone; only from idle does
  // the next start really connect and meet the refusal.
  http.Kill();
  auto refused = lm->StartServer(Context::WithTimeout(20s), "web");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text().rfind("failed to connect to MCP server: ", 0), 0u)
      << refused.error().Text();
  EXPECT_EQ(state(*lm, "web"), ServerState::StateUnhealthy);
  // This second start is refused because of the mark the first one left. Its message ends in the
  // remaining wait, which must parse as a duration above zero and within the 60 s of
  // kUnhealthyRetryAfter.
  auto held = lm->StartServer(Context::Background(), "web");
  ASSERT_FALSE(held);
  const std::string prefix = "server web is unhealthy, retry in ";
  ASSERT_EQ(held.error().Text().rfind(prefix, 0), 0u) << held.error().Text();
  auto rest = base::ParseDuration(held.error().Text().substr(prefix.size()));
  ASSERT_TRUE(rest) << held.error().Text();
  EXPECT_GT(*rest, 0s);
  EXPECT_LE(*rest, 60s);

  auto stop = lm->StopServer(Context::Background(), "web");
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().Text(), "server web is not running (state: unhealthy)");
}

TEST_F(LifecycleManagerTest, IdleHTTPServer) {
  HTTPServer http(tmp_);
  // No "type" is given: a definition with only a URL is started as an HTTP server, as the
  // available state after the start shows.
  writeDefs({{"web", base::Json{{"url", http.URL()}}}});
  auto lm = manager();
  ASSERT_TRUE(lm->StartServer(Context::Background(), "web"));
  ASSERT_TRUE(lm->IdleServer("web"));
  EXPECT_EQ(state(*lm, "web"), ServerState::StateIdle);
  ASSERT_TRUE(lm->StartServer(Context::Background(), "web"));
  EXPECT_EQ(state(*lm, "web"), ServerState::StateAvailable);
  ASSERT_TRUE(lm->StopServer(Context::Background(), "web"));
}

// Six threads make eight rounds each against one manager. The results are dropped because they
// depend on how the threads interleave; what counts is that all threads finish and that no entry
// or child remains at the end.
TEST_F(LifecycleManagerTest, ConcurrencyOfStartsStopsIdlesAndLookups) {
  writeDefs({{"a", server("a")}, {"b", server("b")}, {"c", server("c", {"--tool", "echo:dup"})}});
  auto lm = manager();
  const std::vector<std::string> names = {"a", "b", "c"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        const std::string& name = names[static_cast<std::size_t>(t + i) % names.size()];
        switch ((t + i) % 6) {
          case 0:
            (void)lm->StartServer(Context::WithTimeout(20s), name);
            break;
          case 1:
            (void)lm->StopServer(Context::Background(), name);
            break;
          case 2:
            (void)lm->IdleServer(name);
            break;
          case 3:
            (void)lm->PreloadServer(Context::WithTimeout(20s), name);
            break;
          case 4:
            lm->checkIdleServers();
            break;
          default:
            break;
        }
        (void)lm->ResolveTool("echo");
        (void)lm->ResolveTool(name + ".echo");
        (void)lm->ListTools(name);
        (void)lm->ListToolsFromRegistry("");
        // The shared pointers taken here and on the next line keep the entry and the session alive
        // even if another thread stops the server in between.
        if (auto e = lm->GetServer(name)) (void)(*e)->GetState();
        if (auto s = lm->GetSession(name)) (void)(*s)->CallTool("echo", {{"i", i}}, std::nullopt);
      }
    });
  }
  for (auto& th : threads) th.join();
  // ListServers returns its own list of names, so removing entries while looping over it is fine.
  for (const auto& name : lm->ListServers()) (void)lm->StopServer(Context::Background(), name);
  EXPECT_TRUE(lm->ListServers().empty());
  EXPECT_TRUE(WaitFor([&] { return children().empty(); }));
}

// The fingerprint moves with anything a start goes by, and with nothing
// else; fields cannot run into one another.
TEST(DefinitionFingerprintTest, MovesWithWhatAStartGoesBy) {
  config::ServerConfig base;
  base.Command = "node";
  base.Args = {"a b", "c"};
  base.Env = {{"K", "v"}};
  const std::string fp = DefinitionFingerprint(base);
  EXPECT_EQ(fp.rfind("sha256:", 0), 0u) << fp;
  // The prefix "sha256:" has 7 characters and a 32-byte digest written in hexadecimal has 64.
  EXPECT_EQ(fp.size(), 7u + 64u);
  EXPECT_EQ(DefinitionFingerprint(base), fp);  // stable

  struct Case {
    std::string title;
    std::function<void(config::ServerConfig&)> change;
    bool same;
  };
  // Several cases would collide if the fields were simply joined. "a b", "c" and "a", "b c" both
  // give "a b c" with spaces between, "a b" and "c" without a separator give "a bc", and key K
  // with value v reads like key Kv with an empty value. Only the spelled-out default type must
  // keep the fingerprint.
  const std::vector<Case> cases = {
      {"type spelled out as the default", [](auto& d) { d.Type = "stdio"; }, true},
      {"command", [](auto& d) { d.Command = "nodejs"; }, false},
      {"an argument", [](auto& d) { d.Args[1] = "d"; }, false},
      {"arguments split otherwise", [](auto& d) { d.Args = {"a", "b c"}; }, false},
      {"arguments joined", [](auto& d) { d.Args = {"a bc"}; }, false},
      {"an environment value", [](auto& d) { d.Env["K"] = "w"; }, false},
      {"a value moved into the key", [](auto& d) { d.Env = {{"Kv", ""}}; }, false},
      {"environment moved to headers", [](auto& d) { d.Headers = d.Env; d.Env.clear(); }, false},
      {"a URL beside the command", [](auto& d) { d.URL = "http://127.0.0.1:1/mcp"; }, false},
      {"made an HTTP server", [](auto& d) { d.Type = "http"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Each case changes a fresh copy, so the changes do not add up from one case to the next.
    config::ServerConfig changed = base;
    c.change(changed);
    EXPECT_EQ(DefinitionFingerprint(changed) == fp, c.same);
  }
}

// Starts of different servers run side by side.
TEST_F(LifecycleManagerTest, ConcurrencyStartsOfDifferentServersOverlap) {
  const std::string log = tmp_.Join("starts.log");
  base::Json defs = base::Json::object();
  for (const char* name : {"a", "b", "c", "d"}) {
    // All four servers write to the same log, and the 500 ms delay in each handshake stretches the
    // starts enough for an overlap to show.
    defs[name] = server(name, {"--init-delay", "500", "--start-log", log});
  }
  writeDefs(defs);
  auto lm = manager();

  std::vector<std::thread> threads;
  std::atomic<int> started{0};
  for (const char* name : {"a", "b", "c", "d"}) {
    threads.emplace_back([&, name] {
      if (lm->StartServer(Context::WithTimeout(20s), name)) ++started;
      // Lookups go on while starts run.
      (void)lm->ListServers();
      (void)lm->ResolveTool("echo");
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(started.load(), 4);

  std::istringstream in(testing::ReadFile(log));
  std::vector<std::pair<long long, long long>> spans;
  for (long long a = 0, b = 0; in >> a >> b;) spans.emplace_back(a, b);
  ASSERT_EQ(spans.size(), 4u);
  // Starts one after another never have two under way at one moment.
  int most = 0;
  for (const auto& [a, b] : spans) {
    int open = 0;
    // Counts the spans open at the moment a, with the end excluded. For 0 to 500 and 100 to 600
    // the count at 100 is 2; for 0 to 500 and 500 to 1000 it is 1 at both starts. Looking only at
    // starting moments is enough, since the number of open spans can rise nowhere else.
    for (const auto& [c, e] : spans) open += c <= a && a < e ? 1 : 0;
    most = std::max(most, open);
  }
  // Two at once already rules out starts made in turn; asking for four would need all of them to
  // overlap at a single moment.
  EXPECT_GE(most, 2) << "the starts did not overlap";
  for (const char* name : {"a", "b", "c", "d"}) {
    EXPECT_EQ(initializeCount(name), 1) << name;
    EXPECT_EQ(state(*lm, name), ServerState::StateRunning) << name;
  }
  for (const auto& name : lm->ListServers()) ASSERT_TRUE(lm->StopServer(Context::Background(), name));
  EXPECT_TRUE(WaitFor([&] { return children().empty(); }));
}

// A stop that arrives while the same server starts waits for the start and
// then stops the server it started; never the other way round.
TEST_F(LifecycleManagerTest, ConcurrencyStopWaitsForTheStartOfTheSameServer) {
  // The server writes to this file once it runs, which tells the test that the start is under way
  // and holds the server's operation lock.
  const std::string began = tmp_.Join("began");
  writeDefs({{"slow", server("slow", {"--init-delay", "400", "--start-count", began})},
             {"other", server("other")}});
  auto lm = manager();
  std::thread starter([&] { EXPECT_TRUE(lm->StartServer(Context::WithTimeout(20s), "slow")); });
  if (!WaitFor([&] { return testing::ReadFile(began).size() > 0; }, 20s)) {
    // The thread must be joined before FAIL returns from the test, because destroying a joinable
    // std::thread ends the whole program.
    starter.join();
    FAIL() << "the slow server never began";
  }
  // Another server starts meanwhile without waiting for the slow one.
  EXPECT_TRUE(lm->StartServer(Context::WithTimeout(20s), "other"));
  // Had the stop not waited, it would have found no entry and failed. Its success, together with
  // the missing entry after the join, shows that it ran after the start.
  EXPECT_TRUE(lm->StopServer(Context::Background(), "slow"));
  starter.join();
  EXPECT_EQ(state(*lm, "slow"), ServerState::StateStopped);
  EXPECT_EQ(lm->ListServers(), std::vector<std::string>{"other"});
  // A start error is kept for a defined server only, and cleared by a
  // start that succeeds.
  EXPECT_FALSE(lm->LastStartError("nope"));
  // The start fails because the name is not defined, and such a failure must leave no stored error
  // behind.
  EXPECT_FALSE(lm->StartServer(Context::Background(), "nope"));
  EXPECT_FALSE(lm->LastStartError("nope"));
  ASSERT_TRUE(lm->StopServer(Context::Background(), "other"));
  EXPECT_TRUE(WaitFor([&] { return children().empty(); }));
}

}  // namespace
}  // namespace zorvel::daemon
