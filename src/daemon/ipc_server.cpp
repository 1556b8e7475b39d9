#include "daemon/ipc_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "base/log.h"
#include "ipc/endpoint.h"

namespace zorvel::daemon {
namespace {

using Clock = std::chrono::steady_clock;

// A pause after a failed accept, so a lasting failure does not spin the loop.
constexpr std::chrono::milliseconds kAcceptRetryPause{10};
// After answering, a worker waits this long for the client's next request
// (or its close, which usually follows at once) before parking the
// connection: it saves a trip through the poller for both.
constexpr int kLingerMillis = 2;
// A client that does not read its answer cannot hold a worker longer.
constexpr std::chrono::seconds kWriteLimit{30};
// The most one poller turn reads from one connection, so a client that
// streams without pause cannot starve the others.
constexpr std::size_t kReadTurnLimit = 1 << 20;
constexpr std::size_t kReadChunk = 64 * 1024;
// Workers idle this long end, as long as another idle one remains.
constexpr std::chrono::seconds kWorkerIdle{10};
constexpr uint64_t kWakeTag = ~uint64_t{0};

}  // namespace

// One accepted connection. Owned by exactly one place at a time: the
// poller's parked_ table, the work_ queue, or the worker serving it.
struct IPCServer::Conn {
  uint64_t serial = 0;
  std::unique_ptr<platform::LocalConnection> stream;
  bool armed = false;  // registered with epoll
  Clock::time_point parked_at;

  // Received bytes; [0, consumed) already used.
  std::string buf;
  std::size_t consumed = 0;
  ipc::JsonScanner scanner;
  std::deque<std::string> pending;  // complete values, in arrival order
  bool eof = false;
  bool bad = false;  // unreadable bytes: close after the pending requests

