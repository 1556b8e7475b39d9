// The tool cache across daemon restarts, with the definitions file edited
// in between.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "e2e/daemon_fixture.h"

namespace zorvel::testing {
namespace {

using namespace std::chrono_literals;

int64_t toolCount(DaemonFixture& d, const std::string& server) {
  const base::Json ps = d.MustCall("ps", R"({"server":")" + server + R"("})");
  return ps.value("tool_count", int64_t{0});  // left out when 0
}

// The definitions file written anew, its time moved past every cache entry
// written so far (entries keep whole seconds), as any edit by hand or over
// REST leaves it, without waiting for the clock.
void rewriteServers(DaemonFixture& d, const base::Json& servers) {
  const std::string path = d.WorkDir() + "/mcpserver.json";
  const auto before = std::filesystem::last_write_time(path);
  d.WriteServers(servers);
  std::filesystem::last_write_time(
      path, std::max(before, std::filesystem::file_time_type::clock::now()) + 3s);
}

TEST(ToolCacheTest, AnEditInvalidatesOnlyTheEntriesOfServersItChanged) {
  DaemonFixture d;
  base::Json servers = base::Json::object();
  servers["keep"] = DaemonFixture::TestServer({"--tools", "2"});
  servers["keep"]["env"] = {{"KEEP_TOKEN", "s3cret-in-the-definition"}};
  servers["change"] = DaemonFixture::TestServer({"--tools", "3"});
  ASSERT_TRUE(d.StartWith(servers)) << d.Stderr();
  const base::Json loaded = d.MustCall("load", "{}");
  ASSERT_EQ(loaded["failed"], base::Json::object()) << loaded;
  const int64_t keepTools = toolCount(d, "keep");
  const int64_t changeTools = toolCount(d, "change");
  ASSERT_GT(keepTools, 0);
  ASSERT_GT(changeTools, keepTools);
  ASSERT_EQ(d.Stop(), 0) << d.Stderr();

  // The cache records a fingerprint per server, never the definition itself.
  const std::string cacheDir = d.Home() + "/.zorvel/cache";
  const base::Json index = base::Json::parse(ReadFile(cacheDir + "/index.json"));
  std::map<std::string, std::string> fingerprints;
  for (const char* name : {"keep", "change"}) {
    fingerprints[name] = index["servers"][name].value("fingerprint", "");
    EXPECT_EQ(fingerprints[name].rfind("sha256:", 0), 0u) << name << ": " << index;
  }
  EXPECT_NE(fingerprints["keep"], fingerprints["change"]);
  for (const auto& entry : std::filesystem::directory_iterator(cacheDir)) {
    EXPECT_EQ(ReadFile(entry.path()).find("s3cret"), std::string::npos) << entry.path();
  }

  // A server is added, as `zorvel` over REST or the console would: every
  // other server's tools stay known after a restart.
  servers["added"] = DaemonFixture::TestServer({"--tools", "1"});
  rewriteServers(d, servers);
  ASSERT_TRUE(d.Start()) << d.Stderr();
  EXPECT_EQ(toolCount(d, "keep"), keepTools);
  EXPECT_EQ(toolCount(d, "change"), changeTools);
  EXPECT_EQ(toolCount(d, "added"), 0);
  const base::Json listed = d.MustCall("tools", R"({"server":"keep"})");
  EXPECT_EQ(static_cast<int64_t>(listed.size()), keepTools) << listed;
  ASSERT_EQ(d.Stop(), 0) << d.Stderr();

  // One server's definition changes (its arguments; the key order and
  // spacing of the others too): only its entry goes.
  servers["change"] = DaemonFixture::TestServer({"--tools", "4"});
  base::Json reordered = base::Json::object();
  reordered["added"] = servers["added"];
  reordered["change"] = servers["change"];
  reordered["keep"] = base::Json::object();
  reordered["keep"]["env"] = servers["keep"]["env"];
  reordered["keep"]["args"] = servers["keep"]["args"];
  reordered["keep"]["command"] = servers["keep"]["command"];
  rewriteServers(d, reordered);
  ASSERT_TRUE(d.Start()) << d.Stderr();
  EXPECT_EQ(toolCount(d, "keep"), keepTools);
  EXPECT_EQ(toolCount(d, "change"), 0);
  const base::Json catalog = d.MustCall("tools", "{}");
  std::map<std::string, int64_t> counts;
  for (const auto& line : catalog) counts[line["name"]] = line["tool_count"];
  EXPECT_EQ(counts["keep"], keepTools) << catalog;
  EXPECT_EQ(counts["change"], 0) << catalog;

  // Loading it again writes its entry under the new definition, which the
  // next restart keeps.
  const base::Json reloaded = d.MustCall("load", R"({"servers":["change"]})");
  ASSERT_EQ(reloaded["failed"], base::Json::object()) << reloaded;
  const int64_t changedTools = toolCount(d, "change");
  EXPECT_EQ(changedTools, changeTools + 1);
  ASSERT_EQ(d.Stop(), 0) << d.Stderr();
  ASSERT_TRUE(d.Start()) << d.Stderr();
  EXPECT_EQ(toolCount(d, "change"), changedTools);
  EXPECT_EQ(toolCount(d, "keep"), keepTools);
}

// An entry written before fingerprints were kept is judged as before: the
// definitions file's time decides, and a load adds the fingerprint.
TEST(ToolCacheTest, EntriesWithoutAFingerprintKeepTheFileTimeRule) {
  DaemonFixture d;
  base::Json servers = base::Json::object();
  servers["old"] = DaemonFixture::TestServer({"--tools", "2"});
  ASSERT_TRUE(d.StartWith(servers)) << d.Stderr();
  d.MustCall("load", "{}");
  const int64_t tools = toolCount(d, "old");
  ASSERT_GT(tools, 0);
  ASSERT_EQ(d.Stop(), 0) << d.Stderr();

  // Strip the fingerprint, as an older daemon wrote the index.
  const std::string indexPath = d.Home() + "/.zorvel/cache/index.json";
  base::Json index = base::Json::parse(ReadFile(indexPath));
  ASSERT_TRUE(index["servers"]["old"].contains("fingerprint")) << index;
  index["servers"]["old"].erase("fingerprint");
  WriteFile(indexPath, base::IndentJSON(index));
  ASSERT_TRUE(d.Start()) << d.Stderr();
  EXPECT_EQ(toolCount(d, "old"), tools);  // the file is older than the entry
  ASSERT_EQ(d.Stop(), 0) << d.Stderr();

  servers["new"] = DaemonFixture::TestServer();
  rewriteServers(d, servers);
  ASSERT_TRUE(d.Start()) << d.Stderr();
  EXPECT_EQ(toolCount(d, "old"), 0);  // newer file, no fingerprint to tell
  d.MustCall("load", R"({"servers":["old"]})");
  ASSERT_EQ(d.Stop(), 0) << d.Stderr();
  rewriteServers(d, servers);
  ASSERT_TRUE(d.Start()) << d.Stderr();
  EXPECT_EQ(toolCount(d, "old"), tools);
}

}  // namespace
}  // namespace zorvel::testing
