// Message framing of the local IPC: one complete JSON value per message,
// values separated by any white space or none, split across reads however the
// stream pleases, with no length limit. Writing sends compact JSON and a line
// feed.
//
// Thread-safety: a JsonScanner or a Connection is used by one thread at a
// time (the Client serialises with its own lock; the server gives each
// connection its own thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "errors/errors.h"
#include "platform/local_socket.h"

namespace zorvel::ipc {

// Finds where the next JSON value of a byte stream ends without parsing it:
// it follows strings with their escapes and the nesting of objects and
// arrays. A top-level number or literal ends at the first white space or
// structural character (or, for true/false/null, at its last letter).
class JsonScanner {
 public:
  enum class Outcome { kNeedMore, kComplete, kInvalid };

  // Scans data[pos, data.size()) on from where the last call stopped.
  // kComplete: the value is data[Start(), End()). kInvalid: a byte that
  // cannot begin a value. Call Reset before the next value.
  Outcome Scan(std::string_view data);
  // The end of stream arrived: a pending number or literal ends there.
  // Returns false when a value is cut off (or none had begun).
  bool Finish(std::size_t size);
  void Reset(std::size_t pos);

  bool Started() const { return phase_ != Phase::kIdle; }
  std::size_t Start() const { return start_; }
  std::size_t End() const { return end_; }

 private:
  enum class Phase { kIdle, kNested, kScalar };

  Phase phase_ = Phase::kIdle;
  std::size_t pos_ = 0;    // next byte to look at
  std::size_t start_ = 0;  // first byte of the value
  std::size_t end_ = 0;    // one past its last byte, once complete
  int64_t depth_ = 0;      // open objects and arrays
  bool in_string_ = false;
  bool escaped_ = false;
  std::size_t literal_len_ = 0;  // length of true/false/null when one began
};

// A byte stream that carries JSON messages.
class Connection {
 public:
  explicit Connection(std::unique_ptr<platform::LocalConnection> stream);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads the next value. At a clean end of stream the error is "EOF"; a
  // value cut off by it gives "unexpected EOF".
  Result<base::Json> ReadValue();
  // Sends text (one compact JSON value) followed by a line feed.
  Status WriteMessage(std::string_view text);

  platform::LocalConnection& stream() { return *stream_; }
  Status Close();

 private:
  std::unique_ptr<platform::LocalConnection> stream_;
  std::string buf_;         // received bytes; [0, consumed_) already used
  std::size_t consumed_ = 0;
  JsonScanner scanner_;
  bool eof_ = false;
};

}  // namespace zorvel::ipc