  // Reads what the socket holds, up to limit bytes. False on a read error.
  bool readAvailable(std::size_t limit) {
    char chunk[kReadChunk];
    std::size_t total = 0;
    while (total < limit && !eof) {
      const ssize_t n = ::recv(stream->fd(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        buf.append(chunk, static_cast<std::size_t>(n));
        total += static_cast<std::size_t>(n);
        // Short: the socket held no more just now. What comes later wakes
        // the poll again; asking now would only cost a call that fails.
        if (static_cast<std::size_t>(n) < sizeof chunk) break;
      } else if (n == 0) {
        eof = true;
      } else if (errno == EINTR) {
        continue;
      } else {
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
    }
    return true;
  }

  // Moves every complete value of buf to pending; marks bytes that can
  // never become a value as bad.
  void extract() {
    while (!bad) {
      if (!scanner.Started() && consumed > 0 && consumed * 2 >= buf.size()) {
        buf.erase(0, consumed);
        consumed = 0;
        scanner.Reset(0);
      }
      auto outcome = scanner.Scan(buf);
      if (outcome == ipc::JsonScanner::Outcome::kNeedMore && eof) {
        if (!scanner.Started()) return;
        if (!scanner.Finish(buf.size())) {
          bad = true;  // cut off by the end of stream
          return;
        }
        outcome = ipc::JsonScanner::Outcome::kComplete;
      }
      if (outcome == ipc::JsonScanner::Outcome::kInvalid) bad = true;
      if (outcome != ipc::JsonScanner::Outcome::kComplete) return;
      pending.push_back(buf.substr(scanner.Start(), scanner.End() - scanner.Start()));
      consumed = scanner.End();
      scanner.Reset(consumed);
    }
  }

  // Writes all of data, waiting for room up to the write limit.
  Status writeAll(std::string_view data, std::chrono::seconds limit = kWriteLimit) {
    const auto deadline = Clock::now() + limit;
    while (!data.empty()) {
      const ssize_t n = ::send(stream->fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Failf("write: {}", std::strerror(errno));
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Failf("write: client is not reading");
      pollfd p{stream->fd(), POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
    return {};
  }
};

IPCServer::IPCServer(std::function<void()> on_shutdown) : on_shutdown_(std::move(on_shutdown)) {
  RegisterMethod("shutdown", [this](std::string_view) -> Result<std::optional<base::Json>> {
    // Before the answer: a client told the daemon stopped must not reach it
    // again, and may start the next one at once.
    BeginStop();
    raiseShutdown();
    return std::nullopt;
  });
}

IPCServer::~IPCServer() {
  (void)Stop();
  // After a failed Stop a handler still runs; what it uses must outlive it.
  // (The daemon ends its process instead of coming here in that case.)
  std::map<uint64_t, std::thread> workers;
  {
    std::unique_lock<std::mutex> lk(mu_);
    idle_cv_.wait(lk, [&] { return busy_ == 0; });
    work_cv_.notify_all();
    workers.swap(workers_);
  }
  for (auto& [id, t] : workers) t.join();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void IPCServer::RegisterMethod(std::string name, Handler handler) {
  methods_[std::move(name)] = [h = std::move(handler)](std::string_view params, const Call&) {
    return h(params);
  };
}

void IPCServer::RegisterCallMethod(std::string name, CallHandler handler) {
  methods_[std::move(name)] = std::move(handler);
}

Status IPCServer::Start() {
  std::lock_guard<std::mutex> lock(begin_mu_);
  if (started_) return Failf("IPC server already started");
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_fd_ < 0 || wake_fd_ < 0)
    return Failf("failed to listen: epoll: {}", std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
    return Failf("failed to listen: epoll: {}", std::strerror(errno));
  }
  auto listener = ipc::Listen();
  if (!listener) return Fail(listener.error().Wrap("failed to listen"));
  listener_ = std::move(*listener);
  started_ = true;
  poll_thread_ = std::thread([this] { pollLoop(); });
  accept_thread_ = std::thread([this] { acceptLoop(); });
  return {};
}

void IPCServer::BeginStop() {
  std::lock_guard<std::mutex> lock(begin_mu_);
  if (!started_ || begun_) return;
  begun_ = true;
  // From here on a request that is read is refused, not run.
  stopping_.store(true);
  listener_->Close();
  accept_thread_.join();
  // The socket file and the lock go now, not after the teardown: a client
  // finds no daemon rather than a stopping one, and a new daemon can start.
  listener_.reset();

  // Connections between requests: the client has nothing running here, and
  // an idle client must not hold the teardown up. A request it sends now
  // finds the connection closed, unread, and so not run.
  std::map<uint64_t, ConnPtr> parked;
  {
    std::lock_guard<std::mutex> lk(mu_);
    poller_stopped_ = true;
    parked.swap(parked_);
  }
  for (auto& [serial, c] : parked) closeConn(c);
  // Idle workers end; one still serving ends when its connection does.
  work_cv_.notify_all();
}

Status IPCServer::Stop(std::chrono::milliseconds grace) {
  BeginStop();
  std::lock_guard<std::mutex> lock(stop_mu_);
  {
    std::lock_guard<std::mutex> lk(begin_mu_);
    if (!started_) return {};
  }
  if (stopped_) return {};
  stopped_ = true;

  // Requests already running finish and are answered, within the grace.
  const auto deadline = Clock::now() + grace;
  std::map<uint64_t, std::thread> workers;
  {
    std::unique_lock<std::mutex> lk(mu_);
    idle_cv_.wait_until(lk, deadline, [&] { return busy_ == 0; });
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = ::write(wake_fd_, &one, sizeof one);
  poll_thread_.join();
  {
    std::unique_lock<std::mutex> lk(mu_);
    work_cv_.notify_all();
    if (busy_ != 0) {
      return Failf("{} IPC request(s) still running after {} ms", busy_, grace.count());
    }
    workers.swap(workers_);
  }
  for (auto& [id, t] : workers) t.join();
  return {};
}

void IPCServer::acceptLoop() {
  const uid_t me = ::geteuid();
  while (!stopping_.load()) {
    auto stream = listener_->Accept();
    if (!stream) {
      if (stopping_.load()) break;
      // Out of descriptors: the connection silent longest makes room.
      if (!(listener_->OutOfDescriptors() && evictOldest(true))) {
        std::this_thread::sleep_for(kAcceptRetryPause);
      }
      continue;
    }
    // Only this user's processes may talk to this user's daemon.
    auto peer = (*stream)->PeerUid();
    if (!peer || *peer != me) {
      base::Logf("Refused IPC connection from uid {}",
                 peer ? std::to_string(*peer) : peer.error().Text());
      continue;  // closed unanswered
    }
    auto c = std::make_shared<Conn>();
    c->serial = next_serial_++;
    c->stream = std::move(*stream);
    // Silent connections may hold at most half the descriptors, so that
    // handlers (files, children's pipes) always find some.
    rlimit lim{};
    const std::size_t cap = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                                ? static_cast<std::size_t>(lim.rlim_cur / 2)
                                : std::size_t{1} << 20;
    while (parkedCount() >= cap && evictOldest()) {
    }
    // A client writes its request right after connecting: an idle worker
    // waits briefly for it, saving the trip through the poller. Without an
    // idle worker (a flood of connections) it waits in the poller.
    if (!dispatchToIdle(c)) park(c);
  }
}

void IPCServer::pollLoop() {
  epoll_event events[64];
  for (;;) {
    const int n = ::epoll_wait(epoll_fd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::Logf("IPC poller failed: {}", std::strerror(errno));
      return;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeTag) {
        if (stopping_.load()) return;
        continue;
      }
      ConnPtr c;
      {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = parked_.find(events[i].data.u64);
        if (it == parked_.end()) continue;  // evicted meanwhile
        c = std::move(it->second);
        parked_.erase(it);
      }
      onReadable(c);
    }
  }
}

void IPCServer::onReadable(const ConnPtr& c) {
  if (!c->readAvailable(kReadTurnLimit)) {
    closeConn(c);
    return;
  }
  c->extract();
  if (!c->pending.empty()) return dispatch(c);
  if (c->bad || c->eof) {
    closeConn(c);
    return;
  }
  park(c);
}

void IPCServer::dispatch(const ConnPtr& c) {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lk(mu_);
    work_.push_back(c);
    ++busy_;
    // An idle worker counts as idle until it wakes: connections queued
    // back to back need as many of them, or one waits behind the other's
    // request (a long poll holds its worker for half a minute).
    if (idle_workers_ < work_.size()) {
      try {
        const uint64_t id = next_worker_++;
        workers_.emplace(id, std::thread([this, id] { workerLoop(id); }));
      } catch (const std::exception& e) {
        // The queued connection waits for a running worker.
        base::Logf("Failed to start an IPC worker: {}", e.what());
      }
    }
    work_cv_.notify_one();
    for (const uint64_t id : finished_workers_) {
      auto it = workers_.find(id);
      ended.push_back(std::move(it->second));
      workers_.erase(it);
    }
    finished_workers_.clear();
  }
  // Outside the lock: an ending worker may still need it to return.
  for (auto& t : ended) t.join();
}

bool IPCServer::dispatchToIdle(const ConnPtr& c) {
  std::lock_guard<std::mutex> lk(mu_);
  if (idle_workers_ <= work_.size()) return false;
  work_.push_back(c);
  ++busy_;
  work_cv_.notify_one();
  return true;
}

void IPCServer::workerLoop(uint64_t id) {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (work_.empty()) {
      if (stopping_.load()) return;
      ++idle_workers_;
      const bool woke =
          work_cv_.wait_for(lk, kWorkerIdle, [&] { return !work_.empty() || stopping_.load(); });
      --idle_workers_;
      // Idle too long: end, unless this is the last idle worker. The poller
      // joins it when it next starts a worker.
      if (!woke && idle_workers_ > 0) {
        finished_workers_.push_back(id);
        return;
      }
      continue;
    }
    ConnPtr c = std::move(work_.front());
    work_.pop_front();
    lk.unlock();
    try {
      serve(c);
    } catch (const std::exception& e) {
      base::Logf("IPC connection failed: {}", e.what());
      closeConn(c);
    }
    lk.lock();
    --busy_;
    idle_cv_.notify_all();
  }
}

void IPCServer::serve(const ConnPtr& c) {
  // The client closing its end shows as a hang-up (a client that only
  // stops writing does not); the socket stays open while we serve it.
  // A notification cut short leaves half a message on the connection: it
  // carries nothing more.
  bool broken = false;
  Call call{[fd = c->stream->fd()] {
              pollfd p{fd, 0, 0};
              return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
            },
            nullptr};
  call.Notify = [&c, &broken](const base::Json& notification) {
    if (broken) return false;
    auto text = base::EncodeJSON(notification);
    if (!text) return true;  // nothing JSON can hold: dropped, the connection is intact
    text->push_back('\n');
    if (auto st = c->writeAll(*text, kNotifyLimit); !st) broken = true;
    return !broken;
  };
  for (;;) {
    while (!c->pending.empty()) {
      const std::string text = std::move(c->pending.front());
      c->pending.pop_front();
      // Anything unreadable ends this connection without an answer.
      auto msg = base::ParseJSON(text);
      if (!msg) return closeConn(c);
      auto req = ipc::DecodeRequest(*msg);
      if (!req) return closeConn(c);
      ipc::Response resp;
      if (stopping_.load() && req->method != "shutdown") {
        // Read after the shutdown began: not run, and said so, so that the
        // client may send it to the next daemon.
        resp.id = req->id;
        resp.error = ipc::RPCError{ipc::kCodeShuttingDown, ipc::kShuttingDownMessage, std::nullopt};
      } else {
        resp = route(*req, call);
      }
      if (broken) return closeConn(c);
      std::string out = ipc::EncodeResponse(resp);
      out.push_back('\n');
      if (auto st = c->writeAll(out); !st) {
        base::Logf("Failed to encode response: {}", st.error().Text());
        return closeConn(c);
      }
    }
    // A stopping server keeps no connection past its answers.
    if (c->bad || c->eof || stopping_.load()) return closeConn(c);
    pollfd p{c->stream->fd(), POLLIN, 0};
    if (::poll(&p, 1, kLingerMillis) > 0) {
      if (!c->readAvailable(kReadTurnLimit)) return closeConn(c);
      c->extract();
      continue;
    }
    return park(c);
  }
}

void IPCServer::park(const ConnPtr& c) {
  std::unique_lock<std::mutex> lk(mu_);
  if (poller_stopped_) {
    lk.unlock();
    closeConn(c);
    return;
  }
  // Filed and armed under the lock: the poller cannot look for it before it
  // is filed, and nobody can evict (close) it while it is being armed.
  c->parked_at = Clock::now();
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = c->serial;
  const int op = c->armed ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(epoll_fd_, op, c->stream->fd(), &ev) != 0) {
    const int err = errno;
    lk.unlock();
    base::Logf("IPC poller failed to watch a connection: {}", std::strerror(err));
    closeConn(c);
    return;
  }
  c->armed = true;
  parked_[c->serial] = c;
}

void IPCServer::closeConn(const ConnPtr& c) {
  (void)c->stream->Close();
  std::lock_guard<std::mutex> lk(mu_);
  idle_cv_.notify_all();
}

std::size_t IPCServer::parkedCount() {
  std::lock_guard<std::mutex> lk(mu_);
  return parked_.size();
}

bool IPCServer::evictOldest(bool out_of_fds) {
  ConnPtr oldest;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto victim = parked_.end();
    for (auto it = parked_.begin(); it != parked_.end(); ++it) {
      if (victim == parked_.end() || it->second->parked_at < victim->second->parked_at) victim = it;
    }
    if (victim == parked_.end()) return false;
    oldest = std::move(victim->second);
    parked_.erase(victim);
  }
  // Once a minute at most: a flood of connections must not flood the log.
  const auto now = Clock::now();
  if (now - last_eviction_log_ >= std::chrono::minutes(1)) {
    last_eviction_log_ = now;
    base::Logf("{}: closed the IPC connection silent longest",
               out_of_fds ? "Out of descriptors" : "Too many idle IPC connections");
  }
  closeConn(oldest);
  return true;
}

ipc::Response IPCServer::route(const ipc::Request& req, const Call& call) {
  ipc::Response resp;
  resp.id = req.id;
  auto it = methods_.find(req.method);
  if (it == methods_.end()) {
    resp.error = ipc::ErrMethodNotFound();
    return resp;
  }
  Result<std::optional<base::Json>> out = std::nullopt;
  try {
    out = it->second(req.params ? std::string_view(*req.params) : std::string_view(), call);
  } catch (const std::exception& e) {
    base::Logf("Method {} failed with an internal error: {}", req.method, e.what());
    out = Failf("internal error: {}", e.what());
  } catch (...) {
    base::Logf("Method {} failed with an internal error", req.method);
    out = Failf("internal error: unknown exception");
  }
  if (!out) {
    resp.error = ipc::RPCError{ipc::kCodeHandlerError, out.error().Text(), std::nullopt};
  } else if (*out) {
    // A value JSON cannot hold leaves the result out, and nothing else.
    if (auto text = base::EncodeJSON(**out)) resp.result = std::move(*text);
  }
  return resp;
}

void IPCServer::raiseShutdown() {
  if (shutdown_raised_.exchange(true)) return;
  if (on_shutdown_) on_shutdown_();
}

}  // namespace zorvel::daemon
