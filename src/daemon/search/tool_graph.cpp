/*
 * Keeps the tool graph in two maps, one of records and one of weighted edges, and moves it to and
 * from a JSON file. Load parses and checks the file before it touches the maps, then fills
 * vertices first, because an edge is accepted only between known vertices. Save copies the maps
 * into a JSON tree under the shared lock and does the file work after releasing it. A failed Load
 * leaves a flag that makes the next Save set the old file aside. Edges hold only a weight, so
 * relation types pass through getEdgeWeight on the way in and getEdgeType on the way out.
 */
#include "daemon/search/tool_graph.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "config/files.h"
#include "daemon/search/unicode_text.h"

namespace zorvel::search {
namespace {

constexpr char kCorruptSuffix[] = ".corrupt";

// Writes data to path (0644) and flushes it to disk, so the rename that
// follows never exposes a half-written file after a crash.
Status writeSyncedFile(const std::string& path, const std::string& data) {
  return config::WriteSyncedFile(path, data, 0644);
}

// Makes a rename in dir durable; a failure only loses durability.
void syncDir(const std::string& dir) {
  // The rename changes the directory's entries, which flushing the file alone does not cover, so
  // the directory is flushed too.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Gives an empty text for a missing or non-text member, so an edge without a type gets weight 1 in
// Load instead of being rejected.
std::string textOr(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

int getEdgeWeight(std::string_view relType) {
  if (relType == kPairWith) return 10;
  if (relType == kExtends) return 8;
  if (relType == kRequires) return 6;
  if (relType == kAlternativeTo) return 5;
  if (relType == kRelatedTo) return 3;
  return 1;
}

// The thresholds also place weights that getEdgeWeight never produces: 9 reads as extends, 7 as
// requires. The round trip is lossy for unknown types: "depends_on" is stored as 1, saved as
// "related_to", and comes back from the file as 3.
std::string getEdgeType(int weight) {
  if (weight >= 10) return std::string(kPairWith);
  if (weight >= 8) return std::string(kExtends);
  if (weight >= 6) return std::string(kRequires);
  if (weight == 5) return std::string(kAlternativeTo);
  return std::string(kRelatedTo);
}

ToolGraph::ToolGraph(std::string graphPath) : graphPath_(std::move(graphPath)) {}

std::string GraphPathFor(const config::LLMConfig& cfg) {
  if (!cfg.GraphPath.empty()) return config::expandTilde(cfg.GraphPath);
  auto home = config::UserHomeDir();
  if (!home) return config::JoinPath(".zorvel", "graph.json");
  return config::JoinPath(*home, ".zorvel", "graph.json");
}

std::shared_ptr<ToolGraph> NewToolGraph(const config::LLMConfig& cfg) {
  return std::make_shared<ToolGraph>(GraphPathFor(cfg));
}

Status ToolGraph::Load() {
  std::lock_guard save(saveMu_);
  struct stat st {};
  // Only ENOENT counts as a missing file. Other stat failures go on to the read below, which
  // reports them and sets the flag.
  if (::stat(graphPath_.c_str(), &st) != 0 && errno == ENOENT) {
    unreadable_ = false;
    return {};
  }
  auto text = config::ReadWholeFile(graphPath_);
  if (!text) {
    unreadable_ = true;
    return Fail(text.error().Wrap("failed to read graph file"));
  }
  auto parsed = base::ParseJSON(*text);
  // Only a wrong shape is an error here; an absent or null vertices or edges member passes and is
  // read as empty further down.
  Status shape;
  if (parsed && !parsed->is_object()) {
    shape = Fail(Error("not a JSON object"));
  } else if (parsed) {
    auto v = parsed->find("vertices");
    auto e = parsed->find("edges");
    if (v != parsed->end() && !v->is_null() && !v->is_object()) {
      shape = Fail(Error("vertices is not an object"));
    } else if (e != parsed->end() && !e->is_null() && !e->is_array()) {
      shape = Fail(Error("edges is not an array"));
    }
  }
  if (!parsed || !shape) {
    unreadable_ = true;
    return Fail((parsed ? shape.error() : parsed.error()).Wrap("failed to parse graph file"));
  }
  unreadable_ = false;

  static const base::Json kNone = base::Json::object();
  const base::Json& vertices = parsed->contains("vertices") && parsed->at("vertices").is_object()
                                   ? parsed->at("vertices")
                                   : kNone;
  static const base::Json kNoEdges = base::Json::array();
  const base::Json& edges =
      parsed->contains("edges") && parsed->at("edges").is_array() ? parsed->at("edges") : kNoEdges;

  // Warnings are written after the lock is released.
  std::vector<std::string> warnings;
  // Held from the clearing to the last edge, so readers see either the old graph or the complete
  // new one.
  std::unique_lock lock(mu_);
  g_.clear();
  meta_.clear();
  for (const auto& [key, value] : vertices.items()) {
    auto meta = ToolMetaFromJson(value);
    if (!meta) {
      warnings.push_back(
          fmt::format("Warning: failed to add vertex {}: {}", key, meta.error().Text()));
      continue;
    }
    // The member's key is the record's identity; a hand-edited file may
    // leave "full_name" out or disagree with it.
    meta->FullName = key;
    meta_.insert_or_assign(key, std::move(*meta));
    g_.try_emplace(key);
  }
  for (const auto& edge : edges) {
    const bool shaped = edge.is_object() && edge.contains("from") && edge.at("from").is_string() &&
                        edge.contains("to") && edge.at("to").is_string();
    const std::string from = edge.is_object() ? textOr(edge, "from") : "";
    const std::string to = edge.is_object() ? textOr(edge, "to") : "";
    std::string problem;
    // The checks run in this order because the last one is also the insertion: g_[from] is reached
    // only for a known source, so it cannot create a vertex. For a repeated pair the first edge in
    // the file wins.
    if (!shaped) {
      problem = "not an object with texts from and to";
    } else if (!g_.contains(from)) {
      problem = fmt::format("source vertex {} not found", from);
    } else if (!g_.contains(to)) {
      problem = fmt::format("target vertex {} not found", to);
    } else if (from == to) {
      problem = "self-relation";
    } else if (!g_[from].try_emplace(to, getEdgeWeight(textOr(edge, "type"))).second) {
      problem = "edge already exists";
    }
    if (!problem.empty()) {
      warnings.push_back(
          fmt::format("Warning: failed to add edge {} -> {}: {}", from, to, problem));
    }
  }
  lock.unlock();
  for (const auto& w : warnings) base::LogLine(w);
  // These are the counts in the file, including entries skipped with a warning, so they can exceed
  // ToolCount and EdgeCount.
  base::Logf("Loaded tool graph: {} vertices, {} edges", vertices.size(), edges.size());
  return {};
}

Status ToolGraph::Save() {
  // Held to the end, so two saves cannot share the temporary file, and an older snapshot cannot
  // replace a newer one.
  std::lock_guard save(saveMu_);
  base::Json data = base::Json::object();
  data["version"] = 1;
  data["updated"] = base::FormatRFC3339Nano(std::chrono::system_clock::now());
  {
    // One shared lock covers both maps, so the vertices and edges written belong to the same
    // state. It ends before the slow disk work, which therefore does not hold up AddTool.
    std::shared_lock lock(mu_);
    base::Json vertices = base::Json::object();
    for (const auto& [name, meta] : meta_) vertices[name] = ToolMetaToJson(meta);
    base::Json edges = base::Json::array();
    for (const auto& [from, targets] : g_) {
      for (const auto& [to, weight] : targets) {
        base::Json e = base::Json::object();
        e["from"] = from;
        e["to"] = to;
        e["type"] = getEdgeType(weight);
        edges.push_back(std::move(e));
      }
    }
    data["vertices"] = std::move(vertices);
    data["edges"] = std::move(edges);
  }

  const std::string dir = config::DirName(graphPath_);
  if (auto st = config::MakeDirs(dir, 0755); !st) {
    return Fail(st.error().Wrap("failed to create directory"));
  }
  auto text = base::EncodeJSON(data, base::JsonStyle{.indent = 2});
  if (!text) return Fail(text.error().Wrap("failed to marshal graph"));
  const std::string tmp = graphPath_ + ".tmp";
  // Covers the early returns below; Renamed() is called once the temporary name is gone.
  config::TmpFileRemover remover(tmp);
  if (auto st = writeSyncedFile(tmp, *text); !st) {
    return Fail(st.error().Wrap("failed to write graph file"));
  }
  // Comes after the new text is safely written, so a failed write leaves the unreadable file where
  // it was. ENOENT is accepted because a file that has vanished needs no keeping.
  if (unreadable_) {
    // Keep what could not be read for the user instead of overwriting it.
    const std::string aside = graphPath_ + kCorruptSuffix;
    if (::rename(graphPath_.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
      return Fail(config::SystemError("rename", graphPath_, errno)
                      .Wrap("failed to move unreadable graph file aside"));
    }
    base::Logf("Warning: graph file {} could not be read; moved it to {}", graphPath_, aside);
    // Cleared before the final rename: if that fails, the old file has already been moved, and the
    // next Save must not move whatever is then at the path over the kept copy.
    unreadable_ = false;
  }
  if (::rename(tmp.c_str(), graphPath_.c_str()) != 0) {
    return Fail(config::SystemError("rename", tmp, errno).Wrap("failed to rename graph file"));
  }
  remover.Renamed();
  syncDir(dir);
  return {};
}

void ToolGraph::AddTool(ToolMeta meta) {
  std::unique_lock lock(mu_);
  // Leaves the edges of an existing vertex alone, which is why replacing a record keeps its
  // relations.
  g_.try_emplace(meta.FullName);
  // The key is a separate copy because the record, FullName included, is moved from in the same
  // call.
  std::string key = meta.FullName;
  meta_.insert_or_assign(std::move(key), std::move(meta));
}

void ToolGraph::AddRelation(const std::string& from, const std::string& to,
                            std::string_view relType, std::string_view /*reason*/) {
  if (from == to) return;
  std::unique_lock lock(mu_);
  // Looked up with find, since operator[] would turn an unknown source into a vertex without a
  // record.
  auto it = g_.find(from);
  if (it == g_.end() || !g_.contains(to)) return;
  it->second.try_emplace(to, getEdgeWeight(relType));
}

std::vector<Neighbor> ToolGraph::GetNeighborsWithTypes(const std::string& toolName) const {
  std::shared_lock lock(mu_);
  std::vector<Neighbor> out;
  auto it = g_.find(toolName);
  if (it == g_.end()) return out;
  for (const auto& [to, weight] : it->second) {
    auto m = meta_.find(to);
    if (m == meta_.end()) continue;
    out.push_back(Neighbor{m->second, getEdgeType(weight)});
  }
  return out;
}

std::vector<ToolMeta> ToolGraph::GetNeighbors(const std::string& toolName,
                                              std::string_view relType) const {
  std::vector<ToolMeta> out;
  // Takes no lock itself: the callee locks mu_, and a std::shared_mutex must not be locked again
  // by a thread that holds it. Since relType is compared with the derived type, asking for
  // "depends_on" finds nothing even if an edge was added under that name.
  for (auto& n : GetNeighborsWithTypes(toolName)) {
    if (relType.empty() || n.Type == relType) out.push_back(std::move(n.Tool));
  }
  return out;
}

// Scans all records and folds each domain on every call. An empty domain matches the records that
// have none; SmartSearch calls this only with a non-empty one.
std::vector<ToolMeta> ToolGraph::SearchByDomain(std::string_view domain) const {
  const std::string folded = FoldCase(domain);
  std::shared_lock lock(mu_);
  std::vector<ToolMeta> out;
  for (const auto& [name, meta] : meta_) {
    if (FoldCase(meta.Domain) == folded) out.push_back(meta);
  }
  return out;
}

std::vector<ToolMeta> ToolGraph::GetAllTools() const {
  std::shared_lock lock(mu_);
  std::vector<ToolMeta> out;
  out.reserve(meta_.size());
  for (const auto& [name, meta] : meta_) out.push_back(meta);
  return out;
}

std::optional<ToolMeta> ToolGraph::GetToolMeta(const std::string& toolName) const {
  std::shared_lock lock(mu_);
  auto it = meta_.find(toolName);
  if (it == meta_.end()) return std::nullopt;
  return it->second;
}

std::string ToolGraph::getEdgeTypeBetween(const std::string& from, const std::string& to) const {
  std::shared_lock lock(mu_);
  auto it = g_.find(from);
  if (it == g_.end()) return "";
  auto e = it->second.find(to);
  if (e == it->second.end()) return "";
  return getEdgeType(e->second);
}

std::size_t ToolGraph::ToolCount() const {
  std::shared_lock lock(mu_);
  return meta_.size();
}

std::size_t ToolGraph::EdgeCount() const {
  std::shared_lock lock(mu_);
  std::size_t n = 0;
  // Counts ordered pairs, so a -> b and b -> a are two edges.
  for (const auto& [from, targets] : g_) n += targets.size();
  return n;
}

std::vector<Edge> ToolGraph::Edges() const {
  std::shared_lock lock(mu_);
  std::vector<Edge> out;
  for (const auto& [from, targets] : g_) {
    for (const auto& [to, weight] : targets) out.push_back({from, to, getEdgeType(weight)});
  }
  return out;
}

}  // namespace zorvel::search
