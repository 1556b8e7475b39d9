/*
 * Builds the prompt texts for the language model from tools, queries and search results, each
 * ending in or containing the JSON shape wanted back. Caller texts are joined in by concatenation
 * and not used as format strings, so braces and percent signs in them pass unchanged. Candidates
 * and search results are numbered from 1 in the order given, and replies refer to those numbers,
 * so they must be mapped back against the same list. No call changes state that a later one reads.
 */
#include "daemon/search/llm_prompts.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

#include "daemon/search/llm_reply.h"

namespace zorvel::search {
namespace {

// Lines joined by single line feeds, none after the last.
std::string lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  // A flag rather than a test for empty output, because an empty first part still needs its line
  // feed: "" and "a" give a line feed and then "a".
  bool first = true;
  // The views may point into strings built inside the caller's braces. Those live until the call's
  // full expression ends, so the parts must be copied here and not kept.
  for (auto p : parts) {
    if (!first) out += '\n';
    out += p;
    first = false;
  }
  return out;
}

// Puts sep only between items, so an empty list gives an empty text and one item stands alone.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// Adds the two quotes and changes nothing inside them.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  out += s;
  out += '"';
  return out;
}

}  // namespace

// The member names asked for here are the ones the reply is read by, so renaming one needs the
// same change in the reader.
std::string AnalyzeToolPrompt(std::string_view toolName, std::string_view description) {
  return lines({
      "Analyze this MCP tool and return JSON metadata:",
      "",
      std::string("Tool: ") + std::string(toolName),
      std::string("Description: ") + std::string(description),
      "",
      "Return JSON with:",
      "- tags: array of relevant keywords/tags (3-6 tags)",
      "- domain: the domain category (e.g., \"file-system\", \"github\", \"database\", \"web\", "
      "\"utility\")",
      "- complexity: \"basic\", \"intermediate\", or \"advanced\"",
      "- scenarios: array of 2-4 typical use cases",
      "",
      "Return ONLY valid JSON, no explanation.",
  });
}

RelationsPrompt AnalyzeToolRelationsPrompt(const std::vector<ToolMeta>& tools) {
  // Pointers into tools, so sorting copies no ToolMeta; they are valid only while the caller's
  // vector is unchanged.
  std::vector<const ToolMeta*> sorted;
  sorted.reserve(tools.size());
  for (const auto& t : tools) sorted.push_back(&t);
  // Sorting makes the prompt independent of the order the tools come in, and stable keeps tools
  // with equal names in their given order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ToolMeta* a, const ToolMeta* b) { return a->FullName < b->FullName; });

  const auto build = [](std::string_view list) {
    return lines({
        "Analyze these MCP tools and find relationships between them.",
        "",
        "Tools:",
        list,
        "",
        "Find relationships and return JSON array:",
        "[",
        "  {\"from\": \"server.tool1\", \"to\": \"server.tool2\", \"type\": "
        "\"pair_with|extends|requires|alternative_to|related_to\", \"reason\": \"brief "
        "explanation\"}",
        "]",
        "",
        "Focus on:",
        "- Complementary operations (read/write, create/delete)",
        "- Dependencies (one tool needs another's output)",
        "- Similar functionality (alternatives)",
        "- Common workflows (tools often used together)",
        "",
        "Return ONLY valid JSON array, no explanation. Limit to 20 most important relationships.",
    });
  };

  RelationsPrompt p;
  // The size of the text around the list. The list is inserted once and unchanged, so fixed plus
  // the list size is exactly the size of the final prompt, and the limit can be checked without
  // building it each time.
  const std::size_t fixed = build("").size();
  std::string list;
  for (const ToolMeta* t : sorted) {
    std::string line = "- " + t->FullName + ": " + t->Description + "\n";
    // A tool too long to fit is left out; shorter ones after it may still.
    if (p.Listed >= kMaxPromptTools ||
        fixed + list.size() + line.size() > kMaxRelationsPromptBytes) {
      // Each tool raises either this or Listed, so the two add up to the number of tools: 600
      // short ones give 500 and 100. If 536 bytes are left, a line of 600 is counted here and a
      // later one of 500 still goes in.
      ++p.LeftOut;
      continue;
    }
    list += line;
    ++p.Listed;
  }
  p.Text = build(list);
  return p;
}

