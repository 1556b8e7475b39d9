// zorvel as one MCP server: the catalogue methods over the IPC, and
// `zorvel mcp` driven over pipes like an MCP client drives it, against the
// real daemon and test servers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/daemon_fixture.h"

namespace zorvel::testing {
namespace {

using base::Json;
using namespace std::chrono_literals;

// `zorvel mcp <args>` with its standard input and output on pipes and its
// standard error in a file; killed when the object ends.
class McpProcess {
 public:
  McpProcess(const DaemonFixture& d, const std::vector<std::string>& args) {
    err_path_ = d.WorkDir() + "/mcp-" + std::to_string(++count_) + ".err";
    std::vector<std::string> argv{ZorvelBinary(), "mcp"};
    argv.insert(argv.end(), args.begin(), args.end());
    const PipedChild c = SpawnPiped(argv, d.Environment(), d.WorkDir(), err_path_);
    pid_ = c.pid;
    in_ = c.in;
    out_ = c.out;
  }
  ~McpProcess() {
    CloseInput();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void Send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  pid_t Pid() const { return pid_; }

  // The next message on standard output; null when none came in time or
  // the output ended. Every line must be one JSON value.
  Json Next(std::chrono::milliseconds bound = 20s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (int i = 0; i < 10000; ++i) {
      const auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        const std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        auto parsed = base::ParseJSON(line);
        EXPECT_TRUE(parsed) << "not JSON on standard output: " << line;
        lines_.push_back(line);
        return parsed ? *parsed : Json("<not JSON>");
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
    return nullptr;
  }

  // Sends a request and returns its answer, skipping notifications.
  Json Request(int id, const std::string& method, const std::string& params = "{}") {
    Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
         R"(","params":)" + params + "}");
    for (int i = 0; i < 100; ++i) {
      Json m = Next();
      if (m.is_null()) return m;
      if (m.contains("id") && m["id"] == id) return m;
      skipped_.push_back(m);
    }
    return nullptr;
  }

  // The messages Request skipped on its way to an answer, oldest first.
  const std::vector<Json>& Skipped() const { return skipped_; }

  void Initialize() {
    Json a = Request(
        0, "initialize",
        R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}})");
    ASSERT_EQ(a["result"]["protocolVersion"], "2025-06-18") << a;
    Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  // Exit status once the process ended, nullopt past the bound.
  std::optional<int> WaitExit(std::chrono::milliseconds bound) {
    const auto tries = bound / 10ms + 1;
    for (int64_t i = 0; i < tries && !status_; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }

  std::string Err() const { return ReadFile(err_path_); }
  // Every line read from standard output so far.
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  static inline int count_ = 0;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  std::string err_path_;
  std::vector<std::string> lines_;
  std::vector<Json> skipped_;
  std::optional<int> status_;
};

std::set<std::string> toolNames(const Json& list_answer) {
  // An error answer (or none) shows as such in the comparison, never aborts.
  const Json tools = list_answer.is_object() ? list_answer.value("result", Json::object())
                                                   .value("tools", Json(nullptr))
                                             : Json(nullptr);
  if (!tools.is_array()) return {"<no tool list: " + list_answer.dump() + ">"};
  std::set<std::string> out;
  for (const auto& t : tools) out.insert(t.value("name", "<unnamed>"));
  return out;
}

std::string firstText(const Json& answer) {
  if (!answer.is_object()) return "<no answer>";
  const Json content = answer.value("result", Json::object()).value("content", Json(nullptr));
  if (!content.is_array() || content.empty() || !content[0].is_object()) return answer.dump();
  return content[0].value("text", "");
}

// flaky refuses to start while flag_file exists; each other server while
// flag_file.<its name> does, which keeps it out of the face's background
// load (holdAll).
Json servers(const std::string& flag_file) {
  Json j = Json::object();
  j["run"] = DaemonFixture::TestServer({"--fail-initialize-if", flag_file + ".run"});
  j["cached"] = DaemonFixture::TestServer(
      {"--no-builtins", "--tool", "gamma:cached tool", "--fail-initialize-if", flag_file + ".cached"});
  j["later"] = DaemonFixture::TestServer(
      {"--no-builtins", "--tool", "late:started later", "--fail-initialize-if", flag_file + ".later"});
  j["flaky"] = DaemonFixture::TestServer({"--fail-initialize-if", flag_file});
  return j;
}

// Keeps these servers of servers() from starting.
void hold(const std::string& flag_file, const std::vector<std::string>& names) {
  for (const auto& n : names) WriteFile(n == "flaky" ? flag_file : flag_file + "." + n, "x");
}

TEST(McpFaceTest, CatalogueMethodsOverIpc) {
  DaemonFixture d;
  const std::string flag = d.WorkDir() + "/refuse";
  ASSERT_TRUE(d.StartWith(servers(flag))) << d.Stderr();
  d.MustCall("load", R"({"servers":["cached"]})");  // cached, not running

  Json cat = d.MustCall("catalogue", "{}");
  std::set<std::string> full;
  for (const auto& t : cat["tools"])
    full.insert(t["server"].get<std::string>() + "." + t["name"].get<std::string>());
  EXPECT_EQ(full, (std::set<std::string>{"cached.gamma"}));
  EXPECT_EQ(cat["tools"][0]["description"], "cached tool");
  EXPECT_EQ(cat["tools"][0]["inputSchema"]["type"], "object");
  const double v0 = cat["version"].get<double>();

  // Nothing changes: the wait ends at its time-out with the same version.
  EXPECT_EQ(d.MustCall("catalogue.wait", R"({"version":)" + std::to_string(int64_t(v0)) +
                                             R"(,"timeout_ms":50})")["version"],
            v0);

  // A waiter is answered when a server starts.
  auto waiter = std::async(std::launch::async, [&] {
    return d.Call("catalogue.wait", Json{{"version", int64_t(v0)}, {"timeout_ms", 30000}});
  });
  d.MustCall("up", R"({"servers":["run"]})");
  ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
  auto moved = waiter.get();
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_GT((*moved)["version"].get<double>(), v0);

  // A call of the cached server's tool starts it; exec cannot even
  // resolve it before.
  EXPECT_EQ(d.CallError("exec", R"({"tool":"cached.gamma"})"),
            "tool \"cached.gamma\" not found\n\nSuggestion: server cached is stopped: run `zorvel up "
            "cached`");
  Json r =
      d.MustCall("catalogue.call", R"({"server":"cached","tool":"gamma","arguments":{"a":1}})");
  // The result as the server sent it (this one leaves isError out).
  EXPECT_EQ(base::CompactJSON(r),
            R"({"content":[{"type":"text","text":"called gamma with {\"a\":1}"}]})");
  EXPECT_EQ(d.StateOf("cached"), "running");
  // An isError result stays a result.
  EXPECT_EQ(d.MustCall("catalogue.call", R"({"server":"run","tool":"fail"})")["isError"], true);
  // A server that cannot start: its error.
  WriteFile(flag, "x");
  EXPECT_EQ(d.CallError("catalogue.call", R"({"server":"flaky","tool":"echo"})"),
            "failed to start server flaky: failed to connect to MCP server: failed to initialize: "
            "server error -32603: initialize refused on purpose");
  EXPECT_EQ(d.CallError("catalogue.call", R"({"server":"run"})"),
            "invalid params: server and tool are required");
}

