// Reaching a private daemon's HTTP gateway over loopback, for the
// end-to-end tests and the gateway benchmark: the settings section that
// turns it on, the port it printed, and a client for that port.
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>

namespace zorvel::testing {

// The settings' gateway section (appended after the daemon section).
inline std::string GatewaySection(const std::string& bind = "127.0.0.1:0",
                                  const std::string& token = "", bool cors = false) {
  std::string s = "gateway:\n  enabled: true\n  bind: \"" + bind + "\"\n";
  if (!token.empty()) s += "  auth_token: \"" + token + "\"\n";
  if (cors) s += "  cors: true\n";
  return s;
}

// The port of the daemon's "HTTP gateway listening on HOST:PORT" line, or 0
// when the daemon printed no such line.
inline int GatewayPort(const std::string& daemon_stdout) {
  const std::string key = "HTTP gateway listening on ";
  const size_t at = daemon_stdout.find(key);
  if (at == std::string::npos) return 0;
  const size_t eol = daemon_stdout.find('\n', at);
  const std::string addr = daemon_stdout.substr(at + key.size(), eol - at - key.size());
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return 0;
  try {
    return std::stoi(addr.substr(colon + 1));
  } catch (...) {
    return 0;
  }
}

// A client of 127.0.0.1:port. Reads wait long enough for a tool call that
// first starts its server under a sanitizer.
inline std::unique_ptr<httplib::Client> GatewayClient(
    int port, std::chrono::seconds read_timeout = std::chrono::seconds(60)) {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
  c->set_connection_timeout(5, 0);
  c->set_read_timeout(read_timeout.count(), 0);
  c->set_write_timeout(30, 0);
  return c;
}

}  // namespace zorvel::testing
