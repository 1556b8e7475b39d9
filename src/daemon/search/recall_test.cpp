// Recall channels, the ask pipeline, smart search and graph scoring over a
// real graph and index, with the model behind an injected transport.
#include "daemon/search/recall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/test_support.h"

namespace zorvel::search {
namespace {

using base::Json;

// Splits at the first dot: "fs.read_file" gives server "fs" and name "read_file". The name needs a
// dot, since without one npos + 1 wraps to 0 and both parts become the whole string. The default
// description, such as "does n1", is searchable text and can match a query.
ToolMeta meta(const std::string& full, std::vector<std::string> tags = {},
              const std::string& domain = "", const std::string& desc = "") {
  ToolMeta m;
  const auto dot = full.find('.');
  m.Server = full.substr(0, dot);
  m.Name = full.substr(dot + 1);
  m.FullName = full;
  m.Description = desc.empty() ? "does " + m.Name : desc;
  m.Tags = std::move(tags);
  m.Domain = domain;
  return m;
}

// A model that answers every operation from a fixed text per operation
// (recognised by the prompt's first words) and counts its requests.
struct Model {
  // An operation without an entry here is answered with status 500, so an empty map plays a model
  // that is down.
  std::map<std::string, std::string> replies;  // operation -> content
  std::map<std::string, int> calls;