// A long poll does not hold the daemon's shutdown: it is answered at once,
// and the IPC server stops within its grace.
TEST(McpFaceTest, ShutdownAnswersALongPoll) {
  DaemonFixture d;
  ASSERT_TRUE(d.StartWith(Json::object())) << d.Stderr();
  const double v = d.MustCall("catalogue", "{}")["version"].get<double>();
  auto waiter = std::async(std::launch::async, [&] {
    return d.Call("catalogue.wait", Json{{"version", int64_t(v)}, {"timeout_ms", 60000}});
  });
  // The poll must be waiting in the daemon before the stop.
  ASSERT_TRUE(d.WaitForLog("handleCatalogueWait: waiting for a version past")) << d.Stderr();
  d.Signal(SIGTERM);
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  auto answered = waiter.get();
  ASSERT_TRUE(answered) << answered.error().Text();
  EXPECT_EQ((*answered)["version"].get<double>(), v);
  EXPECT_EQ(d.WaitExit(30s), 0);
  EXPECT_EQ(d.CountInLog("exiting without waiting"), 0) << d.Stderr();
}

TEST(McpFaceTest, ListAndCallOnBothSurfaces) {
  DaemonFixture d;
  const std::string flag = d.WorkDir() + "/refuse";
  ASSERT_TRUE(d.StartWith(servers(flag))) << d.Stderr();
  d.MustCall("load", R"({"servers":["cached","flaky"]})");
  d.MustCall("up", R"({"servers":["run"]})");
  WriteFile(flag, "x");  // flaky's tools are cached; it cannot start now
  hold(flag, {"later"});  // nor is later loaded behind the listing

  McpProcess all(d, {});
  all.Initialize();
  const Json list = all.Request(1, "tools/list");
  EXPECT_EQ(toolNames(list),
            (std::set<std::string>{"cached__gamma", "run__echo", "run__fail", "run__slow",
                                   "run__exit", "run__connections", "flaky__echo", "flaky__fail",
                                   "flaky__slow", "flaky__exit", "flaky__connections"}))
      << list;
  for (const auto& t : list["result"]["tools"]) {
    if (t["name"] == "run__echo") {
      EXPECT_EQ(t["description"], "Returns its arguments as text");
      EXPECT_EQ(base::CompactJSON(t["inputSchema"]),
                R"({"type":"object","properties":{"message":{"type":"string"}}})");
    }
  }

  struct Case {
    std::string name, arguments, want;
  };
  const std::vector<Case> cases = {
      {"run__echo", R"({"message":"hi"})",
       R"({"content":[{"type":"text","text":"{\"message\":\"hi\"}"}]})"},
      {"cached__gamma", "{}",  // known only from the cache: started by the call
       R"({"content":[{"type":"text","text":"called gamma with {}"}]})"},
      {"run__fail", "{}",
       R"({"content":[{"type":"text","text":"tool failed on purpose"}],"isError":true})"},
  };
  int id = 10;
  for (const auto& c : cases) {
    const Json a = all.Request(++id, "tools/call",
                               R"({"name":")" + c.name + R"(","arguments":)" + c.arguments + "}");
    EXPECT_EQ(base::CompactJSON(a["result"]), c.want) << c.name << ": " << a;
  }
  Json unknown = all.Request(++id, "tools/call", R"({"name":"nope__echo"})");
  EXPECT_EQ(base::CompactJSON(unknown["error"]),
            R"({"code":-32602,"message":"Unknown tool: nope__echo"})");
  Json failed = all.Request(++id, "tools/call", R"({"name":"flaky__echo"})");
  EXPECT_EQ(
      base::CompactJSON(failed["error"]),
      R"({"code":-32603,"message":"failed to start server flaky: failed to connect to MCP server: failed to initialize: server error -32603: initialize refused on purpose"})");
  EXPECT_EQ(base::CompactJSON(all.Request(++id, "ping")["result"]), "{}");

  McpProcess discover(d, {"--surface", "discover"});
  discover.Initialize();
  EXPECT_EQ(toolNames(discover.Request(1, "tools/list")),
            (std::set<std::string>{"find_tools", "call_tool"}));
  Json called = discover.Request(
      2, "tools/call",
      R"({"name":"call_tool","arguments":{"name":"run.echo","arguments":{"message":"via"}}})");
  EXPECT_EQ(firstText(called), R"({"message":"via"})") << called;
  called = discover.Request(3, "tools/call",
                            R"({"name":"call_tool","arguments":{"name":"cached__gamma"}})");
  EXPECT_EQ(firstText(called), "called gamma with {}") << called;
  Json found = discover.Request(
      4, "tools/call", R"({"name":"find_tools","arguments":{"query":"echo text","count":3}})");
  ASSERT_TRUE(found.contains("result")) << found;
  // The shape only: the ranking belongs to the finder.
  if (found["result"]["isError"] == false) {
    EXPECT_LE(found["result"]["structuredContent"]["tools"].size(), 3u);
  }

  // Standard output carries nothing but JSON-RPC messages; the daemon's
  // progress went elsewhere.
  all.CloseInput();
  discover.CloseInput();
  EXPECT_EQ(all.WaitExit(20s), 0) << all.Err();
  EXPECT_EQ(discover.WaitExit(20s), 0) << discover.Err();
  for (const auto& line : all.Lines()) EXPECT_EQ(line.rfind(R"({"jsonrpc":"2.0",)", 0), 0u) << line;
}

