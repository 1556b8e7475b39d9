/*
 * Splits a byte stream into JSON values with a state machine that can stop at any byte and go on
 * later, then hands each finished slice to the JSON parser. ReadValue passes its whole receive
 * buffer to Scan, which keeps its own position, so bytes already examined are not stepped through
 * again after the next read. Scan drives step one byte at a time; beginValue picks the state for a
 * new value, and valueEnded either returns to the enclosing container or completes the message.
 * The scanner's positions are offsets into that buffer, so removing bytes from its front must go
 * with a Reset.
 */
#include "ipc/framing.h"

#include <fmt/format.h>

#include "base/text.h"

namespace zorvel::ipc {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is no hex digit; the kHex state tests for a negative result.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes asked for per read, not a limit on a message: ReadValue appends chunk after chunk until
// the value is complete.
constexpr std::size_t kReadChunk = 16 * 1024;

}  // namespace

// Pass the same bytes as last time with new ones appended, because pos_ and start_ index into
// them. step returns false both for a finished value and for a refused byte, and done_ tells the
// two apart.
JsonScanner::Outcome JsonScanner::Scan(std::string_view data) {
  for (; pos_ < data.size(); ++pos_) {
    if (state_ == State::kString) {
      // Most of a large message is string bytes that need no state change:
      // skip them in a tight loop.
      const char* p = data.data() + pos_;
      const char* const end = data.data() + data.size();
      while (p < end) {
        const auto u = static_cast<unsigned char>(*p);
        // These are the bytes step must see: control characters, UTF-8 lead bytes, the closing
        // quote and the backslash.
        if (u < 0x20 || u >= 0x80 || u == '"' || u == '\\') break;
        ++p;
      }
      pos_ = static_cast<std::size_t>(p - data.data());
      // The string runs to the end of the data, so there is no byte to step on; the state stays
      // kString and the next call resumes here.
      if (pos_ == data.size()) break;
    }
    if (step(data[pos_])) continue;
    if (!done_) return Outcome::kInvalid;
    // The next value starts at end_, which may be the current byte: in "1[2]" the number ends at
    // offset 1 and the '[' is still unread.
    pos_ = end_;
    return Outcome::kComplete;
  }
  return Outcome::kNeedMore;
}

