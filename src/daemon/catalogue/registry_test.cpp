/*
 * Tests name resolution and listing in the tool registry. The first test is a table: each case
 * plays its steps on a new registry, then resolves names and compares either the server and tool
 * found or the exact error text. The remaining tests check which entries the lists give and which
 * tools Register passes over.
 */
#include "daemon/catalogue/registry.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zorvel::catalogue {
namespace {

base::Json tool(const std::string& name) {
  return base::Json{{"name", name}, {"inputSchema", {{"type", "object"}}}};
}

// With unregister set, only server is used and tools is ignored.
struct Step {
  bool unregister = false;
  std::string server;
  std::vector<std::string> tools;
};

// An empty error means the name must resolve; otherwise server and tool are not looked at.
struct Expect {
  std::string name;
  std::string server;  // with tool: the expected resolution
  std::string tool;
  std::string error;  // else: the exact error text
};

struct Case {
  std::string title;
  std::vector<Step> steps;
  std::vector<Expect> expects;
};

TEST(ToolRegistryTest, ResolveAfterRegistrations) {
  // In the a.b.c case both servers produce the same full key, so the second Register overwrites
  // the first one's entry, while the bare name b.c still leads to server a. In the case that
  // registers twice, "read" becomes a marker, yet a.read leaves just one holder and the name
  // resolves.
  const std::vector<Case> cases = {
      {"two servers share a bare name",
       {{false, "a", {"read"}}, {false, "b", {"read", "write"}}},
       {{"a.read", "a", "read", ""},
        {"b.read", "b", "read", ""},
        {"write", "b", "write", ""},
        {"read", "", "",
         "tool \"read\" is ambiguous, exists in multiple servers: [a b]. "
         "Use explicit name: a.read"}}},
      {"stopping one holder frees the bare name",
       {{false, "a", {"read"}}, {false, "b", {"read"}}, {true, "b", {}}},
       {{"read", "a", "read", ""}, {"b.read", "", "", "tool \"b.read\" not found"}}},
      {"a marker whose holders all left",
       {{false, "a", {"read"}}, {false, "b", {"read"}}, {true, "a", {}}, {true, "b", {}}},
       {{"read", "", "", "tool \"read\" not found"}}},
      {"registering again keeps bare names",
       {{false, "a", {"read"}}, {false, "a", {"read"}}},
       {{"read", "a", "read", ""}, {"a.read", "a", "read", ""}}},
      {"a tool name holding the separator",
       {{false, "x", {"fs.read"}}},
       {{"x.fs.read", "x", "fs.read", ""}, {"fs.read", "x", "fs.read", ""}}},
      {"a.b.c from two servers: the later wins",
       {{false, "a", {"b.c"}}, {false, "a.b", {"c"}}},
       {{"a.b.c", "a.b", "c", ""}, {"b.c", "a", "b.c", ""}, {"c", "a.b", "c", ""}}},
      {"unknown and empty names",
       {{false, "a", {"read"}}},
       {{"nope", "", "", "tool \"nope\" not found"},
        {"", "", "", "tool \"\" not found"},
        {"A.read", "", "", "tool \"A.read\" not found"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ToolRegistry reg;
    for (const Step& s : c.steps) {
      if (s.unregister) {
        reg.Unregister(s.server);
        continue;
      }
      std::vector<base::Json> tools;
      for (const auto& t : s.tools) tools.push_back(tool(t));
      reg.Register(s.server, tools);
    }
    for (const Expect& e : c.expects) {
      SCOPED_TRACE(e.name);
      auto r = reg.Resolve(e.name);
      if (e.error.empty()) {
        // A failed ASSERT leaves the whole test, so later cases do not run; the two traces name
        // the case and the name being resolved.
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_EQ(r->Server, e.server);
        EXPECT_EQ(r->Tool, e.tool);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Text(), e.error);
      }
    }
  }
}

// Sorting makes the comparison independent of list order. The check on Tool would catch a marker
// that slipped into a list, as markers carry no Tool object.
std::vector<std::string> fullNames(const std::vector<ToolEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    out.push_back(e.Server + "." + e.OriginalName);
    EXPECT_TRUE(e.Tool.has_value());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ToolRegistryTest, ListsOnlyFullNames) {
  ToolRegistry reg;
  reg.Register("a", {tool("read"), tool("write")});
  reg.Register("b", {tool("read")});
  // A bare name that looks like a full name of its own server.
  reg.Register("x", {tool("x.y")});

  EXPECT_EQ(fullNames(reg.List("a")), (std::vector<std::string>{"a.read", "a.write"}));
  EXPECT_EQ(fullNames(reg.List("x")), (std::vector<std::string>{"x.x.y"}));
  EXPECT_TRUE(reg.List("missing").empty());
  EXPECT_EQ(fullNames(reg.ListAll()),
            (std::vector<std::string>{"a.read", "a.write", "b.read", "x.x.y"}));
  // Lists come in key order, so a.read precedes a.write and index 0 is "read".
  ASSERT_TRUE(reg.List("a")[0].Tool);
  EXPECT_EQ(*reg.List("a")[0].Tool, tool("read"));

  // The bare name "read" is still a marker after this, and must not show up in the list beside
  // b.read.
  reg.Unregister("a");
  EXPECT_TRUE(reg.List("a").empty());
  EXPECT_EQ(fullNames(reg.ListAll()), (std::vector<std::string>{"b.read", "x.x.y"}));
}

TEST(ToolRegistryTest, SkipsToolsWithoutName) {
  ToolRegistry reg;
  // One tool has no name and one has a number for a name; the valid tool after them must still be
  // registered.
  reg.Register("a", {base::Json{{"description", "no name"}}, base::Json{{"name", 3}}, tool("ok")});
  EXPECT_EQ(fullNames(reg.ListAll()), (std::vector<std::string>{"a.ok"}));
}

}  // namespace
}  // namespace zorvel::catalogue