TEST(McpFaceTest, StartsTheDaemonAndRejectsABadSurface) {
  DaemonFixture d;
  d.WriteSettings(DaemonFixture::Settings());
  d.WriteServers(servers(d.WorkDir() + "/refuse"));
  hold(d.WorkDir() + "/refuse", {"run", "cached", "later", "flaky"});
  {
    McpProcess bad(d, {"--surface", "some"});
    bad.CloseInput();
    EXPECT_EQ(bad.WaitExit(20s), 1);
    EXPECT_NE(bad.Err().find("Error: invalid surface \"some\" (want all or discover)"),
              std::string::npos)
        << bad.Err();
    EXPECT_TRUE(bad.Next(1s).is_null());
  }
  McpProcess mcp(d, {});
  mcp.Initialize();  // the daemon was started for it
  EXPECT_NE(mcp.Err().find("Daemon not running, starting..."), std::string::npos) << mcp.Err();
  EXPECT_EQ(toolNames(mcp.Request(1, "tools/list")), std::set<std::string>{});
  mcp.CloseInput();
  EXPECT_EQ(mcp.WaitExit(20s), 0);
  d.RunOnce({"daemon", "stop"}, "stop");
}

// A cancelled call is answered with nothing, and does not hold up the
// session or the end of input.
TEST(McpFaceTest, CancelledCallGetsNoAnswer) {
  DaemonFixture d;
  Json j = Json::object();
  j["run"] = DaemonFixture::TestServer();
  ASSERT_TRUE(d.StartWith(j)) << d.Stderr();
  d.MustCall("up", "{}");
  McpProcess mcp(d, {});
  mcp.Initialize();
  mcp.Send(
      R"({"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"run__slow","arguments":{"ms":120000}}})");
  mcp.Send(
      R"({"jsonrpc":"2.0","id":"quick","method":"tools/call","params":{"name":"run__echo","arguments":{}}})");
  Json quick = mcp.Next(60s);  // generous: a loaded machine, well short of the slow call
  ASSERT_EQ(quick.is_object() ? quick.value("id", "") : "", "quick")
      << quick << mcp.Err() << d.Stderr();  // not behind the slow call
  mcp.Send(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow","reason":"user"}})");
  EXPECT_EQ(base::CompactJSON(mcp.Request(7, "ping")), R"({"jsonrpc":"2.0","id":7,"result":{}})");
  mcp.CloseInput();
  // Well before the slow call would have ended.
  EXPECT_EQ(mcp.WaitExit(60s), 0) << mcp.Err();
  EXPECT_TRUE(mcp.Next(1s).is_null());
  for (const auto& line : mcp.Lines())
    EXPECT_EQ(line.find(R"("id":"slow")"), std::string::npos) << line;
}

