// The search and assistant methods of the IPC: "search", "ask",
// "graph.build", "graph.show", "graph.neighbors" and "debug.status".
// searchByAnySource and handleAsk also serve the gateway.
//
// Thread-safety: the handlers run concurrently on connection threads. Each
// reads the manager's language-model companions once, at its start, and
// works with those (shared-owned) for the whole request, so a settings
// change meanwhile affects only later requests. graph.build runs one at a
// time, and a build asked for meanwhile shares its outcome; no lock is held
// across a language-model call.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "daemon/methods/progress_notes.h"
#include "daemon/search/search_result.h"
#include "errors/errors.h"

namespace zorvel::daemon {

class IPCServer;
class LifecycleManager;
class ParamsObject;
class ToolFinder;

void RegisterSearchMethods(IPCServer& server, LifecycleManager& lm);

// The first non-empty list of the local sources (smart search, keyword
// index, graph scoring) and the event-bus retrieval, in that order. Local
// sources that found nothing give an empty list; without any source the
// call fails with "search not available. Enable LLM or EventBus in config".
Result<std::vector<search::SearchResult>> searchByAnySource(LifecycleManager& lm,
                                                            std::string_view query, int topK,
                                                            float semanticRatio,
                                                            float scoreThreshold);

// What answered a search: "llm" (the local index with the model), "index",
// "graph", "eventbus" or "finder" (the model-free full-text finder).
struct SearchAnswer {
  std::vector<search::SearchResult> Results;
  std::string Source;
};
// searchByAnySource, naming the source that answered. With a finder, the
// finder answers where the other sources leave the caller with nothing:
// none of them exists, or those that exist found nothing. An event-bus
// failure stays a failure.
Result<SearchAnswer> SearchWithSource(LifecycleManager& lm, std::string_view query, int topK,
                                      float semanticRatio, float scoreThreshold,
                                      ToolFinder* finder);

// The "search" parameters, read the same way by the IPC method and the
// gateway: 32-bit fields, a top_k of zero or less meaning 10.
struct SearchRequest {
  std::string Query;
  int TopK = 0;
  float SemanticRatio = 0;
  float ScoreThreshold = 0;
};
Status ReadSearchRequest(const ParamsObject& p, SearchRequest* out);

Result<base::Json> handleSearch(LifecycleManager& lm, std::string_view params);
Result<base::Json> handleAsk(LifecycleManager& lm, std::string_view params);
// callerGone (may be empty) turns true once the caller has gone: the build
// stops then, unless another caller waits for its outcome. notify (may be
// empty) gets the tools analysed of the total when params hold
// "progress": true and this call starts the run.
Result<base::Json> handleGraphBuild(LifecycleManager& lm, std::string_view params,
                                    const std::function<bool()>& callerGone = {},
                                    const ProgressNotes::Notify& notify = {});
Result<base::Json> handleGraphShow(LifecycleManager& lm, std::string_view params);
Result<base::Json> handleGraphNeighbors(LifecycleManager& lm, std::string_view params);
base::Json handleDebugStatus(LifecycleManager& lm);

}  // namespace zorvel::daemon
