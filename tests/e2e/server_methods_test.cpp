// The server-control methods against the real daemon and test servers.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "e2e/daemon_fixture.h"

namespace zorvel::testing {
namespace {

using namespace std::chrono_literals;

// The whole error text, suggestion included. up, down and load each put their own prefix before
// it, such as "nope: " or "failed to stop server nope: ".
const char kNotFoundNope[] =
    "server \"nope\" not found in config\n\nSuggestion: Check available servers with: zorvel ps";

// Starting from object() keeps an empty list as {} instead of null. A name given twice keeps its
// last definition.
base::Json servers(std::initializer_list<std::pair<const char*, base::Json>> defs) {
  base::Json j = base::Json::object();
  for (const auto& [name, def] : defs) j[name] = def;
  return j;
}

TEST(ServerMethodsTest, UpReportsPartialStartsAndPsShowsThem) {
  DaemonFixture d;
  ASSERT_TRUE(d.StartWith(servers({{"good", DaemonFixture::TestServer({"--tools", "3"})},
                                   {"bad", DaemonFixture::TestServer({"--fail-initialize"})}})))
      << d.Stderr();
  base::Json up = d.MustCall("up", "{}");
  EXPECT_EQ(up["status"], "partial");
  EXPECT_EQ(up["started"], base::Json::array({"good"}));
  ASSERT_EQ(up["errors"].size(), 1u);
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // "bad: ". The rest of the message is left open.
  EXPECT_EQ(up["errors"][0].get<std::string>().rfind("bad: ", 0), 0u) << up["errors"][0];

  base::Json ps = d.MustCall("ps", "{}");
  ASSERT_EQ(ps.size(), 2u);
  std::map<std::string, base::Json> by_name;
  for (const auto& s : ps) by_name[s["name"]] = s;
  EXPECT_EQ(by_name["good"]["state"], "running");
  EXPECT_EQ(by_name["good"]["type"], "stdio");
  EXPECT_EQ(by_name["good"]["tool_count"], 8);  // 3 plus the five built-ins
  EXPECT_TRUE(by_name["good"].contains("uptime"));
  EXPECT_EQ(by_name["good"]["last_active"], "just now");
  // The failed start is kept beside the state it left.
  EXPECT_EQ(by_name["bad"].value("last_error", "").rfind("failed to connect to MCP server: ", 0), 0u)
      << by_name["bad"];
  // With the two error fields removed, the exact comparison shows that the stopped entry has none
  // of the tool_count, uptime and last_active fields of the running one.
  by_name["bad"].erase("last_error");
  by_name["bad"].erase("last_error_at");
  EXPECT_EQ(base::CompactJSON(by_name["bad"]), R"({"name":"bad","state":"stopped","type":"stdio"})");

  // Names given: only those; a failing one is reported the same way.
  up = d.MustCall("up", R"({"servers":["nope"]})");
  EXPECT_EQ(up["status"], "partial");
  EXPECT_EQ(up["started"], base::Json::array());
  EXPECT_EQ(up["errors"][0], std::string("nope: ") + kNotFoundNope);
}

TEST(ServerMethodsTest, UpWithNoDefinitionsAndLazyUp) {
  DaemonFixture d;
  ASSERT_TRUE(d.StartWith(base::Json::object())) << d.Stderr();
  EXPECT_EQ(base::CompactJSON(d.MustCall("up", "{}")), R"({"status":"ok","started":[]})");

  // The definitions change while the daemon runs, and the next up must see them without a restart
  // of the daemon.
  d.WriteServers(servers({{"lazy", DaemonFixture::TestServer()}}));
  // The key is "Lazy" here and "lazy" in the supervisor tests; the idle state shows that the
  // capital is accepted too. The server still counts as started.
  EXPECT_EQ(base::CompactJSON(d.MustCall("up", R"({"Lazy":true})")),
            R"({"status":"ok","started":["lazy"]})");
  EXPECT_EQ(d.StateOf("lazy"), "idle");
  EXPECT_TRUE(d.WaitForLog("Server lazy initialized and idled (lazy mode)"));
}

// up is called without the lazy flag, so the idle state can come only from the setting.
TEST(ServerMethodsTest, AutoStopAfterInitIdlesEveryStart) {
  DaemonFixture d;
  ASSERT_TRUE(d.StartWith(servers({{"a", DaemonFixture::TestServer()}}),
                          "  auto_stop_after_init: true\n"))
      << d.Stderr();
  d.MustCall("up", "{}");
  EXPECT_EQ(d.StateOf("a"), "idle");
}

TEST(ServerMethodsTest, DownStopsNamedServersAndFailsOnTheFirstError) {
  DaemonFixture d;
  ASSERT_TRUE(d.StartWith(servers({{"a", DaemonFixture::TestServer()},
                                   {"b", DaemonFixture::TestServer()}})))
      << d.Stderr();
  d.MustCall("up", "{}");
  // Names are handled in the order given: a is stopped before nope fails and stays stopped, and b
  // is not reached. Unlike up, down answers with an error instead of a partial result.
  EXPECT_EQ(d.CallError("down", R"({"servers":["a","nope","b"]})"),
            std::string("failed to stop server nope: ") + kNotFoundNope);
  EXPECT_EQ(d.StateOf("a"), "stopped");
  EXPECT_EQ(d.StateOf("b"), "running");  // after the failure nothing more is stopped
  EXPECT_EQ(base::CompactJSON(d.MustCall("down", R"({"servers":["b"]})")), R"({"status":"ok"})");
  EXPECT_EQ(d.StateOf("b"), "stopped");
}

// The policy is never so that the crashed server stays in "error"; after a restart down would find
// it running and stop it normally.
TEST(ServerMethodsTest, DownWithoutNamesLogsAnErrorEntryAndStopsTheRest) {
  DaemonFixture d;
  ASSERT_TRUE(d.StartWith(servers({{"crash", DaemonFixture::TestServer()},
                                   {"ok", DaemonFixture::TestServer()}}),
                          "  restart_policy:\n    default: never\n"))
      << d.Stderr();
  d.MustCall("up", "{}");
  d.Call("exec", base::Json::parse(R"({"tool":"crash.exit","args":{"code":3}})"));
  // The crash may be noticed only after the call returns. Calling down earlier could find the
  // server still marked running and miss the case.
  ASSERT_TRUE(WaitFor([&] { return d.StateOf("crash") == "error"; }, 15s));
  // Without names, a failure to stop one server goes to the log and the answer is still ok.
  EXPECT_EQ(base::CompactJSON(d.MustCall("down", "{}")), R"({"status":"ok"})");
  EXPECT_TRUE(d.WaitForLog("Failed to stop server crash: server crash is not running (state: error)"));
  EXPECT_EQ(d.StateOf("ok"), "stopped");
  EXPECT_EQ(d.StateOf("crash"), "error");
}

TEST(ServerMethodsTest, PsSingleNamesAndVerboseToolLists) {
  DaemonFixture d;
  ASSERT_TRUE(d.StartWith(
      servers({{"eight", DaemonFixture::TestServer({"--tools", "8", "--no-builtins"})}})))
      << d.Stderr();
  // A name without a definition is no error for ps: it gets a minimal stopped entry.
  EXPECT_EQ(base::CompactJSON(d.MustCall("ps", R"({"server":"elsewhere"})")),
            R"({"name":"elsewhere","state":"stopped","type":"stdio"})");
  d.MustCall("up", "{}");
  struct Case {
    int verbose;
    size_t tools;
  };
  // Level 0 gives no list, 1 gives five tools, and 2 or 7 gives all. The server needs more than
  // five tools for levels 1 and 2 to differ. tool_count stays 8 at each level.
  for (const Case c : {Case{0, 0}, Case{1, 5}, Case{2, 8}, Case{7, 8}}) {
    base::Json s = d.MustCall("ps", R"({"server":"eight","verbose":)" + std::to_string(c.verbose) + "}");
    EXPECT_EQ(s["tool_count"], 8);
    EXPECT_EQ(s.contains("tools") ? s["tools"].size() : 0u, c.tools) << c.verbose;
    if (c.tools > 0) {
      EXPECT_EQ(s["tools"][0]["name"], "tool0");
    }
  }
  EXPECT_EQ(d.CallError("ps", std::nullopt), "invalid params: unexpected end of JSON input");
  EXPECT_EQ(d.CallError("ps", R"({"verbose":"x"})").rfind("invalid params: ", 0), 0u);
}

TEST(ServerMethodsTest, LoadFillsTheCacheAndReportsUndefinedNames) {
  DaemonFixture d;
  ASSERT_TRUE(d.StartWith(servers({{"a", DaemonFixture::TestServer({"--tools", "2"})}})))
      << d.Stderr();
  base::Json r = d.MustCall("load", R"({"servers":["a","nope"]})");
  // The 2 requested tools and the five built-ins make 7. The undefined name lands in failed
  // without keeping a from loading.
  EXPECT_EQ(base::CompactJSON(r["loaded"]), R"({"a":{"tool_count":7}})");
  EXPECT_EQ(r["failed"]["nope"],
            std::string("failed to start server for preloading: ") + kNotFoundNope);
  // Preloading leaves the server stopped, its tools known from the cache.
  base::Json ps = d.MustCall("ps", R"({"server":"a","verbose":1})");
  EXPECT_EQ(ps["state"], "stopped");
  EXPECT_EQ(ps["tool_count"], 7);
  EXPECT_EQ(ps["tools"].size(), 5u);

  r = d.MustCall("refresh", "{}");
  EXPECT_EQ(base::CompactJSON(r), R"({"loaded":{"a":{"tool_count":7}},"failed":{}})");
}

TEST(ServerMethodsTest, LoadWithoutCacheRecordsTheListingFailure) {
  DaemonFixture d;
  ASSERT_TRUE(d.StartWith(servers({{"a", DaemonFixture::TestServer()}}),
                          "  cache:\n    enabled: false\n"))
      << d.Stderr();
  base::Json r = d.MustCall("load", "{}");
  // A server whose tools could not be listed is put under loaded, with a count of 0 and the error
  // beside it; failed stays empty.
  EXPECT_EQ(r["loaded"]["a"]["tool_count"], 0);
  EXPECT_EQ(r["loaded"]["a"]["error"], "server \"a\" not found in config\n\nSuggestion: "
                                       "Check available servers with: zorvel ps");
  EXPECT_EQ(r["failed"], base::Json::object());
  EXPECT_EQ(d.StateOf("a"), "stopped");
}

TEST(ServerMethodsTest, ValidateNamesTheKindOfEachBadDefinition) {
  DaemonFixture d;
  // web has no url and cmdless has no command. cmdless has no type either, and its error kind
  // shows that a missing type is treated as stdio.
  base::Json defs = servers({{"fine", DaemonFixture::TestServer()}});
  defs["web"] = base::Json::parse(R"({"type":"http"})");
  defs["cmdless"] = base::Json::parse(R"({"args":["x"]})");
  ASSERT_TRUE(d.StartWith(defs)) << d.Stderr();
  base::Json r = d.MustCall("validate", "{}");
  EXPECT_EQ(r["server_count"], 3);
  std::map<std::string, std::string> kinds;
  for (const auto& e : r["errors"]) {
    kinds[e["server"]] = e["type"];
    EXPECT_FALSE(e["error"].get<std::string>().empty());
  }
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"cmdless", "stdio_config_error"},
                                                       {"web", "http_config_error"}}));

  d.WriteServers(base::Json::object());
  // The params "null" are accepted like an empty object. The exact text also shows that the
  // warnings key is left out when there are none.
  EXPECT_EQ(base::CompactJSON(d.MustCall("validate", "null")), R"({"errors":[],"server_count":0})");
}

