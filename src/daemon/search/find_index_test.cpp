#include "daemon/search/find_index.h"

#include "daemon/search/wordnet.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace zorvel::search {
namespace {

TEST(FindIndexTest, Tokens) {
  FindOptions rules;  // the few suffix rules, CJK characters alone
  rules.Snowball = rules.CjkBigrams = false;
  const struct {
    const char* text;
    std::vector<std::string> snowball, rules;
  } cases[] = {
      {"read_file", {"read", "file"}, {"read", "file"}},
      // "get" is a stop word; plurals lose their "s"
      {"get-bbc-news", {"bbc", "news"}, {"bbc", "new"}},
      {"fs.list_directory", {"fs", "list", "directori"}, {"fs", "list", "directory"}},
      {"createIssue", {"creat", "issu"}, {"create", "issue"}},
      {"HTTPServerStatus", {"http", "server", "status"}, {"http", "server", "statu"}},
      {"getV2Items", {"v2", "item"}, {"v2", "item"}},
      {"Save it to /root/report.md", {"save", "root", "report", "md"},
       {"save", "root", "report", "md"}},
      {"Searching repositories", {"search", "repositori"}, {"search", "repository"}},
      // CJK runs: each character, then each pair of neighbours.
      {"读取文件", {"读", "取", "文", "件", "读取", "取文", "文件"}, {"读", "取", "文", "件"}},
      {"café 天气 x", {"caf", "é", "天", "气", "天气", "x"}, {"caf", "é", "天", "气", "x"}},
      // A broken UTF-8 sequence is one token of its byte, never a read past the end.
      {"ok \xe4\xb8", {"ok", "\xe4", "\xb8"}, {"ok", "\xe4", "\xb8"}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FindTokens(c.text), c.snowball);
    EXPECT_EQ(FindTokens(c.text, rules), c.rules);
  }
}

std::vector<FindDoc> fixture() {
  return {
      {"fs", "read_file", "Read the complete contents of a file from disk", "path Path to read"},
      {"fs", "write_file", "Create a new file or overwrite an existing one", "path content"},
      {"fs", "list_directory", "List the entries of a folder", "path"},
      {"github", "create_issue", "Open a new issue in a repository", "owner repo title body"},
      {"github", "search_repositories", "Search GitHub for repositories", "query"},
      {"weather", "get_forecast", "Weather forecast for a city", "city days"},
      {"browser", "navigate", "Open a URL in the browser", "url"},
  };
}

TEST(FindIndexTest, RanksTheToolTheTaskNames) {
  const FindIndex index(fixture());
  const std::pair<const char*, const char*> cases[] = {
      {"read a file", "read_file"},
      {"save the report to /tmp/out.md", "write_file"},  // "save" is related to "write"
      {"what is in this folder", "list_directory"},
      {"report an issue in my repo", "create_issue"},
      {"find repositories about parsing", "search_repositories"},
      {"will it rain in Paris tomorrow weather", "get_forecast"},
      {"visit this website https://example.com", "navigate"},
  };
  const auto docs = fixture();
  for (const auto& [query, want] : cases) {
    SCOPED_TRACE(query);
    const auto hits = index.Search(query, 3);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(docs[hits[0].Doc].Name, want);
    for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].Score, hits[i].Score);
  }
}

// The aids that carry a query to a tool worded otherwise, each shown by a
// query that ranks its tool higher with the aid than without it.
TEST(FindIndexTest, EachAidFindsWhatTheWordsAlone) {
  ASSERT_NE(WordNet::Default(), nullptr) << "WordNet is installed by scripts/install-deps";
  const auto without = [](bool FindOptions::*aid, FindOptions o = {}) {
    o.*aid = false;
    return o;
  };
  FindOptions wordsOnly;  // no widening, so only the share moves the ranks
  wordsOnly.WordNet = wordsOnly.Related = false;
  const struct {
    const char* query;
    std::vector<FindDoc> docs;  // the wanted tool is the last
    FindOptions without;
    FindOptions with = {};
  } cases[] = {
      // "purchase" and "buy" share a sense.
      {"purchase an item",
       {{"shop", "sell_item", "Sell an item in the store", "item"},
        {"shop", "buy_item", "Buy an item from the store", "item"}},
       without(&FindOptions::WordNet)},
      // The routing tool's sibling rises above a tool of another server
      // that says "address" more often.
      {"directions from my address to the station",
       {{"mail", "address_book", "Your saved address list", ""},
        {"maps", "route_directions", "Directions between two stations", "from to"},
        {"maps", "geocode_address", "Turn a spot into coordinates", "query"}},
       without(&FindOptions::SameServer, wordsOnly), wordsOnly},
      // A Chinese query matches its pair of characters, not the same
      // characters apart.
      {"热搜",
       {{"trends", "hot_topics", "热门热点，搜索搜狗", ""}, {"trends", "weibo_rank", "微博热搜", ""}},
       without(&FindOptions::CjkBigrams)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto rankOf = [&](const FindIndex& index) {
      const auto hits = index.Search(c.query, c.docs.size());
      for (std::size_t i = 0; i < hits.size(); ++i) {
        if (hits[i].Doc + 1 == c.docs.size()) return i;
      }
      return c.docs.size();  // not found
    };
    EXPECT_LT(rankOf(FindIndex(c.docs, c.with)), rankOf(FindIndex(c.docs, c.without)));
  }
}

TEST(FindIndexTest, EdgeCases) {
  const FindIndex index(fixture());
  EXPECT_TRUE(index.Search("", 5).empty());
  EXPECT_TRUE(index.Search("the and of", 5).empty());  // stop words only
  EXPECT_TRUE(index.Search("zzzz", 5).empty());
  EXPECT_TRUE(index.Search("file", 0).empty());
  EXPECT_EQ(index.Search("file path", 2).size(), 2u);

  const FindIndex empty({});
  EXPECT_TRUE(empty.Search("file", 5).empty());

  // Equal documents tie; the earlier one comes first.
  const FindIndex twins({{"a", "echo", "Echo text", ""}, {"b", "echo", "Echo text", ""}});
  const auto hits = twins.Search("echo", 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].Doc, 0u);
  EXPECT_EQ(hits[0].Score, hits[1].Score);
}

// Searches on several threads at once (each with its own stemmer, all
// filling WordNet's kept words) rank as one thread alone does after them.
TEST(FindIndexConcurrency, SearchesOnManyThreads) {
  const FindIndex index(fixture());
  const std::vector<std::string> queries = {"acquire a document", "folder contents",
                                            "prognosis of rain", "lodge a complaint",
                                            "navigate to a webpage", "preserve the summary"};
  const auto ranked = [&](const std::string& q) {
    std::vector<std::size_t> docs;
    for (const auto& hit : index.Search(q, 5)) docs.push_back(hit.Doc);
    return docs;
  };
  constexpr int kThreads = 4;
  std::vector<std::map<std::string, std::vector<std::size_t>>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < queries.size() * 3; ++i) {
        const auto& q = queries[(i + static_cast<std::size_t>(t)) % queries.size()];
        seen[static_cast<std::size_t>(t)][q] = ranked(q);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& q : queries) {
    const auto want = ranked(q);
    for (const auto& s : seen) EXPECT_EQ(s.at(q), want) << q;
  }
}

}  // namespace
}  // namespace zorvel::search
