// The MCP session's handling of what a server sends. The input is a list
// of lines; every request the session makes is answered with all of them,
// "$ID" replaced by the request's id, decoded as the transports decode
// them. A well-formed answer follows, so every request ends at once (a
// late answer is dropped as for a real server).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "mcp/message.h"
#include "mcp/session.h"
#include "mcp/transport.h"

namespace {

using zorvel::Status;
using zorvel::base::Json;
using namespace zorvel::mcp;

class ScriptedTransport final : public Transport {
 public:
  explicit ScriptedTransport(std::vector<std::string> lines) : lines_(std::move(lines)) {}

  Status Start(MessageHandler on_message, ClosedHandler on_closed,
               InvalidHandler on_invalid) override {
    on_message_ = std::move(on_message);
    on_closed_ = std::move(on_closed);
    on_invalid_ = std::move(on_invalid);
    return {};
  }

  // The script is spent: the server's output ends, as when it exits. (A
  // session closing a live server first waits for it to go quiet.)
  void End() {
    if (on_closed_) on_closed_(zorvel::Error("server exited"));
  }

  Status Send(const Json& message, Deadline) override {
    if (!message.contains("method") || !message.contains("id")) return {};
    const std::string id = zorvel::base::CompactJSON(message["id"]);
    for (std::string line : lines_) {
      for (std::size_t at = line.find("$ID"); at != std::string::npos;
           at = line.find("$ID", at + id.size())) {
        line.replace(at, 3, id);
      }
      if (BlankMessage(line)) continue;
      auto m = DecodeServerMessage(line);
      if (m) {
        on_message_(std::move(*m));
      } else if (m.error().MaybeResponse) {
        on_invalid_(m.error().ID, m.error().Why);
      }
    }
    Json fallback = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
    if (message["method"] == "initialize") {
      fallback["result"] = {{"protocolVersion", kProtocolVersion}};
    } else {
      fallback["error"] = {{"code", -1}, {"message", "no answer"}};
    }
    on_message_(std::move(fallback));
    return {};
  }

  void Close() override {}

 private:
  std::vector<std::string> lines_;
  MessageHandler on_message_;
  ClosedHandler on_closed_;
  InvalidHandler on_invalid_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= input.size() && lines.size() < 64;) {
    std::size_t nl = input.find('\n', start);
    if (nl == std::string_view::npos) nl = input.size();
    lines.emplace_back(input.substr(start, nl - start));
    start = nl + 1;
  }
  auto transport = std::make_unique<ScriptedTransport>(std::move(lines));
  ScriptedTransport* script = transport.get();
  auto session = Session::Connect(std::move(transport), std::nullopt);
  if (!session) return 0;
  (void)(*session)->ListTools(std::nullopt);
  (void)(*session)->CallTool("t", Json::object(), std::nullopt);
  script->End();
  (*session)->Close();
  return 0;
}
