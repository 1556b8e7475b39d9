/*
 * Answers "find" requests by ranking the catalogue's unblocked tools against a query. handleFind
 * decodes and bounds the parameters, resolves the profile and turns the hits into JSON;
 * ToolFinder::Find does the search between. Find reads the catalogue on each call, hashes it, and
 * reuses the shared index if the hash matches, otherwise builds a new one. Hits are then filtered
 * by profile, optionally reordered by the language model, and cut to the requested number.
 */
#include "daemon/methods/find_methods.h"

#include <algorithm>

#include "daemon/ipc_server.h"
#include "daemon/lifecycle/lifecycle_manager.h"
#include "daemon/methods/method_params.h"
#include "daemon/methods/profile_param.h"
#include "daemon/search/find_index.h"
#include "daemon/search/llm_client.h"

namespace zorvel::daemon {
namespace {

constexpr int64_t kDefaultTopK = 10;
constexpr char kRerankNeedsLLM[] = "LLM not enabled. Run 'zorvel config set llm.enabled=true' first";
constexpr int64_t kMaxTopK = 1000;

// FNV-1a over what the index is built from.
uint64_t signatureOf(const std::vector<CatalogueTool>& tools) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::string_view s) {
    for (const unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    // The byte 0xff does not occur in UTF-8 text, so moving a letter across a field boundary
    // changes the input: "ab","c" and "a","bc" are mixed differently. The order of the tools
    // counts as well.
    h = (h ^ 0xff) * 1099511628211ull;  // field separator
  };
  for (const auto& t : tools) {
    mix(t.Server);
    mix(t.Name);
    mix(t.Description);
    mix(base::CompactJSON(t.Tool));  // the whole Tool object: results carry it
  }
  return h;
}

// The schema's top-level property names and their descriptions.
std::string schemaText(const base::Json& schema) {
  std::string out;
  if (!schema.is_object()) return out;
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object()) return out;
  for (auto it = props->begin(); it != props->end(); ++it) {
    // {"properties":{"path":{"description":"File to read"}}} gives "path File to read ".
    // Properties nested deeper are not visited.
    out += it.key();
    out += ' ';
    if (it->is_object()) {
      auto d = it->find("description");
      if (d != it->end() && d->is_string()) {
        out += d->get<std::string>();
        out += ' ';
      }
    }
  }
  return out;
}

}  // namespace

