/*
 * Runs the tool metadata cache against real temporary directories and checks the exact text of its
 * files, when an entry counts as valid, which errors come back and how several caches share one
 * directory. Tests write through Set and then look at the result from the same object, from the
 * raw files, or from a second cache that calls LoadIndex and so plays a restarted daemon. Small
 * builders supply tools, records and settings with defaults, so a test spells out only what it
 * varies. The fixture gives each of its tests a directory of its own and a fixed time zone; the
 * round-trip test at the end needs neither.
 */
#include "daemon/catalogue/cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

#include "support/test_support.h"

namespace zorvel::catalogue {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::string golden(const std::string& name) {
  return ReadFile(testing::SourceDir() + "/src/daemon/catalogue/testdata/" + name);
}

// The result is dereferenced without a check, so pass only well-formed RFC 3339 literals.
base::TimePoint at(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

base::Json tool(const std::string& name) {
  return base::Json{{"name", name}, {"inputSchema", {{"type", "object"}}}};
}

// Tools are named t0, t1 and so on: server("srv", 3) holds t0, t1 and t2. CachedAt is the current
// time, so the record looks freshly fetched.
CachedServer server(const std::string& name, std::size_t tools = 1) {
  CachedServer s;
  s.Name = name;
  for (std::size_t i = 0; i < tools; ++i) s.Tools.push_back(tool("t" + std::to_string(i)));
  s.CachedAt = std::chrono::system_clock::now();
  s.ServerType = "stdio";
  return s;
}

// The two parameters are what the validity tests vary. Directory stays empty because the cache is
// handed its directory as a separate argument.
CacheConfig config(base::Duration ttl = hours(24), bool configModified = true) {
  CacheConfig c;
  c.TTL = ttl;
  c.InvalidateOn.ConfigModified = configModified;
  return c;
}

// Times in the files carry the local offset; pin it to a half-hour zone.
class MetadataCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied at once, since the setenv below may invalidate the pointer that getenv returned.
    if (tz != nullptr) savedTZ_ = tz;
    hadTZ_ = tz != nullptr;
    // POSIX counts TZ offsets westward, so the minus sign puts this zone ahead of UTC: 10:20:30Z
    // is 15:50:30 local time.
    setenv("TZ", "XST-05:30", 1);
    // The C library works from zone data it derived earlier; without tzset some local time calls
    // could go on using the old zone.
    tzset();
  }
  void TearDown() override {
    if (hadTZ_) {
      setenv("TZ", savedTZ_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  TempDir tmp_;

 private:
  std::string savedTZ_;
  // Kept apart from the text because an unset TZ and an empty one mean different things to the C
  // library, so an unset one has to be unset again.
  bool hadTZ_ = false;
};

// Compares whole texts, so a change of key order, indentation, escaping or time format shows up
// here. The live index carries an Updated time from the clock and can't match a stored text; it is
// compared with an encoding of the index in memory, and an index built by hand covers the golden
// file.
TEST_F(MetadataCacheTest, WritesFilesInTheirExactForm) {
  const std::string dir = tmp_.Join("a/b/cache");  // missing parents are created
  MetadataCache cache(dir, config());
  CachedServer s;
  s.Name = "fs";
  // The angle brackets and the ampersand show how the encoder treats characters that some JSON
  // writers escape for HTML.
  s.Tools = {base::Json::parse(R"({"name":"read_file","description":"Read <a> & b",
                "inputSchema":{"type":"object","properties":{"path":{"type":"string"}}}})"),
             tool("list")};
  // The half second has to survive the file: CachedAt is compared again after Get at the end of
  // the test.
  s.CachedAt = at("2026-03-01T10:20:30.5Z");
  s.ServerType = "stdio";
  ASSERT_TRUE(cache.Set("fs", s, 1767000000));

  EXPECT_EQ(ReadFile(dir + "/fs.tools"), golden("fs.tools"));
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/fs.tools").c_str(), &st), 0);
  // Only the write bits of group and others are masked out: 0664 would pass like 0644, while 0600
  // or 0755 would fail.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
  EXPECT_FALSE(std::filesystem::exists(dir + "/index.json.tmp"));

  // The index on disk is the one in memory, written the same way.
  const CacheIndex index = cache.GetIndex();
  ASSERT_EQ(index.Servers.count("fs"), 1u);
  const CacheEntry& e = index.Servers.at("fs");
  EXPECT_EQ(e.CacheFile, "fs.tools");
  EXPECT_EQ(e.Mtime, 1767000000);
  EXPECT_EQ(e.ToolCount, 2);
  EXPECT_EQ(e.TTL, hours(24));
  EXPECT_EQ(ReadFile(dir + "/index.json"),
            *base::EncodeJSON(CacheIndexToJson(index), {.indent = 2}));

  // A fixed index gives the golden text; reading it back gives it again.
  CacheIndex fixed;
  // Beta goes in before alpha, yet the sorted map puts alpha first. Beta also carries the awkward
  // values: definitions time 0, no tools, 7 nanoseconds in its time and 1.5 seconds to live.
  fixed.Servers["beta"] = {"beta.tools", 0, at("2026-03-01T10:20:30.000000007Z"), 0,
                           seconds(1) + std::chrono::milliseconds(500)};
  fixed.Servers["alpha"] = {"alpha.tools", 1767000000, at("2026-03-01T10:20:30Z"), 2, hours(24)};
  fixed.Updated = at("2026-03-01T00:00:00Z");
  EXPECT_EQ(*base::EncodeJSON(CacheIndexToJson(fixed), {.indent = 2}), golden("index.json"));
  auto back = CacheIndexFromJson(base::Json::parse(golden("index.json")));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*base::EncodeJSON(CacheIndexToJson(*back), {.indent = 2}), golden("index.json"));

  auto got = cache.Get("fs");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Tools, s.Tools);
  EXPECT_EQ(got->CachedAt, s.CachedAt);
  // The record never set this time, so it must come back as the zero time and not as some real
  // date.
  EXPECT_TRUE(base::IsZeroTime(got->LastHealthCheck));
}

