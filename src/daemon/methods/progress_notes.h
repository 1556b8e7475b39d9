// The "progress" notifications of one long request (starts of many servers,
// a graph build) for a caller that asked for them with "progress": true:
// {"jsonrpc": "2.0", "method": "progress", "params": {"done": n, "total": m,
// "current": name}}. The request's workers only record the state; one
// sender thread of the request writes the notifications, so no worker ever
// waits for the caller to read, and no lock is held while writing.
// Thread-safety: Began, Ended and Set may be called from any thread;
// Close from the request's thread, before its handler returns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"

namespace zorvel::daemon {

// Whether raw params (an object, may be empty) ask for progress.
bool WantsProgress(std::string_view raw_params);

class ProgressNotes {
 public:
  using Notify = std::function<bool(const base::Json& notification)>;

  // notify: the call's notification writer, or empty when the caller did
  // not ask (then nothing is sent and no thread started).
  ProgressNotes(Notify notify, int64_t total);
  ~ProgressNotes();  // Close
  ProgressNotes(const ProgressNotes&) = delete;
  ProgressNotes& operator=(const ProgressNotes&) = delete;

  // A piece of work began on current.
  void Began(const std::string& current);
  // A piece of work ended: one more done.
  void Ended(const std::string& current);
  void Set(int64_t done, int64_t total, const std::string& current);
  // Sends the last state not sent yet and stops the sender. Idempotent.
  void Close();

 private:
  void send();

  const Notify notify_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  int64_t done_ = 0;
  int64_t total_ = 0;
  std::string current_;
  uint64_t version_ = 0;  // moves with every change
  bool closed_ = false;
  std::thread sender_;
};

}  // namespace zorvel::daemon
