// The status records of servers as the "ps" method and the gateway show
// them, and the short time texts they carry.
// Thread-safety: pure functions, except BuildServerStatus, which reads the
// manager through its locked accessors and may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"

namespace zorvel::config {
struct McpServersJson;
}

namespace zorvel::daemon {

class LifecycleManager;
class ManagedServer;

struct ToolInfoVerbose {
  std::string Name;
  std::string Description;
  std::string Pin;  // "changed" or "new" (tool_pins.h), else empty
};

struct ServerStatus {
  std::string Name;
  std::string State;
  std::string Type;
  int64_t ToolCount = 0;
  std::vector<ToolInfoVerbose> Tools;
  std::string LastActive;
  std::string Uptime;
  // The server's last failed start (kept until one succeeds): RFC 3339
  // time and text; both empty when there is none.
  std::string LastErrorAt;
  std::string LastError;
  // An HTTP server's OAuth login: whether tokens are held, until when
  // (RFC 3339, empty when not said), and the command that logs in when
  // the server needs it ("login required"). Never the tokens.
  bool LoggedIn = false;
  std::string LoginExpiresAt;
  std::string LoginCommand;

  base::Json ToJSON() const;
};

// Under a minute "%ds", from an hour "%dh", else "%dm"; counts truncated.
std::string formatDuration(std::chrono::nanoseconds d);
// Under a minute "just now", under an hour "%dm ago", from a day "%dd ago",
// else "%dh ago".
std::string formatTimeAgo(base::TimePoint t, base::TimePoint now);

// The status of one server name; entry is its table entry or null.
// verbose 1 lists at most 5 tools, 2 or more all of them. defs: the
// definitions the caller already read for this request, so one request
// reads them once (in remote mode each read is a fetch); null: read here.
ServerStatus BuildServerStatus(LifecycleManager& lm, const std::string& name,
                               const std::shared_ptr<ManagedServer>& entry, int64_t verbose,
                               const config::McpServersJson* defs = nullptr);

}  // namespace zorvel::daemon
