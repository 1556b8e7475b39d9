/*
 * Derives the socket's path from the environment on each call, so Listen and Dial meet at the same
 * endpoint only while both see the same variables.
 */
#include "ipc/endpoint.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace zorvel::ipc {

std::string SocketDir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An empty variable counts as unset. Trailing slashes are then dropped, but a lone "/" is kept.
  std::string dir = runtime != nullptr && *runtime != '\0'
                        ? std::string(runtime)
                        : "/tmp/zorvel-" + std::to_string(::geteuid());
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string SocketPath() {
  const char* user = std::getenv("USERNAME");
  std::string name = user != nullptr && *user != '\0' ? std::string(user) : "default";
  // The name picks a file inside the directory, never another directory.
  std::replace(name.begin(), name.end(), '/', '_');
  return SocketDir() + "/zorvel-" + name + ".sock";
}

Result<std::unique_ptr<platform::LocalListener>> Listen() {
  // The directory is checked first, so no socket is created in one that was refused.
  ZV_TRY(platform::EnsurePrivateDir(SocketDir()));
  return platform::LocalListener::Listen(SocketPath());
}

Result<std::unique_ptr<Connection>> Dial() {
  ZV_ASSIGN_OR_RETURN(auto stream, platform::DialLocal(SocketPath(), kDialBusyLimit));
  return std::make_unique<Connection>(std::move(stream));
}

}  // namespace zorvel::ipc
