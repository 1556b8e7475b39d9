/*
 * Turns tool lists and search queries into protobuf messages, wraps each in an event envelope and
 * sends it through the injected publish function, which fills in one reply. An index build with
 * vectors enabled first requests an embedding per tool, then sends all documents in a single
 * envelope. Payloads travel under the "result" key in both directions. Transport errors, replies
 * that are not HEALTHY and undecodable bytes become a failed Outcome whose prefix names the step.
 */
#include "daemon/eventbus/module/publish.h"

#include <cmath>
#include <mutex>

namespace zorvel::eventbus {

namespace {

const char* healthName(v1::SubscriberReply::HealthStatus h) {
  switch (h) {
    case v1::SubscriberReply::HEALTHY:
      return "HEALTHY";
    case v1::SubscriberReply::DEGRADED:
      return "DEGRADED";
    case v1::SubscriberReply::OVERLOADED:
      return "OVERLOADED";
    case v1::SubscriberReply::UNHEALTHY:
      return "UNHEALTHY";
    default:
      return "UNKNOWN";
  }
}

// The strings are taken by value so that a large payload can be moved in without a copy. Besides
// topic, id and source only the "result" input is set.
v1::EventEnvelope envelope(const std::string& topic, std::string correlation_id,
                           std::string payload) {
  v1::EventEnvelope ev;
  ev.set_topic(topic);
  ev.set_correlation_id(std::move(correlation_id));
  ev.set_source_service("zorvel");
  (*ev.mutable_inputs())["result"] = std::move(payload);
  return ev;
}

// Text from the bus goes into errors that reach the daemon log: one line.
std::string busText(const std::string& s) { return EscapeControl(s); }

}  // namespace

// Server "fs" and tool "read" give the id "fs_read" and the full_name "fs.read". The content is
// also the text that gets embedded, so changing it changes the vectors too.
topics::IndexDocument ToolDocument(const std::string& server, const ToolInfo& tool) {
  topics::IndexDocument d;
  d.set_document_id(server + "_" + tool.name);
  d.set_content(tool.name + " " + tool.description);
  auto& f = *d.mutable_fields();
  f["name"] = tool.name;
  f["description"] = tool.description;
  f["server"] = server;
  f["full_name"] = server + "." + tool.name;
  return d;
}

// Zero means "use the default" for top_k and score_threshold but is a real value for
// semantic_ratio: all-zero options give 10, 0 and 0.5. A NaN or negative ratio keeps 0.7.
RetrieveValues RetrieveRequestValues(const RetrieveOptions* opts) {
  RetrieveValues v{10, 0.7f, 0.5f};
  if (!opts) return v;
  if (opts->top_k > 0) v.top_k = opts->top_k;
  if (!std::isnan(opts->semantic_ratio) && opts->semantic_ratio >= 0) {
    v.semantic_ratio = opts->semantic_ratio;
  }
  if (opts->score_threshold > 0) v.score_threshold = opts->score_threshold;
  return v;
}

int64_t NextCorrelationNumber() {
  static std::mutex mu;
  static int64_t last = 0;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The clock is read before the lock, so a thread may arrive with a time older than last. With
  // last at 500 and now at 498 the result is 501, so ids stay unique in the process even if the
  // wall clock is set back.
  std::lock_guard lock(mu);
  last = std::max(now, last + 1);
  return last;
}

// The embedder name goes to the log only and is not part of the request. *vector is written only
// on success.
Outcome Publisher::CallEmbedding(Deadline deadline, const std::string& text,
                                 const std::string& embedder, std::vector<float>* vector) {
  topics::EmbeddingInput in;
  in.add_texts(text);
  std::string payload;
  if (!in.SerializeToString(&payload)) {
    return Outcome::Fail("marshal embedding input: encoding failed");
  }
  // Quoting comes before control escaping: the other way round, Quote would double the backslashes
  // that EscapeControl adds.
  log_("Calling embedding service: text=" + EscapeControl(Quote(text.substr(0, 50))) +
       ", embedder=" + embedder);
  const v1::EventEnvelope ev =
      envelope("embedding.embed.embedding",
               "zorvel-embed-" + std::to_string(NextCorrelationNumber()), std::move(payload));
  v1::SubscriberReply reply;
  const grpc::Status st = publish_(ev, Bound(deadline, kEmbeddingTimeout), &reply);
  if (!st.ok()) {
    log_("Embedding publish error: " + StatusText(st));
    return Outcome::Fail("publish embedding: " + StatusText(st));
  }
  // Outputs are logged by size: vectors are bytes, not text.
  std::string outputs = "map[";
  bool first = true;
  for (const auto& [k, v] : reply.outputs()) {
    outputs += (first ? "" : " ") + k + ":<" + std::to_string(v.size()) + " bytes>";
    first = false;
  }
  log_(std::string("Embedding reply: health=") + healthName(reply.health()) +
       ", outputs=" + outputs + "]");
  // DEGRADED and OVERLOADED count as failures too, even if the reply carries outputs.
  if (reply.health() != v1::SubscriberReply::HEALTHY) {
    log_("Embedding service unhealthy: " + busText(reply.error_message()));
    return Outcome::Fail("embedding service unhealthy: " + busText(reply.error_message()));
  }
  if (reply.outputs().empty()) {
    log_("Embedding reply has no outputs");
    return Outcome::Fail("no outputs in embedding reply");
  }
  topics::EmbeddingOutput out;
  auto it = reply.outputs().find("result");
  // Outputs without a "result" entry pass this check: out stays empty and the count below reports
  // "no embeddings returned".
  if (it != reply.outputs().end() && !out.ParseFromString(it->second)) {
    const std::string err =
        "decode nimbrel.eventbus.topics.v1.EmbeddingOutput: invalid wire-format data";
    log_("Failed to unmarshal embedding output: " + err);
    return Outcome::Fail("unmarshal embedding output: " + err);
  }
  log_("Embedding output: " + std::to_string(out.embeddings_size()) + " embeddings");
  if (out.embeddings_size() == 0) return Outcome::Fail("no embeddings returned");
  vector->assign(out.embeddings(0).values().begin(), out.embeddings(0).values().end());
  return Outcome::Ok();
}

// An embedding failure costs a tool its vectors but not its place in the build; encoding, publish
// and builder failures fail the call. An empty tool list is still published.
Outcome Publisher::PublishIndexBuild(Deadline deadline, const std::string& index_name,
                                     const std::vector<ToolInfo>& tools,
                                     const std::string& server_name, IndexAction action,
                                     const EmbeddingOptions* opts) {
  const bool vectors = opts && opts->enable_vector;
  // One bound for the whole build, embeddings included.
  const Clock::time_point until = Bound(deadline, kIndexBuildTimeout);
  topics::IndexBuildInput in;
  in.set_index_name(index_name);
  in.set_action(action == IndexAction::kDelete ? topics::INDEX_BUILD_ACTION_DELETE
                                               : topics::INDEX_BUILD_ACTION_UPSERT);
  for (const ToolInfo& tool : tools) {
    topics::IndexDocument doc = ToolDocument(server_name, tool);
    if (vectors) {
      const std::string embedder = opts->embedder.empty() ? "default" : opts->embedder;
      const std::string full = server_name + "." + tool.name;
      log_("Generating embedding for tool " + full + " (embedder=" + embedder + ")");
      std::vector<float> vec;
      // CallEmbedding takes the earlier of until and its own timeout, so slow embeddings eat into
      // the time left for the final publish instead of extending the build.
      const Outcome o = CallEmbedding(until, doc.content(), embedder, &vec);
      if (!o.ok) {
        log_("Warning: failed to generate embedding for tool " + full + ": " + o.error);
      } else if (!vec.empty()) {
        log_("Successfully generated embedding for tool " + full +
             " (dim=" + std::to_string(vec.size()) + ")");
        auto& v = (*doc.mutable_vectors())[embedder];
        v.mutable_values()->Add(vec.begin(), vec.end());
      }
    }
    *in.add_documents() = std::move(doc);
  }
  // Depends on the option alone: the config is sent even when every embedding failed.
  if (vectors) {
    (*in.mutable_config())["vector_field"] = "default";
    (*in.mutable_config())["embedder"] = "default";
  }
  std::string payload;
  if (!in.SerializeToString(&payload)) {
    return Outcome::Fail("marshal index build input: encoding failed");
  }
  const v1::EventEnvelope ev = envelope(
      "index.builder.index_build",
      "zorvel-" + server_name + "-" + std::to_string(NextCorrelationNumber()), std::move(payload));
  v1::SubscriberReply reply;
  const grpc::Status st = publish_(ev, until, &reply);
  if (!st.ok()) return Outcome::Fail("publish index build: " + StatusText(st));
  if (reply.health() != v1::SubscriberReply::HEALTHY) {
    return Outcome::Fail("index builder unhealthy: " + busText(reply.error_message()));
  }
  log_("Published " + std::to_string(tools.size()) + " tools to index " + index_name +
       " for server " + server_name + (vectors ? " with vectors" : ""));
  return Outcome::Ok();
}

// *hits is replaced only once the reply is accepted and decoded; on failure the caller's vector
// keeps its old contents.
Outcome Publisher::RetrieveTools(Deadline deadline, const std::string& index_name,
                                 const std::string& query, const RetrieveOptions* opts,
                                 std::vector<RetrieveHit>* hits) {
  const RetrieveValues v = RetrieveRequestValues(opts);
  topics::RetrieveInput in;
  in.set_index_name(index_name);
  in.set_query(query);
  in.set_top_k(v.top_k);
  in.set_semantic_ratio(v.semantic_ratio);
  in.set_score_threshold(v.score_threshold);
  std::string payload;
  if (!in.SerializeToString(&payload))
    return Outcome::Fail("marshal retrieve input: encoding failed");
  const v1::EventEnvelope ev =
      envelope("index.retriever.retrieve",
               "zorvel-query-" + std::to_string(NextCorrelationNumber()), std::move(payload));
  v1::SubscriberReply reply;
  const grpc::Status st = publish_(ev, Bound(deadline, kRetrieveTimeout), &reply);
  if (!st.ok()) return Outcome::Fail("publish retrieve: " + StatusText(st));
  if (reply.health() != v1::SubscriberReply::HEALTHY) {
    return Outcome::Fail("retriever unhealthy: " + busText(reply.error_message()));
  }
  topics::RetrieveOutput out;
  auto it = reply.outputs().find("result");
  // A healthy reply without "result" counts as a search that found nothing: the call succeeds with
  // no hits.
  if (it != reply.outputs().end() && !out.ParseFromString(it->second)) {
    return Outcome::Fail(
        "unmarshal retrieve output: decode nimbrel.eventbus.topics.v1.RetrieveOutput: invalid "
        "wire-format data");
  }
  hits->clear();
  for (const auto& r : out.results()) {
    RetrieveHit h;
    h.document_id = r.document_id();
    h.score = r.score();
    h.content = r.content();
    h.fields.insert(r.fields().begin(), r.fields().end());
    hits->push_back(std::move(h));
  }
  return Outcome::Ok();
}

}  // namespace zorvel::eventbus