  // rfind with position 0 can match only at the start, which makes it a prefix test. The rerank
  // phrase is looked for anywhere in the prompt. The strings must follow the wording of the real
  // prompts, or requests are counted under "other".
  static std::string op(const std::string& prompt) {
    if (prompt.rfind("User is searching for MCP tools", 0) == 0) return "understand";
    if (prompt.rfind("Analyze this user query", 0) == 0) return "expand";
    if (prompt.rfind("You are a tool recommendation expert", 0) == 0) return "rank";
    if (prompt.find("Rerank these results by relevance") != std::string::npos) return "rerank";
    return "other";
  }
  std::shared_ptr<LLMClient> Client() {
    LLMOptions o;
    // The transport captures this, so the Model must outlive the client and must not be moved. The
    // tests declare it before the client for that reason of lifetime.
    o.Transport = [this](const LLMHTTPRequest& req) -> Result<LLMHTTPReply> {
      const Json body = *base::ParseJSON(req.Body);
      const std::string kind = op(body["messages"][0]["content"].get<std::string>());
      // Counted before the reply is looked up, so failed requests show up in calls too.
      ++calls[kind];
      auto it = replies.find(kind);
      if (it == replies.end()) return LLMHTTPReply{500, R"({"error":{"message":"down"}})"};
      // The fixed text goes where a chat completion carries its answer:
      // choices[0].message.content.
      Json j = {{"choices", Json::array({{{"message", {{"content", it->second}}}}})}};
      return LLMHTTPReply{200, j.dump()};
    };
    config::LLMConfig c;
    c.Enabled = true;
    c.Model = "m";
    return NewLLMClient(c, o);
  }
};

// Holds just the given records; relations are added by each test afterwards.
std::shared_ptr<ToolGraph> graphOf(const std::vector<ToolMeta>& tools) {
  auto g = std::make_shared<ToolGraph>("/nonexistent/graph.json");
  for (const auto& t : tools) g->AddTool(t);
  return g;
}

struct Contribution {
  std::string tool;
  float score;
  std::vector<std::string> sources;
  std::string detail;
};

// The order is kept, so an index into the result is still the rank of the hit.
std::vector<Contribution> flat(const std::vector<RecallHit>& hits) {
  std::vector<Contribution> out;
  for (const auto& h : hits) out.push_back({h.Tool.FullName, h.Score, h.Sources, h.Detail});
  return out;
}

// Scores are compared with == on purpose of exactness: 1.0, 1.5, 2.0 and their sums have exact
// binary forms, so no tolerance is needed.
MATCHER_P4(Is, tool, score, sources, detail, "") {
  return arg.tool == tool && arg.score == score && arg.sources == sources && arg.detail == detail;
}

TEST(MultiRecall, DomainChannelsCompareWholeAndPartialIgnoringCase) {
  // "filesystem" neither contains "file-system" nor is contained in it, because of the hyphen, so
  // c.other stays out. d.none has no domain and is skipped. None of the tools has tags, so the
  // domain acting as a term adds nothing.
  auto g = graphOf({meta("a.exact", {}, "File-System"), meta("b.part", {}, "system"),
                    meta("c.other", {}, "filesystem"), meta("d.none")});
  ExpandedQuery q;
  q.Domain = "file-system";
  // The null index switches the keyword channel off, leaving scores that come from the graph
  // channels alone.
  auto hits = flat(MultiRecall(g, nullptr, q, 5));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_THAT(hits[0],
              Is("a.exact", 2.0F, std::vector<std::string>{"domain_match"}, "Domain: File-System"));
  EXPECT_THAT(hits[1], Is("b.part", 1.0F, std::vector<std::string>{"domain_partial"},
                          "Partial domain match: system"));
}

TEST(MultiRecall, TagsSeedGraphNeighboursOnceAndTheListIsCapped) {
  auto g = graphOf(
      {meta("s.gh", {"github", "issues"}), meta("s.n1"), meta("s.n2"), meta("s.other", {"git"})});
  g->AddRelation("s.gh", "s.n1", "pair_with", "");
  g->AddRelation("s.other", "s.n1", "extends", "");
  g->AddRelation("s.gh", "s.n2", "requires", "");
  ExpandedQuery q;
  q.Keywords = std::vector<std::string>{"git", "issue"};
  auto hits = flat(MultiRecall(g, nullptr, q, 5));
  // s.gh: "github" contains git, "issues" contains issue: 3.0, a seed.
  // s.other: tag git (1.5), no seed; each neighbour of s.gh gains 1.0 once.
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_THAT(hits[0],
              Is("s.gh", 3.0F, std::vector<std::string>{"tag_match"}, "Matched tag: github"));
  EXPECT_THAT(hits[1],
              Is("s.other", 1.5F, std::vector<std::string>{"tag_match"}, "Matched tag: git"));
  // s.n1 and s.n2 tie at 1.0 and are ordered by full name. The relation from s.other leaves no
  // trace in the score or the detail.
  EXPECT_THAT(hits[2], Is("s.n1", 1.0F, std::vector<std::string>{"graph_neighbor"},
                          "Graph neighbor of s.gh via pair_with"));
  EXPECT_THAT(hits[3], Is("s.n2", 1.0F, std::vector<std::string>{"graph_neighbor"},
                          "Graph neighbor of s.gh via requires"));

  std::vector<ToolMeta> many;
  for (int i = 0; i < 10; ++i) many.push_back(meta("m.t" + std::to_string(i), {"x"}));
  ExpandedQuery x;
  x.Keywords = std::vector<std::string>{"x"};
  // All ten tools match the tag with 1.5 each, too little for a seed, and the cap of 3 x 2 leaves
  // six.
  EXPECT_EQ(MultiRecall(graphOf(many), nullptr, x, 2).size(), 6u);
  EXPECT_TRUE(MultiRecall(nullptr, nullptr, x, 2).empty());
}

TEST(MultiRecall, KeywordChannelRebuildsRecordsFromIndexHits) {
  // With an empty graph, the record compared below can have come only from the index.
  auto g = graphOf({});
  auto index = NewLocalIndex(g, nullptr);
  index->IndexTools({IndexTool{
      "fs.read", "fs", "read", "read a file", {"io", "disk"}, "files", "read read a file"}});
  ExpandedQuery q;
  q.Keywords = std::vector<std::string>{"file"};
  auto hits = MultiRecall(g, index, q, 3);
  ASSERT_EQ(hits.size(), 1u);
  // ToolMeta starts with server, name and full name, whereas IndexTool starts with the full name,
  // so the initialisers are not in the same order.
  EXPECT_EQ(hits[0].Tool,
            (ToolMeta{"fs", "read", "fs.read", "read a file", {"io", "disk"}, "files", "", {}}));
  EXPECT_EQ(hits[0].Detail, "Matched on keywords (rank 1)");
  // The keyword "file" is in neither tag, so the whole score is the index's own.
  EXPECT_EQ(hits[0].Score, 1.0F);
}

TEST(Ask, SkipLLMStillRanksAndOneCandidateNeedsNoRequest) {
  Model model;
  auto g = graphOf({meta("fs.read_file", {"read"}), meta("fs.list", {"list"})});
  auto llm = model.Client();
  // The double space must not produce an empty keyword, hence a count of 2. A topK of 0 selects
  // the default. "it" is not a substring of "list", so fs.read_file is the one candidate.
  AskResult r = Ask(LLMContext::Background(), *llm, g, nullptr, "read  it", 0, true);
  EXPECT_EQ(model.calls["expand"], 0);
  EXPECT_EQ(model.calls["rank"], 0);  // one candidate
  // Comparing the whole map also shows that neither failure key was set.
  EXPECT_EQ(r.Stats, (std::map<std::string, int64_t>{{"keywords_count", 2},
                                                     {"expanded_terms_count", 0},
                                                     {"recall_count", 1},
                                                     {"recommended_count", 1}}));
  ASSERT_EQ(r.Recommended.size(), 1u);
  EXPECT_EQ(r.Recommended[0].Reason, kOnlyCandidateReason);
  const Json j = AskResultToJson(r);
  // The candidate has a recall detail as its reason in the struct; only the JSON form blanks it.
  EXPECT_EQ(j["candidates"][0]["reason"], "");
  EXPECT_EQ(j["expanded"]["expanded_terms"], nullptr);

  // The model down: the expansion falls back, the ranking keeps recall
  // order with the recall details as reasons.
  r = Ask(LLMContext::Background(), *llm, g, nullptr, "read list", 1, false);
  EXPECT_EQ(model.calls["expand"], 1);
  // Both tools match a tag this time, and with two candidates the ranking does send a request.
  EXPECT_EQ(model.calls["rank"], 1);
  EXPECT_EQ(r.Stats["llm_expand_failed"], 1);
  ASSERT_EQ(r.Recommended.size(), 1u);
  // Both tools score 1.5, so the full name decides: "fs.list" sorts before "fs.read_file", and a
  // topK of 1 keeps just that one.
  EXPECT_EQ(r.Recommended[0].Tool.FullName, "fs.list");
  EXPECT_EQ(r.Recommended[0].Reason, "Matched tag: list");
  EXPECT_EQ(r.Expanded.Original, "read list");
}

TEST(SmartSearch, AddsSuggestionsDomainAndNeighboursAndReranksOnlyPastTopK) {
  Model model;
  // "s.nope" is not in the graph and must not appear in the results. The domain "net" has to find
  // the tool stored with "NET".
  model.replies["understand"] =
      R"({"keywords":["x"],"domain":"net","intent_type":"find_tool","suggested":["s.sug","s.nope"]})";
  // The positions count from 1: of the four results below, 3 is s.dom and 1 is s.kw.
  model.replies["rerank"] = "[3, 1]";
  auto llm = model.Client();
  auto g = graphOf(
      {meta("s.kw", {}, "", "alpha beta"), meta("s.sug"), meta("s.dom", {}, "NET"), meta("s.nb")});
  g->AddRelation("s.kw", "s.nb", "extends", "");
  auto index = NewLocalIndex(g, llm);
  // Only s.kw and s.sug are indexed, so s.dom and s.nb can be found through the graph alone.
  index->IndexTools({IndexTool{"s.kw", "s", "kw", "alpha beta", {}, "", "kw alpha beta"},
                     IndexTool{"s.sug", "s", "sug", "suggested", {}, "", "sug suggested"}});

  auto ids = [](const std::vector<SearchResult>& rs) {
    std::vector<std::pair<std::string, float>> out;
    for (const auto& r : rs) out.emplace_back(r.DocumentId, r.Score);
    return out;
  };
  auto rs = index->SmartSearch(LLMContext::Background(), "alpha", 10);
  // Each way of being found has its own score here: 1.0 for the keyword hit, 0.8 for the
  // suggestion, 0.6 for the domain and 0.5 for the neighbour.
  EXPECT_EQ(ids(rs), (std::vector<std::pair<std::string, float>>{
                         {"s.kw", 1.0F}, {"s.sug", 0.8F}, {"s.dom", 0.6F}, {"s.nb", 0.5F}}));
  // The domain hit comes without the "tags" key, while the suggestion carries it.
  EXPECT_EQ(rs[2].Fields.count("tags"), 0u);
  EXPECT_EQ(rs[1].Fields.count("tags"), 1u);
  // Four results fit into a topK of 10, so no model request is spent on their order.
  EXPECT_EQ(model.calls["rerank"], 0);

  rs = index->SmartSearch(LLMContext::Background(), "alpha", 2);
  EXPECT_EQ(model.calls["rerank"], 1);
  // The model's order stands even against the scores: 0.6 comes before 1.0.
  EXPECT_EQ(ids(rs), (std::vector<std::pair<std::string, float>>{{"s.dom", 0.6F}, {"s.kw", 1.0F}}));

  // Understanding fails: keyword hits and their neighbours still come.
  model.replies.erase("understand");
  rs = index->SmartSearch(LLMContext::Background(), "alpha", 10);
  EXPECT_EQ(ids(rs), (std::vector<std::pair<std::string, float>>{{"s.kw", 1.0F}, {"s.nb", 0.5F}}));
}

TEST(SearchFromGraph, SubstringScoresOverNameDescriptionDomainAndTags) {
  auto g = graphOf({meta("fs.read_file", {"files"}, "file-system", "Reads a file"),
                    meta("u.profile", {}, "", "Shows a profile"), meta("u.none")});
  // u.none is described as "does none", which contains neither token, so it scores 0 and is left
  // out.
  auto rs = searchFromGraph(*g, "read file", 10);
  ASSERT_EQ(rs.size(), 2u);
  // read: name 3 + description 2; file: name 3 + description 2 + domain 1.5
  // + tag 2.
  EXPECT_EQ(rs[0].DocumentId, "fs.read_file");
  EXPECT_EQ(rs[0].Score, 13.5F);
  EXPECT_EQ(rs[0].Fields.at("tags"), "files");
  // file: name "profile" 3 + description "profile" 2.
  EXPECT_EQ(rs[1].DocumentId, "u.profile");
  EXPECT_EQ(rs[1].Score, 5.0F);
  EXPECT_EQ(searchFromGraph(*g, "read file", 1).size(), 1u);
  // The query consists of separators alone, so it yields no tokens and matches nothing instead of
  // everything.
  EXPECT_TRUE(searchFromGraph(*g, " - . ", 10).empty());
}

}  // namespace
}  // namespace zorvel::search