bool JsonScanner::step(char c) {
  const auto u = static_cast<unsigned char>(c);
  switch (state_) {
    case State::kIdle:
      if (isSpace(c)) return true;
      // Leading white space was skipped above, so the slice begins at the value's first byte.
      start_ = pos_;
      return beginValue(c);
    case State::kValue:
      if (isSpace(c)) return true;
      return beginValue(c);
    case State::kValueOrClose:
      if (isSpace(c)) return true;
      if (c != ']') return beginValue(c);
      // Pop before valueEnded, which looks at the stack to see whether an outer container is still
      // open.
      stack_.pop_back();
      return valueEnded(pos_ + 1);
    case State::kKeyOrClose:
    case State::kKey:
      if (isSpace(c)) return true;
      if (c == '"') {
        state_ = State::kString;
        key_ = true;
        return true;
      }
      // A closing brace is accepted right after '{' but not in kKey, so {"a":1,} is refused at the
      // brace.
      if (c == '}' && state_ == State::kKeyOrClose) {
        stack_.pop_back();
        return valueEnded(pos_ + 1);
      }
      return fail(c, "looking for beginning of object key string");
    case State::kColon:
      if (isSpace(c)) return true;
      if (c == ':') {
        state_ = State::kValue;
        return true;
      }
      return fail(c, "after object key");
    case State::kAfterValue: {
      if (isSpace(c)) return true;
      // The stack cannot be empty here: kAfterValue is entered only while a container is open.
      const bool in_object = stack_.back() == '{';
      if (c == ',') {
        // An array goes to kValue, not kValueOrClose, so the ']' in [1,] is refused.
        state_ = in_object ? State::kKey : State::kValue;
        return true;
      }
      if (c == (in_object ? '}' : ']')) {
        stack_.pop_back();
        return valueEnded(pos_ + 1);
      }
      return fail(c, in_object ? "after object key:value pair" : "after array element");
    }
    case State::kString:
      if (c == '"') {
        if (!key_) return valueEnded(pos_ + 1);
        key_ = false;
        state_ = State::kColon;
        return true;
      }
      if (c == '\\') {
        state_ = State::kEscape;
        return true;
      }
      if (u < 0x20) return fail(c, "in string literal");
      if (u < 0x80) return true;
      // Well-formed UTF-8 only (RFC 3629): no overlong forms, no
      // surrogates, nothing above U+10FFFF.
      utf8_lo_ = 0x80;
      utf8_hi_ = 0xBF;
      // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII
      // characters.
      if (u >= 0xC2 && u <= 0xDF) {
        utf8_left_ = 1;
      } else if (u >= 0xE0 && u <= 0xEF) {
        utf8_left_ = 2;
        // The second byte carries the remaining checks. After 0xE0, anything below 0xA0 would be
        // overlong; after 0xED, anything above 0x9F would be a surrogate.
        if (u == 0xE0) utf8_lo_ = 0xA0;
        if (u == 0xED) utf8_hi_ = 0x9F;
      } else if (u >= 0xF0 && u <= 0xF4) {
        utf8_left_ = 3;
        if (u == 0xF0) utf8_lo_ = 0x90;
        if (u == 0xF4) utf8_hi_ = 0x8F;
      } else {
        return fail(c, "in string literal (invalid UTF-8)");
      }
      state_ = State::kUtf8;
      return true;
    case State::kUtf8:
      if (u < utf8_lo_ || u > utf8_hi_) return fail(c, "in string literal (invalid UTF-8)");
      // The narrowed range holds for the first continuation byte only; later ones may be anything
      // from 0x80 to 0xBF.
      utf8_lo_ = 0x80;
      utf8_hi_ = 0xBF;
      if (--utf8_left_ == 0) state_ = State::kString;
      return true;
    case State::kEscape:
      switch (c) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          state_ = State::kString;
          return true;
        case 'u':
          state_ = State::kHex;
          hex_left_ = 4;
          unit_ = 0;
          return true;
        default:
          return fail(c, "in string escape code");
      }
    case State::kHex: {
      const int h = hexValue(c);
      if (h < 0) return fail(c, "in \\u hexadecimal character escape");
      unit_ = unit_ * 16 + static_cast<unsigned>(h);
      if (--hex_left_ > 0) return true;
      const bool high = unit_ >= 0xD800 && unit_ <= 0xDBFF;
      const bool low = unit_ >= 0xDC00 && unit_ <= 0xDFFF;
      if (low_due_ != low) {
        return fail(c, "in \\u hexadecimal character escape (unpaired surrogate)");
      }
      low_due_ = high;
      state_ = high ? State::kLowBackslash : State::kString;
      return true;
    }
    case State::kLowBackslash:
      if (c == '\\') {
        state_ = State::kLowU;
        return true;
      }
      return fail(c, "in string literal (unpaired surrogate)");
    case State::kLowU:
      if (c == 'u') {
        state_ = State::kHex;
        hex_left_ = 4;
        unit_ = 0;
        return true;
      }
      return fail(c, "in string literal (unpaired surrogate)");
    case State::kMinus:
      if (c == '0') {
        state_ = State::kZero;
        return true;
      }
      if (isDigit(c)) {
        state_ = State::kInt;
        return true;
      }
      return fail(c, "in numeric literal");
    case State::kInt:
      if (isDigit(c)) return true;
      // After its digits an integer may go on just as a lone zero may. kZero itself takes no
      // digit, which is how [01] fails at the 1.
      [[fallthrough]];
    case State::kZero:
      if (c == '.') {
        state_ = State::kDot;
        return true;
      }
      if (c == 'e' || c == 'E') {
        state_ = State::kExpMark;
        return true;
      }
      return afterNumber(c);
    case State::kDot:
      if (isDigit(c)) {
        state_ = State::kFrac;
        return true;
      }
      return fail(c, "after decimal point in numeric literal");
    case State::kFrac:
      if (isDigit(c)) return true;
      if (c == 'e' || c == 'E') {
        state_ = State::kExpMark;
        return true;
      }
      return afterNumber(c);
    case State::kExpMark:
      if (c == '+' || c == '-') {
        state_ = State::kExpSign;
        return true;
      }
      // The sign is optional, so a digit may follow the exponent mark directly.
      [[fallthrough]];
    case State::kExpSign:
      if (isDigit(c)) {
        state_ = State::kExp;
        return true;
      }
      return fail(c, "in exponent of numeric literal");
    case State::kExp:
      if (isDigit(c)) return true;
      return afterNumber(c);
    case State::kLiteral:
      if (c != literal_[literal_pos_]) {
        return fail(c, fmt::format("in literal {} (expecting {})", literal_,
                                   base::Quote(std::string_view(&literal_[literal_pos_], 1))));
      }
      // The terminating NUL marks the end of the word. For null, literal_pos_ starts at 1 and
      // reaches 4 on the last l, which completes the value without looking at the next byte.
      if (literal_[++literal_pos_] == '\0') return valueEnded(pos_ + 1);
      return true;
  }
  return fail(c, "in an unknown state");
}

