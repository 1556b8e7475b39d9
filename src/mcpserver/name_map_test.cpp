#include "mcpserver/name_map.h"

#include <gtest/gtest.h>

#include <set>

namespace zorvel::mcpserver {
namespace {

const std::string k60(60, 'x');

// One tool alone in its table: the name it gets, or how it must look.
TEST(NameMapTest, SingleToolNames) {
  struct Case {
    std::string server, tool;
    std::string want;  // exact name; "" when hashed (checked by shape)
  };
  const std::vector<Case> cases = {
      {"files", "read_file", "files__read_file"},
      {"git-hub", "list-repos", "git-hub__list-repos"},
      {"my.server", "get weather", "my_server__get_weather"},
      {"srv", "caf\xc3\xa9", "srv__caf__"},
      {"s", "a/b:c", "s__a_b_c"},
      {"srv", std::string(59, 'y'), "srv__" + std::string(59, 'y')},  // exactly 64
      {"srv", std::string(60, 'y'), ""},                              // 65: hashed
      {k60, k60, ""},
  };
  for (const auto& c : cases) {
    const auto t = NameTable::Build({{c.server, c.tool}});
    const auto name = t.NameOf(c.server, c.tool);
    ASSERT_TRUE(name) << c.tool;
    EXPECT_TRUE(IsValidToolName(*name)) << *name;
    if (!c.want.empty()) {
      EXPECT_EQ(*name, c.want);
    } else {
      EXPECT_EQ(name->size(), kMaxToolName) << *name;
      EXPECT_EQ(name->substr(0, 55), JoinedName(c.server, c.tool).substr(0, 55));
      EXPECT_EQ((*name)[55], '_');
    }
    const auto back = t.Resolve(*name);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Server, c.server);
    EXPECT_EQ(back->Tool, c.tool);
  }
}

// Tools whose joined names meet all get distinct hashed names, and tools
// that do not meet keep their plain names.
TEST(NameMapTest, CollisionsAreHashedAndReversible) {
  const std::vector<ToolRef> refs = {
      {"a.b", "x"},      {"a_b", "x"},      // "a_b__x" twice
      {"a__b", "c"},     {"a", "b__c"},     // "a__b__c" twice
      {"files", "read"},                    // alone
      {"files", "read"},                    // listed again: same tool
      {"p", k60 + "1"},  {"p", k60 + "2"},  // long, same 55-character prefix
  };
  const auto t = NameTable::Build(refs);
  EXPECT_EQ(t.Size(), 7u);
  EXPECT_EQ(t.NameOf("files", "read"), "files__read");
  std::set<std::string> names;
  for (const auto& r : refs) {
    const auto name = t.NameOf(r.Server, r.Tool);
    ASSERT_TRUE(name);
    EXPECT_TRUE(IsValidToolName(*name)) << *name;
    names.insert(*name);
    const auto back = t.Resolve(*name);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Server, r.Server);
    EXPECT_EQ(back->Tool, r.Tool);
  }
  EXPECT_EQ(names.size(), 7u);
  EXPECT_EQ(names.count("a_b__x"), 0u);
  EXPECT_EQ(names.count("a__b__c"), 0u);
}

// The same tool gets the same name whatever else is listed and in any
// order, once it is hashed; unknown names do not resolve.
TEST(NameMapTest, NamesAreStable) {
  const auto one = NameTable::Build({{"a.b", "x"}, {"a_b", "x"}, {"z", "z"}});
  const auto two = NameTable::Build({{"q", "q"}, {"a_b", "x"}, {"a.b", "x"}});
  EXPECT_EQ(one.NameOf("a.b", "x"), two.NameOf("a.b", "x"));
  EXPECT_EQ(one.NameOf("a_b", "x"), two.NameOf("a_b", "x"));
  EXPECT_FALSE(one.Resolve("q__q"));
  EXPECT_FALSE(one.Resolve("a.b.x"));
  EXPECT_FALSE(one.NameOf("q", "q"));
}

TEST(NameMapTest, ValidNames) {
  for (const std::string& ok : std::vector<std::string>{"a", "A-z_09", std::string(64, 'a')}) {
    EXPECT_TRUE(IsValidToolName(ok)) << ok;
  }
  for (const std::string& bad :
       std::vector<std::string>{"", "a.b", "a b", std::string(65, 'a'), "\xc3\xa9"}) {
    EXPECT_FALSE(IsValidToolName(bad)) << bad;
  }
}

}  // namespace
}  // namespace zorvel::mcpserver
