/*
 * Keeps one status line on a terminal current while a daemon request runs. The calling thread
 * feeds notifications in through Update, a clock thread redraws between them so the elapsed time
 * moves, and both write to the stream under the same mutex. Finish ends the clock and wipes the
 * line, and has to come before other output to that terminal.
 */
#include "cmd/progress.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/text.h"
#include "cmd/daemon_control.h"

namespace zorvel::cmd {
namespace {

constexpr auto kTick = std::chrono::milliseconds(200);
// A server or tool name is cut to this many bytes, so the line stays one.
constexpr size_t kCurrentLimit = 40;

// Reads a count as a double and checks its range before the cast, which would be undefined for a
// value int64_t can't hold. Missing, non-numeric, negative, NaN and values from 1e12 up give 0;
// 3.7 gives 3.
int64_t countOf(const base::Json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || !it->is_number()) return 0;
  const double v = it->get<double>();
  return v > 0 && v < 1e12 ? static_cast<int64_t>(v) : 0;
}

}  // namespace

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

ProgressLine::ProgressLine(std::ostream& err, std::string label, std::string unit)
    : err_(err), label_(std::move(label)), unit_(std::move(unit)) {
  clock_ = std::thread([this] { tick(); });
}

ProgressLine::~ProgressLine() { Finish(); }

std::string ProgressLine::Text(std::chrono::milliseconds elapsed) const {
  std::lock_guard<std::mutex> lock(mu_);
  return textLocked(elapsed);
}

std::string ProgressLine::textLocked(std::chrono::milliseconds elapsed) const {
  std::string text = fmt::format("{}: {}/{} {}", label_, done_, total_, unit_);
  if (!current_.empty()) text += ", " + current_;
  text += fmt::format(" ({:.1f}s)", static_cast<double>(elapsed.count()) / 1000.0);
  return text;
}

void ProgressLine::Update(const base::Json& notification) {
  if (!notification.is_object() || notification.value("method", "") != "progress") return;
  auto params = notification.find("params");
  if (params == notification.end() || !params->is_object()) return;
  std::lock_guard<std::mutex> lock(mu_);
  // A notification after Finish is dropped, or it would draw the line again below the wipe.
  if (finished_) return;
  done_ = countOf(*params, "done");
  total_ = countOf(*params, "total");
  std::string current = params->value("current", std::string());
  // Server output is not trusted on a terminal: no control characters.
  for (char& c : current) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  current_ = current.substr(0, base::Utf8PrefixLen(current, kCurrentLimit));
  drawLocked();
}

void ProgressLine::drawLocked() {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began_);
  // The carriage return goes back to column one and the escape clears to the line's end, so a
  // shorter text leaves no tail of a longer one.
  err_ << "\r\033[K" << textLocked(elapsed) << std::flush;
  drawn_ = true;
}

void ProgressLine::tick() {
  std::unique_lock<std::mutex> lock(mu_);
  // wait_for returns false on a timeout, which means a redraw, and true once finished_ is set,
  // which ends the thread without waiting out the tick.
  while (!cv_.wait_for(lock, kTick, [this] { return finished_; })) {
    // Nothing until the daemon has said how much there is to do.
    if (total_ > 0) drawLocked();
  }
}

void ProgressLine::Finish() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (finished_) return;
    finished_ = true;
    if (drawn_) err_ << "\r\033[K" << std::flush;
  }
  // The lock is released before the join: tick needs mu_ to wake and see finished_, so joining
  // while holding it would deadlock.
  cv_.notify_all();
  if (clock_.joinable()) clock_.join();
}

Result<base::Json> callWithProgress(std::ostream& out, std::ostream& err, const std::string& method,
                                    const std::optional<base::Json>& params,
                                    const std::string& label, const std::string& unit) {
  if (!stderrIsTerminal()) return callDaemon(out, method, params);
  base::Json asked = params ? *params : base::Json::object();
  asked["progress"] = true;
  ProgressLine line(err, label, unit);
  auto result = callDaemonNotified(out, method, asked,
                                   [&](const base::Json& note) { line.Update(note); });
  line.Finish();
  return result;
}

}  // namespace zorvel::cmd
