// The record of tool calls: one JSON line per call in <log_dir>/calls.jsonl,
// whoever made it (an MCP client through `zorvel mcp` or /mcp, the REST
// API, `zorvel exec`), with its time, tool, duration and outcome; the
// arguments and the result only when the settings ask for them. The file
// rotates before it would pass a size (calls.jsonl.1 is the newest old
// one), keeping a few old files.
//
// Every line is printable ASCII (other characters as \u escapes), so the
// record can be shown on a terminal as it is: text from servers and
// clients is hostile, and an escape sequence or a bidirectional override
// in it must not reach the screen raw.
//
// Thread-safety: CallLog may be used from any thread; its lock is a leaf
// (nothing else is taken while it is held) and covers only the append.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/timefmt.h"
#include "errors/errors.h"

namespace zorvel::daemon {

// Who made a call. Kind is "mcp", "rest" or "cli"; an "mcp" caller also
// names its profile ("" when it has none) and its session.
struct CallCaller {
  std::string Kind;
  std::string Profile;
  std::string Session;

  static CallCaller Cli() { return {"cli", "", ""}; }
  static CallCaller Rest() { return {"rest", "", ""}; }
  static CallCaller Mcp(std::string profile, std::string session) {
    return {"mcp", std::move(profile), std::move(session)};
  }
};

struct CallRecord {
  base::TimePoint At;  // when the call began
  std::chrono::nanoseconds Took{0};
  CallCaller Caller;
  std::string Tool;  // "server.tool"
  enum OutcomeKind { kOk, kIsError, kError } Outcome = kOk;
  std::string ErrorText;  // kError: what the caller was told
  // Written only when the settings ask for arguments; may be null.
  const base::Json* Arguments = nullptr;
  const base::Json* Result = nullptr;
};

// Longest error text a line keeps, in bytes (cut on a character boundary).
inline constexpr std::size_t kCallErrorBytes = 200;
// A profile name longer than this is cut; a session is named by the first
// characters of its id.
inline constexpr std::size_t kCallNameBytes = 200;
inline constexpr std::size_t kCallSessionChars = 8;
// Arguments or a result longer than this, encoded, are left out of the
// line; their size is written instead.
inline constexpr std::size_t kCallPayloadBytes = 64 * 1024;

// The line for one call, with its final line feed. with_payload: the
// arguments and result are written.
std::string CallRecordLine(const CallRecord& record, bool with_payload);

// JSON text with every character past ASCII, and DEL, written as a \u
// escape; the text must be JSON as our encoder writes it (no raw control
// characters), whose bytes past ASCII all sit inside strings.
std::string AsciiJSON(std::string_view json);

inline constexpr std::string_view kCallLogName = "calls.jsonl";

class CallLog {
 public:
  struct Limits {
    uint64_t MaxBytes = 10 * 1024 * 1024;
    int Keep = 3;  // old files kept: calls.jsonl.1 ... .Keep
    // How often the path and the file's size are looked at again; between
    // looks a line costs one write.
    std::chrono::milliseconds Recheck{250};
  };
  CallLog() = default;
  explicit CallLog(Limits limits) : limits_(limits) {}
  ~CallLog();
  CallLog(const CallLog&) = delete;
  CallLog& operator=(const CallLog&) = delete;

  // Appends line to dir/calls.jsonl (creating dir), rotating first when
  // the line would take a non-empty file past MaxBytes. A file moved or
  // removed by someone else is followed by opening the path again.
  Status Append(const std::string& dir, std::string_view line);

 private:
  Status openLocked(const std::string& path);
  Status rotateLocked(const std::string& path);

  const Limits limits_;
  std::mutex mu_;
  int fd_ = -1;       // guarded by mu_; the file at path_ when last looked
  std::string path_;  // guarded by mu_
  // Guarded by mu_: the file's size as last looked at, plus what was
  // written since, and when that look was.
  uint64_t size_ = 0;
  std::chrono::steady_clock::time_point checked_{};
};

}  // namespace zorvel::daemon