// A stdio command the daemon would not find to run is a warning of
// validate, not an error: the program may be installed before the start.
// Bare names are looked up in the daemon's PATH, paths taken as they are.
TEST(ServerMethodsTest, ValidateWarnsOfCommandsNotFound) {
  DaemonFixture d;
  auto stdio = [](const std::string& command) { return base::Json{{"command", command}}; };
  base::Json defs = servers({{"fine", DaemonFixture::TestServer()},
                             {"on-path", stdio("sh")},
                             {"nowhere", stdio("zorvel-no-such-program")},
                             {"missing-path", stdio("./bin/absent")},
                             {"not-executable", stdio("./notes.txt")}});
  // An http definition has no command to look up, so it raises the count to 6 but adds no warning.
  defs["web"] = base::Json{{"type", "http"}, {"url", "http://127.0.0.1:9/mcp"}};
  ASSERT_TRUE(d.StartWith(defs)) << d.Stderr();
  // This file exists but is not executable, and it gets the same message as the absent one.
  WriteFile(d.WorkDir() + "/notes.txt", "not a program\n");

  base::Json r = d.MustCall("validate", "{}");
  EXPECT_EQ(r["errors"], base::Json::array());
  EXPECT_EQ(r["server_count"], 6);
  // Warnings come sorted by name, not in the order defined: nowhere is defined before missing-path
  // but comes last, since "not" sorts before "now".
  EXPECT_EQ(base::CompactJSON(r["warnings"]),
            R"([{"server":"missing-path","warning":"command \"./bin/absent\" not found or not executable"},)"
            R"({"server":"not-executable","warning":"command \"./notes.txt\" not found or not executable"},)"
            R"({"server":"nowhere","warning":"command \"zorvel-no-such-program\" not found on PATH"}])");

  ASSERT_EQ(d.RunOnce({"validate"}, "validate"), 0) << d.ErrorOutput("validate");
  EXPECT_EQ(d.Output("validate"),
            "Validating 6 servers...\n\n"
            "✓ Configuration is valid\n"
            "Warning: missing-path: command \"./bin/absent\" not found or not executable\n"
            "Warning: not-executable: command \"./notes.txt\" not found or not executable\n"
            "Warning: nowhere: command \"zorvel-no-such-program\" not found on PATH\n");
}