// The process's user and system CPU time so far, in seconds.
double cpuSeconds(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  // After "pid (comm) state", utime and stime are fields 14 and 15; comm
  // here is "zorvel", without spaces.
  double ticks = 0;
  for (int i = 1; i <= 15 && in >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A session between calls waits without using the processor (a watcher or
// the connection reaper that spun would take a core of its own).
TEST(McpFaceTest, IdleSessionUsesNoProcessor) {
  DaemonFixture d;
  Json j = Json::object();
  j["run"] = DaemonFixture::TestServer();
  ASSERT_TRUE(d.StartWith(j)) << d.Stderr();
  d.MustCall("up", "{}");
  McpProcess mcp(d, {});
  mcp.Initialize();
  ASSERT_TRUE(mcp.Request(1, "tools/call", R"({"name":"run__echo","arguments":{}})")
                  .contains("result"));
  const double before = cpuSeconds(mcp.Pid());
  std::this_thread::sleep_for(2s);
  // A spinning thread takes its share even of a loaded machine: far more
  // than this over two seconds.
  EXPECT_LT(cpuSeconds(mcp.Pid()) - before, 0.1);
}

TEST(McpFaceTest, ListChangedWhenAnotherServerStarts) {
  DaemonFixture d;
  const std::string flag = d.WorkDir() + "/refuse";
  ASSERT_TRUE(d.StartWith(servers(flag))) << d.Stderr();
  d.MustCall("up", R"({"servers":["run"]})");
  hold(flag, {"cached", "later", "flaky"});  // none loaded behind the listing
  McpProcess mcp(d, {});
  mcp.Initialize();
  EXPECT_EQ(toolNames(mcp.Request(1, "tools/list")).count("later__late"), 0u);
  std::remove((flag + ".later").c_str());
  ASSERT_EQ(d.RunOnce({"up", "later"}, "up"), 0) << d.ErrorOutput("up");
  // The notice may come before the answer the session gave after the restart.
  Json note;
  for (const Json& m : mcp.Skipped()) {
    if (m.value("method", "") == "notifications/tools/list_changed") note = m;
  }
  for (int i = 0; i < 20 && !note.is_object(); ++i) {
    Json m = mcp.Next();
    if (m.is_null()) break;
    if (m.value("method", "") == "notifications/tools/list_changed") note = m;
  }
  EXPECT_EQ(base::CompactJSON(note),
            R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  EXPECT_EQ(toolNames(mcp.Request(2, "tools/list")).count("later__late"), 1u);
}

// Defined servers whose tools nobody has seen: the face's first listing
// loads them in the background (the answer does not wait), list_changed
// follows as their tools arrive, and each is left idle. The discover
// surface promises and sends no list_changed.
TEST(McpFaceTest, FirstListingLoadsServersNeverSeen) {
  DaemonFixture d;
  Json j = Json::object();
  j["known"] = DaemonFixture::TestServer({"--no-builtins", "--tool", "a:known"});
  std::set<std::string> want = {"known__a"};
  for (int i = 0; i < 6; ++i) {
    const std::string name = "new" + std::to_string(i);
    j[name] = DaemonFixture::TestServer({"--no-builtins", "--init-delay", "200", "--tool", "t:new"});
    want.insert(name + "__t");
  }
  ASSERT_TRUE(d.StartWith(j)) << d.Stderr();
  d.MustCall("up", R"({"servers":["known"]})");

  McpProcess discover(d, {"--surface", "discover"});
  const Json init = discover.Request(
      0, "initialize",
      R"({"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}})");
  EXPECT_EQ(base::CompactJSON(init["result"]["capabilities"]), R"({"tools":{}})") << init;
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-11-25");
  discover.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  McpProcess mcp(d, {});
  mcp.Initialize();
  std::set<std::string> listed = toolNames(mcp.Request(1, "tools/list"));
  EXPECT_EQ(listed.count("known__a"), 1u);
  int changed = 0;
  for (int i = 0; i < 40 && listed != want; ++i) {
    const Json m = mcp.Next();
    ASSERT_TRUE(m.is_object()) << "no list_changed; listed " << listed.size() << "\n" << d.Stderr();
    if (m.value("method", "") != "notifications/tools/list_changed") continue;
    ++changed;
    listed = toolNames(mcp.Request(100 + i, "tools/list"));
  }
  EXPECT_EQ(listed, want) << d.Stderr();
  EXPECT_GE(changed, 1);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(d.StateOf("new" + std::to_string(i)), "idle") << i;
  // Loaded once per daemon: another face starts nothing again.
  McpProcess again(d, {});
  again.Initialize();
  EXPECT_EQ(toolNames(again.Request(1, "tools/list")), want);
  EXPECT_EQ(d.CountInLog("background load: loading server"), 6) << d.Stderr();

  // The stream of changes never reached the discover surface.
  discover.CloseInput();
  EXPECT_EQ(discover.WaitExit(20s), 0);
  for (const auto& line : discover.Lines()) {
    EXPECT_EQ(line.find("list_changed"), std::string::npos) << line;
  }
}

// The daemon goes away under a running `zorvel mcp`: the next request
// starts a new one, and the client hears that the list may have changed.
TEST(McpFaceTest, DaemonRestartedUnderTheSession) {
  DaemonFixture d;
  ASSERT_TRUE(d.StartWith(servers(d.WorkDir() + "/refuse"))) << d.Stderr();
  d.MustCall("load", R"({"servers":["cached"]})");
  hold(d.WorkDir() + "/refuse", {"run", "later", "flaky"});  // none loaded behind the listing
  McpProcess mcp(d, {});
  mcp.Initialize();
  EXPECT_EQ(toolNames(mcp.Request(1, "tools/list")), std::set<std::string>{"cached__gamma"});
  d.Stop();
  const Json again = mcp.Request(2, "tools/list");
  EXPECT_EQ(toolNames(again), std::set<std::string>{"cached__gamma"}) << again << mcp.Err();
  EXPECT_NE(mcp.Err().find("Daemon not running, starting..."), std::string::npos) << mcp.Err();
  // The notice may come before the answer to the request that met the new
  // daemon.
  Json note;
  for (const Json& m : mcp.Skipped()) {
    if (m.value("method", "") == "notifications/tools/list_changed") note = m;
  }
  for (int i = 0; i < 20 && !note.is_object(); ++i) {
    Json m = mcp.Next();
    if (m.is_null()) break;
    if (m.value("method", "") == "notifications/tools/list_changed") note = m;
  }
  EXPECT_TRUE(note.is_object()) << mcp.Err();
  mcp.CloseInput();
  EXPECT_EQ(mcp.WaitExit(20s), 0);
  d.RunOnce({"daemon", "stop"}, "stop");
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// `daemon stop` under a session with a call running, three times over: the
// running call is answered, the stopping daemon takes no new call, and the
// next call (and a command run right after the stop) reach a new daemon
// within a few seconds.
TEST(McpFaceTest, CallsGoOnAcrossDaemonStops) {
  DaemonFixture d;
  Json j = Json::object();
  j["run"] = DaemonFixture::TestServer();
  ASSERT_TRUE(d.StartWith(j)) << d.Stderr();
  d.MustCall("up", R"({"servers":["run"]})");  // and in the cache, for the next daemons
  McpProcess mcp(d, {});
  mcp.Initialize();
  // Every daemon of this test logs either to the fixture's file (the
  // first) or to ./logs/zorvel.log (those the session starts).
  const auto logs = [&] { return d.Stderr() + ReadFile(d.WorkDir() + "/logs/zorvel.log"); };
  int id = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int slow = ++id;
    const int slowSeen = countOf(logs(), "handleCatalogueCall: calling run.slow");
    mcp.Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(slow) +
             R"(,"method":"tools/call","params":{"name":"run__slow","arguments":{"ms":1500}}})");
    const auto slowCalled = [&] {
      return countOf(logs(), "handleCatalogueCall: calling run.slow") > slowSeen;
    };
    ASSERT_TRUE(WaitFor(slowCalled)) << logs() << mcp.Err();

    ASSERT_EQ(d.RunOnce({"daemon", "stop"}, "stop"), 0) << d.ErrorOutput("stop");
    // A command right after the stop starts (or finds) the next daemon. The
    // auto-start waits only a second, which a loaded machine running
    // sanitized daemons (this one's and the session's, racing) may exceed:
    // a few tries, where the fault this guards against failed every
    // command for tens of seconds.
    std::optional<int> psStatus;
    for (int attempt = 0; attempt < 4 && psStatus != 0; ++attempt) {
      psStatus = d.RunOnce({"ps"}, "ps");
    }
    ASSERT_EQ(psStatus, 0) << d.ErrorOutput("ps");
    // The call that was running when the stop came is answered.
    Json answered = mcp.Next();
    for (int i = 0; i < 20 && answered.is_object() && !answered.contains("id"); ++i) {
      answered = mcp.Next();  // a list_changed notification from the new daemon
    }
    EXPECT_EQ(answered.value("id", -1), slow) << answered << mcp.Err();
    EXPECT_EQ(firstText(answered), "slept 1500 ms") << answered;

    const auto t0 = std::chrono::steady_clock::now();
    const Json echoed =
        mcp.Request(++id, "tools/call",
                    R"({"name":"run__echo","arguments":{"round":)" + std::to_string(round) + "}}");
    EXPECT_EQ(firstText(echoed), R"({"round":)" + std::to_string(round) + "}")
        << echoed << mcp.Err() << logs();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    if (round == 0) {
      // The first daemon's own log: after its stop began it ran no call.
      const std::string first = d.Stderr();
      EXPECT_EQ(countOf(first, "handleCatalogueCall: calling run.echo"), 0) << first;
      EXPECT_EQ(d.WaitExit(30s), 0) << first;
    }
  }
  EXPECT_EQ(mcp.Err().find("not responding"), std::string::npos) << mcp.Err();
  mcp.CloseInput();
  EXPECT_EQ(mcp.WaitExit(20s), 0) << mcp.Err();
  d.RunOnce({"daemon", "stop"}, "stop");
}

// Progress with the client's own tokens, each call's in order before its
// answer, two calls at once; a cancelled call reaches its server as
// notifications/cancelled for the server's own request id, and its client
// hears nothing more of it.
TEST(McpFaceTest, ProgressAndCancellationReachTheServer) {
  DaemonFixture d;
  const std::string record = d.WorkDir() + "/slow.record";
  const std::string cancels = d.WorkDir() + "/slow.cancels";
  Json j = Json::object();
  j["slow"] = DaemonFixture::TestServer(
      {"--progress-tool", "--record", record, "--cancel-log", cancels});
  ASSERT_TRUE(d.StartWith(j)) << d.Stderr();
  d.MustCall("up", "{}");
  McpProcess mcp(d, {});
  mcp.Initialize();

  // Two calls at once, with tokens of both kinds; the second is longer.
  mcp.Send(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow__progress","arguments":{"steps":3,"ms":30},"_meta":{"progressToken":"tok-a"}}})");
  mcp.Send(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"slow__progress","arguments":{"steps":5,"ms":20},"_meta":{"progressToken":77}}})");
  std::map<std::string, std::vector<Json>> progress;  // by token
  std::map<int, std::size_t> answeredAfter;           // id: progress seen for its token by then
  for (int i = 0; i < 40 && answeredAfter.size() < 2; ++i) {
    const Json m = mcp.Next(60s);
    ASSERT_TRUE(m.is_object()) << mcp.Err() << d.Stderr();
    if (m.value("method", "") == "notifications/progress") {
      progress[base::CompactJSON(m["params"]["progressToken"])].push_back(m["params"]);
    } else if (m.contains("id")) {
      const int id = m["id"].get<int>();
      answeredAfter[id] = progress[id == 1 ? R"("tok-a")" : "77"].size();
      EXPECT_EQ(firstText(m), id == 1 ? "done 3 steps" : "done 5 steps") << m;
    }
  }
  ASSERT_EQ(progress.size(), 2u);
  for (const auto& [token, notes] : progress) {
    const int steps = token == "77" ? 5 : 3;
    ASSERT_EQ(notes.size(), static_cast<std::size_t>(steps)) << token;
    for (int k = 0; k < steps; ++k) {
      EXPECT_EQ(base::CompactJSON(notes[k]),
                R"({"progressToken":)" + token + R"(,"progress":)" + std::to_string(k + 1) +
                    R"(,"total":)" + std::to_string(steps) + R"(,"message":"step )" +
                    std::to_string(k + 1) + R"("})");
    }
  }
  EXPECT_EQ(answeredAfter[1], 3u);
  EXPECT_EQ(answeredAfter[2], 5u);

  // A long call, cancelled once it is under way.
  mcp.Send(
      R"({"jsonrpc":"2.0","id":"long","method":"tools/call","params":{"name":"slow__progress","arguments":{"steps":1000,"ms":100},"_meta":{"progressToken":"tok-long"}}})");
  const Json first = mcp.Next(60s);
  ASSERT_EQ(first.value("method", ""), "notifications/progress") << first << mcp.Err();
  mcp.Send(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"long","reason":"user"}})");
  // The third call the server saw is the long one.
  std::string upstream;
  {
    std::istringstream in(ReadFile(record));
    std::string line;
    int calls = 0;
    while (std::getline(in, line) && upstream.empty()) {
      auto m = base::ParseJSON(line);
      if (m && m->value("method", "") == "tools/call" && ++calls == 3) {
        upstream = base::CompactJSON((*m)["id"]);
      }
    }
  }
  ASSERT_FALSE(upstream.empty()) << ReadFile(record);
  EXPECT_TRUE(WaitFor([&] { return ReadFile(cancels).find("cancelled " + upstream) !=
                                   std::string::npos; },
                      10s))
      << ReadFile(cancels) << d.Stderr();
  EXPECT_EQ(base::CompactJSON(mcp.Request(9, "ping")), R"({"jsonrpc":"2.0","id":9,"result":{}})");
  mcp.CloseInput();
  EXPECT_EQ(mcp.WaitExit(20s), 0) << mcp.Err();
  for (const auto& line : mcp.Lines()) {
    EXPECT_EQ(line.find(R"("id":"long")"), std::string::npos) << line;
  }
  // At most the progress already under way when the cancel came.
  int late = 0;
  for (const auto& line : mcp.Lines()) late += line.find("tok-long") != std::string::npos;
  EXPECT_LE(late, 3);
}

