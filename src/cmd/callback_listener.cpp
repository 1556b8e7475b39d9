/*
 * Serves the one browser request that ends a login, using plain blocking sockets paced by poll.
 * Open binds the loopback port and must succeed before RedirectURI or Wait is used. Wait takes one
 * connection at a time, reads its head, and checks path, method and state in that order. A
 * mismatch gets an error page and the loop goes on; a match goes to the handler, whose outcome
 * Wait returns. Deadlines use the steady clock, so a change of the system time does not move them.
 */
#include "cmd/callback_listener.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/url_form.h"

namespace zorvel::cmd {
namespace {

using Clock = std::chrono::steady_clock;

// A browser's request head is well under this; anything longer is refused.
constexpr size_t kMaxRequestBytes = 16 * 1024;
constexpr auto kRequestLimit = std::chrono::seconds(5);

// Capped at one second, which keeps the value within an int and makes the polling loops look at
// the clock again. A passed deadline gives 0, so poll returns at once and is not asked to wait
// forever, as a negative value would.
int msUntil(Clock::time_point t) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 1000));
}

// The request head, or empty when the client sent none in time.
std::string readHead(int fd, Clock::time_point deadline) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestBytes) {
    // Running out of time drops a partly read head as well, so Wait does not parse half a request.
    if (Clock::now() >= deadline) return "";
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, msUntil(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    // Zero means that the client closed the connection before its head was complete.
    if (got <= 0) return "";
    head.append(buf, static_cast<size_t>(got));
  }
  return head;
}

void writeAll(int fd, const std::string& data, Clock::time_point deadline) {
  size_t done = 0;
  while (done < data.size() && Clock::now() < deadline) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, msUntil(deadline)) <= 0) continue;
    // send may take only part of the data, so done marks where the next round goes on.
    // MSG_NOSIGNAL turns a closed connection into an error return; without it SIGPIPE could end
    // the whole command.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Error";
  }
}

void answer(int fd, const CallbackPage& page, Clock::time_point deadline) {
  // Title and text are escaped because they can hold words that came from the authorization server
  // or the daemon.
  const std::string body = fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>{}</title></head>"
      "<body><h1>{}</h1><p>{}</p></body></html>\n",
      EscapeHTML(page.title), EscapeHTML(page.title), EscapeHTML(page.text));
  const std::string reply = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
      "Content-Security-Policy: default-src 'none'\r\nConnection: close\r\n\r\n{}",
      page.status, reasonOf(page.status), body.size(), body);
  writeAll(fd, reply, deadline);
}

// Closes an accepted connection on each way out of a round in Wait, including the continue
// statements.
struct FD {
  int fd;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

CallbackListener::~CallbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

Status CallbackListener::Open(int port) {
  // Call once per listener, as fd_ holds a single socket. When a later step fails the socket stays
  // in fd_, and the destructor closes it.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return Failf("failed to open the login's listener: {}", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Failf("failed to listen on 127.0.0.1:{} for the login: {}", port, std::strerror(errno));
  }
  if (::listen(fd_, 8) != 0) {
    return Failf("failed to listen for the login: {}", std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  // With port 0 the real number exists only after bind, so it is read back here for RedirectURI.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Failf("failed to listen for the login: {}", std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  return {};
}

std::string CallbackListener::RedirectURI() const {
  return fmt::format("http://127.0.0.1:{}/callback", port_);
}

Status CallbackListener::Wait(const std::string& state, Clock::time_point deadline,
                              const CallbackHandler& handle) {
  while (Clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, msUntil(deadline));
    if (n < 0 && errno != EINTR) return Failf("the login's listener failed: {}", std::strerror(errno));
    if (n <= 0) continue;
    FD conn{::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)};
    if (conn.fd < 0) continue;
    // A silent client costs at most five seconds of the total wait, and less when the login's own
    // deadline is nearer.
    const auto request_deadline = std::min(deadline, Clock::now() + kRequestLimit);
    const std::string head = readHead(conn.fd, request_deadline);
    if (head.empty()) continue;
    // "GET /callback?query HTTP/1.1"
    const size_t sp1 = head.find(' ');
    // The guard matters: with sp1 at npos, sp1 + 1 would wrap to 0 and search from the start.
    const size_t sp2 = sp1 == std::string::npos ? std::string::npos : head.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) {
      answer(conn.fd, {400, "Bad request", "This is not a request zorvel understands."},
             request_deadline);
      continue;
    }
    const std::string method = head.substr(0, sp1);
    const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    const size_t q = target.find('?');
    // Without "?" q is npos and the whole target is the path. "/callback?code=a" gives
    // "/callback", so the query does not disturb the comparison.
    const std::string path = target.substr(0, q);
    if (path != "/callback") {
      answer(conn.fd, {404, "Not found", "zorvel waits for its login here; nothing else."},
             request_deadline);
      continue;
    }
    if (method != "GET") {
      answer(conn.fd, {405, "Not allowed", "The login comes back with a GET request."},
             request_deadline);
      continue;
    }
    const auto fields =
        base::FormDecode(q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1));
    const auto it = fields.find("state");
    if (it == fields.end() || it->second != state) {
      // Not the login this command began (a stale tab, or a forged
      // request): refused, and the real one is still awaited.
      answer(conn.fd,
             {400, "Login refused", "The state of this request does not match the login zorvel "
                                    "began; it was refused."},
             request_deadline);
      continue;
    }
    Status outcome;
    const CallbackPage page = handle(fields, &outcome);
    // The time for the reply is counted afresh, since the handler may have used up the request's
    // five seconds while it talked to the daemon.
    answer(conn.fd, page, std::min(deadline, Clock::now() + kRequestLimit));
    return outcome;
  }
  // The text names the wait that the login command sets as kLoginWait, so the two have to change
  // together.
  return Failf("no login came back within 10 minutes");
}

}  // namespace zorvel::cmd
