// The answers to the mcp.server.* topics. Nothing received from the bus
// becomes a server definition, a child process, a file or an outgoing
// request: the bus is plain text and unauthenticated, so the topics that
// would act answer "not implemented: <topic>".
// Thread-safety: HandleEvent may run on many threads at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "daemon/eventbus/api.h"
#include "daemon/eventbus/module/transport.h"

namespace zorvel::eventbus {

// The sixteen topics, in registration order.
const std::vector<std::string>& ServerTopics();

// At most this many documents in one index_tools event.
inline constexpr int kMaxIndexDocuments = 1000;

// The bus state of a daemon state text.
int BusState(const std::string& daemon_state);

struct HandlerEnv {
  Host* host = nullptr;
  std::string subscriber_id;
  std::function<Outcome(Deadline, const std::string& index, const std::string& query,
                        const RetrieveOptions*, std::vector<RetrieveHit>*)>
      retrieve;
  std::function<Outcome(Deadline, const std::string& index, const std::vector<ToolInfo>&,
                        const std::string& server, IndexAction, const EmbeddingOptions*)>
      publish;
};

// The reply to one event (latency_ms left 0); deadline bounds the bus calls
// a handler makes.
v1::SubscriberReply HandleEvent(const v1::EventEnvelope& ev, const HandlerEnv& env,
                                Clock::time_point deadline);

}  // namespace zorvel::eventbus