// Each case writes one entry with definitions time 1767000000 and then asks about it. Asking with
// a time 100 seconds older leaves it valid, one second newer makes it stale, and that only with
// config_modified on. A time to live of 0 makes the entry stale at once.
TEST_F(MetadataCacheTest, Validity) {
  const int64_t mtime = 1767000000;
  struct Case {
    std::string title;
    CacheConfig cfg;
    // The definitions time given to IsValid; the entry itself is written with mtime in every case.
    int64_t askMtime;
    bool deleteToolsFile;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"fresh entry", config(), mtime, false, true},
      {"older definitions time", config(), mtime - 100, false, true},
      {"time to live 0", config(base::Duration::zero()), mtime, false, false},
      {"definitions touched, config_modified on", config(hours(24), true), mtime + 1, false, false},
      {"definitions touched, config_modified off", config(hours(24), false), mtime + 1, false,
       true},
      {"tools file deleted by hand", config(), mtime, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir dir;
    MetadataCache cache(dir.path(), c.cfg);
    ASSERT_TRUE(cache.Set("srv", server("srv"), mtime));
    if (c.deleteToolsFile) {
      // The index still lists the entry after this, so IsValid has to look at the disk as well to
      // answer false.
      ASSERT_TRUE(std::filesystem::remove(dir.Join("srv.tools")));
    }
    EXPECT_EQ(cache.IsValid("srv", c.askMtime), c.valid);
    EXPECT_EQ(cache.NeedsRefresh("srv", c.askMtime), !c.valid);
    EXPECT_EQ(cache.GetIndex().Servers.count("srv"), 1u);  // never dropped by itself
    // A name that was never stored is simply not valid; asking about it is no error.
    EXPECT_FALSE(cache.IsValid("other", c.askMtime));
  }
}

