/*
 * Exercises the tokenizer by table, then the scores, order, replacement and storage of the index
 * through its public methods. Small helpers build records and reduce results to id and score, so
 * expectations read as plain lists. One test feeds a tool catalogue to both LocalIndex and a
 * simple map-based index and requires equal results, and the last runs readers against a writer.
 * The indexes get a null graph and a null model client, which keyword search does not touch.
 */
#include "daemon/search/local_index.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "daemon/search/unicode_text.h"
#include "support/test_support.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zorvel::search {
namespace {

using Tokens = std::vector<std::string>;

// Content takes the usual form, so words of the name are searchable like those of the description.
// The server appears only in Server and FullName, which are not tokenized.
IndexTool tool(const std::string& server, const std::string& name, const std::string& description,
               std::vector<std::string> tags = {}, const std::string& domain = "") {
  IndexTool t;
  t.FullName = server + "." + name;
  t.Server = server;
  t.Name = name;
  t.Description = description;
  t.Tags = std::move(tags);
  t.Domain = domain;
  t.Content = name + " " + description;
  return t;
}

struct Hit {
  std::string id;
  float score;
  // Scores are compared exactly, without a tolerance. That holds because sums of 1, 1.5 and 2 have
  // no rounding error in float at these sizes.
  bool operator==(const Hit&) const = default;
};

// GoogleTest finds this through the namespace of Hit, so a failed comparison prints "fs.r1=5.5"
// instead of raw bytes.
void PrintTo(const Hit& h, std::ostream* os) { *os << h.id << "=" << h.score; }

// The default of 10 is more than the tools in any test that relies on it, so nothing is cut off
// unless a test passes its own topK.
std::vector<Hit> hits(const LocalIndex& index, const std::string& query, int topK = 10) {
  std::vector<Hit> out;
  for (const auto& r : index.Search(query, topK)) out.push_back({r.DocumentId, r.Score});
  return out;
}

TEST(TokenizeTest, Table) {
  struct Case {
    const char* name;
    std::string text;
    Tokens want;
  };
  // The rows separate three rules that are easy to mix up: separators split anywhere, white space
  // is only trimmed at the edges of a field, and the minimum length counts bytes. So a tab inside
  // "read\tfile" stays, and "é" is kept while "x" is dropped.
  const Case cases[] = {
      {"separators split", "read_file", {"read", "file"}},
      {"all nine separators",
       "aa bb_cc-dd.ee,ff(gg)hh/ii\\jj",
       {"aa", "bb", "cc", "dd", "ee", "ff", "gg", "hh", "ii", "jj"}},
      {"runs of separators", "__read--..file  ", {"read", "file"}},
      {"single letters dropped", "a x read 1 z9", {"read", "z9"}},
      {"colon is no separator", "file:read", {"file:read"}},
      {"tab and line feed are no separators", "read\tfile\nnow", {"read\tfile\nnow"}},
      {"white space trimmed inside fields", "\tread\n,\r\nfile\t", {"read", "file"}},
      {"lower-cased, first occurrence kept", "Read FILE read file READ", {"read", "file"}},
      {"empty", "", {}},
      {"separators only", " _-.,()/\\ ", {}},
      {"white space only fields", "\t \n", {}},
      {"Unicode upper case", "ÄPFEL Straße ΣΟΦΙΑ", {"äpfel", "straße", "σοφια"}},
      {"Greek final sigma", "ΟΔΟΣ", {"οδος"}},
      {"Cyrillic", "Файл", {"файл"}},
      {"a CJK run stays whole", "读取本地文件，然后写入", {"读取本地文件，然后写入"}},
      {"one multi-byte character stays", "读 é x", {"读", "é"}},
      {"no-break space trimmed", "\u00A0ab\u00A0", {"ab"}},
      {"ideographic space trimmed", "\u3000读取\u3000", {"读取"}},
      {"line separator and em space trimmed", "\u2028ab\u2003", {"ab"}},
      {"inner no-break space kept", "ab\u00A0cd", {"ab\u00A0cd"}},
      {"trimmed to one byte is dropped", "\u3000x\u00A0", {}},
      {"invalid UTF-8 passes through", "AB\xFF\xFE", {"ab\xFF\xFE"}},
      {"zero-width space is not white space", "\u200Bab", {"\u200Bab"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalIndex::tokenize(c.text), c.want) << c.name;
  }
}

TEST(LocalIndexTest, ScoresSumPostingWeights) {
  LocalIndex index(nullptr, nullptr);
  // The first description holds "read" and "file" three times each, yet each gives a single
  // posting because tokenize drops repeats.
  index.IndexTools({
      tool("fs", "reader", "Read file contents. Read a file, read file again"),
      tool("fs", "lister", "list the filesystem entries", {"filesystem", "list"}, "storage"),
      tool("gh", "issues", "open issues", {"file-system"}, "GitHub"),
      tool("cn", "local", "读取本地文件"),
      tool("xx", "mixed", "something", {"FileSystem"}),
  });
  struct Case {
    const char* query;
    std::vector<Hit> want;
  };
  // For "storage list" the domain gives 1.5 and "list" gives 1.0 from the text and 2.0 from the
  // tag, 4.5 in all. "file-system" is split into "file" and "system", so it reaches the reader's
  // text but not the tag stored whole under gh.issues.
  const Case cases[] = {
      // One point per distinct query token, however often the words occur.
      {"Read File", {{"fs.reader", 2.0F}}},
      {"read read file", {{"fs.reader", 2.0F}}},
      // Token 1.0 plus tag 2.0; a tag matches case-insensitively.
      {"filesystem", {{"fs.lister", 3.0F}, {"xx.mixed", 2.0F}}},
      // The whole tag "file-system" is a key; the query is split.
      {"file-system", {{"fs.reader", 1.0F}}},
      // Domain weight 1.5, lower-cased.
      {"github", {{"gh.issues", 1.5F}}},
      {"storage list", {{"fs.lister", 4.5F}}},
      // No prefix matching of a CJK run.
      {"读取", {}},
      {"读取本地文件", {{"cn.local", 1.0F}}},
      {"nothing here", {}},
      {"", {}},
      {"a _ x", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hits(index, c.query), c.want) << c.query;
  }
}

TEST(LocalIndexTest, ResultCarriesTheToolsFields) {
  LocalIndex index(nullptr, nullptr);
  index.IndexTools({tool("fs", "read_file", "Read a file", {"io", "disk"}, "file-system")});
  const auto got = index.Search("read", 5);
  ASSERT_EQ(got.size(), 1U);
  SearchResult want;
  want.DocumentId = "fs.read_file";
  // "read" is in both the name and the description but is one distinct token, so it scores one
  // point, not two.
  want.Score = 1.0F;
  want.Content = "Read a file";
  want.Fields = {{"name", "read_file"},     {"description", "Read a file"},
                 {"server", "fs"},          {"full_name", "fs.read_file"},
                 {"domain", "file-system"}, {"tags", "io,disk"}};
  EXPECT_EQ(got[0], want);
  // Pins the serialized form: the fields come in key order, not in the order they were assigned,
  // and a whole score is written without a fraction.
  EXPECT_EQ(base::CompactJSON(SearchResultToJson(got[0])),
            R"({"document_id":"fs.read_file","score":1,"content":"Read a file","fields":)"
            R"({"description":"Read a file","domain":"file-system","full_name":"fs.read_file",)"
            R"("name":"read_file","server":"fs","tags":"io,disk"}})");

  index.IndexTools({tool("fs", "stat", "")});
  // A tool without tags still carries a "tags" field with an empty value; at() would throw if the
  // field were left out.
  EXPECT_EQ(index.Search("stat", 1)[0].Fields.at("tags"), "");
  // Empty content and empty fields are left out of the JSON, and the float 0.8 is written in its
  // short form rather than with the digits it gains when widened to double.
  EXPECT_EQ(base::CompactJSON(SearchResultToJson(SearchResult{"x", 0.8F, "", {}})),
            R"({"document_id":"x","score":0.8})");
}

TEST(LocalIndexTest, TopKAndTiesByFullName) {
  LocalIndex index(nullptr, nullptr);
  // The three tools named "same" are added in the order c, a, b, so a result in insertion order
  // would fail the tie checks.
  index.IndexTools({
      tool("s", "t1", "alpha"),
      tool("s", "t2", "alpha beta gamma"),
      tool("c", "same", "alpha beta"),
      tool("a", "same", "alpha beta"),
      tool("b", "same", "alpha beta"),
  });
  // Three tools tie at 2.0 for the two places after s.t2. The names decide, so c.same is the one
  // cut.
  EXPECT_EQ(hits(index, "alpha beta gamma", 3),
            (std::vector<Hit>{{"s.t2", 3.0F}, {"a.same", 2.0F}, {"b.same", 2.0F}}));
  EXPECT_EQ(
      hits(index, "alpha", 5),
      (std::vector<Hit>{
          {"a.same", 1.0F}, {"b.same", 1.0F}, {"c.same", 1.0F}, {"s.t1", 1.0F}, {"s.t2", 1.0F}}));
  // A topK above the number of matches returns just the matches.
  EXPECT_EQ(hits(index, "alpha", 100).size(), 5U);
  EXPECT_TRUE(index.Search("alpha", 0).empty());
  EXPECT_TRUE(index.Search("alpha", -1).empty());
}

TEST(LocalIndexTest, NeverFilledIndexFindsNothing) {
  LocalIndex index(nullptr, nullptr);
  // The query has usable tokens, so it gets past the early return and is looked up in an empty
  // index.
  EXPECT_TRUE(index.Search("read file", 10).empty());
  EXPECT_EQ(index.Count(), 0U);
}

TEST(LocalIndexTest, ReindexingReplacesPostings) {
  LocalIndex index(nullptr, nullptr);
  const auto reader = tool("fs", "r1", "alpha beta", {"io"}, "files");
  index.IndexTools({reader, tool("fs", "w1", "alpha gamma"), tool("web", "f1", "alpha delta")});
  const auto before = hits(index, "alpha beta io files");
  // fs.r1 scores alpha 1.0, beta 1.0, the tag io 2.0 and the domain files 1.5, which makes 5.5.
  EXPECT_EQ(before, (std::vector<Hit>{{"fs.r1", 5.5F}, {"fs.w1", 1.0F}, {"web.f1", 1.0F}}));

  // The same record again: one record, the same scores.
  index.IndexTools({reader});
  EXPECT_EQ(index.Count(), 3U);
  // Had the old postings stayed beside the new ones, fs.r1 would score 11.0 here while Count still
  // said 3.
  EXPECT_EQ(hits(index, "alpha beta io files"), before);

  // A server's tools re-indexed with new text: the old words, tags and
  // domain are gone for them; the other server's tool keeps its words.
  index.IndexTools({tool("fs", "r1", "omega", {"disk"}, "storage"), tool("fs", "w1", "omega")});
  EXPECT_EQ(index.Count(), 3U);
  EXPECT_EQ(hits(index, "alpha"), (std::vector<Hit>{{"web.f1", 1.0F}}));
  // Covers each kind of key the replaced records had: beta and gamma from text, io from a tag and
  // files from a domain.
  EXPECT_TRUE(index.Search("beta gamma io files", 10).empty());
  // fs.r1 gets 1.0 for the token, 2.0 for the tag and 1.5 for the domain.
  EXPECT_EQ(hits(index, "omega disk storage"),
            (std::vector<Hit>{{"fs.r1", 4.5F}, {"fs.w1", 1.0F}}));
  EXPECT_EQ(index.GetTool("fs.r1")->Description, "omega");

  // The same name twice in one call ends as the last record.
  index.IndexTools({tool("fs", "r1", "first"), tool("fs", "r1", "second")});
  // fs.r1 also lost "omega" to this call, so only fs.w1 still answers to it, and "first" never
  // became a key.
  EXPECT_EQ(hits(index, "first omega"), (std::vector<Hit>{{"fs.w1", 1.0F}}));
  EXPECT_EQ(hits(index, "second"), (std::vector<Hit>{{"fs.r1", 1.0F}}));
  EXPECT_EQ(index.Count(), 3U);
}

// The index as first written, postings naming their tool, kept here to
// hold the numbered index to the same scores and order.
class NamedPostings {
 public:
  // Takes the records strictly one at a time and clears the name from every list first, so a name
  // repeated within one call ends as its last record without special handling. The full scan is
  // slow but leaves little room for error.
  void Index(const std::vector<IndexTool>& tools) {
    for (const auto& t : tools) {
      for (auto& [key, list] : postings_) {
        std::erase_if(list, [&](const auto& p) { return p.first == t.FullName; });
      }
      for (const auto& token : LocalIndex::tokenize(t.Content)) postings_[token].push_back({t.FullName, kTokenWeight});
      for (const auto& tag : t.Tags) postings_[LowerCase(tag)].push_back({t.FullName, kTagWeight});
      if (!t.Domain.empty()) postings_[LowerCase(t.Domain)].push_back({t.FullName, kDomainWeight});
    }
  }
  std::vector<std::pair<std::string, float>> Search(const std::string& q, std::size_t k) const {
    std::map<std::string, float> sums;
    for (const auto& token : LocalIndex::tokenize(q)) {
      auto it = postings_.find(token);
      if (it == postings_.end()) continue;
      for (const auto& [doc, w] : it->second) sums[doc] += w;
    }
    std::vector<std::pair<std::string, float>> out(sums.begin(), sums.end());
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      // Must rank as betterDoc does, higher score first and then the smaller name, or ties would
      // differ between the two indexes.
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    if (out.size() > k) out.resize(k);
    return out;
  }

 private:
  // Lists may become empty and keep their key; an empty list adds nothing to a sum, so results do
  // not change.
  std::map<std::string, std::vector<std::pair<std::string, float>>> postings_;
};

// The public tool catalogue, indexed, then a fifth of it indexed again with
// other words: every task's results match the first form's, score for
// score.
TEST(LocalIndexTest, NumberedPostingsScoreAsNamedOnes) {
  auto catalogue = base::ParseJSON(testing::ReadFile(testing::SourceDir() + "/bench/data/livemcpbench/tools.json"));
  auto tasks = base::ParseJSON(testing::ReadFile(testing::SourceDir() + "/bench/data/livemcpbench/tasks-dev.json"));
  // Both files must have parsed before they are dereferenced below, so a failure ends the test
  // here.
  ASSERT_TRUE(catalogue && tasks);
  std::vector<IndexTool> tools;
  for (const auto& entry : *catalogue) {
    const base::Json servers = entry.value("tools", base::Json::object());
    for (const auto& [server, listing] : servers.items()) {
      const base::Json list = listing.value("tools", base::Json::array());
      for (const auto& t : list) {
        const auto text = [](const base::Json& j, const char* key) {
          // A missing or non-string value becomes an empty string, where a direct get would throw.
          return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
        };
        IndexTool it;
        it.Server = server;
        it.Name = text(t, "name");
        it.FullName = server + "." + it.Name;
        it.Description = text(t, "description");  // null in a few
        it.Content = it.Name + " " + it.Description;
        it.Domain = text(entry, "category");
        tools.push_back(std::move(it));
      }
    }
  }
  // Keeps the comparison from passing on a catalogue that parsed but gave few or no tools.
  ASSERT_GT(tools.size(), 500u);
  std::vector<IndexTool> again;
  for (std::size_t i = 0; i < tools.size(); i += 5) {
    IndexTool t = tools[i];
    // This no longer equals name and description, so these records are stored with their Content
    // in full, while the first round used the shortened form.
    t.Content = t.Name + " search the web and read a file";
    // Both words are in the new Content as well, so a query with "web" gets 1.0 from the text and
    // 2.0 from the tag. "Web" also checks that tags are lower-cased.
    t.Tags = {"Web", "file"};
    again.push_back(std::move(t));
  }
  LocalIndex index(nullptr, nullptr);
  NamedPostings named;
  index.IndexTools(tools);
  named.Index(tools);
  index.IndexTools(again);
  named.Index(again);
  // Records come back as given, however they are kept: tags, an unusual
  // Content, an empty one, text holding a NUL.
  for (std::size_t i = 0; i < again.size(); i += 7) {
    // GetTool gives an optional, which compares unequal to any record when the tool is absent, so
    // this checks presence and contents at once.
    EXPECT_EQ(index.GetTool(again[i].FullName), again[i]) << again[i].FullName;
  }
  IndexTool odd;
  odd.FullName = "odd.tool";
  odd.Server = "odd";
  odd.Name = "tool";
  // The explicit length is needed: built from the literal alone, the string would end at the NUL
  // and hold only "a".
  odd.Description = std::string("a\0b", 3);
  // The empty tag is stored as a bare length, and must come back as a tag rather than vanish.
  odd.Tags = {"", std::string("x\0y", 3), "z"};
  // The first is empty but not the usual Content, so it must not come back as name and
  // description. The second matches the usual Content only up to the NUL, which a comparison of C
  // strings would take for equal.
  for (const std::string content : {"", "tool a", "something else"}) {
    odd.Content = content;
    index.IndexTools({odd});
    named.Index({odd});
    EXPECT_EQ(index.GetTool("odd.tool"), odd) << content;
  }
  // A set, because a repeated name counts as one record. The odd tool is indexed three times but
  // also adds just one.
  std::set<std::string> names{"odd.tool"};  // the catalogue names a few tools twice
  for (const auto& t : tools) names.insert(t.FullName);
  EXPECT_EQ(index.Count(), names.size());
  int compared = 0;
  for (const auto& task : *tasks) {
    const std::string q = task.value("query", "");
    const auto got = index.Search(q, 20);
    const auto want = named.Search(q, 20);
    // Stops the test on a mismatch, as the loop below reads want at every index of got.
    ASSERT_EQ(got.size(), want.size()) << q;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].DocumentId, want[i].first) << q;
      // Exact equality is fair because both sides add the same multiples of one half.
      EXPECT_EQ(got[i].Score, want[i].second) << q;
      ++compared;
    }
  }
  // Guards against queries that match nothing on either side, which would agree without testing
  // anything.
  EXPECT_GT(compared, 500);
}

