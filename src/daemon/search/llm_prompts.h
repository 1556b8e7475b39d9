// The prompts the daemon sends to the language model. Built by plain
// concatenation: texts from servers and users are never used as a format,
// so "%s" or "{}" in a description arrives as written.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/search/llm_client.h"
#include "daemon/search/search_result.h"
#include "daemon/search/tool_meta.h"

namespace zorvel::search {

// The most tools a prompt that lists every tool names.
inline constexpr std::size_t kMaxPromptTools = 500;
// The largest relations prompt.
inline constexpr std::size_t kMaxRelationsPromptBytes = 64 * 1024;
// A ranking candidate's description is cut to this many bytes.
inline constexpr std::size_t kRankDescriptionBytes = 200;

std::string AnalyzeToolPrompt(std::string_view toolName, std::string_view description);

struct RelationsPrompt {
  std::string Text;
  std::size_t Listed = 0;   // tools in the prompt
  std::size_t LeftOut = 0;  // tools that did not fit
};
// Tools sorted by full name, one "- name: description" line each, as many as
// fit kMaxPromptTools and kMaxRelationsPromptBytes.
RelationsPrompt AnalyzeToolRelationsPrompt(const std::vector<ToolMeta>& tools);

// The tool names sorted and at most kMaxPromptTools of them.
std::string UnderstandQueryPrompt(std::string_view query, std::vector<std::string> availableTools);

std::string ExpandQueryPrompt(std::string_view query);

// REQUIRES: at least two candidates (fewer are answered without a prompt).
std::string RankToolsPrompt(std::string_view originalQuery, const ExpandedQuery& expanded,
                            const std::vector<RankedTool>& candidates);

std::string RerankResultsPrompt(std::string_view query, const std::vector<SearchResult>& results);

}  // namespace zorvel::search
