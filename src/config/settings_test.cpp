/*
 * Runs lookup, loading, defaulting, parsing and saving of the settings against real files. The
 * fixture gives a test one temporary directory as HOME and another as the working directory, and
 * clears the remembered path, because lookups and pathless saves depend on all three. The
 * table-driven tests reuse one settings path from case to case, so a case has to overwrite or
 * remove what the one before it left. The concurrency test at the end runs without the fixture and
 * clears the remembered path itself.
 */
#include "config/settings.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace zorvel::config {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A private home directory and working directory for one test; restores the
// process's HOME, working directory, umask and remembered settings path.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into old_home_ before setenv runs, since the pointer from getenv may go
    // stale once the environment changes. had_home_ keeps an unset HOME apart from one that is set
    // but empty, so that TearDown can restore either.
    const char* old = std::getenv("HOME");
    had_home_ = old != nullptr;
    if (had_home_) old_home_ = old;
    old_cwd_ = std::filesystem::current_path().string();
    // Under umask 022 a directory asked for as 0755 gets exactly 0755, so the mode checks do not
    // depend on the shell that started the tests.
    old_umask_ = ::umask(022);
    ::setenv("HOME", home_.path().c_str(), 1);
    std::filesystem::current_path(work_.path());
    // The remembered path belongs to the whole process, and a value left by an earlier test would
    // redirect Save("").
    setActiveConfigPath("");
  }

  void TearDown() override {
    // TearDown runs before home_ and work_ are destroyed, so the process has left the temporary
    // directory by then.
    std::filesystem::current_path(old_cwd_);
    if (had_home_) {
      ::setenv("HOME", old_home_.c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    ::umask(old_umask_);
    setActiveConfigPath("");
  }

  std::string homeFile() const { return home_.path() + "/.zorvel/zorvel.yml"; }
  std::string workFile() const { return work_.path() + "/zorvel.yml"; }

  void writeHomeFile(const std::string& text) {
    std::filesystem::create_directories(home_.path() + "/.zorvel");
    WriteFile(homeFile(), text);
  }

  // The record a file with only "daemon: mode: local" loads as.
  ZorvelConfig defaults() const {
    // The values are spelled out here instead of coming from setDefaults, so a changed default
    // makes the comparisons fail. The cache directory lies under the temporary home, so the record
    // is built anew on each call.
    ZorvelConfig c;
    c.Daemon.Mode = "local";
    c.Daemon.IdleCheckInterval = 30s;
    c.Daemon.DefaultIdleTimeout = 5min;
    c.Daemon.LogDir = "./logs";
    c.Daemon.Restart = RestartPolicy{"on-failure", 3, "exponential", 30s};
    c.Daemon.Cache = CacheConfig{true, 24h, "disk", home_.path() + "/.zorvel/cache", {true, true}};
    return c;
  }

  // Keeps the nine permission bits and drops the file type, set-id and sticky bits. A failed stat
  // is recorded as a test failure, but the calling test goes on.
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  TempDir home_;
  TempDir work_;

 private:
  bool had_home_ = false;
  std::string old_home_;
  std::string old_cwd_;
  mode_t old_umask_ = 022;
};

// Covers the difference between an absent section and one that is present but sparse. A bare
// "restart_policy:" or "cache: ~" is null and counts as absent, so it gets the defaults, while
// "cache: {}" is present and stays empty.
TEST_F(SettingsTest, DefaultsFillFieldsAndOnlyAbsentSections) {
  struct Case {
    const char* name;
    const char* yaml;
    std::function<void(ZorvelConfig*)> adjust;  // applied to defaults()
  } cases[] = {
      {"mode only", "daemon:\n  mode: local\n", nullptr},
      {"empty file", "", nullptr},
      {"null sections", "daemon:\n  restart_policy:\n  cache: ~\n", nullptr},
      {"partial restart section keeps zeros", "daemon:\n  restart_policy:\n    default: always\n",
       [](ZorvelConfig* c) {
         // Only "default" was written, so the retries stay 0 and the backoff fields stay empty,
         // instead of becoming 3, "exponential" and 30s.
         c->Daemon.Restart = RestartPolicy{"always", 0, "", 0s};
       }},
      {"empty cache section stays empty", "daemon:\n  cache: {}\n",
       [](ZorvelConfig* c) { c->Daemon.Cache = CacheConfig{}; }},
      {"values kept, unknown keys ignored",
       "version: 1.0\nextra: [1, 2]\ndaemon:\n  mode: remote\n  idle_check_interval: 45s\n"
       "  default_idle_timeout: \"1m30s\"\n  log_dir: /var/log/z\n  bogus: {a: 1}\n"
       "  auto_stop_after_init: yes\n",
       [](ZorvelConfig* c) {
         // The version is a text field: the bare 1.0 in the file must come back as "1.0", not
         // shortened as a number might be.
         c->Version = "1.0";
         c->Daemon.Mode = "remote";
         c->Daemon.IdleCheckInterval = 45s;
         c->Daemon.DefaultIdleTimeout = 90s;
         c->Daemon.LogDir = "/var/log/z";
         c->Daemon.AutoStopAfterInit = true;
       }},
      {"zero durations are defaulted", "daemon:\n  idle_check_interval: 0s\n", nullptr},
      {"sections without defaults",
       "gateway:\n  bind: \":18423\"\neventbus:\n  semantic_ratio: 0.7\nllm: {}\n",
       [](ZorvelConfig* c) {
         c->Gateway.Bind = ":18423";
         // One key is enough to make the optional section present, with its other members at their
         // zero values. The "llm: {}" below likewise gives a present, empty section and not a
         // missing one.
         c->EventBus = EventBusConfig{};
         c->EventBus->SemanticRatio = 0.7f;
         c->LLM = LLMConfig{};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(workFile(), c.yaml);
    auto got = LoadZorvelConfig("");
    ASSERT_TRUE(got) << got.error().Text();
    // The expected record starts from the defaults, and adjust changes just what the file sets. A
    // null adjust means the text should load as the plain defaults.
    ZorvelConfig want = defaults();
    if (c.adjust) c.adjust(&want);
    EXPECT_EQ(*got, want);
  }
}

TEST_F(SettingsTest, ParseErrorsNameLineAndKey) {
  struct Case {
    const char* yaml;
    const char* want;  // the whole error text
  } cases[] = {
      {"daemon:\n  idle_check_interval: 45\n",
       "failed to parse zorvel.yml: line 2: daemon.idle_check_interval: "
       "missing unit in duration \"45\""},
      {"daemon:\n  cache:\n    ttl: 0\n",
       "failed to parse zorvel.yml: line 3: daemon.cache.ttl: missing unit in duration \"0\""},
      {"daemon:\n  default_idle_timeout: 1.5\n",
       "failed to parse zorvel.yml: line 2: daemon.default_idle_timeout: "
       "missing unit in duration \"1.5\""},
      {"daemon:\n  default_idle_timeout: 5 minutes\n",
       "failed to parse zorvel.yml: line 2: daemon.default_idle_timeout: "
       "unknown unit \" minutes\" in duration \"5 minutes\""},
      {"daemon:\n  restart_policy:\n    max_retries: three\n",
       "failed to parse zorvel.yml: line 3: daemon.restart_policy.max_retries: "
       "cannot read \"three\" as an integer"},
      {"gateway:\n  enabled: \"true\"\n",
       "failed to parse zorvel.yml: line 2: gateway.enabled: cannot read \"true\" as a boolean"},
      {"daemon: [1, 2]\n",
       "failed to parse zorvel.yml: line 1: daemon: cannot read a sequence as a mapping"},
      {"llm:\n  model: {name: x}\n",
       "failed to parse zorvel.yml: line 2: llm.model: cannot read a mapping as a text"},
      {"- a\n- b\n",
       "failed to parse zorvel.yml: line 1: settings: cannot read a sequence as a mapping"},
      {"audit:\n  arguments: all\n",
       "failed to parse zorvel.yml: line 2: audit.arguments: cannot read \"all\" as a boolean"},
      {"security:\n  tool_changes: allow\n",
       "failed to parse zorvel.yml: line 2: security.tool_changes: must be block, warn or off, "
       "not \"allow\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    WriteFile(workFile(), c.yaml);
    auto got = LoadZorvelConfig("");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }

  // Broken syntax: the reader's own message, with its position.
  WriteFile(workFile(), "daemon:\n  mode: [local\n");
  auto got = LoadZorvelConfig("");
  ASSERT_FALSE(got);
  // Only the start is compared, as the rest of the wording belongs to the YAML reader.
  EXPECT_TRUE(got.error().Text().starts_with("failed to parse zorvel.yml: line "))
      << got.error().Text();
}

// The YAML reader recurses once per level and stops itself at 500 levels;
// the refusal must say so, and anything below loads.
TEST_F(SettingsTest, DeepNestingIsRefusedWithAClearError) {
  // flow(2) ends in "extra: [[]]". As 498 brackets load and 499 do not, the levels around the
  // brackets take two of the 500.
  const auto flow = [](int depth) {
    return "daemon:\n  mode: local\nextra: " + std::string(depth, '[') + std::string(depth, ']') +
           "\n";
  };
  // block(2) adds "k:", then " k:", then "  v": each key is indented one space more than its
  // parent, which makes it the parent's value, and v ends the chain.
  const auto block = [](int depth) {
    std::string text = "daemon:\n  mode: local\n";
    for (int i = 0; i < depth; ++i) text += std::string(i, ' ') + "k:\n";
    return text + std::string(depth, ' ') + "v\n";
  };
  struct Case {
    std::string name;
    std::string yaml;
    bool loads;
  };
  // The cases at 498 and 499 pin the exact edge. The one at 100000 needs the limit to act on the
  // way down, because unbounded recursion that deep could exhaust the stack before an error was
  // returned.
  const std::vector<Case> cases = {
      {"flow 400", flow(400), true},   {"flow 498", flow(498), true},
      {"flow 499", flow(499), false},  {"flow 100000", flow(100000), false},
      {"block 400", block(400), true}, {"block 600", block(600), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(workFile(), c.yaml);
    auto got = LoadZorvelConfig("");
    if (c.loads) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->Daemon.Mode, "local");
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Text().starts_with("failed to parse zorvel.yml: line "))
          << got.error().Text();
      EXPECT_TRUE(got.error().Text().ends_with(": nesting depth exceeds 500"))
          << got.error().Text();
    }
  }
}

TEST_F(SettingsTest, SearchOrder) {
  // Both cases with a bad flag have the home file in place, so a lookup that quietly fell back to
  // it would succeed and fail the test.
  struct Case {
    const char* name;
    bool in_work;
    bool in_home;
    std::string flag;
    std::string want_path;  // empty: want_err
    std::string want_err;
  } cases[] = {
      {"working directory wins", true, true, "", workFile(), ""},
      {"home when no local file", false, true, "", homeFile(), ""},
      {"flag missing, home present", false, true, work_.path() + "/nope.yml", "",
       "config file not found: " + work_.path() + "/nope.yml: No such file or directory"},
      {"flag is not tilde-expanded", false, true, "~/.zorvel/zorvel.yml", "",
       "config file not found: ~/.zorvel/zorvel.yml: No such file or directory"},
      {"flag beats both", true, true, homeFile(), homeFile(), ""},
      {"nothing found", false, false, "", "",
       "no config file found (searched: ./zorvel.yml, ~/.zorvel/zorvel.yml)\n\nSuggestion: "
       "create one with `zorvel config init` (./zorvel.yml) or `zorvel config init --global` "
       "(~/.zorvel/zorvel.yml)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share their directories, so each one starts by clearing both files. Removing a
    // file that is not there is no error, which the first pass relies on.
    std::filesystem::remove(workFile());
    std::filesystem::remove(homeFile());
    if (c.in_work) WriteFile(workFile(), "version: work\n");
    if (c.in_home) writeHomeFile("version: home\n");
    setActiveConfigPath("");
    auto got = ResolveConfigPath(c.flag);
    if (c.want_path.empty()) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Text(), c.want_err);
      // A failed lookup must not touch the remembered path, which was set to "" just above.
      EXPECT_EQ(activeConfigPath(), "");
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      // The path is checked twice: as the returned value, and as the one a later Save("") would
      // write to.
      EXPECT_EQ(*got, c.want_path);
      EXPECT_EQ(activeConfigPath(), c.want_path);
    }
  }
}

TEST_F(SettingsTest, SaveWritesBackToTheFileThatWasFound) {
  WriteFile(workFile(), "version: work\n");
  writeHomeFile("version: home\n");
  // Both files exist and the local one wins, so its path is now the remembered one. A save that
  // went to the home file instead would alter the text checked below.
  auto cfg = LoadZorvelConfig("");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  cfg->Version = "changed";
  ASSERT_TRUE(cfg->Save(""));
  EXPECT_EQ(ReadFile(homeFile()), "version: home\n");
  // The first load filled in the defaults and Save wrote them out, so this load reads them from
  // the file and must arrive at the same record.
  auto again = LoadZorvelConfig("");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *cfg);
}

