// Whether an HTTP client is still there, for the few handlers that work
// long enough for it to matter (a graph build). The HTTP server does not
// hand its handlers the connection's socket, so the socket is found among
// the process's descriptors by the connection's two ends, which identify it
// while the request is being served (the server closes it only after the
// handler returns).
//
// Thread-safety: the returned check is for the thread serving the request,
// and only until the request is answered.
#pragma once

#include <functional>
#include <string>

namespace zorvel::daemon::gateway {

// A check that turns true once the client at remoteAddr:remotePort has
// closed (or reset) its connection to our localPort. The socket is looked
// up on the first call; when it cannot be found the check stays false.
// A client that only shuts down its sending side counts as gone.
std::function<bool()> PeerGoneCheck(const std::string& remoteAddr, int remotePort, int localPort);

}  // namespace zorvel::daemon::gateway
