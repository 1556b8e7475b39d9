// Operating-system signals delivered as readable events instead of
// asynchronous handlers: the daemon blocks the signals it wants in every
// thread (BlockSignals, before any thread starts) and reads them from a
// signalfd. Thread-safety: a SignalQueue is waited on by one thread at a
// time; Wake may be called from any thread.
#pragma once

#include <initializer_list>
#include <memory>
#include <vector>

#include "errors/errors.h"

namespace zorvel::platform {

// Blocks the signals in the calling thread; threads started afterwards
// inherit the mask. Child processes must reset it (see process spawning).
// REQUIRES: called before any other thread of the process exists.
Status BlockSignals(std::initializer_list<int> signals);

// A subscription to some of the blocked signals. A signal that arrives
// while nobody waits stays pending until the next Wait (the kernel keeps one
// of each kind, so the queue has room for one). Destroying the queue ends
// the subscription; a later signal stays pending and harmless.
class SignalQueue {
 public:
  static Result<std::unique_ptr<SignalQueue>> Subscribe(const std::vector<int>& signals);
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Blocks until one of the signals arrives (returns its number) or Wake
  // has been called (returns 0; Wake is sticky, every later Wait returns 0).
  int Wait();
  // Makes the current and every later Wait return 0. Safe from any thread.
  void Wake();

 private:
  SignalQueue(int signal_fd, int wake_fd) : signal_fd_(signal_fd), wake_fd_(wake_fd) {}
  // Both constant after construction.
  const int signal_fd_;
  const int wake_fd_;
};

}  // namespace zorvel::platform