TEST_F(SettingsTest, ExpandTilde) {
  const std::string h = home_.path();
  // Inputs with a leading tilde are also tidied: "~/a//b/./c/" loses the doubled slash, the "."
  // and the trailing slash, and "~/a/../b" collapses to b under the home. An empty input stays
  // empty and does not turn into the home directory.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"~", h},
      {"~/", h},
      {"~/a//b/./c/", h + "/a/b/c"},
      {"~/a/../b", h + "/b"},
      {"~x/y", h + "/x/y"},
      {"", ""},
      {"a/~", "a/~"},
      {"./rel//x", "./rel//x"},  // only a leading ~ triggers any change
      {"/abs", "/abs"},
  };
  for (const auto& c : cases) EXPECT_EQ(expandTilde(c.in), c.want) << c.in;
}

// A record with every section and texts that only survive when quoted.
ZorvelConfig fullRecord() {
  // Several texts here would change their meaning if written bare: "true" and "null" would read as
  // a boolean and a null, "0x1F" as a number, "#disk" as a comment and "- dash" as a list item,
  // while " lead" would lose its space. The API key adds a non-ASCII letter, and the token a
  // colon, quotes and a backslash.
  ZorvelConfig c;
  c.Version = "1.0";
  c.Daemon.Mode = "local";
  c.Daemon.ServerPath = "~/servers dir/mcpserver.json";
  // 1500ns is one and a half microseconds, and the poll interval below is negative, so the
  // duration text has to carry fractions and a sign without loss.
  c.Daemon.IdleCheckInterval = 1500ns;
  c.Daemon.DefaultIdleTimeout = 1h + 1min + 1s + 500ms;
  c.Daemon.LogDir = "";
  c.Daemon.PollInterval = -2s;
  c.Daemon.Restart = RestartPolicy{"true", -1, "null", 0s};
  c.Daemon.Cache = CacheConfig{false, 24h, "#disk", " lead", {false, true}};
  c.Daemon.AutoStopAfterInit = true;
  c.Gateway = GatewayConfig{false, ":18423", "tok: en \"x\"\\", true};
  c.EventBus = EventBusConfig{true, "127.0.0.1:50051", "0x1F", false, "line\nbreak\ttab", 0.7f};
  c.LLM = LLMConfig{true, "https://llm.example/v1", "sk-ü-123", "- dash", "2024-01-01"};
  c.LLM->Timeout = std::chrono::seconds(90);
  c.LLM->SearchTimeout = std::chrono::milliseconds(2500);
  c.Audit.Arguments = true;
  return c;
}

