/*
 * Keeps only the latest state of a long request, under one mutex, and lets a single thread write
 * it out. Every change moves a version number; the sender compares it with the version it last
 * took, copies the state into a note under the lock and calls the writer after releasing it.
 * Changes made during a slow write therefore merge into one later note instead of queueing up.
 */
#include "daemon/methods/progress_notes.h"

#include <exception>

namespace zorvel::daemon {

bool WantsProgress(std::string_view raw_params) {
  if (raw_params.empty()) return false;
  auto parsed = base::ParseJSON(raw_params);
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->find("progress");
  return it != parsed->end() && it->is_boolean() && it->get<bool>();
}

ProgressNotes::ProgressNotes(Notify notify, int64_t total)
    : notify_(std::move(notify)), total_(total) {
  if (!notify_) return;
  // A known total is told before anything begins; an unknown one (0) waits
  // for the first Set.
  if (total > 0) version_ = 1;
  sender_ = std::thread([this] { send(); });
}

ProgressNotes::~ProgressNotes() { Close(); }

void ProgressNotes::Began(const std::string& current) {
  std::lock_guard<std::mutex> lock(mu_);
  current_ = current;
  ++version_;
  cv_.notify_one();
}

void ProgressNotes::Ended(const std::string& current) {
  std::lock_guard<std::mutex> lock(mu_);
  ++done_;
  current_ = current;
  ++version_;
  cv_.notify_one();
}

void ProgressNotes::Set(int64_t done, int64_t total, const std::string& current) {
  std::lock_guard<std::mutex> lock(mu_);
  done_ = done;
  total_ = total;
  current_ = current;
  ++version_;
  cv_.notify_one();
}

void ProgressNotes::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  cv_.notify_one();
  if (sender_.joinable()) sender_.join();
}

void ProgressNotes::send() {
  uint64_t sent = 0;
  bool gone = false;
  for (;;) {
    base::Json note;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Closing ends the wait but not yet the loop: with version_ 3, sent 2 and closed_ set, note
      // 3 still goes out, and the next pass finds 3 == 3 and returns.
      cv_.wait(lock, [&] { return closed_ || (!gone && version_ != sent); });
      // Here closed_ holds unless there is something new to send.
      if (gone || version_ == sent) return;
      sent = version_;
      note = base::Json{{"jsonrpc", "2.0"},
                        {"method", "progress"},
                        {"params", {{"done", done_}, {"total", total_}, {"current", current_}}}};
    }
    // An exception that left the thread function would end the whole process.
    try {
      // A caller that stopped reading gets nothing more.
      if (!notify_(note)) gone = true;
    } catch (const std::exception&) {
      gone = true;
    }
  }
}

}  // namespace zorvel::daemon