// A tool that runs only as a task: called as one, polled to its end, and
// answered like any tool, through the face and exec alike; a cancelled
// call cancels its task.
TEST(McpFaceTest, TaskOnlyToolIsCalledAsATask) {
  DaemonFixture d;
  const std::string record = d.WorkDir() + "/tasks.record";
  const std::string cancels = d.WorkDir() + "/tasks.cancels";
  Json j = Json::object();
  j["tasks"] = DaemonFixture::TestServer({"--task-tool", "--protocol-version", "2025-11-25",
                                          "--task-poll", "30", "--record", record,
                                          "--cancel-log", cancels});
  ASSERT_TRUE(d.StartWith(j)) << d.Stderr();
  d.MustCall("up", "{}");
  McpProcess mcp(d, {});
  mcp.Initialize();

  struct Case {
    std::string arguments, text;
    bool isError;
  };
  const std::vector<Case> cases = {
      {R"({"ms":200})", R"(task done with {"ms":200})", false},
      {R"({"ms":50,"fail":true})", R"(task done with {"fail":true,"ms":50})", true},
  };
  int id = 0;
  for (const auto& c : cases) {
    const Json a = mcp.Request(++id, "tools/call",
                               R"({"name":"tasks__task_only","arguments":)" + c.arguments + "}");
    EXPECT_EQ(firstText(a), c.text) << a << mcp.Err();
    // A result without isError is not an error (it is passed on as given).
    EXPECT_EQ(a.value("result", Json::object()).value("isError", false), c.isError) << a;
  }
  const Json exec = d.MustCall("exec", R"({"tool":"tasks.task_only","args":{"ms":10}})");
  EXPECT_EQ(base::CompactJSON(exec["content"]),
            R"([{"type":"text","text":"task done with {\"ms\":10}"}])")
      << exec;
  // The server was asked as it wants: a task, polled, then its result.
  const std::string seen = ReadFile(record);
  EXPECT_NE(seen.find(R"("task":{})"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"("method":"tasks/get")"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"("method":"tasks/result")"), std::string::npos) << seen;

  // A long task, cancelled while it is polled.
  const auto polls = [&] {
    const std::string text = ReadFile(record);
    int n = 0;
    for (auto at = text.find("tasks/get"); at != std::string::npos;
         at = text.find("tasks/get", at + 1)) {
      ++n;
    }
    return n;
  };
  const int before = polls();
  mcp.Send(
      R"({"jsonrpc":"2.0","id":"t","method":"tools/call","params":{"name":"tasks__task_only","arguments":{"ms":60000}}})");
  ASSERT_TRUE(WaitFor([&] { return polls() > before; }, 30s)) << ReadFile(record);
  mcp.Send(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"t"}})");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(cancels).find("task-cancelled task-4") !=
                                   std::string::npos; },
                      10s))
      << ReadFile(cancels) << d.Stderr();
  EXPECT_EQ(base::CompactJSON(mcp.Request(9, "ping")), R"({"jsonrpc":"2.0","id":9,"result":{}})");
  for (const auto& line : mcp.Lines()) EXPECT_EQ(line.find(R"("id":"t")"), std::string::npos);
}

