/*
 * Turns one bus event into one reply. HandleEvent strips the topic's prefix and picks a handler,
 * which typically decodes the "result" input, asks the daemon through env.host or the bus through
 * env.retrieve and env.publish, and encodes its output with respond. Failed decoding, lookups and
 * bus calls, and topics without a handler, end in errorReply. Both reply builders copy the event's
 * correlation id, and the handlers only read env.
 */
#include "daemon/eventbus/module/handlers.h"

#include "mcp/server.pb.h"

namespace zorvel::eventbus {

namespace topics = ::nimbrel::eventbus::topics::v1;

namespace {

constexpr std::string_view kPrefix = "mcp.server.";

// Outputs and weight are left unset here, so a failed reply has weight 0 where respond gives 10.
v1::SubscriberReply errorReply(const v1::EventEnvelope& ev, const HandlerEnv& env,
                               const std::string& text) {
  v1::SubscriberReply r;
  r.set_correlation_id(ev.correlation_id());
  r.set_subscriber_id(env.subscriber_id);
  r.set_strategy(v1::SubscriberReply::REPLACE);
  r.set_health(v1::SubscriberReply::UNHEALTHY);
  r.set_error_code("INTERNAL");
  r.set_error_message(text);
  return r;
}

v1::SubscriberReply respond(const v1::EventEnvelope& ev, const HandlerEnv& env,
                            const google::protobuf::MessageLite& out) {
  v1::SubscriberReply r;
  // An output whose fields all have default values encodes to zero bytes; the "result" key is
  // still set then.
  std::string payload;
  if (!out.SerializeToString(&payload)) {
    return errorReply(ev, env, "encode " + out.GetTypeName() + ": encoding failed");
  }
  r.set_correlation_id(ev.correlation_id());
  r.set_subscriber_id(env.subscriber_id);
  (*r.mutable_outputs())["result"] = std::move(payload);
  r.set_strategy(v1::SubscriberReply::REPLACE);
  r.set_weight(10);
  r.set_health(v1::SubscriberReply::HEALTHY);
  return r;
}

// Decodes the "result" input (absent reads as empty); false with *error
// set when the bytes are not a valid encoding.
template <typename M>
bool decode(const v1::EventEnvelope& ev, M* in, std::string* error) {
  auto it = ev.inputs().find("result");
  if (it == ev.inputs().end()) return true;
  if (in->ParseFromString(it->second)) return true;
  *error = "decode " + in->GetTypeName() + ": invalid wire-format data";
  return false;
}

topics::ServerStatus statusOf(const ServerInfo& s) {
  topics::ServerStatus st;
  st.set_name(s.name);
  st.set_type(s.http ? topics::SERVER_TYPE_HTTP : topics::SERVER_TYPE_STDIO);
  st.set_state(static_cast<topics::ServerState>(BusState(s.state)));
  st.set_tool_count(s.tool_count);
  return st;
}

v1::SubscriberReply getServer(const v1::EventEnvelope& ev, const HandlerEnv& env) {
  topics::GetServerInput in;
  std::string err;
  if (!decode(ev, &in, &err)) return errorReply(ev, env, err);
  auto s = env.host->GetServer(in.name());
  // The name is quoted so that an empty one still shows in the message.
  if (!s) return errorReply(ev, env, "server " + Quote(in.name()) + " not found");
  topics::GetServerOutput out;
  *out.mutable_status() = statusOf(*s);
  return respond(ev, env, out);
}

v1::SubscriberReply listServers(const v1::EventEnvelope& ev, const HandlerEnv& env) {
  topics::ListServersInput in;
  std::string err;
  if (!decode(ev, &in, &err)) return errorReply(ev, env, err);
  topics::ListServersOutput out;
  for (const ServerInfo& s : env.host->ListServers()) {
    topics::ServerStatus st = statusOf(s);
    // The filter looks at the mapped bus state, so servers in the daemon states "available" and
    // "unhealthy" are left out along with "stopped" ones.
    if (!in.include_stopped() && st.state() == topics::SERVER_STATE_STOPPED) continue;
    *out.add_servers() = std::move(st);
  }
  // Counts what is listed, after the filter, not the whole table.
  out.set_total_count(out.servers_size());
  return respond(ev, env, out);
}

// The payload is not decoded, so junk gets the same answer. The refusal travels inside a HEALTHY
// reply as a tool result with is_error set, unlike the UNHEALTHY reply that topics without a
// handler get.
v1::SubscriberReply callTool(const v1::EventEnvelope& ev, const HandlerEnv& env) {
  topics::CallToolOutput out;
  auto* resp = out.mutable_response();
  resp->set_is_error(true);
  auto* c = resp->add_content();
  c->set_type("text");
  c->set_data("not implemented");
  return respond(ev, env, out);
}

v1::SubscriberReply searchTools(const v1::EventEnvelope& ev, const HandlerEnv& env,
                                Clock::time_point deadline) {
  topics::SearchToolsInput in;
  std::string err;
  if (!decode(ev, &in, &err)) return errorReply(ev, env, err);
  RetrieveOptions opts;
  // The options are always passed, never null, so a field the sender left out reaches the retrieve
  // call as 0, not as absent.
  opts.semantic_ratio = in.semantic_ratio();
  opts.top_k = in.top_k();
  opts.score_threshold = in.score_threshold();
  std::vector<RetrieveHit> hits;
  const Outcome o = env.retrieve(deadline, in.index_name(), in.query(), &opts, &hits);
  if (!o.ok) return errorReply(ev, env, o.error);
  topics::SearchToolsOutput out;
  for (const auto& h : hits) {
    auto* r = out.add_results();
    r->set_document_id(h.document_id);
    r->set_content(h.content);
    r->set_score(h.score);
    r->mutable_fields()->insert(h.fields.begin(), h.fields.end());
  }
  out.set_total_hits(static_cast<int32_t>(hits.size()));
  out.set_index_name(in.index_name());
  return respond(ev, env, out);
}

v1::SubscriberReply indexTools(const v1::EventEnvelope& ev, const HandlerEnv& env,
                               Clock::time_point deadline) {
  topics::IndexToolsInput in;
  std::string err;
  if (!decode(ev, &in, &err)) return errorReply(ev, env, err);
  // Checked before anything is copied or published, so an event over the limit is refused whole
  // and not partly indexed.
  if (in.documents_size() > kMaxIndexDocuments) {
    return errorReply(ev, env,
                      "too many documents: " + std::to_string(in.documents_size()) + " (at most " +
                          std::to_string(kMaxIndexDocuments) + ")");
  }
  std::vector<ToolInfo> tools;
  for (const auto& d : in.documents()) {
    // A document with no "name" field is kept, under an empty name, so tools stays in step with
    // the request's documents.
    auto it = d.fields().find("name");
    tools.push_back({it == d.fields().end() ? "" : it->second, d.content()});
  }
  // Only the exact text "delete" deletes; "Delete" and an empty action both upsert.
  const IndexAction action = in.action() == "delete" ? IndexAction::kDelete : IndexAction::kUpsert;
  EmbeddingOptions opts{in.enable_vector(), in.embedder()};
  const Outcome o = env.publish(deadline, in.index_name(), tools, "eventbus", action, &opts);
  if (!o.ok) return errorReply(ev, env, o.error);
  // Publishing is one call for the whole batch, so on success every document is reported as
  // indexed, by the id the sender gave.
  topics::IndexToolsOutput out;
  out.set_indexed_count(in.documents_size());
  for (const auto& d : in.documents()) out.add_indexed(d.document_id());
  return respond(ev, env, out);
}

}  // namespace

const std::vector<std::string>& ServerTopics() {
  static const std::vector<std::string> topics = {
      "mcp.server.create_server", "mcp.server.get_server",     "mcp.server.list_servers",
      "mcp.server.update_server", "mcp.server.delete_server",  "mcp.server.start_server",
      "mcp.server.stop_server",   "mcp.server.restart_server", "mcp.server.get_server_status",
      "mcp.server.list_tools",    "mcp.server.call_tool",      "mcp.server.batch_start",
      "mcp.server.batch_stop",    "mcp.server.server_event",   "mcp.server.search_tools",
      "mcp.server.index_tools",
  };
  return topics;
}

// A text not matched here, an unknown one included, maps to STOPPED, so a new daemon state needs
// its own line to be told apart.
int BusState(const std::string& s) {
  if (s == "starting") return topics::SERVER_STATE_STARTING;
  if (s == "running") return topics::SERVER_STATE_RUNNING;
  if (s == "idle") return topics::SERVER_STATE_IDLE;
  if (s == "stopping") return topics::SERVER_STATE_STOPPING;
  if (s == "error") return topics::SERVER_STATE_ERROR;
  return topics::SERVER_STATE_STOPPED;  // stopped, available, unhealthy
}

v1::SubscriberReply HandleEvent(const v1::EventEnvelope& ev, const HandlerEnv& env,
                                Clock::time_point deadline) {
  const std::string& topic = ev.topic();
  // rfind from position 0 matches only at the start, so this is a prefix test.
  // "mcp.server.get_server" loses 11 characters and gives "get_server"; a topic without the prefix
  // gives an empty name, which matches no handler and falls through to the error at the end.
  const std::string_view name =
      topic.rfind(kPrefix, 0) == 0 ? std::string_view(topic).substr(kPrefix.size()) : "";
  if (name == "get_server") return getServer(ev, env);
  if (name == "list_servers") return listServers(ev, env);
  // Always an empty list; the input is not looked at.
  if (name == "list_tools") return respond(ev, env, topics::ListToolsOutput());
  if (name == "call_tool") return callTool(ev, env);
  if (name == "search_tools") return searchTools(ev, env, deadline);
  if (name == "index_tools") return indexTools(ev, env, deadline);
  return errorReply(ev, env, "not implemented: " + topic);
}

}  // namespace zorvel::eventbus
