// Publishing to the bus: index builds (with optional embedding vectors) and
// retrieval, each one PublishAndWait of an envelope. The pure parts (the
// document of a tool, the retrieval values, correlation ids) are exposed
// for the tests.
// Thread-safety: Publisher may be used from any thread; it holds no lock
// across a call.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "daemon/eventbus/api.h"
#include "daemon/eventbus/module/transport.h"
#include "embedding/embed.pb.h"
#include "index/builder.pb.h"
#include "index/retriever.pb.h"

namespace zorvel::eventbus {

namespace topics = ::nimbrel::eventbus::topics::v1;

// The document of tool N with description D of server S (no vectors).
topics::IndexDocument ToolDocument(const std::string& server, const ToolInfo& tool);

// top_k, semantic_ratio and score_threshold as sent, defaults applied.
struct RetrieveValues {
  int32_t top_k;
  float semantic_ratio;
  float score_threshold;
};
RetrieveValues RetrieveRequestValues(const RetrieveOptions* opts);

// A number that grows at every call even when the clock does not move:
// the current time in Unix nanoseconds, or one more than the last.
int64_t NextCorrelationNumber();

class Publisher {
 public:
  using PublishFn = std::function<grpc::Status(const v1::EventEnvelope&, Clock::time_point,
                                               v1::SubscriberReply*)>;
  Publisher(PublishFn publish, std::function<void(std::string_view)> log)
      : publish_(std::move(publish)), log_(std::move(log)) {}

  Outcome PublishIndexBuild(Deadline deadline, const std::string& index_name,
                            const std::vector<ToolInfo>& tools, const std::string& server_name,
                            IndexAction action, const EmbeddingOptions* opts);
  Outcome RetrieveTools(Deadline deadline, const std::string& index_name, const std::string& query,
                        const RetrieveOptions* opts, std::vector<RetrieveHit>* hits);
  // The vector of one text; fails when the service is down or unhealthy.
  Outcome CallEmbedding(Deadline deadline, const std::string& text, const std::string& embedder,
                        std::vector<float>* vector);

 private:
  const PublishFn publish_;
  const std::function<void(std::string_view)> log_;
};

}  // namespace zorvel::eventbus
