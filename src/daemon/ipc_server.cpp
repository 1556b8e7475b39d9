#include "daemon/ipc_server.h"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <utility>

#include "base/log.h"
#include "ipc/endpoint.h"

namespace zorvel::daemon {
namespace {

// A pause after a failed accept, so a lasting failure (no free descriptors)
// does not spin the loop.
constexpr std::chrono::milliseconds kAcceptRetryPause{10};

}  // namespace

IPCServer::IPCServer(std::function<void()> on_shutdown) : on_shutdown_(std::move(on_shutdown)) {
  methods_["shutdown"] = [this](std::string_view) -> Result<std::optional<base::Json>> {
    raiseShutdown();
    return std::nullopt;
  };
}

IPCServer::~IPCServer() { Stop(); }

void IPCServer::RegisterMethod(std::string name, Handler handler) {
  methods_[std::move(name)] = std::move(handler);
}

Status IPCServer::Start() {
  std::lock_guard<std::mutex> lock(stop_mu_);
  if (started_) return Failf("IPC server already started");
  auto listener = ipc::Listen();
  if (!listener) return Fail(listener.error().Wrap("failed to listen"));
  listener_ = std::move(*listener);
  started_ = true;
  accept_thread_ = std::thread([this] { serve(); });
  return {};
}

Status IPCServer::Stop() {
  std::lock_guard<std::mutex> lock(stop_mu_);
  if (!started_ || stopping_.exchange(true)) return {};
  listener_->Close();
  accept_thread_.join();
  listener_.reset();  // the endpoint goes away before the connections drain
  std::map<uint64_t, std::thread> conns;
  std::vector<uint64_t> finished;
  int busy = 0;
  {
    std::unique_lock<std::mutex> conns_lock(mu_);
    ended_cv_.wait_for(conns_lock, kStopWait, [this] { return active_ == 0; });
    conns.swap(conns_);
    finished.swap(finished_);
    busy = active_;
  }
  for (const uint64_t serial : finished) {
    auto it = conns.find(serial);
    if (it == conns.end()) continue;
    it->second.join();
    conns.erase(it);
  }
  if (busy == 0) {
    for (auto& [serial, t] : conns) t.join();  // ended between the wait and the swap
    return {};
  }
  // Shutdown must not hang on them; the process ends under them.
  for (auto& [serial, t] : conns) t.detach();
  return Failf("{} IPC connections still busy after {}s", busy, kStopWait.count());
}

void IPCServer::serve() {
  const uid_t me = ::geteuid();
  while (!stopping_.load()) {
    auto stream = listener_->Accept();
    if (!stream) {
      if (!stopping_.load()) std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    // Only this user's processes may talk to this user's daemon.
    auto peer = (*stream)->PeerUid();
    if (!peer || *peer != me) {
      base::Logf("Refused IPC connection from uid {}",
                 peer ? std::to_string(*peer) : peer.error().Text());
      continue;  // closed unanswered
    }
    auto conn = std::make_unique<ipc::Connection>(std::move(*stream));
    const uint64_t serial = next_serial_++;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++active_;
    }
    try {
      // Started outside the lock; a task that ends before it is filed below
      // stays in finished_ until it is.
      std::thread t([this, serial, c = std::move(conn)]() mutable {
        handleConnection(serial, std::move(c));
      });
      std::lock_guard<std::mutex> lock(mu_);
      conns_.emplace(serial, std::move(t));
    } catch (const std::exception& e) {
      base::Logf("Failed to start an IPC connection task: {}", e.what());
      std::lock_guard<std::mutex> lock(mu_);
      --active_;
    }
    // After the new task started: a join may wait for an ending thread.
    reapFinished();
  }
}

void IPCServer::handleConnection(uint64_t serial, std::unique_ptr<ipc::Connection> conn) {
  try {
    for (;;) {
      // Anything unreadable ends this connection without an answer.
      auto msg = conn->ReadValue();
      if (!msg) break;
      auto req = ipc::DecodeRequest(*msg);
      if (!req) break;
      const ipc::Response resp = route(*req);
      if (auto st = conn->WriteMessage(ipc::EncodeResponse(resp)); !st) {
        base::Logf("Failed to encode response: {}", st.error().Text());
        break;
      }
    }
  } catch (const std::exception& e) {
    base::Logf("IPC connection failed: {}", e.what());
  }
  conn->Close();
  std::lock_guard<std::mutex> lock(mu_);
  finished_.push_back(serial);
  --active_;
  ended_cv_.notify_all();
}

ipc::Response IPCServer::route(const ipc::Request& req) {
  ipc::Response resp;
  resp.id = req.id;
  auto it = methods_.find(req.method);
  if (it == methods_.end()) {
    resp.error = ipc::ErrMethodNotFound();
    return resp;
  }
  Result<std::optional<base::Json>> out = std::nullopt;
  try {
    out = it->second(req.params ? std::string_view(*req.params) : std::string_view());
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

void IPCServer::reapFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<uint64_t> unfiled;
    for (const uint64_t serial : finished_) {
      auto it = conns_.find(serial);
      if (it == conns_.end()) {
        unfiled.push_back(serial);
        continue;
      }
      done.push_back(std::move(it->second));
      conns_.erase(it);
    }
    finished_.swap(unfiled);
  }
  for (auto& t : done) t.join();
}

}  // namespace zorvel::daemon