// With fingerprints, an edit of the definitions file invalidates only the
// entry of the server whose definition changed; the file's time decides
// only where a fingerprint is missing on either side.
TEST_F(MetadataCacheTest, FingerprintDecidesWhereBothSidesHaveOne) {
  const int64_t mtime = 1767000000;
  struct Case {
    std::string title;
    std::string written;  // the entry's fingerprint
    DefinitionStamp ask;
    bool configModified;
    bool valid;
  };
  // In the first row the file is 60 seconds newer, but both sides say "aa", so the entry stays
  // valid. In the third the time is the same and "bb" against "aa" is enough to make it stale.
  // With config_modified off neither difference counts.
  const std::vector<Case> cases = {
      {"same definition, file edited since", "aa", {mtime + 60, "aa"}, true, true},
      {"same definition, file untouched", "aa", {mtime, "aa"}, true, true},
      {"definition changed, file time unchanged", "aa", {mtime, "bb"}, true, false},
      {"definition changed, config_modified off", "aa", {mtime + 60, "bb"}, false, true},
      {"no current fingerprint, file edited", "aa", {mtime + 60, ""}, true, false},
      {"no current fingerprint, file untouched", "aa", {mtime, ""}, true, true},
      {"entry without one, file edited", "", {mtime + 60, "aa"}, true, false},
      {"entry without one, file untouched", "", {mtime, "aa"}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir dir;
    MetadataCache cache(dir.path(), config(hours(24), c.configModified));
    ASSERT_TRUE(cache.Set("srv", server("srv"), DefinitionStamp{mtime, c.written}));
    EXPECT_EQ(cache.IsValid("srv", c.ask), c.valid);
    EXPECT_EQ(cache.NeedsRefresh("srv", c.ask), !c.valid);
    // The same judgement after a restart: the fingerprint is on disk.
    MetadataCache reread(dir.path(), config(hours(24), c.configModified));
    ASSERT_TRUE(reread.LoadIndex());
    // In the two rows written without a fingerprint the key is left out of the file, and loading
    // has to give "" for it.
    EXPECT_EQ(reread.GetIndex().Servers.at("srv").Fingerprint, c.written);
    EXPECT_EQ(reread.IsValid("srv", c.ask), c.valid);
  }
}

// An index written before fingerprints were kept still loads, its entries
// judged by the file's time; the next write adds the key only to the entry
// it writes, and entries without one are written without the key.
TEST_F(MetadataCacheTest, IndexWithoutFingerprintsStaysReadable) {
  // The tools file has to exist, because an entry whose file is gone is not valid whatever its
  // times say.
  WriteFile(tmp_.Join("old.tools"), CachedServerToJson(server("old")).dump());
  // The cached_at time is taken from the clock so that the 86400000000000 nanoseconds, 24 hours,
  // have not run out when the test asks. A fixed date would let the entry expire.
  WriteFile(tmp_.Join("index.json"), R"({
  "version": 1,
  "servers": {
    "old": {"cache_file": "old.tools", "mtime": 100, "cached_at": ")" +
                                         base::FormatRFC3339Nano(std::chrono::system_clock::now()) +
                                         R"(", "tool_count": 1, "ttl": 86400000000000}
  },
  "updated": "2026-03-01T00:00:00Z"
})");
  MetadataCache cache(tmp_.path(), config());
  ASSERT_TRUE(cache.LoadIndex());
  EXPECT_EQ(cache.GetIndex().Servers.at("old").Fingerprint, "");
  // The question carries a fingerprint but the entry has none, so the time decides: 100 is not
  // newer than the stored 100, while 101 is.
  EXPECT_TRUE(cache.IsValid("old", DefinitionStamp{100, "aa"}));
  EXPECT_FALSE(cache.IsValid("old", DefinitionStamp{101, "aa"}));

  ASSERT_TRUE(cache.Set("new", server("new"), DefinitionStamp{200, "cc"}));
  // Reads the raw JSON because a loaded entry shows "" for a missing key and so could not prove
  // that the key is absent.
  const base::Json index = base::Json::parse(ReadFile(tmp_.Join("index.json")));
  EXPECT_EQ(index["servers"]["new"]["fingerprint"], "cc");
  EXPECT_FALSE(index["servers"]["old"].contains("fingerprint"));
  EXPECT_EQ(index["servers"]["old"]["mtime"], 100);
  // The old entry keeps the old rule; the new one shrugs off the time.
  EXPECT_TRUE(cache.IsValid("new", DefinitionStamp{300, "cc"}));
  EXPECT_FALSE(cache.IsValid("old", DefinitionStamp{300, "aa"}));
}

// The time to live is stored with the entry, so a lower setting leaves older entries alone: srv
// keeps its 24 hours under a cache configured with 0, while new, written by that cache, is stale
// at once. The last check shows that writing new did not rewrite srv with the lower value.
TEST_F(MetadataCacheTest, EntryKeepsTheTimeToLiveItWasWrittenWith) {
  {
    MetadataCache cache(tmp_.path(), config(hours(24)));
    ASSERT_TRUE(cache.Set("srv", server("srv"), 100));
  }
  MetadataCache lowered(tmp_.path(), config(base::Duration::zero()));
  ASSERT_TRUE(lowered.LoadIndex());
  EXPECT_TRUE(lowered.IsValid("srv", 100));
  ASSERT_TRUE(lowered.Set("new", server("new"), 100));
  EXPECT_FALSE(lowered.IsValid("new", 100));
  EXPECT_TRUE(lowered.IsValid("srv", 100));
}