// A stdio server's standard error goes to logs/<name>.log, the file
// `zorvel logs <name>` shows. A hand-written name whose file would be the
// daemon's own log, or lie outside the log directory, is refused by up and
// reported by validate; nothing of such a server is started.
TEST(ServerMethodsTest, AServerWritesOnlyItsOwnLogFile) {
  DaemonFixture d;
  // The length 12 covers the ten characters of zorvel.log, the NUL and the x. Without it the
  // constructor would stop at the NUL and the name would be plain "zorvel.log".
  const std::string nul("zorvel.log\0x", 12);
  const std::string nulQuoted = "\"zorvel.log\\x00x\"";
  base::Json defs = servers({{"ok", DaemonFixture::TestServer({"--stderr", "from ok"})}});
  for (const std::string& name :
       {std::string("zorvel"), std::string("ZORVEL"), std::string("../logs/zorvel"), nul}) {
    defs[name] = DaemonFixture::TestServer({"--stderr", "forged"});
  }
  ASSERT_TRUE(d.StartWith(defs)) << d.Stderr();
  const std::string daemonLog = d.WorkDir() + "/logs/zorvel.log";
  std::filesystem::create_directories(d.WorkDir() + "/logs");
  // A known line is written before up, so the comparison near the end catches a "forged" line as
  // well as a truncated file.
  WriteFile(daemonLog, "daemon line\n");

  // The expected texts serve twice: up puts the name and "invalid server config: " before them,
  // validate returns them bare. The last key holds a real NUL, while its message shows it as \x00.
  const std::map<std::string, std::string> refused = {
      {"zorvel", "server name \"zorvel\" is reserved: zorvel.log is the daemon's own log"},
      {"ZORVEL", "server name \"ZORVEL\" is reserved: zorvel.log is the daemon's own log"},
      {"../logs/zorvel", "server name \"../logs/zorvel\" cannot name a log file: it holds \"/\""},
      {nul, "server name " + nulQuoted + " cannot name a log file: it holds a NUL character"},
  };
  base::Json up = d.MustCall("up", "{}");
  EXPECT_EQ(up["status"], "partial");
  EXPECT_EQ(up["started"], base::Json::array({"ok"}));
  // Sets make the comparison independent of order, yet it still fails if a refused server is
  // missing or ok is reported.
  std::set<std::string> upErrors;
  for (const auto& e : up["errors"]) upErrors.insert(e.get<std::string>());
  std::set<std::string> wantUp;
  for (const auto& [name, error] : refused) {
    wantUp.insert(name + ": invalid server config: " + error);
  }
  EXPECT_EQ(upErrors, wantUp);

  base::Json validated = d.MustCall("validate", "{}");
  EXPECT_EQ(validated["server_count"], 5);
  std::map<std::string, std::string> reported;
  for (const auto& e : validated["errors"]) {
    EXPECT_EQ(e["type"], "stdio_config_error");
    reported[e["server"]] = e["error"];
  }
  EXPECT_EQ(reported, refused);

  EXPECT_EQ(ReadFile(daemonLog), "daemon line\n");
  ASSERT_EQ(d.RunOnce({"logs", "ok"}, "logs"), 0) << d.ErrorOutput("logs");
  EXPECT_EQ(d.Output("logs"), "from ok\n");
}

}  // namespace
}  // namespace zorvel::testing