// Servers for the profile tests: fs and web offer resources and prompts
// (under their own URI schemes), git has two tools of its own.
Json profileServers() {
  Json j = Json::object();
  j["fs"] = DaemonFixture::TestServer({"--resources", "--resource-scheme", "fs"});
  j["git"] = DaemonFixture::TestServer({"--no-builtins", "--tool", "log:shows the commit history",
                                        "--tool", "commit:records changes"});
  j["web"] = DaemonFixture::TestServer({"--resources", "--resource-scheme", "web"});
  return j;
}

const char kProfiles[] =
    "profiles:\n"
    "  coding:\n"
    "    servers: [fs, git]\n"
    "    allow: [\"fs.ech?\", \"git.*\"]\n"
    "    deny: [git.commit]\n";

std::set<std::string> listed(const Json& answer, const char* list, const char* key) {
  std::set<std::string> out;
  for (const auto& item : answer["result"][list]) out.insert(item.value(key, "<none>"));
  return out;
}

// `zorvel mcp --profile coding` serves coding's tools alone, in lists,
// finds and calls on both surfaces, and only its servers' prompts and
// resources; an unknown profile stops the command at start.
TEST(McpFaceTest, ProfileNarrowsListsFindsCallsAndOffers) {
  DaemonFixture d;
  d.WriteSettings(DaemonFixture::Settings() + kProfiles);
  d.WriteServers(profileServers());
  ASSERT_TRUE(d.Start()) << d.Stderr();
  d.MustCall("up", R"({"servers":["fs","git","web"]})");

  McpProcess all(d, {"--profile", "coding"});
  all.Initialize();
  EXPECT_EQ(toolNames(all.Request(1, "tools/list")),
            (std::set<std::string>{"fs__echo", "git__log"}));
  Json echoed = all.Request(2, "tools/call", R"({"name":"fs__echo","arguments":{"m":1}})");
  EXPECT_EQ(firstText(echoed), R"({"m":1})") << echoed;
  int id = 3;
  for (const char* name : {"fs__fail", "git__commit", "web__echo"}) {
    const Json a = all.Request(++id, "tools/call", Json{{"name", name}}.dump());
    EXPECT_EQ(base::CompactJSON(a["error"]),
              R"({"code":-32602,"message":"Unknown tool: )" + std::string(name) + R"("})");
  }
  // Only fs's prompts and resources: web's are neither listed nor read.
  EXPECT_EQ(all.Request(++id, "prompts/list")["result"]["prompts"].size(), 2u);
  EXPECT_EQ(listed(all.Request(++id, "resources/list"), "resources", "uri"),
            (std::set<std::string>{"fs://static/alpha", "fs://static/beta", "fs://static/gamma"}));
  EXPECT_EQ(
      listed(all.Request(++id, "resources/templates/list"), "resourceTemplates", "uriTemplate"),
      std::set<std::string>{"fs://items/{id}"});
  EXPECT_EQ(all.Request(++id, "resources/read",
                        R"({"uri":"fs://items/3"})")["result"]["contents"][0]["text"],
            "item 3 from test server");
  for (const char* uri : {"web://static/alpha", "web://items/3"}) {
    const Json a = all.Request(++id, "resources/read", Json{{"uri", uri}}.dump());
    EXPECT_EQ(a["error"]["code"], -32002) << a;
  }
  // Without a profile, the same face sees web's too.
  McpProcess plain(d, {});
  plain.Initialize();
  EXPECT_EQ(plain.Request(1, "prompts/list")["result"]["prompts"].size(), 4u);
  EXPECT_EQ(toolNames(plain.Request(2, "tools/list")).count("web__echo"), 1u);

  McpProcess discover(d, {"--surface", "discover", "--profile", "coding"});
  discover.Initialize();
  const Json found = discover.Request(
      1, "tools/call", R"({"name":"find_tools","arguments":{"query":"commit history changes"}})");
  EXPECT_EQ(listed(Json{{"result", found["result"]["structuredContent"]}}, "tools", "name"),
            std::set<std::string>{"git.log"})
      << found;
  const Json refused = discover.Request(
      2, "tools/call", R"({"name":"call_tool","arguments":{"name":"git.commit"}})");
  EXPECT_EQ(refused["error"]["message"], "Unknown tool: git.commit") << refused;

  McpProcess unknown(d, {"--profile", "nope"});
  unknown.CloseInput();
  EXPECT_EQ(unknown.WaitExit(20s), 1);
  EXPECT_NE(unknown.Err().find("Error: unknown profile \"nope\" (defined: coding)"),
            std::string::npos)
      << unknown.Err();
  EXPECT_TRUE(unknown.Next(1s).is_null());
}

}  // namespace
}  // namespace zorvel::testing
