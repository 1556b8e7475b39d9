/*
 * Turns request parameters into calls on the manager's model client, tool graph, local index and
 * event bus, and their results into JSON. A search tries its sources in a fixed order and stops at
 * the first that finds something, while a question needs the model and the graph together. A graph
 * build feeds the cached tools to the model and fills the graph that later searches, questions and
 * graph queries read. Build calls share g_builds; the other handlers keep their working state in
 * locals.
 */
#include "daemon/methods/search_methods.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <set>

#include "base/log.h"
#include "base/text.h"
#include "daemon/eventbus_client.h"
#include "daemon/eventbus_host.h"
#include "daemon/ipc_server.h"
#include "daemon/lifecycle/lifecycle_manager.h"
#include "daemon/methods/find_methods.h"
#include "daemon/methods/method_params.h"
#include "daemon/methods/progress_notes.h"
#include "daemon/search/graph_build.h"
#include "daemon/search/llm_client.h"
#include "daemon/search/local_index.h"
#include "daemon/search/recall.h"
#include "daemon/search/tool_graph.h"

namespace zorvel::daemon {
namespace {

constexpr int kDefaultSearchTopK = 10;

const char kLLMNotEnabledAsk[] = "LLM not enabled. Run 'zorvel config set llm.enabled=true' first";
const char kLLMNotEnabledBuild[] = "LLM not enabled. Add llm config to ~/.zorvel/zorvel.yml";
const char kLLMNotEnabled[] = "LLM not enabled";

// One graph build at a time: a build asked for while one runs shares that
// run's outcome rather than start another pass over a model that may be
// failing.
search::SharedBuild g_builds;

Status checkQuery(const std::string& query) {
  if (query.empty()) return Fail(Error("query is required"));
  return search::CheckQueryLength(query);
}

// The current time, RFC 3339 with seconds and the local offset (Z for UTC).
std::string nowRFC3339() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct tm local {};
  // The re-entrant form, because handlers run at the same time and plain localtime may hand every
  // thread the same static buffer.
  localtime_r(&t, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = buf;
  long off = local.tm_gmtoff;
  if (off == 0) return out + "Z";
  const char sign = off < 0 ? '-' : '+';
  // The sign is taken before the offset is made positive, since / and % of a negative number would
  // give negative parts. An offset of -12600 seconds becomes "-03:30": 12600 / 3600 is 3, and the
  // remaining 1800 seconds are 30 minutes.
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

// A missing key or a value that is not a string reads as "", so a cached tool without a
// description still takes part in a build.
std::string jsonText(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<std::vector<search::SearchResult>> searchByAnySource(LifecycleManager& lm,
                                                            std::string_view query, int topK,
                                                            float semanticRatio,
                                                            float scoreThreshold) {
  // Without a finder, an empty event-bus list is returned as the answer, and having no source at
  // all is an error.
  ZV_ASSIGN_OR_RETURN(auto answer, SearchWithSource(lm, query, topK, semanticRatio,
                                                    scoreThreshold, /*finder=*/nullptr));
  return std::move(answer.Results);
}

// Each source returns at once when it has results and otherwise falls through to the next, so the
// order of the blocks is the order of preference. A source that is null is skipped in the same
// way.
Result<SearchAnswer> SearchWithSource(LifecycleManager& lm, std::string_view query, int topK,
                                      float semanticRatio, float scoreThreshold,
                                      ToolFinder* finder) {
  const auto llm = lm.GetLLM();
  const auto graph = lm.GetGraph();
  const auto index = lm.GetIndex();
  const auto eventbus = lm.GetEventBus();
  // With a model the same index may be asked twice: if the model-backed search comes back empty,
  // the plain keyword search below still gets its turn.
  if (index && llm) {
    auto results = index->SmartSearch(search::LLMContext::ForRequest(), query, topK);
    if (!results.empty()) return SearchAnswer{std::move(results), "llm"};
  }
  if (index) {
    auto results = index->Search(query, topK);
    if (!results.empty()) return SearchAnswer{std::move(results), "index"};
  }
  if (graph) {
    auto results = search::searchFromGraph(*graph, query, topK);
    if (!results.empty()) return SearchAnswer{std::move(results), "graph"};
  }
  if (eventbus) {
    const config::ZorvelConfig cfg = lm.Settings();
    const config::EventBusConfig ebc = cfg.EventBus.value_or(config::EventBusConfig{});
    eventbus::RetrieveOptions opts;
    opts.top_k = topK;
    // A ratio above zero in the request wins over the settings, and zero or less counts as not
    // given. A request of 0 with 0.7 in the settings uses 0.7; a request of -1 with 0 in the
    // settings uses 0.
    opts.semantic_ratio =
        semanticRatio > 0 ? semanticRatio : (ebc.SemanticRatio > 0 ? ebc.SemanticRatio : 0);
    opts.score_threshold = scoreThreshold > 0 ? scoreThreshold : 0;
    auto hits = eventbus->RetrieveTools(std::nullopt, BusIndexName(ebc), std::string(query), &opts);
    if (!hits) return Fail(hits.error().Wrap("search failed"));
    std::vector<search::SearchResult> out;
    for (auto& h : *hits) {
      out.push_back({std::move(h.document_id), h.score, std::move(h.content), std::move(h.fields)});
    }
    // An empty list from the bus is final only when there is no finder to try next.
    if (!out.empty() || finder == nullptr) return SearchAnswer{std::move(out), "eventbus"};
  }
  // The limit is raised to at least 1 before the cast, because a negative topK would turn into a
  // huge unsigned number.
  if (finder != nullptr) {
    // The model-free finder ranks every known tool, running or cached.
    ZV_ASSIGN_OR_RETURN(auto found,
                        finder->Find(query, static_cast<std::size_t>(std::max(topK, 1))));
    SearchAnswer answer{{}, "finder"};
    for (auto& f : found) {
      search::SearchResult r;
      r.DocumentId = f.Tool.Server + "." + f.Tool.Name;
      r.Score = static_cast<float>(f.Score);
      r.Content = std::move(f.Tool.Description);
      r.Fields["server"] = f.Tool.Server;
      answer.Results.push_back(std::move(r));
    }
    return answer;
  }
  // Reached only without an event bus and without a finder. An existing local source that found
  // nothing makes this an empty success, not an error; when both exist, the index is the one
  // named.
  if (index) return SearchAnswer{{}, "index"};
  if (graph) return SearchAnswer{{}, "graph"};
  return Fail(Error("search not available. Enable LLM or EventBus in config"));
}

// The reads are chained, so the first bad member's error is the one returned and later members are
// left unread. The default is applied only after all of them succeed: a top_k of -3 becomes 10,
// while 25 stays.
Status ReadSearchRequest(const ParamsObject& p, SearchRequest* out) {
  Status st = p.Get("query", &out->Query);
  if (st) st = p.GetInt32("top_k", &out->TopK);
  if (st) st = p.GetFloat32("semantic_ratio", &out->SemanticRatio);
  if (st) st = p.GetFloat32("score_threshold", &out->ScoreThreshold);
  if (st && out->TopK <= 0) out->TopK = kDefaultSearchTopK;
  return st;
}

Result<base::Json> handleSearch(LifecycleManager& lm, std::string_view params) {
  constexpr std::string_view kRecord = "SearchParams";
  auto p = ParamsObject::Parse(params, kRecord);
  if (!p) return Fail(InvalidParams(p.error()));
  SearchRequest r;
  if (auto st = ReadSearchRequest(*p, &r); !st) return Fail(InvalidParams(st.error()));
  ZV_TRY(checkQuery(r.Query));
  ZV_ASSIGN_OR_RETURN(auto results,
                      searchByAnySource(lm, r.Query, r.TopK, r.SemanticRatio, r.ScoreThreshold));
  base::Json out = base::Json::array();
  for (const auto& r : results) out.push_back(search::SearchResultToJson(r));
  return out;
}

Result<base::Json> handleAsk(LifecycleManager& lm, std::string_view params) {
  constexpr std::string_view kRecord = "AskRequest";
  auto p = ParamsObject::Parse(params, kRecord);
  if (!p) return Fail(InvalidParams(p.error()));
  std::string query;
  // Unlike in "search", no default is filled in here: a topK of 0 goes on to search::Ask as it is.
  int topK = 0;
  bool skipLLM = false;
  Status st = p->Get("query", &query);
  if (st) st = p->GetInt32("top_k", &topK);
  if (st) st = p->Get("skip_llm", &skipLLM);
  if (!st) return Fail(InvalidParams(st.error()));
  ZV_TRY(checkQuery(query));
  const auto llm = lm.GetLLM();
  const auto graph = lm.GetGraph();
  const auto index = lm.GetIndex();
  // The index is not required: it is handed to search::Ask even when null.
  if (!llm || !graph) return Fail(Error(kLLMNotEnabledAsk));
  const search::AskResult result =
      search::Ask(search::LLMContext::ForRequest(), *llm, graph, index, query, topK, skipLLM);
  return search::AskResultToJson(result);
}

Result<base::Json> handleGraphBuild(LifecycleManager& lm, std::string_view params,
                                    const std::function<bool()>& callerGone,
                                    const ProgressNotes::Notify& notify) {
  // These checks come before the shared build, so a caller gets its own error here even while
  // another caller's build is running.
  const auto llm = lm.GetLLM();
  const auto graph = lm.GetGraph();
  const auto index = lm.GetIndex();
  if (!llm || !graph) return Fail(Error(kLLMNotEnabledBuild));
  const auto cache = lm.GetCache();
  if (!cache) return Fail(Error("cache not enabled"));

  // The lambda holds this frame's locals and params by reference, so a run must not outlast the
  // handler call that supplied it.
  return g_builds.Do(callerGone, [&](const std::function<bool()>& abandoned)
                                     -> Result<base::Json> {
    std::vector<std::string> servers;
    for (const auto& [name, entry] : cache->GetIndex().Servers) servers.push_back(name);
    if (servers.empty()) return Fail(Error("no servers cached. Run 'zorvel load' first"));

    // Servers in name order (the cache index is sorted), tools in cache order.
    std::vector<search::BuildTool> tools;
    for (const std::string& server : servers) {
      auto cached = cache->Get(server);
      // A server listed in the index may have no entry to read by now; it is skipped and the
      // others are still analysed.
      if (!cached) continue;
      for (const base::Json& tool : cached->Tools) {
        tools.push_back({server, jsonText(tool, "name"), jsonText(tool, "description")});
      }
    }
    search::LLMContext ctx;
    // The run watches the shared build's own signal rather than this call's callerGone, because
    // other callers may still be waiting for the outcome after this one has left.
    ctx.abandoned = abandoned;
    // Only the caller that started the run hears of its progress.
    ProgressNotes progress(WantsProgress(params) ? notify : ProgressNotes::Notify(), 0);
    // On failure this returns from the lambda, and the destructor of progress joins the sender, so
    // notify is not called after that. The total was given as 0 above, so the first note waits for
    // the first Set.
    ZV_ASSIGN_OR_RETURN(
        const int64_t analyzed,
        search::BuildGraph(ctx, *llm, *graph, index.get(), tools,
                           [&](int64_t done, int64_t total, const std::string& current) {
                             progress.Set(done, total, current);
                           }));
    // Joins the sender, so the last state has been offered to notify before the result is put
    // together.
    progress.Close();
    base::Json out = base::Json::object();
    out["status"] = "ok";
    out["tools_analyzed"] = analyzed;
    // Both counts cover the whole graph, not just this run: a second build over 12 known tools can
    // report 0 analysed and still 12 vertices.
    out["vertices"] = static_cast<int64_t>(graph->ToolCount());
    out["edges"] = static_cast<int64_t>(graph->EdgeCount());
    return out;
  });
}

Result<base::Json> handleGraphShow(LifecycleManager& lm, std::string_view /*params*/) {
  const auto graph = lm.GetGraph();
  if (!graph) return Fail(Error(kLLMNotEnabled));
  const auto tools = graph->GetAllTools();
  // The set lists each domain once and in sorted order. Tools with the domains "b", "a", "" and
  // "a" give 4 vertices and the domains "a" and "b".
  std::set<std::string> domains;
  for (const auto& t : tools) {
    if (!t.Domain.empty()) domains.insert(t.Domain);
  }
  base::Json out = base::Json::object();
  out["status"] = "ok";
  out["vertices"] = static_cast<int64_t>(tools.size());
  // Tools and edges are read in separate calls, so a build running meanwhile may show in one
  // number and not yet in the other.
  out["edges"] = static_cast<int64_t>(graph->EdgeCount());
  out["domains"] = base::Json::array();
  for (const auto& d : domains) out["domains"].push_back(d);
  // The time of this reply; it is not read from the graph.
  out["updated"] = nowRFC3339();
  return out;
}

Result<base::Json> handleGraphNeighbors(LifecycleManager& lm, std::string_view params) {
  auto p = ParamsObject::Parse(params, "GraphNeighborsParams");
  if (!p) return Fail(InvalidParams(p.error()));
  std::string tool;
  // Parameters are checked before the graph, so malformed ones are reported as such even when no
  // graph exists.
  if (auto st = p->Get("tool", &tool); !st) return Fail(InvalidParams(st.error()));
  const auto graph = lm.GetGraph();
  if (!graph) return Fail(Error(kLLMNotEnabled));
  base::Json neighbors = base::Json::array();
  for (const auto& n : graph->GetNeighborsWithTypes(tool)) {
    base::Json j = base::Json::object();
    j["name"] = n.Tool.FullName;
    j["description"] = n.Tool.Description;
    j["domain"] = n.Tool.Domain;
    j["type"] = n.Type;
    neighbors.push_back(std::move(j));
  }
  base::Json out = base::Json::object();
  out["status"] = "ok";
  out["neighbors"] = std::move(neighbors);
  return out;
}

// Has no error path: a missing companion shows as false with a count of 0. llm_enabled comes from
// the settings and has_llm from the client the manager holds, so the two can differ, which helps
// to tell a disabled model from one that is not set up.
base::Json handleDebugStatus(LifecycleManager& lm) {
  const auto llm = lm.GetLLM();
  const auto graph = lm.GetGraph();
  const auto index = lm.GetIndex();
  const auto cfg = lm.Settings();
  base::Json out = base::Json::object();
  out["has_llm"] = llm != nullptr;
  out["has_graph"] = graph != nullptr;
  out["graph_tools"] = graph ? static_cast<int64_t>(graph->ToolCount()) : 0;
  out["has_index"] = index != nullptr;
  out["index_tools"] = index ? static_cast<int64_t>(index->Count()) : 0;
  out["llm_enabled"] = cfg.LLM && cfg.LLM->Enabled;
  return out;
}

// The handlers keep lm by reference, so the manager must outlive every call the server can still
// make to them.
void RegisterSearchMethods(IPCServer& server, LifecycleManager& lm) {
  server.RegisterMethod("search",
                        [&lm](std::string_view p) { return ToHandlerResult(handleSearch(lm, p)); });
  server.RegisterMethod("ask",
                        [&lm](std::string_view p) { return ToHandlerResult(handleAsk(lm, p)); });
  // Registered as a call method because the build needs the caller's connection state and its
  // notification writer, which the plain form does not pass.
  server.RegisterCallMethod("graph.build", [&lm](std::string_view p, const IPCServer::Call& call) {
    return ToHandlerResult(handleGraphBuild(lm, p, call.CallerGone, call.Notify));
  });
  server.RegisterMethod(
      "graph.show", [&lm](std::string_view p) { return ToHandlerResult(handleGraphShow(lm, p)); });
  server.RegisterMethod("graph.neighbors", [&lm](std::string_view p) {
    return ToHandlerResult(handleGraphNeighbors(lm, p));
  });
  // Wrapped directly, since handleDebugStatus returns plain JSON and not a Result.
  server.RegisterMethod("debug.status", [&lm](std::string_view) {
    return Result<std::optional<base::Json>>(handleDebugStatus(lm));
  });
}

}  // namespace zorvel::daemon