// The contents are, in order, no file at all, broken JSON, an array in place of the object, a
// member of the wrong type, and arrays nested 100000 deep, which could exhaust the stack of a
// recursive parser without a limit. Each has to end in an empty index of version 1.
TEST_F(MetadataCacheTest, LoadIndexStartsFreshWhenMissingOrCorrupt) {
  for (const std::string& content :
       {std::string(), std::string("{not json"), std::string("[1,2]"),
        std::string(R"({"servers":{"x":{"mtime":"soon"}}})"),
        R"({"version":1,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}"}) {
    SCOPED_TRACE(content);
    TempDir dir;
    const std::string cacheDir = dir.Join("cache");
    // An empty content means that neither the file nor its directory exists, so LoadIndex has to
    // create the directory, as checked below.
    if (!content.empty()) {
      std::filesystem::create_directories(cacheDir);
      WriteFile(cacheDir + "/index.json", content);
    }
    MetadataCache cache(cacheDir, config());
    ASSERT_TRUE(cache.LoadIndex());
    EXPECT_TRUE(std::filesystem::is_directory(cacheDir));
    EXPECT_TRUE(cache.GetIndex().Servers.empty());
    EXPECT_EQ(cache.GetIndex().Version, 1);

    // A damaged index must not block later writes: Set puts a good one in its place, and a second
    // cache then finds just this entry with its 3 tools.
    ASSERT_TRUE(cache.Set("srv", server("srv", 3), 7));
    MetadataCache reread(cacheDir, config());
    ASSERT_TRUE(reread.LoadIndex());
    const CacheIndex index = reread.GetIndex();
    ASSERT_EQ(index.Servers.size(), 1u);
    EXPECT_EQ(index.Servers.at("srv").ToolCount, 3);
    EXPECT_TRUE(reread.IsValid("srv", 7));
  }
}

TEST_F(MetadataCacheTest, LoadIndexReportsOtherReadFailures) {
  // A directory in place of the file is neither missing nor unparsable: reading it fails, and
  // LoadIndex has to report that instead of starting fresh.
  std::filesystem::create_directories(tmp_.Join("index.json"));
  MetadataCache cache(tmp_.path(), config());
  auto st = cache.LoadIndex();
  ASSERT_FALSE(st);
  // rfind with position 0 tests for a prefix. What follows it is the system's own error text,
  // which the test leaves open.
  EXPECT_EQ(st.error().Text().rfind("failed to read cache index: ", 0), 0u) << st.error().Text();
}

// A version other than 1 is kept as read, not taken for damage, and a file without "servers" gives
// an empty map.
TEST_F(MetadataCacheTest, LoadIndexAcceptsMissingServersAndOtherVersions) {
  WriteFile(tmp_.Join("index.json"), R"({"version": 7, "updated": "2026-03-01T00:00:00Z"})");
  MetadataCache cache(tmp_.path(), config());
  ASSERT_TRUE(cache.LoadIndex());
  EXPECT_EQ(cache.GetIndex().Version, 7);
  EXPECT_TRUE(cache.GetIndex().Servers.empty());
}

TEST_F(MetadataCacheTest, Invalidate) {
  MetadataCache cache(tmp_.path(), config());
  // Dropping a name that has no entry succeeds, so callers need not ask first.
  EXPECT_TRUE(cache.Invalidate("never-cached"));

  ASSERT_TRUE(cache.Set("kept", server("kept"), 1));
  ASSERT_TRUE(cache.Set("gone", server("gone"), 1));
  ASSERT_TRUE(cache.Set("live", server("live"), 1));
  ASSERT_TRUE(std::filesystem::remove(tmp_.Join("gone.tools")));

  ASSERT_TRUE(cache.Invalidate("gone"));  // file already missing: entry still dropped
  ASSERT_TRUE(cache.Invalidate("live"));
  EXPECT_FALSE(std::filesystem::exists(tmp_.Join("live.tools")));

  // Judged through a second cache, so the check covers what reached the disk and not just the
  // memory of the first.
  MetadataCache reread(tmp_.path(), config());
  ASSERT_TRUE(reread.LoadIndex());
  const CacheIndex index = reread.GetIndex();
  ASSERT_EQ(index.Servers.size(), 1u);
  EXPECT_EQ(index.Servers.begin()->first, "kept");
}

