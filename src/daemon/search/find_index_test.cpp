#include "daemon/search/find_index.h"

#include <gtest/gtest.h>

namespace zorvel::search {
namespace {

TEST(FindIndexTest, Tokens) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"read_file", {"read", "file"}},
      {"get-bbc-news", {"bbc", "new"}},  // "get" is a stop word; plurals lose their "s"
      {"fs.list_directory", {"fs", "list", "directory"}},
      {"createIssue", {"create", "issue"}},
      {"HTTPServerStatus", {"http", "server", "statu"}},
      {"getV2Items", {"v2", "item"}},
      {"Save it to /root/report.md", {"save", "root", "report", "md"}},
      {"Searching repositories", {"search", "repository"}},
      {"读取文件", {"读", "取", "文", "件"}},
      {"", {}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(FindTokens(text), want);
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

}  // namespace
}  // namespace zorvel::search
