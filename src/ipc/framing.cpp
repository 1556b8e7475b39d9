#include "ipc/framing.h"

#include "base/text.h"

namespace zorvel::ipc {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isStructural(char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"';
}

std::size_t literalLength(char first) {
  switch (first) {
    case 't':
    case 'n':
      return 4;  // true, null
    case 'f':
      return 5;  // false
    default:
      return 0;
  }
}

constexpr std::size_t kReadChunk = 16 * 1024;

}  // namespace

JsonScanner::Outcome JsonScanner::Scan(std::string_view data) {
  for (; pos_ < data.size(); ++pos_) {
    const char c = data[pos_];
    switch (phase_) {
      case Phase::kIdle:
        if (isSpace(c)) break;
        start_ = pos_;
        if (c == '{' || c == '[') {
          phase_ = Phase::kNested;
          depth_ = 1;
        } else if (c == '"') {
          phase_ = Phase::kNested;
          depth_ = 0;
          in_string_ = true;
        } else if (isStructural(c)) {
          return Outcome::kInvalid;
        } else {
          phase_ = Phase::kScalar;
          literal_len_ = literalLength(c);
        }
        break;
      case Phase::kNested:
        if (in_string_) {
          if (escaped_) {
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '"') {
            in_string_ = false;
            if (depth_ == 0) {
              end_ = ++pos_;
              return Outcome::kComplete;
            }
          }
        } else if (c == '"') {
          in_string_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if ((c == '}' || c == ']') && --depth_ == 0) {
          end_ = ++pos_;
          return Outcome::kComplete;
        }
        break;
      case Phase::kScalar:
        if (isSpace(c) || isStructural(c)) {
          end_ = pos_;  // the delimiter belongs to what follows
          return Outcome::kComplete;
        }
        if (literal_len_ != 0 && pos_ + 1 - start_ == literal_len_) {
          end_ = ++pos_;
          return Outcome::kComplete;
        }
        break;
    }
  }
  return Outcome::kNeedMore;
}

bool JsonScanner::Finish(std::size_t size) {
  if (phase_ != Phase::kScalar) return false;
  end_ = size;
  return true;
}

void JsonScanner::Reset(std::size_t pos) {
  *this = JsonScanner();
  pos_ = pos;
}

Connection::Connection(std::unique_ptr<platform::LocalConnection> stream)
    : stream_(std::move(stream)) {}

Connection::~Connection() = default;

Result<base::Json> Connection::ReadValue() {
  // Drop used bytes once they are at least half the buffer (amortised O(n)).
  if (!scanner_.Started() && consumed_ > 0 && consumed_ * 2 >= buf_.size()) {
    buf_.erase(0, consumed_);
    consumed_ = 0;
    scanner_.Reset(0);
  }
  for (;;) {
    JsonScanner::Outcome outcome = scanner_.Scan(buf_);
    if (outcome == JsonScanner::Outcome::kNeedMore && eof_) {
      if (!scanner_.Finish(buf_.size())) {
        return Failf("{}", scanner_.Started() ? "unexpected EOF" : "EOF");
      }
      outcome = JsonScanner::Outcome::kComplete;
    }
    if (outcome == JsonScanner::Outcome::kInvalid) {
      return Failf("invalid character {} looking for beginning of value",
                   base::Quote(std::string_view(&buf_[scanner_.Start()], 1)));
    }
    if (outcome == JsonScanner::Outcome::kComplete) {
      const std::size_t start = scanner_.Start();
      const std::size_t end = scanner_.End();
      consumed_ = end;
      scanner_.Reset(end);
      return base::ParseJSON(std::string_view(buf_).substr(start, end - start));
    }
    char chunk[kReadChunk];
    ZV_ASSIGN_OR_RETURN(const std::size_t n, stream_->Read(chunk, sizeof chunk));
    if (n == 0) {
      eof_ = true;
    } else {
      buf_.append(chunk, n);
    }
  }
}

Status Connection::WriteMessage(std::string_view text) {
  std::string msg;
  msg.reserve(text.size() + 1);
  msg.append(text);
  msg.push_back('\n');
  return stream_->Write(msg);
}

Status Connection::Close() { return stream_->Close(); }

}  // namespace zorvel::ipc