TEST_F(MetadataCacheTest, SetRefusesNamesThatLeaveTheDirectory) {
  const std::string dir = tmp_.Join("cache");
  MetadataCache cache(dir, config());
  // The name becomes part of a path: "../escape" would put escape.tools beside the cache
  // directory, which is the path looked for after the loop.
  for (const std::string name : {"", ".", "..", "../escape", "a/b", "/abs"}) {
    SCOPED_TRACE(name);
    auto st = cache.Set(name, server(name), 1);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "server name \"" + name + "\" cannot be used as a cache file name");
  }
  EXPECT_FALSE(std::filesystem::exists(tmp_.Join("escape.tools")));
  EXPECT_TRUE(cache.GetIndex().Servers.empty());
  // Dots inside a name are fine.
  EXPECT_TRUE(cache.Set("a.b", server("a.b"), 1));
  EXPECT_TRUE(std::filesystem::exists(dir + "/a.b.tools"));
}

// Takes Get through a name that is not in the index, a file that breaks off, one nested too deep
// and one that was deleted. In the last three the index entry exists, so the failure comes from
// the tools file.
TEST_F(MetadataCacheTest, GetErrors) {
  MetadataCache cache(tmp_.path(), config());
  auto missing = cache.Get("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "server nope not found in cache");

  ASSERT_TRUE(cache.Set("srv", server("srv"), 1));
  WriteFile(tmp_.Join("srv.tools"), "{\"tools\": 5");
  auto corrupt = cache.Get("srv");
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().Text().rfind("failed to parse cache file: ", 0), 0u);

  // A file nested deeper than JSON may be is refused; one level less loads.
  ASSERT_TRUE(cache.Set("srv", server("srv"), 1));
  // Starting from a file that loads makes the added nesting the only reason for a refusal.
  const std::string good = ReadFile(tmp_.Join("srv.tools"));
  for (const int depth : {base::kMaxJSONDepth, base::kMaxJSONDepth + 1, 100000}) {
    SCOPED_TRACE(depth);
    const int inner = depth - 1;  // inside the file's own object
    // Puts the arrays in as a first member: substr(1) drops the opening brace of the good text,
    // and a new one is written in front. The object itself is one level, so with a limit of 100,
    // 99 arrays would load and 100 would be refused.
    WriteFile(tmp_.Join("srv.tools"),
              "{\"x\":" + std::string(inner, '[') + std::string(inner, ']') + "," + good.substr(1));
    auto got = cache.Get("srv");
    if (depth == base::kMaxJSONDepth) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->Tools.size(), 1u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "failed to parse cache file: json: nesting depth exceeds " +
                                        std::to_string(base::kMaxJSONDepth));
    }
  }

  ASSERT_TRUE(std::filesystem::remove(tmp_.Join("srv.tools")));
  auto gone = cache.Get("srv");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text().rfind("failed to read cache file: ", 0), 0u);
}

// Index files other than index.json itself and its lock: leftovers.
std::vector<std::string> strayIndexFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // Matching by prefix finds a temporary file whatever its name adds after index.json, while
    // files such as one.tools are passed over.
    if (name.starts_with("index.json") && name != "index.json" && name != "index.json.lock") {
      out.push_back(name);
    }
  }
  return out;
}