Result<std::vector<FoundTool>> ToolFinder::Find(std::string_view query, std::size_t topK,
                                                bool rerank, const config::Profile* profile) {
  std::shared_ptr<search::LLMClient> llm;
  if (rerank) {
    // Checked before the catalogue is read, so a rerank without a model fails early. The shared
    // pointer keeps the client alive until the call ends.
    llm = lm_.GetLLM();
    if (!llm) return Fail(Error(kRerankNeedsLLM));
  }
  ZV_ASSIGN_OR_RETURN(auto tools, BuildToolCatalogue(lm_));
  // Blocked tools go before hashing, so the signature, the documents and the stored tools describe
  // the same list, and blocking or unblocking a tool leads to a rebuild.
  std::erase_if(tools, [](const CatalogueTool& t) { return t.Blocked; });
  const uint64_t sig = signatureOf(tools);
  std::shared_ptr<const Built> built;
  {
    std::lock_guard lock(mu_);
    built = built_;
  }
  // Two threads may both find the index stale and build one. Each searches its own, and the last
  // to store it wins.
  if (!built || built->Signature != sig) {
    std::vector<search::FindDoc> docs;
    docs.reserve(tools.size());
    for (const auto& t : tools) {
      // Documents keep the order of tools, because hit.Doc is used below as a position in
      // built->Tools.
      docs.push_back({t.Server, t.Name, t.Description, schemaText(t.InputSchema)});
    }
    auto next = std::make_shared<Built>();
    next->Signature = sig;
    next->Index = std::make_shared<const search::FindIndex>(docs);
    next->Tools = std::move(tools);
    // Copied before next is moved into built_, so this call keeps its index even if another thread
    // replaces the shared one.
    built = next;
    std::lock_guard lock(mu_);
    built_ = std::move(next);
  }
  std::vector<FoundTool> out;
  // With rerank, topK 5 still gathers up to 30 hits for the model to choose from; topK 50 gathers
  // 50.
  const std::size_t wanted = rerank ? std::max(topK, kRerankCandidates) : topK;
  // A profile's tools may rank anywhere: every match is looked at.
  for (const auto& hit : built->Index->Search(query, profile ? built->Index->Size() : wanted)) {
    const CatalogueTool& t = built->Tools[hit.Doc];
    if (profile && !config::ProfileAllowsTool(*profile, t.Server, t.Name)) continue;
    out.push_back({t, hit.Score});
    if (out.size() >= wanted) break;
  }
  if (rerank && out.size() > 1) {
    // The model sees each candidate's full name and description, and
    // answers with their order; the rest keep the finder's.
    const std::size_t asked = std::min(out.size(), kRerankCandidates);
    std::vector<search::SearchResult> candidates;
    for (std::size_t i = 0; i < asked; ++i) {
      search::SearchResult r;
      r.DocumentId = out[i].Tool.Server + "." + out[i].Tool.Name;
      r.Score = static_cast<float>(out[i].Score);
      r.Content = out[i].Tool.Description;
      // Carries the position in out through the reranking, so a reordered result can be mapped
      // back to its full tool and finder score. The at() below throws if the field does not come
      // back.
      r.Fields["at"] = std::to_string(i);
      candidates.push_back(std::move(r));
    }
    std::vector<FoundTool> ordered;
    for (const auto& r : llm->RerankResults(search::LLMContext::Background(), query,
                                            std::move(candidates))) {
      ordered.push_back(out[std::stoul(r.Fields.at("at"))]);
    }
    // With 40 hits and topK 50, the model orders the first 30 and the other 10 follow unchanged.
    for (std::size_t i = asked; i < out.size(); ++i) ordered.push_back(out[i]);
    out = std::move(ordered);
  }
  if (out.size() > topK) out.resize(topK);
  return out;
}

Result<base::Json> handleFind(ToolFinder& finder, std::string_view params) {
  auto p = ParamsObject::Parse(params, "FindParams");
  if (!p) return Fail(InvalidParams(p.error()));
  std::string query;
  int64_t topK = kDefaultTopK;
  bool rerank = false;
  Status st = p->Get("query", &query);
  if (st) st = p->Get("top_k", &topK);
  if (st) st = p->Get("rerank", &rerank);
  if (!st) return Fail(InvalidParams(st.error()));
  if (query.find_first_not_of(" \t\r\n") == std::string::npos) {
    return Fail(Error("query is required"));
  }
  // Zero and negative values become 10, and 5000 becomes 1000. This must come before the cast to
  // size_t, where a negative number would turn into a huge one.
  if (topK <= 0) topK = kDefaultTopK;
  topK = std::min(topK, kMaxTopK);
  ZV_ASSIGN_OR_RETURN(auto profile, ProfileParam(finder.Manager(), *p));
  ZV_ASSIGN_OR_RETURN(auto found, finder.Find(query, static_cast<std::size_t>(topK), rerank,
                                              profile ? &*profile : nullptr));
  base::Json results = base::Json::array();
  for (const auto& f : found) {
    base::Json j = base::Json::object();
    j["name"] = f.Tool.Server + "." + f.Tool.Name;
    j["server"] = f.Tool.Server;
    j["tool"] = f.Tool.Name;
    j["description"] = f.Tool.Description;
    j["inputSchema"] = f.Tool.InputSchema;
    j["definition"] = f.Tool.Tool;
    j["score"] = f.Score;
    results.push_back(std::move(j));
  }
  return base::Json{{"results", std::move(results)}};
}

void RegisterFindMethods(IPCServer& server, ToolFinder& finder) {
  // The handler holds a reference, so finder must outlive its registration with the server.
  server.RegisterMethod(
      "find", [&finder](std::string_view p) { return ToHandlerResult(handleFind(finder, p)); });
}

}  // namespace zorvel::daemon
