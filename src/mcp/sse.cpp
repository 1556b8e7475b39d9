#include "mcp/sse.h"

#include <algorithm>

namespace zorvel::mcp {

std::vector<SSEEvent> SSEReader::Feed(std::string_view bytes) {
  std::vector<SSEEvent> out;
  // What was held before has no line ending but perhaps a final "\r";
  // scanning it again would make a long line cost its length squared.
  size_t scan = pending_.size();
  if (scan > 0 && pending_.back() == '\r') --scan;
  pending_.append(bytes);
  size_t start = 0;
  for (;;) {
    size_t end = pending_.find_first_of("\r\n", std::max(start, scan));
    if (end == std::string::npos) break;
    // A lone "\r" at the end of what arrived may be the first half of "\r\n".
    if (pending_[end] == '\r' && end + 1 == pending_.size()) break;
    takeLine(std::string_view(pending_).substr(start, end - start), out);
    start = end + 1;
    if (pending_[end] == '\r' && pending_[start] == '\n') ++start;
  }
  pending_.erase(0, start);
  return out;
}

void SSEReader::takeLine(std::string_view line, std::vector<SSEEvent>& out) {
  if (line.empty()) {
    if (has_data_) out.push_back(std::move(current_));
    current_ = SSEEvent{};
    has_data_ = false;
    return;
  }
  if (line.front() == ':') return;  // a comment, used as a keep-alive
  size_t colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (has_data_) current_.Data += '\n';
    current_.Data.append(value);
    has_data_ = true;
  } else if (field == "event") {
    current_.Event = std::string(value);
  } else if (field == "id") {
    current_.ID = std::string(value);
  }
}

}  // namespace zorvel::mcp
