// Spawn attributes every child of ours starts with: no blocked signals and
// default dispositions, whatever mask the daemon keeps for signalfd.
// Thread-safe: acts only on the caller's attribute object.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace zorvel::platform {

// REQUIRES: attr initialised with posix_spawnattr_init.
inline void SetCleanSignals(posix_spawnattr_t* attr, short extra_flags = 0) {
  sigset_t empty;
  sigset_t all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr, &empty);
  posix_spawnattr_setsigdefault(attr, &all);
  posix_spawnattr_setflags(attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK |
                                                    POSIX_SPAWN_SETSIGDEF | extra_flags));
}

}  // namespace zorvel::platform
