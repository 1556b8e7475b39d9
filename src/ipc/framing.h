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

// Finds where the next JSON value of a byte stream ends, checking its syntax
// as the bytes arrive, without building it: a value that can no longer
// become valid JSON is reported at the first byte that proves it, so a
// reader never waits for the rest of a hopeless message. Nesting deeper
// than max_depth counts as invalid. A top-level number ends at the first
// byte that cannot continue it (or at the end of the stream); a top-level
// literal, string, array or object at its last byte.
class JsonScanner {
 public:
  enum class Outcome { kNeedMore, kComplete, kInvalid };

  explicit JsonScanner(int max_depth = base::kMaxJSONDepth) : max_depth_(max_depth) {}

  // Scans data[pos, data.size()) on from where the last call stopped.
  // kComplete: the value is data[Start(), End()). kInvalid: Error() says
  // why. Call Reset before the next value.
  Outcome Scan(std::string_view data);
  // The end of stream arrived: a pending top-level number ends there.
  // Returns false when a value is cut off (or none had begun).
  bool Finish(std::size_t size);
  void Reset(std::size_t pos);

  bool Started() const { return state_ != State::kIdle; }
  std::size_t Start() const { return start_; }
  std::size_t End() const { return end_; }
  const std::string& Error() const { return error_; }

 private:
  enum class State : uint8_t {
    kIdle,          // before a top-level value
    kValue,         // a value must come (after ':' or ',' in an array)
    kValueOrClose,  // just after '['
    kKeyOrClose,    // just after '{'
    kKey,           // after ',' in an object
    kColon,         // after a key
    kAfterValue,    // ',' or the container's closing bracket
    kString,
    kUtf8,          // inside a multi-byte character of a string
    kEscape,        // after a backslash
    kHex,           // inside the four hex digits of a backslash-u escape
    kLowBackslash,  // after a high surrogate: "\" must follow
    kLowU,          // then "u"
    kMinus,         // number states, as in the JSON grammar
    kZero,
    kInt,
    kDot,
    kFrac,
    kExpMark,
    kExpSign,
    kExp,
    kLiteral,  // inside true, false or null
  };

  // One byte in the current state: false when it makes the value invalid
  // or completes it (done_ tells which).
  bool step(char c);
  bool beginValue(char c);
  bool valueEnded(std::size_t end);
  bool afterNumber(char c);
  bool fail(char c, std::string_view context);

  int max_depth_;
  State state_ = State::kIdle;
  bool done_ = false;
  std::size_t pos_ = 0;                            // next byte to look at
  std::size_t start_ = 0;                          // first byte of the value
  std::size_t end_ = 0;                            // one past its last byte, once complete
  std::string stack_;                              // '{' or '[' per open container
  bool key_ = false;                               // the current string is an object key
  int utf8_left_ = 0;                              // continuation bytes still due
  unsigned char utf8_lo_ = 0x80, utf8_hi_ = 0xBF;  // range of the next one
  int hex_left_ = 0;
  unsigned unit_ = 0;     // the code unit of that escape so far
  bool low_due_ = false;  // that escape must be a low surrogate
  const char* literal_ = nullptr;
  std::size_t literal_pos_ = 0;
  std::string error_;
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
  std::string buf_;  // received bytes; [0, consumed_) already used
  std::size_t consumed_ = 0;
  JsonScanner scanner_;
  bool eof_ = false;
};

}  // namespace zorvel::ipc
