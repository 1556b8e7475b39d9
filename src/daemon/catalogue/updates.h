// The feed of resource updates the daemon's servers announce
// (notifications/resources/updated): each gets a sequence number, and a
// face long-polls for those past the last one it saw, so updates reach the
// clients subscribed to them without a second protocol. Only the newest
// kMaxResourceUpdates are kept; a reader that fell further behind is told
// how many it missed.
// Thread-safety: every method may be called from any thread; the one lock
// is taken last and never held while waiting for anything but its own
// condition.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"

namespace zorvel::catalogue {

inline constexpr std::size_t kMaxResourceUpdates = 1024;

struct ResourceUpdate {
  uint64_t Seq = 0;
  std::string Server;
  base::Json Params;  // the notification's params as the server sent them
};

struct UpdateBatch {
  uint64_t Seq = 0;  // the newest sequence number; pass it as after next time
  std::vector<ResourceUpdate> Updates;
  uint64_t Missed = 0;  // updates past after that were no longer kept
};

class ResourceUpdates {
 public:
  void Push(const std::string& server, base::Json params);
  // The newest sequence number (0 before any update).
  uint64_t Seq() const;
  // The updates past after, waiting up to timeout for one; at once after
  // Close.
  UpdateBatch WaitPast(uint64_t after, std::chrono::milliseconds timeout) const;
  void Close();

 private:
  UpdateBatch since(uint64_t after) const;  // REQUIRES: mu_ held

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Guarded by mu_.
  std::deque<ResourceUpdate> kept_;
  uint64_t seq_ = 0;
  bool closed_ = false;
};

}  // namespace zorvel::catalogue
