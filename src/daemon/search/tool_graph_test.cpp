/*
 * Checks the graph's relation rules, its file format and its behaviour when loading or saving
 * fails. Most tests build a small graph with the meta helper, then compare names, derived edge
 * types or exact file text. File tests work in a temporary directory and often load the saved file
 * into a second graph, so that what is compared comes from disk and not from memory. Since the
 * save time differs between runs, it is masked before texts are compared. The last test runs
 * readers, a saver and a writer at once.
 */
#include "daemon/search/tool_graph.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/timefmt.h"
#include "config/files.h"
#include "support/test_support.h"

namespace zorvel::search {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The full name joins server and name with a dot, so "fs" and "read" give "fs.read", the key the
// graph calls expect. Tags and domain stay empty unless given.
ToolMeta meta(const std::string& server, const std::string& name,
              std::vector<std::string> tags = {}, const std::string& domain = "") {
  ToolMeta m;
  m.Server = server;
  m.Name = name;
  m.FullName = server + "." + name;
  m.Description = "does " + name;
  m.Tags = std::move(tags);
  m.Domain = domain;
  return m;
}

std::vector<std::string> names(const std::vector<ToolMeta>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.FullName);
  return out;
}

// True for whatever stat can reach, directories included.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The save time of a graph file's text.
std::string updatedOf(const std::string& text) {
  // The key includes the space and opening quote of the indented layout, so the value starts right
  // after it and runs to the next quote.
  const std::string key = "\"updated\": \"";
  const auto at = text.find(key);
  if (at == std::string::npos) return "";
  const auto begin = at + key.size();
  return text.substr(begin, text.find('"', begin) - begin);
}

// The text with its save time replaced by "T".
std::string maskUpdated(std::string text) {
  // Without a save time the text is returned unchanged, so a comparison against "T" then fails
  // visibly.
  const std::string t = updatedOf(text);
  if (!t.empty()) text.replace(text.find(t), t.size(), "T");
  return text;
}

// Runs f and returns what it wrote to the daemon log.
template <typename F>
std::string logOf(F&& f) {
  ::testing::internal::CaptureStderr();
  // Stderr is captured only while f runs, so anything logged before or after stays out of the
  // result.
  f();
  return ::testing::internal::GetCapturedStderr();
}

// Covers both directions of the mapping. Matching is exact, so "Pair_With" falls to 1 like any
// unknown text. Weights 11, 9, 7, 4 and 0 belong to no relation type and pin down where the
// thresholds lie.
TEST(EdgeWeightTest, Table) {
  const std::pair<const char*, int> weights[] = {
      {"pair_with", 10}, {"extends", 8},    {"requires", 6},  {"alternative_to", 5},
      {"related_to", 3}, {"depends_on", 1}, {"Pair_With", 1}, {"", 1}};
  for (const auto& [type, w] : weights) EXPECT_EQ(getEdgeWeight(type), w) << type;
  const std::pair<int, const char*> types[] = {
      {11, "pair_with"}, {10, "pair_with"}, {9, "extends"},        {8, "extends"},
      {7, "requires"},   {6, "requires"},   {5, "alternative_to"}, {4, "related_to"},
      {3, "related_to"}, {1, "related_to"}, {0, "related_to"}};
  for (const auto& [w, type] : types) EXPECT_EQ(getEdgeType(w), type) << w;
}