// What one cache knows of the other's work comes through index.json. Set takes in the entries on
// disk before adding its own, so b, which loaded an empty index, still writes "one" together with
// "two".
TEST_F(MetadataCacheTest, CachesSharingADirectoryKeepEachOthersEntries) {
  // Two daemons: each cache has its own index in memory.
  MetadataCache a(tmp_.path(), config());
  MetadataCache b(tmp_.path(), config());
  ASSERT_TRUE(a.LoadIndex());
  ASSERT_TRUE(b.LoadIndex());
  ASSERT_TRUE(a.Set("one", server("one"), 1));
  ASSERT_TRUE(b.Set("two", server("two"), 1));
  // Gives an empty list when the index does not read, which fails the comparison. Names come out
  // sorted, so "three" stands before "two" though it was written later.
  auto onDisk = [&] {
    std::vector<std::string> names;
    auto j = base::ParseJSON(ReadFile(tmp_.Join("index.json")));
    if (!j) return names;
    auto index = CacheIndexFromJson(*j);
    if (!index) return names;
    for (const auto& entry : index->Servers) names.push_back(entry.first);
    return names;
  };
  EXPECT_EQ(onDisk(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(b.GetIndex().Servers.size(), 2u);
  // An entry dropped by one stays dropped when the other, which still has
  // it in memory, writes.
  ASSERT_TRUE(b.Invalidate("one"));
  ASSERT_TRUE(a.Set("three", server("three"), 1));
  EXPECT_EQ(onDisk(), (std::vector<std::string>{"three", "two"}));
  // Writing "three" replaced a's memory with the entries on disk, so a lost "one" and gained "two"
  // without calling LoadIndex again.
  EXPECT_FALSE(a.IsValid("one", 1));
  EXPECT_TRUE(a.IsValid("two", 1));
  EXPECT_TRUE(strayIndexFiles(tmp_.path()).empty());
}

// Two children store 25 entries each under names of their own, and all 50 must be in the index.
// Without a lock around reading, changing and renaming, two updates could start from the same
// index, and the later rename would drop the other's entry.
TEST_F(MetadataCacheTest, ConcurrencyTwoProcessesUpdatingTheIndexLoseNothing) {
  constexpr int kProcs = 2;
  constexpr int kSets = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcs; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child ends in _exit, so it neither goes on with the parent's loop nor runs destructors
    // and exit handlers that belong to the parent.
    if (pid == 0) {
      MetadataCache cache(tmp_.path(), config());
      // Failures are counted and passed on as the exit status, because a gtest check failing in a
      // child would be recorded only in the child's memory.
      int failed = cache.LoadIndex() ? 0 : 1;
      for (int i = 0; i < kSets; ++i) {
        const std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
        if (!cache.Set(name, server(name), 1)) ++failed;
      }
      ::_exit(failed == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Both children must be done before the index is loaded, or entries still to be written would
  // count as lost.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child's Set failed";
  }
  MetadataCache after(tmp_.path(), config());
  ASSERT_TRUE(after.LoadIndex());
  EXPECT_EQ(after.GetIndex().Servers.size(), static_cast<size_t>(kProcs * kSets));
  for (int p = 0; p < kProcs; ++p) {
    for (int i = 0; i < kSets; ++i) {
      const std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
      // IsValid also needs the tools file, so this checks the 50 files and not just their index
      // entries.
      EXPECT_TRUE(after.IsValid(name, 1)) << name;
    }
  }
  EXPECT_TRUE(strayIndexFiles(tmp_.path()).empty());
}

}  // namespace
}  // namespace zorvel::catalogue

namespace zorvel::catalogue {
namespace {

// What a server offers besides tools goes through the file whole; a file
// written before these were kept (the golden one) reads as offering none,
// and a record without them is written exactly as before.
TEST(CachedServerOffersTest, RoundTripAndOlderFiles) {
  CachedServer s;
  s.Name = "docs";
  s.Capabilities = base::Json::parse(R"({"resources":{"subscribe":true},"prompts":{}})");
  // The nested "_meta" has to come back too: items are kept as whole objects, not reduced to known
  // members.
  s.Resources = {base::Json::parse(R"({"uri":"x://a","name":"a","_meta":{"k":1}})")};
  s.ResourceTemplates = {base::Json::parse(R"({"uriTemplate":"x://{id}","name":"t"})")};
  s.Prompts = {base::Json::parse(R"({"name":"p","arguments":[{"name":"q","required":true}]})")};
  auto back = CachedServerFromJson(CachedServerToJson(s));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Capabilities, s.Capabilities);
  EXPECT_EQ(back->Resources, s.Resources);
  EXPECT_EQ(back->ResourceTemplates, s.ResourceTemplates);
  EXPECT_EQ(back->Prompts, s.Prompts);

  auto old = CachedServerFromJson(base::Json::parse(
      testing::ReadFile(testing::SourceDir() + "/src/daemon/catalogue/testdata/fs.tools")));
  ASSERT_TRUE(old) << old.error().Text();
  EXPECT_EQ(old->Tools.size(), 2u);
  // Null stands for not known, which differs from an empty object that a server declared itself.
  EXPECT_TRUE(old->Capabilities.is_null());
  EXPECT_TRUE(old->Resources.empty() && old->ResourceTemplates.empty() && old->Prompts.empty());
  const base::Json plain = CachedServerToJson(*old);
  for (const char* key : {"capabilities", "resources", "resource_templates", "prompts"}) {
    EXPECT_FALSE(plain.contains(key)) << key;
  }

  // A list item of the wrong type fails the whole record, with the list named in the message,
  // instead of being skipped.
  auto bad = CachedServerFromJson(base::Json::parse(R"({"name":"x","resources":[1]})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "an item of resources is not an object");
}

}  // namespace
}  // namespace zorvel::catalogue
