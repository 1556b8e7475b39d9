// The tool finder: the "find" method of the IPC (and of the MCP face's
// discover surface) ranks every tool of the catalogue, running or cached,
// with the full-text index of search/find_index.h. The index is rebuilt
// when the catalogue has changed since the last query.
// Thread-safety: ToolFinder may be used from any thread; a rebuild swaps
// in a new immutable index, so searches in flight keep the old one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "config/profiles.h"
#include "daemon/methods/tool_catalogue.h"
#include "errors/errors.h"

namespace zorvel::search {
class FindIndex;
}

namespace zorvel::daemon {

class IPCServer;
class LifecycleManager;

struct FoundTool {
  CatalogueTool Tool;
  double Score = 0;
};

class ToolFinder {
 public:
  explicit ToolFinder(LifecycleManager& lm) : lm_(lm) {}
  // The best topK tools for the query, best first. With rerank, the
  // language model orders the best kRerankCandidates first (failing at
  // once without a model; keeping the finder's order when the model
  // fails); no lock is held while it is asked. profile (may be null)
  // keeps only its tools, before the best are cut.
  Result<std::vector<FoundTool>> Find(std::string_view query, std::size_t topK, bool rerank = false,
                                      const config::Profile* profile = nullptr);
  static constexpr std::size_t kRerankCandidates = 30;
  LifecycleManager& Manager() const { return lm_; }

 private:
  struct Built {
    uint64_t Signature = 0;
    std::vector<CatalogueTool> Tools;
    std::shared_ptr<const search::FindIndex> Index;
  };
  LifecycleManager& lm_;
  std::mutex mu_;                       // guards built_; never held while the catalogue is read
  std::shared_ptr<const Built> built_;  // guarded by mu_
};

// params {"query": text, "top_k": n (default 10), "rerank": bool,
// "profile": name} ->
// {"results": [{"name": "server.tool", "server", "tool", "description",
// "inputSchema", "score"}]}.
Result<base::Json> handleFind(ToolFinder& finder, std::string_view params);

void RegisterFindMethods(IPCServer& server, ToolFinder& finder);

}  // namespace zorvel::daemon
