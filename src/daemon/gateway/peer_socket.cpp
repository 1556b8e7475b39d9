/*
 * Builds a closure that finds the request's socket by walking the process's open descriptors, then
 * polls it for a hang-up. The walk runs on the first call, and its result is kept in an int shared
 * by copies of the closure, so later calls cost at most one poll. A descriptor matches when its
 * peer's address and port and its own local port all agree.
 */
#include "daemon/gateway/peer_socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace zorvel::daemon::gateway {
namespace {

// The port of an IPv4 or IPv6 address; -1 for any other family.
int portOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// Whether the address of a equals the numeric address text (an IPv6 scope
// suffix ignored).
bool sameHost(const sockaddr_storage& a, const std::string& text) {
  // Without a '%' find gives npos, and substr then keeps the whole text.
  const std::string host = text.substr(0, text.find('%'));
  if (a.ss_family == AF_INET) {
    in_addr want{};
    return ::inet_pton(AF_INET, host.c_str(), &want) == 1 &&
           reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == want.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    in6_addr want{};
    return ::inet_pton(AF_INET6, host.c_str(), &want) == 1 &&
           std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, &want,
                       sizeof want) == 0;
  }
  return false;
}

int findSocket(const std::string& remoteAddr, int remotePort, int localPort) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"), ::closedir);
  if (!dir) return -1;
  while (const dirent* e = ::readdir(dir.get())) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Passes over "." and "..", which are not descriptor numbers.
    if (end == e->d_name || *end != '\0') continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // Fails for files, pipes and listening sockets, which have no peer, so only connected sockets
    // go further.
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
      continue;
    }
    if (portOf(peer) != remotePort || !sameHost(peer, remoteAddr)) continue;
    sockaddr_storage local{};
    // getpeername has overwritten len with the size of the peer's address; getsockname needs the
    // full buffer size again.
    len = sizeof local;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      continue;
    }
    if (portOf(local) == localPort) return static_cast<int>(fd);
  }
  return -1;
}

}  // namespace

std::function<bool()> PeerGoneCheck(const std::string& remoteAddr, int remotePort,
                                    int localPort) {
  // -2: not looked up yet; -1: not found.
  auto fd = std::make_shared<int>(-2);
  return [fd, remoteAddr, remotePort, localPort] {
    if (*fd == -2) *fd = findSocket(remoteAddr, remotePort, localPort);
    // A failed lookup stays stored as -1, so it is not repeated and the client counts as present.
    if (*fd < 0) return false;
    // The zero timeout makes poll return at once. POLLHUP, POLLERR and POLLNVAL are reported
    // without being requested, so only POLLRDHUP is asked for.
    pollfd p{*fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  };
}

}  // namespace zorvel::daemon::gateway
