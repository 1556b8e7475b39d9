/*
 * Checks lookups against the installed WordNet database and against a small damaged one. The first
 * test needs the real files and stops at once without them; the second writes its own into a
 * temporary directory. Both go through Lookup, so inflection, index search and entry parsing are
 * tested together.
 */
#include "daemon/search/wordnet.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_support.h"

namespace zorvel::search {
namespace {

bool holds(const std::vector<std::string>& words, const std::string& w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

TEST(WordNetTest, SynonymsAndBroaderWordsOfBaseAndInflectedForms) {
  const WordNet* db = WordNet::Default();
  ASSERT_NE(db, nullptr) << "WordNet is installed by scripts/install-deps";
  const struct {
    const char* word;
    const char* synonym;  // empty: none expected
    const char* broader;
  } cases[] = {
      {"picture", "image", ""},
      {"pictures", "image", ""},  // a regular plural, by its base form
      {"geese", "goose", ""},      // an irregular one, from the exceptions list
      {"buying", "purchase", ""},  // a verb's -ing form
      {"forecast", "prognosis", "prediction"},
      {"almanac", "", "annual"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const auto r = db->Lookup(c.word, 2);
    if (*c.synonym) {
      EXPECT_TRUE(holds(r.Synonyms, c.synonym)) << ::testing::PrintToString(r.Synonyms);
    }
    if (*c.broader) {
      EXPECT_TRUE(holds(r.Broader, c.broader)) << ::testing::PrintToString(r.Broader);
    }
    EXPECT_FALSE(holds(r.Synonyms, c.word));
  }
  // Empty, unknown, two-word and non-UTF-8 input. "a b" cannot match, because an index key ends at
  // the first space.
  for (const char* none : {"", "zzzzqq", "a b", "\xff\xfe"}) {
    const auto r = db->Lookup(none, 2);
    EXPECT_TRUE(r.Synonyms.empty() && r.Broader.empty()) << none;
  }
  EXPECT_TRUE(db->Lookup("picture", 0).Synonyms.empty());
}

// A database that is missing or damaged widens nothing and never reads
// past its files.
TEST(WordNetTest, MissingOrDamagedFiles) {
  testing::TempDir dir;
  EXPECT_EQ(WordNet::Open(dir.path()), nullptr);
  for (const char* part : {"noun", "verb", "adj", "adv"}) {
    // "broken" claims nine pointers, so its offsets would start at field 15 of a line with six.
    // "picture" has one offset past the end of the data file and one, 4, that lands inside a line.
    testing::WriteFile(dir.Join(std::string("index.") + part),
                       "  licence line\nbroken n 9 9 @ ~\npicture n 2 0 2 0 99999999 00000004\n");
    // The entry stops after its word count, with no newline before the end of the file.
    testing::WriteFile(dir.Join(std::string("data.") + part), "00000000 05 n 0");
  }
  const auto db = WordNet::Open(dir.path());
  ASSERT_NE(db, nullptr);
  for (const char* w : {"broken", "picture", "pictures", "licence"}) {
    const auto r = db->Lookup(w, 5);
    EXPECT_TRUE(r.Broader.empty()) << w;
  }
}

}  // namespace
}  // namespace zorvel::search