bool JsonScanner::beginValue(char c) {
  switch (c) {
    case '{':
    case '[':
      // The stack holds the containers already open, so with a limit of 3 the fourth '[' of "[[[["
      // is refused.
      if (stack_.size() >= static_cast<std::size_t>(max_depth_)) {
        error_ = fmt::format("json: nesting depth exceeds {}", max_depth_);
        return false;
      }
      stack_.push_back(c);
      state_ = c == '{' ? State::kKeyOrClose : State::kValueOrClose;
      return true;
    case '"':
      state_ = State::kString;
      key_ = false;
      return true;
    case '-':
      state_ = State::kMinus;
      return true;
    case '0':
      state_ = State::kZero;
      return true;
    case 't':
      literal_ = "true";
      break;
    case 'f':
      literal_ = "false";
      break;
    case 'n':
      literal_ = "null";
      break;
    default:
      if (c >= '1' && c <= '9') {
        state_ = State::kInt;
        return true;
      }
      return fail(c, "looking for beginning of value");
  }
  state_ = State::kLiteral;
  literal_pos_ = 1;
  return true;
}

// Returns false at the top level to stop Scan, with done_ set so that the stop is not taken for an
// error.
bool JsonScanner::valueEnded(std::size_t end) {
  if (!stack_.empty()) {
    state_ = State::kAfterValue;
    return true;
  }
  end_ = end;
  done_ = true;
  return false;
}

// The byte after a number is not part of it: at the top level the value
// ends before it; inside a container it is read as what follows a value.
bool JsonScanner::afterNumber(char c) {
  // Uses pos_ rather than pos_ + 1, since the current byte is outside the number.
  if (stack_.empty()) return valueEnded(pos_);
  state_ = State::kAfterValue;
  // In [12] the ']' both ends the number and closes the array, so it must be stepped again. The
  // state is now kAfterValue, so this cannot recurse further.
  return step(c);
}

bool JsonScanner::fail(char c, std::string_view context) {
  error_ = fmt::format("invalid character {} {}", base::Quote(std::string_view(&c, 1)), context);
  return false;
}

// Only states in which the number is already whole count as an end: "1" and "1.5" pass, while "-",
// "1." and "1e+" are cut off.
bool JsonScanner::Finish(std::size_t size) {
  if (!stack_.empty()) return false;
  switch (state_) {
    case State::kZero:
    case State::kInt:
    case State::kFrac:
    case State::kExp:
      end_ = size;
      return true;
    default:
      return false;
  }
}

void JsonScanner::Reset(std::size_t pos) {
  const int max_depth = max_depth_;
  // The assignment below puts every field back to its initial value, so the stack's storage is
  // moved out first and given back afterwards.
  std::string stack = std::move(stack_);
  *this = JsonScanner(max_depth);
  stack.clear();
  stack_ = std::move(stack);  // keeps its capacity
  pos_ = pos;
}

Connection::Connection(std::unique_ptr<platform::LocalConnection> stream)
    : stream_(std::move(stream)) {}

Connection::~Connection() = default;

Result<base::Json> Connection::ReadValue() {
  // Drop used bytes once they are at least half the buffer (amortised O(n)).
  if (!scanner_.Started() && consumed_ > 0 && consumed_ * 2 >= buf_.size()) {
    // Done only between values, as a started value has offsets that the erase would shift. With
    // 100 bytes held and 60 used, 40 are moved to drop 60, so the bytes moved never exceed those
    // dropped.
    buf_.erase(0, consumed_);
    consumed_ = 0;
    scanner_.Reset(0);
  }
  for (;;) {
    // Scanning comes before reading, because one read may have brought several values and waiting
    // for more bytes could then block needlessly.
    JsonScanner::Outcome outcome = scanner_.Scan(buf_);
    if (outcome == JsonScanner::Outcome::kNeedMore && eof_) {
      if (!scanner_.Finish(buf_.size())) {
        return Failf("{}", scanner_.Started() ? "unexpected EOF" : "EOF");
      }
      outcome = JsonScanner::Outcome::kComplete;
    }
    if (outcome == JsonScanner::Outcome::kInvalid) return Failf("{}", scanner_.Error());
    if (outcome == JsonScanner::Outcome::kComplete) {
      const std::size_t start = scanner_.Start();
      const std::size_t end = scanner_.End();
      // Recorded before parsing, so the next call starts after this value even if ParseJSON
      // rejects it.
      consumed_ = end;
      scanner_.Reset(end);
      return base::ParseJSON(std::string_view(buf_).substr(start, end - start));
    }
    char chunk[kReadChunk];
    ZV_ASSIGN_OR_RETURN(const std::size_t n, stream_->Read(chunk, sizeof chunk));
    if (n == 0) {
      // The loop runs once more, and Finish then decides whether the pending bytes form a value.
      // eof_ stays set, so later calls do not read again.
      eof_ = true;
    } else {
      buf_.append(chunk, n);
    }
  }
}

// Joins text and line feed so that both go out in a single Write. The line feed also lets the
// reader finish a bare number, which ends only at the byte after it.
Status Connection::WriteMessage(std::string_view text) {
  std::string msg;
  msg.reserve(text.size() + 1);
  msg.append(text);
  msg.push_back('\n');
  return stream_->Write(msg);
}

Status Connection::Close() { return stream_->Close(); }

}  // namespace zorvel::ipc
