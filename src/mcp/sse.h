// An incremental reader of text/event-stream bodies: feed it bytes as they
// arrive and it gives back each complete event.
// Thread-safety: none; one reader per stream.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorvel::mcp {

struct SSEEvent {
  std::string Event;  // the "event:" field; empty means "message"
  std::string ID;
  std::string Data;  // the "data:" lines joined with "\n"
};

class SSEReader {
 public:
  // Appends bytes and returns the events they complete, in order.
  std::vector<SSEEvent> Feed(std::string_view bytes);
  // Bytes held for the event not yet complete (its data and an unfinished
  // line), so a caller can cap the size of one event.
  size_t Buffered() const { return pending_.size() + current_.Data.size(); }

 private:
  void takeLine(std::string_view line, std::vector<SSEEvent>& out);

  std::string pending_;  // an unfinished line
  SSEEvent current_;
  bool has_data_ = false;
};

}  // namespace zorvel::mcp
