#include "mcp/stdio_transport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "mcp/message.h"

namespace zorvel::mcp {
namespace {

using namespace std::chrono_literals;

// A message longer than this is not one a server means to send; the
// stream is treated as broken rather than growing without bound.
constexpr size_t kMaxLineBytes = size_t{256} << 20;

std::string errnoText(int err) { return base::ToLower(::strerror(err)); }

// Blocks SIGPIPE for this thread while writing to a pipe whose reader may
// be gone, and swallows the one such a write raises, so the daemon gets
// EPIPE instead of dying, whatever the process-wide disposition is.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
  }
  ~SigpipeGuard() {
    if (got_epipe_ && !was_pending_) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void SawEpipe() { got_epipe_ = true; }

 private:
  sigset_t old_;
  bool was_pending_ = false;
  bool got_epipe_ = false;
};

int msUntil(const Deadline& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000));
}

void signalFd(int fd) {
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

class StdioTransport final : public Transport {
 public:
  explicit StdioTransport(StdioTransportOptions options) : opts_(std::move(options)) {}
  ~StdioTransport() override { Close(); }

  Status Start(MessageHandler on_message, ClosedHandler on_closed,
               InvalidHandler on_invalid) override;
  Status Send(const base::Json& message, Deadline deadline) override;
  void Close() override;

 private:
  void readLoop();
  void deliverLines(std::string& buf, size_t& scanned);
  Error eofError();

  // Constant after Start.
  const StdioTransportOptions opts_;
  std::shared_ptr<platform::ChildProcess> child_;
  MessageHandler on_message_;
  ClosedHandler on_closed_;
  InvalidHandler on_invalid_;  // may be empty
  int stdout_fd_ = -1;         // read by the reader thread only
  int writer_stop_fd_ = -1;    // readable once Close begins
  int reader_stop_fd_ = -1;    // readable once the child has been ended

  // A process that ignores SIGPIPE (the daemon does) gets EPIPE from a
  // write without the guard's three system calls per message.
  bool sigpipe_ignored_ = false;  // constant after Start

  std::mutex write_mu_;
  int stdin_fd_ = -1;  // guarded by write_mu_

  std::mutex close_mu_;
  bool closed_ = false;  // guarded by close_mu_
  std::thread reader_;   // started by Start, joined by Close
};

Status StdioTransport::Start(MessageHandler on_message, ClosedHandler on_closed,
                             InvalidHandler on_invalid) {
  if (!opts_.Command) return Failf("no command to start");
  writer_stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  reader_stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (writer_stop_fd_ < 0 || reader_stop_fd_ < 0) {
    return Failf("failed to create event: {}", errnoText(errno));
  }
  struct sigaction pipe_action {};
  sigpipe_ignored_ =
      ::sigaction(SIGPIPE, nullptr, &pipe_action) == 0 && pipe_action.sa_handler == SIG_IGN;
  platform::StdioSetup stdio;
  stdio.StderrPath = opts_.StderrPath;
  ZV_ASSIGN_OR_RETURN(child_, opts_.Command->Start(stdio));
  {
    std::lock_guard<std::mutex> lock(write_mu_);
    stdin_fd_ = child_->TakeStdin();
    // Non-blocking so a writer can give up at its deadline or at Close.
    ::fcntl(stdin_fd_, F_SETFL, ::fcntl(stdin_fd_, F_GETFL) | O_NONBLOCK);
  }
  stdout_fd_ = child_->TakeStdout();
  on_message_ = std::move(on_message);
  on_closed_ = std::move(on_closed);
  on_invalid_ = std::move(on_invalid);
  reader_ = std::thread([this] { readLoop(); });
  return {};
}

Status StdioTransport::Send(const base::Json& message, Deadline deadline) {
  std::string line = base::CompactJSON(message);
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(write_mu_);
  if (stdin_fd_ < 0) return Failf("transport closed");
  std::optional<SigpipeGuard> sigpipe;
  if (!sigpipe_ignored_) sigpipe.emplace();
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(stdin_fd_, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) {
      if (sigpipe) sigpipe->SawEpipe();
      return Failf("failed to write to server: server closed its input");
    }
    if (n < 0 && errno != EAGAIN) return Failf("failed to write to server: {}", errnoText(errno));
    pollfd fds[2] = {{stdin_fd_, POLLOUT, 0}, {writer_stop_fd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, msUntil(deadline));
    if (rc < 0 && errno != EINTR) return Failf("failed to write to server: {}", errnoText(errno));
    if (fds[1].revents != 0) return Failf("transport closed");
    if (rc == 0 && deadline && Clock::now() >= *deadline) {
      if (done > 0) {
        // Half a message is out: nothing more can be framed on this stream.
        // Closing the input ends the child, which fails the session at once.
        ::close(stdin_fd_);
        stdin_fd_ = -1;
      }
      return Fail(Error("timed out writing to server", ErrorKind::kTimeout));
    }
  }
  return {};
}

void StdioTransport::readLoop() {
  std::string buf;
  size_t scanned = 0;  // bytes of buf known to hold no newline
  char chunk[65536];
  for (;;) {
    pollfd fds[2] = {{stdout_fd_, POLLIN, 0}, {reader_stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      on_closed_(Error(fmt::format("failed to read from server: {}", errnoText(errno))));
      return;
    }
    if (fds[1].revents != 0) return;
    ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      on_closed_(Error(fmt::format("failed to read from server: {}", errnoText(errno))));
      return;
    }
    if (n == 0) {
      on_closed_(eofError());
      return;
    }
    buf.append(chunk, static_cast<size_t>(n));
    deliverLines(buf, scanned);
    if (buf.size() > kMaxLineBytes) {
      on_closed_(Error("message from server too long"));
      return;
    }
  }
}

void StdioTransport::deliverLines(std::string& buf, size_t& scanned) {
  size_t start = 0;
  for (;;) {
    size_t nl = buf.find('\n', std::max(start, scanned));
    if (nl == std::string::npos) break;
    std::string_view line(buf.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = nl + 1;
    if (BlankMessage(line)) continue;
    auto msg = DecodeServerMessage(line);
    if (!msg && opts_.Stray) opts_.Stray->Note(line);
    if (msg) {
      on_message_(std::move(*msg));
    } else if (msg.error().MaybeResponse && on_invalid_) {
      // Lines frame the stream, so the next line is read as usual; but a
      // request this line answered would otherwise wait forever.
      on_invalid_(msg.error().ID, msg.error().Why);
    }
  }
  buf.erase(0, start);
  scanned = buf.size();
}

Error StdioTransport::eofError() {
  // The child usually exits right after closing its output; its status
  // says more than the closed pipe does.
  if (child_->WaitFor(200ms)) {
    return Error(fmt::format("server exited ({})", child_->GetExitStatus()->Text()));
  }
  return Error("server closed its output");
}

void StdioTransport::Close() {
  {
    std::lock_guard<std::mutex> lock(close_mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (writer_stop_fd_ >= 0) signalFd(writer_stop_fd_);
  {
    std::lock_guard<std::mutex> lock(write_mu_);
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (child_) {
    // The reader keeps draining the child's output meanwhile, so a child
    // blocked on a full pipe can still see its input close and exit.
    if (!child_->WaitFor(opts_.CloseGrace)) {
      (void)child_->Terminate();
      if (!child_->WaitFor(opts_.CloseGrace)) {
        (void)child_->Kill();
        child_->Wait(std::nullopt);
      }
    }
  }
  if (reader_stop_fd_ >= 0) signalFd(reader_stop_fd_);
  if (reader_.joinable()) reader_.join();
  for (int* fd : {&stdout_fd_, &writer_stop_fd_, &reader_stop_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

}  // namespace

void StrayOutput::Note(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (first_) return;
  first_ = std::string(line.substr(0, base::Utf8PrefixLen(line, kStrayLineLimit)));
}

std::optional<std::string> StrayOutput::First() const {
  std::lock_guard<std::mutex> lock(mu_);
  return first_;
}

std::unique_ptr<Transport> NewStdioTransport(StdioTransportOptions options) {
  return std::make_unique<StdioTransport>(std::move(options));
}

std::string ServerLogPath(const std::string& log_dir, const std::string& name) {
  if (log_dir.empty()) return "";
  return log_dir + "/" + name + ".log";
}

}  // namespace zorvel::mcp
