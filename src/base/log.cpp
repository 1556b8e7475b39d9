/*
 * Writes log entries to standard error and plain lines to standard output. Each line is built in
 * full, line feed included, before the one lock both streams share is taken, so threads calling
 * these functions cannot mix their lines.
 */
#include "base/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

namespace zorvel::base {
namespace {

std::mutex& outputMutex() {
  static std::mutex mu;
  return mu;
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    // A write may take only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void LogLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(message);
  // A message that already ends in a line feed gets no second one.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> lock(outputMutex());
  writeAll(STDERR_FILENO, line);
}

void PrintLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(outputMutex());
  writeAll(STDOUT_FILENO, line);
}

}  // namespace zorvel::base