TEST(ToolGraphTest, RelationsAreDirectedAndFirstOneWins) {
  // The path is never used, as this test neither loads nor saves.
  ToolGraph g("unused.json");
  g.AddTool(meta("fs", "read"));
  g.AddTool(meta("fs", "write"));
  g.AddTool(meta("fs", "stat"));
  g.AddRelation("fs.read", "fs.write", "pair_with", "read then write");
  // The pair already has an edge, so this call is dropped: the type stays "pair_with" even though
  // a later one was offered.
  g.AddRelation("fs.read", "fs.write", "alternative_to", "ignored: pair taken");
  // An unknown type is kept with weight 1 and therefore reads back as "related_to", which the
  // filter checks below rely on.
  g.AddRelation("fs.read", "fs.stat", "depends_on", "unknown type");
  g.AddRelation("fs.read", "fs.read", "extends", "self-relation dropped");
  g.AddRelation("fs.read", "gh.issues", "requires", "not a vertex");
  g.AddRelation("gh.issues", "fs.read", "requires", "not a vertex");

  EXPECT_EQ(names(g.GetNeighbors("fs.read", "")),
            (std::vector<std::string>{"fs.stat", "fs.write"}));
  EXPECT_EQ(names(g.GetNeighbors("fs.read", "pair_with")), std::vector<std::string>{"fs.write"});
  EXPECT_EQ(names(g.GetNeighbors("fs.read", "related_to")), std::vector<std::string>{"fs.stat"});
  // The original text of the type is not stored, so filtering by it finds nothing.
  EXPECT_TRUE(g.GetNeighbors("fs.read", "depends_on").empty());
  EXPECT_TRUE(g.GetNeighbors("fs.write", "").empty());
  // Vertices are keyed by full name; the bare tool name is not enough.
  EXPECT_TRUE(g.GetNeighbors("read", "").empty());
  EXPECT_EQ(g.getEdgeTypeBetween("fs.read", "fs.write"), "pair_with");
  EXPECT_EQ(g.getEdgeTypeBetween("fs.write", "fs.read"), "");
  EXPECT_EQ(g.getEdgeTypeBetween("fs.read", "fs.read"), "");
  // Of the six calls above only read -> write and read -> stat were stored.
  EXPECT_EQ(g.EdgeCount(), 2U);
  const auto typed = g.GetNeighborsWithTypes("fs.read");
  ASSERT_EQ(typed.size(), 2U);
  // Neighbours come in target name order, so fs.stat precedes fs.write although its edge is weaker
  // and was added later.
  EXPECT_EQ(typed[0].Type, "related_to");
  EXPECT_EQ(typed[1].Type, "pair_with");

  // Replacing a record keeps its edges.
  auto changed = meta("fs", "read", {"io"}, "file-system");
  g.AddTool(changed);
  EXPECT_EQ(g.GetToolMeta("fs.read"), changed);
  EXPECT_EQ(g.getEdgeTypeBetween("fs.read", "fs.write"), "pair_with");
  EXPECT_EQ(g.ToolCount(), 3U);
  EXPECT_FALSE(g.GetToolMeta("fs.nothing").has_value());
}

// The folding is full Unicode folding: "Straße" and "STRASSE" both become "strasse". "git" finds
// nothing because it is only a prefix of "github".
TEST(ToolGraphTest, SearchByDomainFoldsCaseOnWholeText) {
  ToolGraph g("unused.json");
  g.AddTool(meta("gh", "issues", {}, "github"));
  g.AddTool(meta("gh", "pulls", {}, "GitHub"));
  g.AddTool(meta("de", "karte", {}, "Straße"));
  g.AddTool(meta("x", "none"));
  EXPECT_EQ(names(g.SearchByDomain("GitHub")), (std::vector<std::string>{"gh.issues", "gh.pulls"}));
  EXPECT_TRUE(g.SearchByDomain("git").empty());
  EXPECT_EQ(names(g.SearchByDomain("STRASSE")), std::vector<std::string>{"de.karte"});
}

TEST(ToolGraphTest, LoadWithoutFileChangesNothingAndLogsNothing) {
  TempDir dir;
  ToolGraph g(dir.Join("graph.json"));
  Status st;
  // A first start without a graph file is normal, so even the summary line must be absent.
  EXPECT_EQ(logOf([&] { st = g.Load(); }), "");
  EXPECT_TRUE(st);
  EXPECT_TRUE(g.GetAllTools().empty());
}

