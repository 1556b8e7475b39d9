// The daemon's side of the local IPC: creates the per-user endpoint, accepts
// connections (only from this user), reads JSON-RPC requests from each
// connection in turn, dispatches them by exact method name through a table
// of handlers, and writes one response per request.
//
// A connection that is not in the middle of a request holds no thread: one
// poller watches every such connection, and a complete request is handed to
// a worker, which answers it and any request already behind it, then gives
// the connection back to the poller. So the number of open connections is
// limited by descriptors, not threads. Silent connections may hold half
// the descriptors; past that, or when descriptors run out, the connection
// that has been silent longest is closed to make room.
//
// A stopping server takes no new work: the endpoint goes first (so a new
// daemon can start while this one tears down), idle connections are closed,
// and requests read afterwards are refused as not run; only the requests
// already running are waited for.
//
// Thread-safety: RegisterMethod is for set-up, before Start. Start and Stop
// may be called from any thread. Handlers run concurrently with each other
// and must be thread-safe; requests on one connection are handled one after
// another, each answered before the next is read.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "errors/errors.h"
#include "ipc/framing.h"
#include "ipc/protocol.h"
#include "platform/local_socket.h"

namespace zorvel::daemon {

class IPCServer {
 public:
  // Receives the request's "params" as raw JSON text ("" when absent).
  // A value becomes "result", none gives a reply with neither "result" nor
  // "error", an error becomes error -32000 with the error's text.
  using Handler = std::function<Result<std::optional<base::Json>>(std::string_view params)>;
  // What a handler may learn about its call while it runs.
  struct Call {
    // True once the client that sent the request has closed its connection
    // (its answer would go nowhere). One poll of the socket; valid only
    // while the handler runs.
    std::function<bool()> CallerGone;
    // Writes one JSON-RPC notification on the caller's connection, ahead of
    // the answer (for a method whose caller asked for them; other clients
    // expect the answer alone). False when it could not be written whole
    // within kNotifyLimit: the connection is then closed after the handler
    // returns, and the caller should be taken as gone. Valid only while the
    // handler runs; not to be called from two threads at once.
    std::function<bool(const base::Json& notification)> Notify;
  };
  using CallHandler =
      std::function<Result<std::optional<base::Json>>(std::string_view params, const Call& call)>;

  // How long a notification may wait for its caller to read.
  static constexpr std::chrono::seconds kNotifyLimit{5};
  // How long Stop lets open connections finish their calls and close.
  static constexpr std::chrono::seconds kStopGrace{5};

  // on_shutdown is raised by the "shutdown" method, at most once; it must
  // return without waiting for the shutdown it starts.
  explicit IPCServer(std::function<void()> on_shutdown);
  // Stops the server when it still runs, and waits for running handlers.
  ~IPCServer();
  IPCServer(const IPCServer&) = delete;
  IPCServer& operator=(const IPCServer&) = delete;

  // REQUIRES: before Start. A name registered again replaces its handler.
  void RegisterMethod(std::string name, Handler handler);
  // The same, for a handler that wants to know whether its caller is gone.
  void RegisterCallMethod(std::string name, CallHandler handler);

  // Creates the endpoint and starts accepting. Error: "failed to listen: %w".
  Status Start();
  // Stops taking work, at once: the endpoint is released (its socket file
  // removed and its lock dropped, so a new daemon can take it while this
  // one tears down), connections waiting between requests are closed, and
  // a request read from now on is answered with kCodeShuttingDown instead
  // of being run (except "shutdown", which changes nothing by then), its
  // connection closed after the answer. Requests already running go on.
  // The "shutdown" method calls it before answering, so a client that saw
  // that answer finds the endpoint gone. Idempotent; any thread.
  void BeginStop();
  // BeginStop, then waits up to grace for the requests still running, and
  // closes their connections. Fails when a handler is still running after
  // the grace (the caller should then end the process rather than destroy
  // what that handler uses). Later calls return at once.
  Status Stop(std::chrono::milliseconds grace = kStopGrace);

 private:
  struct Conn;
  using ConnPtr = std::shared_ptr<Conn>;

  void acceptLoop();
  void pollLoop();
  void workerLoop(uint64_t id);
  // Reads what the socket holds (poller thread).
  void onReadable(const ConnPtr& c);
  // Answers every complete request in c's buffer, waiting briefly for the
  // next one, then returns c to the poller or closes it (worker thread).
  void serve(const ConnPtr& c);
  // Queues c for a worker, starting one when none is idle.
  void dispatch(const ConnPtr& c);
  // dispatch, only when a worker is idle; false otherwise.
  bool dispatchToIdle(const ConnPtr& c);
  // Hands c to the poller: readable again wakes it.
  void park(const ConnPtr& c);
  void closeConn(const ConnPtr& c);
  // Closes the parked connection silent longest; false when none is parked.
  bool evictOldest(bool out_of_fds = false);
  std::size_t parkedCount();
  ipc::Response route(const ipc::Request& req, const Call& call);
  void raiseShutdown();

  // Constant after Start.
  std::unordered_map<std::string, CallHandler> methods_;
  std::function<void()> on_shutdown_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: wakes the poller for Stop

  std::atomic<bool> shutdown_raised_{false};
  // Set by BeginStop: the accept loop ends, requests are refused, idle
  // workers end.
  std::atomic<bool> stopping_{false};

  // Lock order: stop_mu_, then begin_mu_, then mu_. stop_mu_ is held across
  // Stop's waits; begin_mu_ only briefly (a handler may take it).
  std::mutex stop_mu_;  // guards stopped_
  bool stopped_ = false;
  std::mutex begin_mu_;  // guards listener_, accept_thread_, started_, begun_
  // Also used, without the lock, by the accept thread while it runs.
  std::unique_ptr<platform::LocalListener> listener_;
  std::thread accept_thread_;
  std::thread poll_thread_;  // constant after Start; joined by Stop
  bool started_ = false;
  bool begun_ = false;

  // Used by the accept thread only.
  uint64_t next_serial_ = 0;
  std::chrono::steady_clock::time_point last_eviction_log_{};

  std::mutex mu_;                       // guards everything below
  std::condition_variable work_cv_;     // work_ gained an item, or stopping
  std::condition_variable idle_cv_;     // a worker finished a connection
  std::map<uint64_t, ConnPtr> parked_;  // open, waiting in the poller
  std::deque<ConnPtr> work_;            // with a complete request, not yet taken
  std::size_t busy_ = 0;                // connections a worker is serving
  std::size_t idle_workers_ = 0;
  bool poller_stopped_ = false;  // parking now closes instead (set by BeginStop)
  uint64_t next_worker_ = 0;
  std::map<uint64_t, std::thread> workers_;
  std::vector<uint64_t> finished_workers_;  // ended, not yet joined
};

}  // namespace zorvel::daemon