TEST(LocalIndexTest, LogsRecordsAndKeys) {
  LocalIndex index(nullptr, nullptr);
  ::testing::internal::CaptureStderr();
  // Keys: read, file, a tag "Disk IO" kept whole, domain "fs".
  index.IndexTools({tool("x", "read", "file", {"Disk IO"}, "fs"), tool("x", "read", "file")});
  index.IndexTools({tool("x", "read", "file")});
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The tool count is the number of records given, repeats included. The second record wins, so
  // the first one's tag and domain leave no key and only "read" and "file" remain.
  EXPECT_NE(log.find("Indexed 2 tools, 2 unique tokens\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Indexed 1 tools, 2 unique tokens\n"), std::string::npos) << log;

  ::testing::internal::CaptureStderr();
  index.IndexTools({tool("x", "read", "file", {"Disk IO"}, "fs")});
  // The tag and the domain are back, adding "disk io" and "fs" to the two words.
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Indexed 1 tools, 4 unique tokens"),
            std::string::npos);
  // The query is split into "disk" and "io", and neither equals the stored key "disk io".
  EXPECT_EQ(hits(index, "disk io"), std::vector<Hit>{});
}

TEST(LocalIndexTest, QueryLengthLimit) {
  // The limit itself is accepted; one byte more is refused.
  EXPECT_TRUE(CheckQueryLength(std::string(kMaxQueryBytes, 'q')));
  auto st = CheckQueryLength(std::string(kMaxQueryBytes + 1, 'q'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "query too long");
}

// Readers search while a writer re-indexes the same tools; under
// ThreadSanitizer this shows the postings are never read half-written.
TEST(LocalIndexConcurrency, ReadersAndWriter) {
  auto index = NewLocalIndex(nullptr, nullptr);
  std::vector<IndexTool> tools;
  for (int i = 0; i < 50; ++i) {
    // The tool number is part of each name, so all 50 full names differ although there are only
    // five servers.
    tools.push_back(tool("s" + std::to_string(i % 5), "t" + std::to_string(i),
                         "common word " + std::to_string(i)));
  }
  index->IndexTools(tools);
  std::atomic<bool> stop{false};
  // Readers only count mismatches; the main thread checks the total after joining them.
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      // Ends after 500 searches, or sooner once the writer is done.
      for (int n = 0; n < 500 && !stop; ++n) {
        const auto got = index->Search("common word", 100);
        // Every tool holds both words in every version.
        if (got.size() != 50 || got[0].Score != 2.0F) ++bad;
        (void)index->Count();
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    // Only the text changes, not the names, so each round replaces all 50 records and their
    // postings. Content is rebuilt from the new description right after, since it is what gets
    // tokenized.
    for (auto& t : tools) t.Description = "common word round" + std::to_string(round);
    for (auto& t : tools) t.Content = t.Name + " " + t.Description;
    index->IndexTools(tools);
  }
  stop = true;
  // All readers must finish before bad is checked, or a late mismatch could be missed.
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(index->Count(), 50U);
}

}  // namespace
}  // namespace zorvel::search
