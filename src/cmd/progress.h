// Progress of long requests (`up` of many servers, `load`, `refresh`,
// `graph build`) on a terminal: one line on standard error, kept up to
// date by the daemon's "progress" notifications and by a clock, and wiped
// before the command prints its results. Nothing is drawn when standard
// error is no terminal, and the request is then sent as it always was.
// Thread-safety: a ProgressLine is driven by one thread; its own clock
// thread draws under its lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "base/json.h"
#include "errors/errors.h"

namespace zorvel::cmd {

// True when standard error is a terminal.
bool stderrIsTerminal();

// "<label>: <done>/<total> <unit>, <current> (<elapsed>)", redrawn in place.
class ProgressLine {
 public:
  ProgressLine(std::ostream& err, std::string label, std::string unit);
  ~ProgressLine();  // Finish
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Takes one "progress" notification: params "done", "total", "current".
  void Update(const base::Json& notification);
  // Wipes the line and stops the clock. Idempotent.
  void Finish();
  // The line's text at this elapsed time (for tests).
  std::string Text(std::chrono::milliseconds elapsed) const;

 private:
  std::string textLocked(std::chrono::milliseconds elapsed) const;
  void drawLocked();
  void tick();

  std::ostream& err_;
  const std::string label_;
  const std::string unit_;
  const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  int64_t done_ = 0;
  int64_t total_ = 0;
  std::string current_;
  bool drawn_ = false;
  bool finished_ = false;
  std::thread clock_;
};

// A call of method with progress on err when standard error is a terminal
// ("progress": true added to params, an object or none), else a plain
// callDaemon with params as they are.
Result<base::Json> callWithProgress(std::ostream& out, std::ostream& err, const std::string& method,
                                    const std::optional<base::Json>& params,
                                    const std::string& label, const std::string& unit);

}  // namespace zorvel::cmd
