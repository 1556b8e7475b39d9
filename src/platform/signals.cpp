/*
 * Turns blocked signals into return values of a blocking call. BlockSignals must come first,
 * because an unblocked signal takes its normal action instead of staying pending for the signalfd
 * that Subscribe creates. Wait polls that descriptor together with an eventfd, which Wake makes
 * readable for good.
 */
#include "platform/signals.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>

namespace zorvel::platform {

Status BlockSignals(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  // pthread_sigmask returns its error number and does not report it through errno.
  const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) return Failf("failed to block signals: {}", strerror(rc));
  return {};
}

Result<std::unique_ptr<SignalQueue>> SignalQueue::Subscribe(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  const int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd < 0) return Failf("failed to subscribe to signals: {}", strerror(errno));
  const int efd = eventfd(0, EFD_CLOEXEC);
  if (efd < 0) {
    // close can change errno, so it is saved first.
    const int err = errno;
    close(sfd);
    return Failf("failed to subscribe to signals: {}", strerror(err));
  }
  return std::unique_ptr<SignalQueue>(new SignalQueue(sfd, efd));
}

SignalQueue::~SignalQueue() {
  close(signal_fd_);
  close(wake_fd_);
}

int SignalQueue::Wait() {
  for (;;) {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
    const int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;  // nothing sensible to wait on any more; treat as woken
    }
    // The wake descriptor is checked first, so a signal that is ready at the same time stays
    // pending and unread.
    if ((fds[0].revents & POLLIN) != 0) return 0;  // left unread: Wake is sticky
    if ((fds[1].revents & POLLIN) != 0) {
      signalfd_siginfo info;
      const ssize_t r = read(signal_fd_, &info, sizeof(info));
      // Anything but a full record goes back to poll.
      if (r == static_cast<ssize_t>(sizeof(info))) return static_cast<int>(info.ssi_signo);
    }
  }
}

void SignalQueue::Wake() {
  const uint64_t one = 1;
  // A full counter still reads as readable, so a failed write loses nothing.
  [[maybe_unused]] const ssize_t r = write(wake_fd_, &one, sizeof(one));
}

}  // namespace zorvel::platform