TEST(ToolGraphTest, SaveWritesSortedFileAndLoadsBack) {
  TempDir dir;
  const std::string path = dir.Join("sub/dir/graph.json");
  ToolGraph empty(path);
  // The parent directories do not exist yet, so this also shows that Save creates them. An empty
  // graph still writes both members, as {} and [].
  ASSERT_TRUE(empty.Save());
  const std::string emptyText = maskUpdated(ReadFile(path));
  EXPECT_EQ(emptyText,
            "{\n  \"version\": 1,\n  \"updated\": \"T\",\n  \"vertices\": {},\n  \"edges\": []\n}");

  ToolGraph g(path);
  auto full = meta("fs", "write", {"io", "disk"}, "file-system");
  // Only this record fills the optional members; the expected text shows that the other two leave
  // theirs out.
  full.Complexity = "basic";
  full.Scenarios = {"save <notes>"};
  g.AddTool(full);
  g.AddTool(meta("fs", "read"));
  g.AddTool(meta("a", "z"));
  g.AddRelation("fs.write", "fs.read", "requires", "");
  // Weight 1 has no name of its own, so the file lists this edge as "related_to".
  g.AddRelation("fs.read", "fs.write", "depends_on", "");
  g.AddRelation("a.z", "fs.read", "extends", "");
  ASSERT_TRUE(g.Save());
  EXPECT_FALSE(exists(path + ".tmp"));
  const std::string text = ReadFile(path);
  EXPECT_TRUE(base::ParseRFC3339(updatedOf(text))) << text;
  EXPECT_EQ(maskUpdated(text),
            R"({
  "version": 1,
  "updated": "T",
  "vertices": {
    "a.z": {
      "server": "a",
      "name": "z",
      "full_name": "a.z",
      "description": "does z"
    },
    "fs.read": {
      "server": "fs",
      "name": "read",
      "full_name": "fs.read",
      "description": "does read"
    },
    "fs.write": {
      "server": "fs",
      "name": "write",
      "full_name": "fs.write",
      "description": "does write",
      "tags": [
        "io",
        "disk"
      ],
      "domain": "file-system",
      "complexity": "basic",
      "scenarios": [
        "save \u003cnotes\u003e"
      ]
    }
  },
  "edges": [
    {
      "from": "a.z",
      "to": "fs.read",
      "type": "extends"
    },
    {
      "from": "fs.read",
      "to": "fs.write",
      "type": "related_to"
    },
    {
      "from": "fs.write",
      "to": "fs.read",
      "type": "requires"
    }
  ]
})");

  ToolGraph back(path);
  std::string log = logOf([&] { ASSERT_TRUE(back.Load()); });
  EXPECT_NE(log.find("Loaded tool graph: 3 vertices, 3 edges\n"), std::string::npos) << log;
  // Compares whole records, so a member lost or altered on the way through the file would show
  // here.
  EXPECT_EQ(back.GetAllTools(), g.GetAllTools());
  EXPECT_EQ(back.EdgeCount(), 3U);
  EXPECT_EQ(back.getEdgeTypeBetween("fs.read", "fs.write"), "related_to");
  EXPECT_EQ(back.getEdgeTypeBetween("fs.write", "fs.read"), "requires");
  EXPECT_EQ(back.getEdgeTypeBetween("a.z", "fs.read"), "extends");
}