std::string UnderstandQueryPrompt(std::string_view query, std::vector<std::string> availableTools) {
  // Works on the by-value copy, so the caller's list keeps its order. It must come before the cut,
  // or the names kept would depend on the order they arrived in.
  std::sort(availableTools.begin(), availableTools.end());
  if (availableTools.size() > kMaxPromptTools) availableTools.resize(kMaxPromptTools);
  return lines({
      std::string("User is searching for MCP tools with this query: ") + quoted(query),
      "",
      std::string("Available tools: ") + join(availableTools, ", "),
      "",
      "Analyze the query and return JSON:",
      "{",
      "  \"keywords\": [\"relevant\", \"keywords\"],",
      "  \"domain\": \"target domain if any\",",
      "  \"intent_type\": \"find_tool|find_pair|find_alternative|workflow\",",
      "  \"suggested\": [\"tool.name\", \"if you can guess\"],",
      "  \"reasoning\": \"brief explanation of what user likely needs\"",
      "}",
      "",
      "Return ONLY valid JSON, no explanation.",
  });
}

// Does not ask for the original text back, since the client fills that in from the query itself.
std::string ExpandQueryPrompt(std::string_view query) {
  return lines({
      "Analyze this user query and extract/expand relevant search terms.",
      "",
      std::string("User query: ") + quoted(query),
      "",
      "Tasks:",
      "1. Extract key concepts (in both English and Chinese if applicable)",
      "2. Expand with synonyms and related terms",
      "3. Identify the intent (find_tool, find_pair, find_alternative, workflow)",
      "4. Identify the target domain",
      "",
      "Return JSON:",
      "{",
      "  \"keywords\": [\"core\", \"search\", \"terms\"],",
      "  \"expanded_terms\": [\"synonyms\", \"related\", \"concepts\", \"in\", \"both\", "
      "\"languages\"],",
      "  \"intent_type\": \"find_tool|find_pair|find_alternative|workflow\",",
      "  \"domain\": \"target domain if any\"",
      "}",
      "",
      "Be comprehensive. Include 5-10 keywords and 5-10 expanded terms.",
  });
}

std::string RankToolsPrompt(std::string_view originalQuery, const ExpandedQuery& expanded,
                            const std::vector<RankedTool>& candidates) {
  std::string list;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const RankedTool& c = candidates[i];
    std::string_view desc = c.Tool.Description;
    std::string shown(desc);
    // A description of exactly the limit is shown whole. A longer one is cut between characters,
    // and the three dots come on top of the limit.
    if (desc.size() > kRankDescriptionBytes) {
      shown = std::string(CutUtf8(desc, kRankDescriptionBytes)) + "...";
    }
    // Gives for example "1. a.x [files] - does a.x (recalled by: keyword,graph, score: 0.50)".
    list += std::to_string(i + 1) + ". " + c.Tool.FullName + " [" + c.Tool.Domain + "] - " + shown +
            " (recalled by: " + join(c.Sources, ",") +
            ", score: " + fmt::format("{:.2f}", c.Score) + ")\n";
  }
  // Stands in for absent keyword lists, so an absent list and an empty one look the same in the
  // prompt.
  static const std::vector<std::string> kNone;
  return lines({
      "You are a tool recommendation expert. Given a user query and a list of candidate tools, "
      "rank them by relevance.",
      "",
      std::string("User query: ") + quoted(originalQuery),
      std::string("Intent: ") + expanded.IntentType,
      std::string("Domain: ") + expanded.Domain,
      std::string("Keywords: ") + join(expanded.Keywords.value_or(kNone), ", "),
      std::string("Expanded terms: ") + join(expanded.ExpandedTerms.value_or(kNone), ", "),
      "",
      "Candidate tools:",
      list,
      "",
      "Return a JSON array of the top tools in order of relevance. Each entry should be:",
      "{\"index\": <candidate number 1-N>, \"reason\": \"<brief reason in user's language>\"}",
      "",
      "Only include the top 3-5 most relevant tools. If none are relevant, return an empty "
      "array.",
  });
}

std::string RerankResultsPrompt(std::string_view query, const std::vector<SearchResult>& results) {
  std::string list;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The content goes in at full length. The line feed after the last entry, with the blank part
    // that follows the list, leaves two blank lines before the instructions.
    list += std::to_string(i + 1) + ". " + results[i].DocumentId + ": " + results[i].Content + "\n";
  }
  return lines({
      std::string("User query: ") + quoted(query),
      "",
      "Search results (numbered):",
      list,
      "",
      "Rerank these results by relevance. Return JSON array of result numbers in order of "
      "relevance.",
      "Example: [3, 1, 2] means result 3 is most relevant.",
      "",
      "Return ONLY valid JSON array of numbers.",
  });
}

}  // namespace zorvel::search
