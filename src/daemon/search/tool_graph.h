// The tool knowledge graph: what the language model learned about the
// cached tools (one ToolMeta record per tool) and typed, weighted, directed
// relations between them, persisted as one JSON file. The store is a map
// of maps: vertex -> (target -> weight); the relation type is derived from
// the weight when read.
//
// Thread-safety: every public method may be called from any thread.
//  - mu_ (reader-writer) guards g_ and meta_. Load, AddTool and AddRelation
//    hold it exclusively; the readers share it.
//  - saveMu_ serialises Load and Save so that saves reach the file in the
//    order their contents were taken; it guards unreadable_. It is taken
//    before mu_, and the file is written after mu_ is released.
// Lock order: the local index's lock comes before the graph's locks; no
// path takes the index's lock while holding either of them.
// Records leave the graph as copies.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "daemon/search/tool_meta.h"
#include "errors/errors.h"

namespace zorvel::search {

// Relation types, strongest first.
constexpr std::string_view kPairWith = "pair_with";
constexpr std::string_view kExtends = "extends";
constexpr std::string_view kRequires = "requires";
constexpr std::string_view kAlternativeTo = "alternative_to";
constexpr std::string_view kRelatedTo = "related_to";

// The weight stored for a relation type (exact, case-sensitive): 10, 8, 6,
// 5, 3, and 1 for any other text.
int getEdgeWeight(std::string_view relType);
// The type a stored weight reads back as; 4 or less is "related_to".
std::string getEdgeType(int weight);

// A relation as the language model proposes it.
struct ToolRelation {
  std::string From;
  std::string To;
  std::string Type;
  std::string Reason;

  bool operator==(const ToolRelation&) const = default;
};

// A directed edge with the type its weight reads back as.
struct Edge {
  std::string From;
  std::string To;
  std::string Type;
};

// A neighbour with the type of the edge leading to it.
struct Neighbor {
  ToolMeta Tool;
  std::string Type;
};

class ToolGraph {
 public:
  // An empty graph kept in the file at graphPath (taken as it is).
  explicit ToolGraph(std::string graphPath);

  // Replaces the content with the graph file's. A missing file is no
  // error and changes nothing; an unreadable or unparsable one changes
  // nothing, fails, and is moved aside to "<path>.corrupt" by the next
  // Save instead of being overwritten. Bad vertices and edges are skipped
  // with a warning line each.
  Status Load();
  // Writes the whole graph (vertices and edges sorted) to "<path>.tmp",
  // flushes it and renames it over the graph file.
  Status Save();

  // Stores the record under its FullName (replacing an earlier one; the
  // tool's edges stay) and makes the tool a vertex.
  void AddTool(ToolMeta meta);
  // Adds the edge from -> to with the type's weight. Dropped silently when
  // either tool is not a vertex, when from == to, or when that ordered
  // pair already has an edge. The reason is not stored.
  void AddRelation(const std::string& from, const std::string& to, std::string_view relType,
                   std::string_view reason);

  // Copies of the records of the targets of the tool's outgoing edges, only
  // of edges whose derived type equals relType when relType is not empty.
  // In target name order.
  std::vector<ToolMeta> GetNeighbors(const std::string& toolName, std::string_view relType) const;
  // The same over every type, each with its edge's type.
  std::vector<Neighbor> GetNeighborsWithTypes(const std::string& toolName) const;
  // Copies of the records whose Domain equals domain under Unicode case
  // folding (whole text), in name order.
  std::vector<ToolMeta> SearchByDomain(std::string_view domain) const;
  // Copies of all records, in name order.
  std::vector<ToolMeta> GetAllTools() const;
  std::optional<ToolMeta> GetToolMeta(const std::string& toolName) const;
  // The derived type of the edge from -> to (direction matters), or "".
  std::string getEdgeTypeBetween(const std::string& from, const std::string& to) const;

  std::size_t ToolCount() const;
  std::size_t EdgeCount() const;
  // Every edge, by source then target name.
  std::vector<Edge> Edges() const;
  const std::string& GraphPath() const { return graphPath_; }

 private:
  const std::string graphPath_;  // constant after construction

  std::mutex saveMu_;
  // Guarded by saveMu_: the file at graphPath_ could not be read or parsed
  // by the last Load and has not been moved aside yet.
  bool unreadable_ = false;

  mutable std::shared_mutex mu_;
  // Guarded by mu_: vertex -> (target -> weight). Every vertex has a key.
  std::map<std::string, std::map<std::string, int>> g_;
  // Guarded by mu_: the vertex records.
  std::map<std::string, ToolMeta> meta_;
};

// The graph file's location: the settings' graph_path with "~" expanded,
// or ~/.zorvel/graph.json (relative to the working directory when the home
// directory is unknown).
std::string GraphPathFor(const config::LLMConfig& cfg);

// An empty graph at GraphPathFor(cfg); nothing is read.
std::shared_ptr<ToolGraph> NewToolGraph(const config::LLMConfig& cfg);

}  // namespace zorvel::search