// Bad entries cost only themselves. The file mixes two usable vertices with two bad ones, and two
// usable edges with a missing target, a repeated pair, a self-relation and a bare number.
TEST(ToolGraphTest, LoadSkipsBadVerticesAndEdgesWithWarnings) {
  TempDir dir;
  const std::string path = dir.Join("graph.json");
  WriteFile(path, R"({
  "version": "ignored",
  "vertices": {
    "s.a": {"server": "s", "name": "a", "full_name": "s.a", "tags": ["x"], "extra": 1},
    "s.b": {"name": "b", "full_name": "other"},
    "s.null": null,
    "s.bad": {"tags": "not a list"}
  },
  "edges": [
    {"from": "s.a", "to": "s.b", "type": "pair_with", "reason": "ignored"},
    {"from": "s.a", "to": "s.missing", "type": "extends"},
    {"from": "s.a", "to": "s.b", "type": "requires"},
    {"from": "s.b", "to": "s.b", "type": "requires"},
    {"from": "s.b", "to": "s.a"},
    7
  ]
})");
  ToolGraph g(path);
  // A successful Load replaces the content, so this tool must be gone afterwards.
  g.AddTool(meta("old", "gone"));
  Status st;
  const std::string log = logOf([&] { st = g.Load(); });
  ASSERT_TRUE(st) << st.error().Text();
  // "s.b" says its full_name is "other", yet it is listed under its key, which takes precedence.
  EXPECT_EQ(names(g.GetAllTools()), (std::vector<std::string>{"s.a", "s.b"}));
  EXPECT_EQ(g.getEdgeTypeBetween("s.a", "s.b"), "pair_with");
  // The edge without a type is kept; it gets weight 1 and reads as "related_to".
  EXPECT_EQ(g.getEdgeTypeBetween("s.b", "s.a"), "related_to");
  EXPECT_EQ(g.EdgeCount(), 2U);
  // The summary line counts what the file holds, 4 vertices and 6 edges, although only 2 of each
  // were kept. The bare number has no names to report, hence the blanks around the arrow.
  for (const char* want : {
           "Warning: failed to add vertex s.null: not an object\n",
           "Warning: failed to add vertex s.bad: tags is not a list of texts\n",
           "Warning: failed to add edge s.a -> s.missing: target vertex s.missing not found\n",
           "Warning: failed to add edge s.a -> s.b: edge already exists\n",
           "Warning: failed to add edge s.b -> s.b: self-relation\n",
           "Warning: failed to add edge  -> : not an object with texts from and to\n",
           "Loaded tool graph: 4 vertices, 6 edges\n",
       }) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\nin:\n" << log;
  }
}

TEST(ToolGraphTest, UnreadableFileIsMovedAsideBeforeTheFirstSave) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // One text that does not parse, then three that parse but have the wrong shape. For the first
  // only the start of the message is given, because the rest is the parser's wording.
  const Case cases[] = {
      {"not JSON", "{\"vertices\": {", "failed to parse graph file: "},
      {"an array", "[]", "failed to parse graph file: not a JSON object"},
      {"vertices an array", R"({"vertices": []})",
       "failed to parse graph file: vertices is not an object"},
      {"edges an object", R"({"edges": {}})", "failed to parse graph file: edges is not an array"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.Join("graph.json");
    WriteFile(path, c.text);
    ToolGraph g(path);
    // Added before the failing Load to show that memory is left untouched; the later saves then
    // write it out.
    g.AddTool(meta("kept", "tool"));
    auto st = g.Load();
    ASSERT_FALSE(st) << c.name;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(st.error().Text().rfind(c.error, 0), 0U) << c.name << ": " << st.error().Text();
    // Nothing changed: neither the graph nor the file.
    EXPECT_EQ(names(g.GetAllTools()), std::vector<std::string>{"kept.tool"}) << c.name;
    EXPECT_EQ(ReadFile(path), c.text);

    const std::string log = logOf([&] { ASSERT_TRUE(g.Save()) << c.name; });
    EXPECT_NE(log.find("Warning: graph file " + path + " could not be read; moved it to " + path +
                       ".corrupt\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(ReadFile(path + ".corrupt"), c.text) << c.name;
    // Later saves overwrite the good file and leave the kept copy alone.
    g.AddTool(meta("kept", "second"));
    // The first save cleared the flag, so this one logs nothing. Were it still set, the good file
    // would be moved over the kept copy.
    EXPECT_EQ(logOf([&] { ASSERT_TRUE(g.Save()); }), "");
    EXPECT_EQ(ReadFile(path + ".corrupt"), c.text) << c.name;
    ToolGraph back(path);
    ASSERT_TRUE(back.Load());
    // Both tools are there, the one from before the failed Load and the one added after the first
    // save.
    EXPECT_EQ(back.ToolCount(), 2U) << c.name;
  }
}

// Makes Save fail at three different steps: writing the temporary file, renaming it, and creating
// the directory. In each case the error names the step, and in the first two what was on disk
// before must survive.
TEST(ToolGraphTest, FailedSaveLeavesThePreviousFile) {
  TempDir dir;
  const std::string path = dir.Join("graph.json");
  ToolGraph g(path);
  g.AddTool(meta("s", "one"));
  ASSERT_TRUE(g.Save());
  const std::string before = ReadFile(path);

  // The temporary file cannot be created: a directory holds its name.
  ASSERT_TRUE(config::MakeDirs(path + ".tmp", 0755));
  g.AddTool(meta("s", "two"));
  auto st = g.Save();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to write graph file: open " + path + ".tmp: Is a directory");
  EXPECT_EQ(ReadFile(path), before);

  // The rename cannot replace a directory with contents: no ".tmp" is left.
  const std::string taken = dir.Join("taken.json");
  ASSERT_TRUE(config::MakeDirs(taken, 0755));
  // The directory must not be empty; its content also proves that nothing was replaced.
  WriteFile(taken + "/keep", "x");
  ToolGraph over(taken);
  over.AddTool(meta("s", "one"));
  st = over.Save();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("failed to rename graph file: rename " + taken + ".tmp: ", 0),
            0U)
      << st.error().Text();
  // The temporary file had been written in full by then, so this checks the clean-up on the
  // rename's error path.
  EXPECT_FALSE(exists(taken + ".tmp"));
  EXPECT_EQ(ReadFile(taken + "/keep"), "x");

  // The directory cannot be created: a file holds its name.
  WriteFile(dir.Join("file"), "x");
  ToolGraph blocked(dir.Join("file/graph.json"));
  st = blocked.Save();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("failed to create directory: ", 0), 0U) << st.error().Text();
}