TEST_F(SettingsTest, SaveThenLoadGivesTheSameRecord) {
  const std::string path = work_.path() + "/a/b/zorvel.yml";
  std::vector<ZorvelConfig> records = {fullRecord(), ZorvelConfig{}};
  records[1].Daemon.Restart = RestartPolicy{};  // present but empty stays present
  for (const auto& rec : records) {
    // Both records go to one path: the first save has to create a and a/b, the second replaces an
    // existing file. The mode checks after the loop therefore see a file that was replaced.
    ASSERT_TRUE(rec.Save(path));
    auto text = ReadFile(path);
    // Parsed directly and not through LoadZorvelConfig, whose defaults would fill the empty fields
    // and make the comparison fail.
    auto back = ParseZorvelConfig(text);
    ASSERT_TRUE(back) << back.error().Text() << "\n" << text;
    EXPECT_EQ(*back, rec) << text;
  }
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(work_.path() + "/a"), 0755u);
  EXPECT_EQ(modeOf(work_.path() + "/a/b"), 0755u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST_F(SettingsTest, SecuritySectionRoundTripsAndDefaultsToBlock) {
  // Has no security section at all, so both helpers must answer without one.
  ZorvelConfig none;
  EXPECT_EQ(ToolChangesMode(none), "block");
  EXPECT_EQ(PinsFilePath(none), expandTilde("~/.zorvel/pins.json"));
  auto cfg = ParseZorvelConfig("security:\n  tool_changes: warn\n  pins_file: ~/p.json\n");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(ToolChangesMode(*cfg), "warn");
  EXPECT_EQ(PinsFilePath(*cfg), expandTilde("~/p.json"));
  // The record keeps "~/p.json" as written, since PinsFilePath expands it only in its result.
  // Encoding therefore writes the tilde back, and the file does not become tied to one home
  // directory.
  const std::string text = EncodeZorvelConfig(*cfg);
  EXPECT_NE(text.find("security:\n    tool_changes: warn\n    pins_file: ~/p.json\n"), std::string::npos)
      << text;
  EXPECT_EQ(*ParseZorvelConfig(text), *cfg);
}

TEST_F(SettingsTest, SavedTextLayout) {
  WriteFile(workFile(), "version: v1\ndaemon:\n  mode: local\n");
  auto cfg = LoadZorvelConfig("");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // The file set only the version and the mode. The daemon values in the expected text that it
  // lacked come from the defaults filled in by the load, which Save writes out.
  cfg->Gateway.Enabled = true;
  cfg->Gateway.Bind = ":18423";
  cfg->LLM = LLMConfig{true, "", "secret", "m1", ""};
  ASSERT_TRUE(cfg->Save(""));
  // Pins which empty values are written. An empty server_path or base_url appears as "", while the
  // unset auth_token, cors, graph_path and both llm timeouts are left out, as are the missing
  // eventbus and security sections. Durations come out in a fixed form, so 5min is "5m0s" and 24h
  // is "24h0m0s". The bind address is quoted for its leading colon.
  const std::string want =
      "version: v1\n"
      "daemon:\n"
      "    mode: local\n"
      "    server_path: \"\"\n"
      "    idle_check_interval: 30s\n"
      "    default_idle_timeout: 5m0s\n"
      "    log_dir: ./logs\n"
      "    restart_policy:\n"
      "        default: on-failure\n"
      "        max_retries: 3\n"
      "        backoff: exponential\n"
      "        backoff_max: 30s\n"
      "    cache:\n"
      "        enabled: true\n"
      "        ttl: 24h0m0s\n"
      "        storage: disk\n"
      "        directory: " +
      home_.path() +
      "/.zorvel/cache\n"
      "        invalidate_on:\n"
      "            config_modified: true\n"
      "            manual_refresh: true\n"
      "gateway:\n"
      "    enabled: true\n"
      "    bind: \":18423\"\n"
      "llm:\n"
      "    enabled: true\n"
      "    base_url: \"\"\n"
      "    api_key: secret\n"
      "    model: m1\n";
  EXPECT_EQ(ReadFile(workFile()), want);
}

TEST_F(SettingsTest, SaveTightensModeOfExistingFiles) {
  WriteFile(workFile(), "version: old\n");
  // Opening an existing file keeps its mode, so a leftover temporary file at 0666 would carry that
  // mode through the rename onto the settings. The writer has to bring such a leftover to 0600 as
  // well. The mode of the old settings file does not matter in the end, because the rename
  // replaces that file.
  WriteFile(workFile() + ".tmp", "stale");
  ASSERT_EQ(::chmod(workFile().c_str(), 0644), 0);
  ASSERT_EQ(::chmod((workFile() + ".tmp").c_str(), 0666), 0);
  ZorvelConfig cfg;
  ASSERT_TRUE(cfg.Save(workFile()));
  EXPECT_EQ(modeOf(workFile()), 0600u);
}

TEST_F(SettingsTest, SaveTargets) {
  ZorvelConfig cfg;
  cfg.Version = "x";
  // No path and nothing loaded: the home file, its directory created.
  ASSERT_TRUE(cfg.Save(""));
  // "version: x\n" is 11 characters long; the rest of the text is not compared here.
  EXPECT_EQ(ReadFile(homeFile()).substr(0, 11), "version: x\n");
  EXPECT_EQ(modeOf(home_.path() + "/.zorvel"), 0755u);
  // A target given with ~ is expanded.
  ASSERT_TRUE(cfg.Save("~/other/z.yml"));
  EXPECT_TRUE(std::filesystem::exists(home_.path() + "/other/z.yml"));
  // A directory named "~" under the working directory would mean that the path was used
  // unexpanded.
  EXPECT_FALSE(std::filesystem::exists(work_.path() + "/~"));
}

// A failed save leaves the old file as it was and no ".tmp" copy of the
// settings, which hold the API key, beside it.
TEST_F(SettingsTest, FailedRenameKeepsTargetAndRemovesTmp) {
  // The target is a directory with contents: the write succeeds, the
  // rename over it cannot.
  const std::string target = work_.path() + "/conf";
  std::filesystem::create_directories(target);
  WriteFile(target + "/keep", "old");
  ZorvelConfig cfg;
  cfg.Version = "new";
  cfg.LLM = LLMConfig{true, "", "sk-secret", "m", ""};
  auto st = cfg.Save(target);
  ASSERT_FALSE(st);
  // The message names the temporary file, the source of the rename. The system's own reason
  // follows the colon and is not compared.
  EXPECT_TRUE(st.error().Text().starts_with("failed to rename config: rename " + target + ".tmp: "))
      << st.error().Text();
  EXPECT_EQ(ReadFile(target + "/keep"), "old");
  EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
}

TEST_F(SettingsTest, FailedWriteRemovesTheHalfWrittenTmp) {
  // A file size limit stops the write part-way, as a full disk does; set in
  // a child process so that it stays there.
  WriteFile(workFile(), "version: old\n");
  ZorvelConfig cfg;
  // 64 KiB of version text takes the encoded record far past the 4096-byte limit set below, so the
  // write fails after the file has been created.
  cfg.Version = std::string(64 * 1024, 'v');
  cfg.LLM = LLMConfig{true, "", "sk-secret", "m", ""};
  // The child reports through its exit code, because a gtest failure recorded there would never
  // reach the parent.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit returns an error instead of killing the child,
    // so Save gets to report it and clean up.
    const struct rlimit limit { 4096, 4096 };
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(9);
    auto st = cfg.Save(workFile());
    // _exit ends the child without running destructors or exit handlers, so the fixture's
    // directories stay in place for the parent's checks.
    if (st) ::_exit(1);
    if (!st.error().Text().starts_with("failed to write config: write " + workFile() + ".tmp: "))
      ::_exit(2);
    ::_exit(std::filesystem::exists(workFile() + ".tmp") ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so this is checked before WEXITSTATUS is read.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: saved, 2: other error, 3: .tmp left, 9: no limit";
  EXPECT_EQ(ReadFile(workFile()), "version: old\n");
  EXPECT_FALSE(std::filesystem::exists(workFile() + ".tmp"));
}

TEST_F(SettingsTest, SaveThroughSymbolicLinksWritesTheTarget) {
  // A dotfiles layout: the real file lives elsewhere, the settings path is
  // a link to it (absolute, relative, or a link to a link).
  const std::string dots = home_.path() + "/dotfiles";
  std::filesystem::create_directories(dots + "/zorvel");
  const std::string real = dots + "/zorvel/zorvel.yml";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link -> what it holds
  };
  // A relative link is read from the directory that holds it, so that case climbs out of work_ and
  // enters the home by its last name. This needs both temporary directories to share a parent.
  const Case cases[] = {
      {"absolute", {{workFile(), real}}},
      {"relative",
       {{workFile(), "../" + std::filesystem::path(home_.path()).filename().string() +
                         "/dotfiles/zorvel/zorvel.yml"}}},
      {"chain", {{workFile(), work_.path() + "/middle.yml"}, {work_.path() + "/middle.yml", real}}},
      {"dangling", {{workFile(), real}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a link deletes the link and not the file it leads to, so the real file is removed
    // by its own path.
    std::filesystem::remove(real);
    std::filesystem::remove(workFile());
    std::filesystem::remove(work_.path() + "/middle.yml");
    // In the dangling case the link leads nowhere, and Save has to create the file at the far end.
    if (std::string(c.name) != "dangling") WriteFile(real, "version: old\n");
    for (const auto& [link, to] : c.links)
      ASSERT_EQ(::symlink(to.c_str(), link.c_str()), 0) << link;
    ZorvelConfig cfg;
    cfg.Version = c.name;
    ASSERT_TRUE(cfg.Save(workFile()));
    EXPECT_TRUE(std::filesystem::is_symlink(workFile()));
    // The compared length is the 9 characters of "version: " plus the name, so 14 for "chain".
    EXPECT_EQ(ReadFile(real).substr(0, 9 + std::string(c.name).size()),
              std::string("version: ") + c.name);
    EXPECT_EQ(modeOf(real), 0600u);
    // The temporary file belongs beside the real file, but neither place may keep one.
    EXPECT_FALSE(std::filesystem::exists(real + ".tmp"));
    EXPECT_FALSE(std::filesystem::exists(workFile() + ".tmp"));
  }
  // A loop of links is an error, not a hang.
  std::filesystem::remove(workFile());
  // The link holds its own path, so following it never arrives at a file.
  ASSERT_EQ(::symlink(workFile().c_str(), workFile().c_str()), 0);
  ZorvelConfig cfg;
  auto st = cfg.Save(workFile());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "failed to write config: readlink " + workFile() + ": " + std::strerror(ELOOP));
}

TEST_F(SettingsTest, SaveErrors) {
  // A parent that is a file cannot be created as a directory.
  WriteFile(work_.path() + "/file", "x");
  ZorvelConfig cfg;
  auto st = cfg.Save(work_.path() + "/file/sub/z.yml");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("failed to create directory: ")) << st.error().Text();

  // The ".tmp" path taken by a directory makes the write fail.
  std::filesystem::create_directories(work_.path() + "/z.yml.tmp");
  // The parent directory exists this time, so the save gets as far as the temporary file.
  st = cfg.Save(work_.path() + "/z.yml");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("failed to write config: ")) << st.error().Text();
}

TEST(ActiveConfigPathConcurrency, ReadersSeeWholeValues) {
  // Two values of equal length and different letters: a mixed copy equals neither. At 200
  // characters they outgrow the buffer inside a typical std::string, so a write may replace heap
  // memory that an unguarded reader was still copying.
  const std::string a(200, 'a');
  const std::string b(200, 'b');
  std::vector<std::thread> threads;
  bool torn = false;
  std::mutex torn_mu;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Threads 0 and 2 write, alternating between the two values, while threads 1 and 3 read.
        if (t % 2 == 0) {
          setActiveConfigPath(i % 2 == 0 ? a : b);
        } else {
          const std::string got = activeConfigPath();
          // An empty result is allowed, because a reader may run before the first write.
          if (!got.empty() && got != a && got != b) {
            // Both readers may set the flag, so it has a mutex of its own. The check after the
            // joins needs no lock, since no thread is left running.
            std::lock_guard<std::mutex> lock(torn_mu);
            torn = true;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(torn);
  // No fixture clears the path here, and later tests in the same process would otherwise inherit
  // it.
  setActiveConfigPath("");
}

}  // namespace
}  // namespace zorvel::config
