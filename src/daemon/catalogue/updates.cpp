/*
 * Keeps a bounded queue of numbered updates; readers pass the last number they saw and get what
 * came after it.
 */
#include "daemon/catalogue/updates.h"

namespace zorvel::catalogue {

void ResourceUpdates::Push(const std::string& server, base::Json params) {
  {
    std::lock_guard lock(mu_);
    kept_.push_back({++seq_, server, std::move(params)});
    while (kept_.size() > kMaxResourceUpdates) kept_.pop_front();
  }
  cv_.notify_all();
}

uint64_t ResourceUpdates::Seq() const {
  std::lock_guard lock(mu_);
  return seq_;
}

UpdateBatch ResourceUpdates::since(uint64_t after) const {
  UpdateBatch out;
  out.Seq = seq_;
  // A reader ahead of us (it saw an earlier daemon's numbers) starts over.
  if (after > seq_) after = 0;
  // The oldest number still kept, or the next one due when the queue is empty. With 5 to 8 kept
  // and after at 2, Missed is 5 - 2 - 1 = 2.
  const uint64_t first = kept_.empty() ? seq_ + 1 : kept_.front().Seq;
  if (after + 1 < first) out.Missed = first - after - 1;
  for (const auto& u : kept_) {
    if (u.Seq > after) out.Updates.push_back(u);
  }
  return out;
}

UpdateBatch ResourceUpdates::WaitPast(uint64_t after, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Testing for a difference, not for a larger number, also lets a reader that is ahead return at
  // once.
  cv_.wait_for(lock, timeout, [&] { return closed_ || seq_ != after; });
  return since(after);
}

void ResourceUpdates::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace zorvel::catalogue