// With no path set the default lies under the home directory; a leading "~" is expanded, while a
// relative path stays as given.
TEST(ToolGraphTest, GraphPathFromSettings) {
  auto home = config::UserHomeDir();
  ASSERT_TRUE(home);
  config::LLMConfig cfg;
  EXPECT_EQ(GraphPathFor(cfg), *home + "/.zorvel/graph.json");
  cfg.GraphPath = "~/g/graph.json";
  EXPECT_EQ(GraphPathFor(cfg), *home + "/g/graph.json");
  cfg.GraphPath = "rel/graph.json";
  EXPECT_EQ(NewToolGraph(cfg)->GraphPath(), "rel/graph.json");
}

// Readers of every kind while a writer adds tools and relations and saves;
// under ThreadSanitizer this shows the store is never read half-changed.
TEST(ToolGraphConcurrency, ReadersAndWriter) {
  TempDir dir;
  auto g = std::make_shared<ToolGraph>(dir.Join("graph.json"));
  g->AddTool(meta("s", "hub", {"t"}, "d"));
  // The readers stop at this flag or after 2000 rounds, whichever comes first, so the test ends
  // even if the flag is set late.
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      for (int n = 0; n < 2000 && !stop; ++n) {
        (void)g->GetNeighbors("s.hub", "");
        (void)g->SearchByDomain("D");
        (void)g->GetAllTools();
        (void)g->getEdgeTypeBetween("s.hub", "s.t1");
        (void)g->GetToolMeta("s.hub");
        (void)g->EdgeCount();
      }
    });
  }
  // Saves run while the loop below is still adding tools, so each may catch a different number of
  // them; only success is checked here.
  std::thread saver([&] {
    for (int n = 0; n < 5; ++n) EXPECT_TRUE(g->Save());
  });
  for (int i = 0; i < 100; ++i) {
    const std::string name = "t" + std::to_string(i);
    g->AddTool(meta("s", name, {"t"}, "d"));
    // Both ends are vertices by now; were the relation added before its tool, it would be dropped
    // silently and the final count would fall short. Odd numbers get "pair_with", even ones
    // "extends".
    g->AddRelation("s.hub", "s." + name, i % 2 ? "pair_with" : "extends", "");
  }
  // The saver is joined before the flag is set, so readers with rounds left keep running alongside
  // the saves.
  saver.join();
  stop = true;
  for (auto& t : readers) t.join();
  // Saved once more with no other thread running, so the file holds the final state: the hub plus
  // 100 tools make 101 vertices, with one edge from the hub to each of the 100.
  ASSERT_TRUE(g->Save());
  ToolGraph back(g->GraphPath());
  ASSERT_TRUE(back.Load());
  EXPECT_EQ(back.ToolCount(), 101U);
  EXPECT_EQ(back.GetNeighbors("s.hub", "").size(), 100U);
}

}  // namespace
}  // namespace zorvel::search
