// The daemon's in-memory keyword index over the tools of the cached
// servers: postings from tokens of each tool's text, its whole tags and its
// domain, summed per tool at query time. Nothing of it is written to disk;
// "graph.build" fills it.
//
// Thread-safety: every public method may be called from any thread. mu_
// (reader-writer) guards invertedIndex_, tools_ and numbers_; IndexTools holds it
// exclusively, readers share it. Lock order: the index's lock comes before
// the tool graph's; no path takes the graph's lock and then the index's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "daemon/search/search_result.h"
#include "errors/errors.h"

namespace zorvel::search {

class ToolGraph;
class LLMClient;
struct LLMContext;

// The longest query the search paths accept.
constexpr std::size_t kMaxQueryBytes = 8 * 1024;
// "query too long" beyond kMaxQueryBytes.
Status CheckQueryLength(std::string_view query);

// The record kept per indexed tool.
struct IndexTool {
  std::string FullName;  // "server.tool"; identity and posting document id
  std::string Server;
  std::string Name;
  std::string Description;
  std::vector<std::string> Tags;
  std::string Domain;   // may be empty
  std::string Content;  // the tokenized text: Name, " ", Description

  bool operator==(const IndexTool&) const = default;
};

// One posting: the weight a matching key adds to the document's score.
// Documents are numbered, so a posting is 8 bytes rather than a copy of
// the tool's name.
struct IndexEntry {
  uint32_t Doc = 0;  // the tool's number in the index
  float Score = 0;
};

// Posting weights by the source of the key.
constexpr float kTokenWeight = 1.0F;
constexpr float kTagWeight = 2.0F;
constexpr float kDomainWeight = 1.5F;

// The hit record of a local tool: fields "name", "description", "server",
// "full_name", "domain" and "tags" (joined with ",").
SearchResult MakeSearchResult(const IndexTool& tool, float score);

class LocalIndex {
 public:
  // An empty index referring to the daemon's graph and model client (either
  // may be null); they are used only by the language-model-assisted search.
  LocalIndex(std::shared_ptr<ToolGraph> graph, std::shared_ptr<LLMClient> llm);

  // Adds the records in order; a record whose FullName is already indexed
  // replaces the earlier one with all its postings. Logs one line.
  void IndexTools(const std::vector<IndexTool>& tools);

  // The best topK tools for the query's tokens, by summed posting weight
  // (ties by full name, ascending). Never fails; no match gives {}.
  std::vector<SearchResult> Search(std::string_view query, int topK) const;

  // Keyword search widened by the model's reading of the query (its
  // suggested tools, 0.8; the graph's tools of its domain, 0.6), by the
  // graph neighbours of the first three results (0.5), and reordered by the
  // model when there are more than topK. At most topK; never fails. The
  // lock is held only while copying from the index, never across a model
  // call.
  std::vector<SearchResult> SmartSearch(const LLMContext& ctx, std::string_view query,
                                        int topK) const;

  // Number of indexed tool records.
  std::size_t Count() const;
  // A copy of one record, when indexed.
  std::optional<IndexTool> GetTool(const std::string& fullName) const;

  // The distinct tokens of a text, in order of first occurrence: lower-cased
  // (Unicode), split at space _ - . , ( ) / and backslash only, each field
  // trimmed of Unicode white space, fields of one byte or less dropped.
  static std::vector<std::string> tokenize(std::string_view text);

  const std::shared_ptr<ToolGraph>& graph() const { return graph_; }
  const std::shared_ptr<LLMClient>& llm() const { return llm_; }

 private:

  // The keyword search over already tokenized text.
  // REQUIRES: mu_ held (shared or exclusive).
  std::vector<SearchResult> searchLocked(const std::vector<std::string>& tokens, int topK) const;

  // A record kept in one buffer: its fields one after another, then each
  // tag after its length (4 bytes), so a record costs one allocation.
  // Content is left out when it is the usual "Name Description".
  struct Packed {
    enum Field { kFullName, kServer, kName, kDescription, kDomain, kContent, kFields };
    std::string Text;
    std::array<uint32_t, kFields> Ends{};  // where each field ends in Text
    bool UsualContent = false;
    explicit Packed(const IndexTool& tool);
    std::string_view Get(Field f) const;
    IndexTool Unpack() const;
  };

  // The record numbered doc as it was given. REQUIRES: mu_ held.
  IndexTool givenLocked(uint32_t doc) const;

  // Constant after construction.
  const std::shared_ptr<ToolGraph> graph_;
  const std::shared_ptr<LLMClient> llm_;

  mutable std::shared_mutex mu_;
  // Guarded by mu_. Postings of one key stay in the order added.
  std::unordered_map<std::string, std::vector<IndexEntry>> invertedIndex_;
  // Guarded by mu_. The records by number; a replaced record keeps its
  // number, so numbers never dangle.
  std::vector<Packed> tools_;
  // Guarded by mu_. Each record's number by its FullName.
  std::unordered_map<std::string, uint32_t> numbers_;
};

// What the lifecycle manager calls to build an index.
std::shared_ptr<LocalIndex> NewLocalIndex(std::shared_ptr<ToolGraph> graph,
                                          std::shared_ptr<LLMClient> llm);

}  // namespace zorvel::search
