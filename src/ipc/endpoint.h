// The per-user IPC endpoint: where its socket lives, creating it (the
// daemon), and connecting to it (every client). Thread-safe: the functions
// read the environment and touch the file system only.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "errors/errors.h"
#include "ipc/framing.h"
#include "platform/local_socket.h"

namespace zorvel::ipc {

// How long Dial waits while every accept slot of the daemon is taken.
constexpr std::chrono::milliseconds kDialBusyLimit{2000};

// $XDG_RUNTIME_DIR when set, else "/tmp/zorvel-<uid>".
std::string SocketDir();
// SocketDir() + "/zorvel-<name>.sock", <name> being $USERNAME, or "default"
// when that is unset or empty ('/' in it becomes '_').
std::string SocketPath();

// Creates the endpoint (and its private directory). Fails when another
// process serves it.
Result<std::unique_ptr<platform::LocalListener>> Listen();
// Connects to the endpoint: ErrorKind::kNotFound at once when nobody serves
// it, ErrorKind::kTimeout after kDialBusyLimit while it is busy.
Result<std::unique_ptr<Connection>> Dial();

}  // namespace zorvel::ipc
