/*
 * Drives the config update and show handlers over a store loaded from a real file, and compares
 * the reply, the store's memory and the bytes on disk. Each table row builds its own Settings, so
 * a change made by one row can't reach the next. The callback given to an update is counted: it is
 * expected once when an llm key was applied and saved, and not at all after a refusal or a failed
 * save. The last test leaves files aside and has threads read a store while it is updated.
 */
#include "daemon/methods/config_methods.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/test_support.h"

namespace zorvel::daemon {
namespace {

using base::Json;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The text is chosen for what later checks need: the comment line vanishes once the file is
// rewritten, the missing llm section shows when an update creates one, and the token must survive
// updates yet stay out of what is shown.
constexpr const char* kPlainSettings =
    "# hand-written\n"
    "daemon:\n"
    "  mode: local\n"
    "gateway:\n"
    "  enabled: false\n"
    "  bind: \":18423\"\n"
    "  auth_token: secret-token\n";

// A settings file in a private directory, loaded as the daemon loads it,
// so that Save writes back to it.
struct Settings {
  // Members are initialized in declaration order, so dir must stay above path, whose initializer
  // calls dir.Join.
  TempDir dir;
  std::string path = dir.Join("zorvel.yml");
  std::unique_ptr<SettingsStore> store;

  explicit Settings(const std::string& text = kPlainSettings) {
    WriteFile(path, text);
    auto cfg = config::LoadZorvelConfig(path);
    EXPECT_TRUE(cfg) << cfg.error().Text();
    store = std::make_unique<SettingsStore>(*cfg);
  }
  // Parses the file anew at each call, so comparing it with store->Get() tests what was saved
  // rather than what memory holds.
  config::ZorvelConfig FromFile() const { return *config::LoadZorvelConfig(path); }
};

// Sorting lets a case list its expected keys without depending on the order in which the handler
// reports them.
std::vector<std::string> sortedTexts(const Json& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ConfigMethodsTest, UpdateAppliesKnownKeysAndSaves) {
  struct Case {
    std::string params;
    std::vector<std::string> updated;  // sorted
    int reinits;
    bool llm_section;
  };
  // Keys that are not applied are left out of "updated" without failing the call: the idle
  // timeout, an unknown llm key, a "version" that is not a section, and the unknown section "x".
  // An unknown llm key still leaves an llm section behind. An empty api_key counts as a change and
  // is reported.
  const Case cases[] = {
      {R"({"updates":{"llm":{"enabled":true,"model":"m"}}})", {"llm.enabled", "llm.model"}, 1, true},
      {R"({"updates":{"daemon":{"default_idle_timeout":"10m"}}})", {}, 0, false},
      {R"({"updates":{"llm":{"unknown":1}}})", {}, 0, true},
      {R"({"updates":{"version":"2","gateway":{"bind":":9000","cors":true,"enabled":true},"x":{"y":"z"}}})",
       {"gateway.bind", "gateway.cors", "gateway.enabled"}, 0, false},
      {R"({"updates":{"llm":{"api_key":""},"daemon":{"auto_stop_after_init":true}}})",
       {"daemon.auto_stop_after_init", "llm.api_key"}, 1, true},
      {R"({"updates":{}})", {}, 0, false},
  };
  for (const auto& c : cases) {
    Settings s;
    int reinits = 0;
    auto result = handleConfigUpdate(*s.store, c.params, [&] { ++reinits; });
    ASSERT_TRUE(result) << c.params << ": " << result.error().Text();
    EXPECT_EQ((*result)["status"], "ok");
    EXPECT_EQ((*result)["message"], "Config saved successfully");
    EXPECT_EQ(sortedTexts((*result)["updated"]), c.updated) << c.params;
    // The callback runs once per update, not once per key: the first row applies two llm keys and
    // still expects 1.
    EXPECT_EQ(reinits, c.reinits) << c.params;

    // The file is rewritten every time, and holds what memory holds.
    EXPECT_EQ(ReadFile(s.path).find("# hand-written"), std::string::npos) << c.params;
    // A copy taken after the call, compared with a fresh parse of the file; the two must agree
    // even for rows that applied nothing.
    const config::ZorvelConfig mem = s.store->Get();
    EXPECT_EQ(s.FromFile(), mem) << c.params;
    EXPECT_EQ(mem.LLM.has_value(), c.llm_section) << c.params;
    EXPECT_EQ(mem.Gateway.AuthToken, "secret-token") << "untouched keys survive";
  }
}

TEST(ConfigMethodsTest, UpdateValues) {
  Settings s;
  // A null callback is accepted even though this update changes llm keys.
  ASSERT_TRUE(handleConfigUpdate(*s.store,
                                 R"({"updates":{"gateway":{"bind":":9000","cors":true},)"
                                 R"("llm":{"base_url":"http://127.0.0.1:1/v1","api_key":"k1","enabled":true}}})",
                                 nullptr));
  const config::ZorvelConfig c = s.store->Get();
  EXPECT_EQ(c.Gateway.Bind, ":9000");
  EXPECT_TRUE(c.Gateway.CORS);
  // The update does not name gateway.enabled, so the false from the file must remain although its
  // neighbours changed.
  EXPECT_FALSE(c.Gateway.Enabled);
  ASSERT_TRUE(c.LLM);
  EXPECT_EQ(c.LLM->BaseURL, "http://127.0.0.1:1/v1");
  EXPECT_EQ(c.LLM->APIKey, "k1");
  EXPECT_TRUE(c.LLM->Enabled);
}

TEST(ConfigMethodsTest, UpdateRefusals) {
  struct Case {
    std::string params;
    std::string error;  // whole text, or a prefix ending in ": "
  };
  // The first row puts a valid bind before a bad cors: the whole update must be refused, so bind
  // has to stay ":18423". The second must not leave an empty llm section behind, and the third
  // shows that the number 1 is not taken for true.
  const Case cases[] = {
      {R"({"updates":{"gateway":{"bind":":1","cors":"yes"}}})",
       "invalid value for gateway.cors: expected true or false"},
      {R"({"updates":{"llm":{"model":true}}})", "invalid value for llm.model: expected text"},
      {R"({"updates":{"daemon":{"auto_stop_after_init":1}}})",
       "invalid value for daemon.auto_stop_after_init: expected true or false"},
      {"", "invalid params: "},
      {"[1]", "invalid params: "},
      {R"({"updates":5})", "invalid params: "},
  };
  for (const auto& c : cases) {
    Settings s;
    // Kept as raw text, so that even a rewrite with equal settings would be noticed: it would drop
    // the hand-written comment line.
    const std::string before = ReadFile(s.path);
    int reinits = 0;
    auto result = handleConfigUpdate(*s.store, c.params, [&] { ++reinits; });
    ASSERT_FALSE(result) << c.params;
    const std::string& text = result.error().Text();
    // A trailing space marks an expected prefix, because the cause after it is the decoder's own
    // text. The other errors are compared whole.
    if (c.error.back() == ' ') {
      EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
      // Longer than the prefix means that a cause really follows it.
      EXPECT_GT(text.size(), c.error.size()) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
    // Nothing changed: not in memory (no llm section created either), not on disk.
    const config::ZorvelConfig mem = s.store->Get();
    EXPECT_EQ(mem.Gateway.Bind, ":18423") << c.params;
    EXPECT_FALSE(mem.LLM.has_value()) << c.params;
    EXPECT_EQ(ReadFile(s.path), before) << c.params;
    EXPECT_EQ(reinits, 0);
  }
}

TEST(ConfigMethodsTest, SaveFailureKeepsTheChangeInMemory) {
  struct Case {
    const char* name;
    std::string block;  // made a directory (with a file in it) after loading
    std::string error;  // prefix
  };
  const Case cases[] = {
      // The temporary file cannot be created where a directory stands.
      {"tmp", ".tmp", "failed to save: failed to write config: "},
      // The settings file cannot be replaced: no copy of the key stays behind.
      {"target", "", "failed to save: failed to rename config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    // With an empty block this is the settings file itself, otherwise its ".tmp" neighbour.
    const std::string blocked = s.path + c.block;
    // Does nothing when the path does not exist, as for ".tmp". For the target row it deletes the
    // settings file, which the store has already loaded.
    std::filesystem::remove(blocked);
    ASSERT_TRUE(std::filesystem::create_directory(blocked));
    // A plain remove can't delete a directory with something in it, so the obstacle stays in place
    // during the save.
    WriteFile(blocked + "/keep", "x");
    int reinits = 0;
    auto result = handleConfigUpdate(
        *s.store, R"({"updates":{"llm":{"model":"m","api_key":"sk-secret"}}})", [&] { ++reinits; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text().rfind(c.error, 0), 0u) << result.error().Text();
    // The failed save does not roll the change back: the new section and model remain readable,
    // although the caller got an error and the callback did not run.
    ASSERT_TRUE(s.store->Get().LLM);
    EXPECT_EQ(s.store->Get().LLM->Model, "m");
    EXPECT_EQ(reinits, 0);
    // In the "tmp" row the directory found here is the obstacle itself. In the "target" row the
    // temporary file was written with the api_key in it, so it must be gone after the failed
    // rename.
    EXPECT_TRUE(std::filesystem::is_directory(s.path + ".tmp") ||
                !std::filesystem::exists(s.path + ".tmp"));
  }
}

TEST(ConfigMethodsTest, Show) {
  Settings s;
  auto shown = handleConfigShow(*s.store, "");
  ASSERT_TRUE(shown);
  // The whole text is pinned, so an added field fails the test. There is no llm part while the
  // settings have no such section, the gateway part omits auth_token, and values missing from the
  // file appear with their defaults.
  EXPECT_EQ(base::CompactJSON(*shown),
            R"({"daemon":{"auto_stop_after_init":false,"default_idle_timeout":"5m0s",)"
            R"("idle_check_interval":"30s","mode":"local","server_path":""},)"
            R"("gateway":{"bind":":18423","cors":false,"enabled":false}})");

  ASSERT_TRUE(handleConfigUpdate(*s.store, R"({"updates":{"llm":{"api_key":"sk-very-secret","model":"m"}}})",
                                 nullptr));
  shown = handleConfigShow(*s.store, "");
  ASSERT_TRUE(shown);
  // The key itself is replaced by has_key; the fields not set by the update show as empty or
  // false.
  EXPECT_EQ(base::CompactJSON((*shown)["llm"]),
            R"({"base_url":"","enabled":false,"has_key":true,"model":"m"})");
  const std::string all = base::CompactJSON(*shown);
  // Both secrets are searched for in the entire reply, so a leak through some other section would
  // be found too.
  EXPECT_EQ(all.find("sk-very-secret"), std::string::npos);
  EXPECT_EQ(all.find("secret-token"), std::string::npos);

  // Setting an empty key clears it, and has_key turns false while the section stays.
  ASSERT_TRUE(handleConfigUpdate(*s.store, R"({"updates":{"llm":{"api_key":""}}})", nullptr));
  EXPECT_EQ((*handleConfigShow(*s.store, ""))["llm"]["has_key"], false);
}

// Readers never see one half of an update: bind and cors change together.
TEST(ConfigMethodsTest, SettingsStoreConcurrency) {
  SettingsStore store{config::ZorvelConfig{}};
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      // The count bounds the work of a reader, and stop ends it early once the writer has
      // finished.
      for (int n = 0; n < 200000 && !stop.load(); ++n) {
        const auto c = store.Get();
        // The writer pairs ":1" with true and ":2" with false. Reading ":1" with false, or ":2"
        // with true, makes the two sides differ and counts as torn.
        if ((c.Gateway.Bind == ":1") != c.Gateway.CORS) torn.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(store.Update([i](config::ZorvelConfig& c) -> Status {
      c.Gateway.Bind = i % 2 ? ":1" : ":2";
      c.Gateway.CORS = i % 2 == 1;
      return {};
    }));
  }
  // Set before the joins so that readers need not run out their count; torn is read after the
  // joins, when no reader can still add to it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace zorvel::daemon
