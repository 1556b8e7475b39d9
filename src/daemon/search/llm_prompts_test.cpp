// The prompts, text for text: lists sorted and capped, descriptions cut
// without splitting a character.
#include "daemon/search/llm_prompts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvel::search {
namespace {

// Splits at the first dot, so "fs.read" gives server "fs" and name "read". Without a dot, find
// returns npos and npos + 1 wraps to 0, so both parts hold the whole text.
ToolMeta tool(const std::string& full, const std::string& desc) {
  ToolMeta m;
  const auto dot = full.find('.');
  m.Server = full.substr(0, dot);
  m.Name = full.substr(dot + 1);
  m.FullName = full;
  m.Description = desc;
  return m;
}

// Two sources, so that the ranking prompt has to join them; tests overwrite the description and
// score where these matter.
RankedTool candidate(const std::string& full) {
  RankedTool t;
  t.Tool = tool(full, "does " + full);
  t.Tool.Domain = "files";
  t.Score = 0.5F;
  t.Sources = {"keyword", "graph"};
  return t;
}

TEST(LLMPrompts, AnalyzeToolPromptIsExact) {
  EXPECT_EQ(AnalyzeToolPrompt("fs.read", "Reads a file"),
            "Analyze this MCP tool and return JSON metadata:\n"
            "\n"
            "Tool: fs.read\n"
            "Description: Reads a file\n"
            "\n"
            "Return JSON with:\n"
            "- tags: array of relevant keywords/tags (3-6 tags)\n"
            "- domain: the domain category (e.g., \"file-system\", \"github\", \"database\", "
            "\"web\", \"utility\")\n"
            "- complexity: \"basic\", \"intermediate\", or \"advanced\"\n"
            "- scenarios: array of 2-4 typical use cases\n"
            "\n"
            "Return ONLY valid JSON, no explanation.");
}

TEST(LLMPrompts, RankPromptListsCandidatesAndCutsLongDescriptions) {
  std::vector<RankedTool> cs = {candidate("a.x"), candidate("b.y")};
  // 50 bytes over kRankDescriptionBytes: the prompt keeps 200 of them and adds "...".
  cs[0].Tool.Description = std::string(250, 'd');
  // 199 bytes then a two-byte letter: the cut may not split it.
  cs[1].Tool.Description = std::string(199, 'e') + "é" + "tail";
  // 0.125 is exact in binary and lies halfway between two 2-digit values; formatting rounds it to
  // the even digit, hence 0.12 below and not 0.13.
  cs[1].Score = 0.125F;
  ExpandedQuery q;
  q.IntentType = "find_tool";
  q.Domain = "files";
  q.Keywords = std::vector<std::string>{"read", "file"};
  const std::string p = RankToolsPrompt("read a file", q, cs);
  // ExpandedTerms was never set, yet its label still appears with nothing after it.
  EXPECT_NE(p.find("User query: \"read a file\"\nIntent: find_tool\nDomain: files\n"
                   "Keywords: read, file\nExpanded terms: \n\nCandidate tools:\n"
                   "1. a.x [files] - " +
                   std::string(200, 'd') +
                   "... (recalled by: keyword,graph, score: 0.50)\n"
                   "2. b.y [files] - " +
                   std::string(199, 'e') + "... (recalled by: keyword,graph, score: 0.12)\n\n\n"),
            std::string::npos)
      << p;
}

TEST(LLMPrompts, RelationsPromptIsSortedAndCapped) {
  std::vector<ToolMeta> tools;
  // Added from high to low so that only sorting can put t000 first. The zero padding makes text
  // order agree with number order.
  for (int i = 599; i >= 0; --i) tools.push_back(tool(fmt::format("s.t{:03}", i), "d"));
  RelationsPrompt p = AnalyzeToolRelationsPrompt(tools);
  EXPECT_EQ(p.Listed, 500U);
  EXPECT_EQ(p.LeftOut, 100U);
  EXPECT_NE(p.Text.find("Tools:\n- s.t000: d\n- s.t001: d\n"), std::string::npos);
  EXPECT_NE(p.Text.find("- s.t499: d\n\n\nFind relationships"), std::string::npos);
  EXPECT_EQ(p.Text.find("s.t500"), std::string::npos);

  // Long descriptions: as many as fit 64 KiB.
  tools.clear();
  // Each line takes 8 + 10000 + 1 = 10009 bytes. Six take 60054, while a seventh would reach 70063
  // and pass the 65536 limit even before the fixed text is counted.
  for (int i = 0; i < 10; ++i)
    tools.push_back(tool(fmt::format("s.t{}", i), std::string(10000, 'x')));
  p = AnalyzeToolRelationsPrompt(tools);
  EXPECT_EQ(p.Listed, 6U);
  EXPECT_EQ(p.LeftOut, 4U);
  EXPECT_LE(p.Text.size(), kMaxRelationsPromptBytes);
}

TEST(LLMPrompts, UnderstandPromptListsToolsSortedAndCapped) {
  std::vector<std::string> names;
  for (int i = 700; i > 0; --i) names.push_back(fmt::format("s.t{:03}", i));
  // The query's own quotation marks arrive unescaped inside the quoted query.
  const std::string p = UnderstandQueryPrompt("find \"x\"", names);
  EXPECT_NE(p.find("User is searching for MCP tools with this query: \"find \"x\"\"\n\n"
                   "Available tools: s.t001, s.t002, "),
            std::string::npos);
  // Numbering starts at 1 here, so the 500th and last name is t500; the 200 after it are dropped.
  EXPECT_NE(p.find("s.t499, s.t500\n\n"), std::string::npos);
  EXPECT_EQ(p.find("s.t501"), std::string::npos);
}

}  // namespace
}  // namespace zorvel::search
