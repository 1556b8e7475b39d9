#include "daemon/gateway/http_server.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "base/duration.h"
#include "base/log.h"
#include "base/text.h"
#include "daemon/gateway/worker_pool.h"

namespace zorvel::daemon::gateway {
namespace {

using Clock = std::chrono::steady_clock;

// The whole time a client has to send a request head.
constexpr auto kHeadLimit = std::chrono::seconds(10);
// Silence allowed while a body is read or an answer written. A request
// handed to a worker waits without limit: a tool call that first starts
// its server may take long, and its client is still there.
constexpr unsigned kInactivitySeconds = 15;
// Two event threads, each with its own share of the connections: on two
// cores, one thread alone made API answers under 16 clients about half as
// fast again (parsing and sending for all of them).
constexpr unsigned kEventThreads = 2;
constexpr unsigned kMaxConnections = 512;  // shared among the event threads
// Above this many connections, each new one closes the one that has
// waited longest for a request head, so a flood of idle sockets cannot
// lock other clients out.
constexpr std::size_t kEvictAbove = 448;
// Event streams (16 at most) hold a worker each; API calls and /mcp
// messages share the rest.
constexpr std::size_t kMaxWorkers = 64;
// Bodies being read, all connections together.
constexpr std::size_t kMaxBufferedBodies = std::size_t{64} << 20;
// Stream bytes its client has not taken yet; past that it is not reading.
constexpr std::size_t kMaxStreamBacklog = std::size_t{1} << 20;
constexpr std::size_t kStreamBlock = 4096;

// A path for the log: as it is, unless it holds bytes that could forge or
// garble a log line.
std::string loggable(std::string_view path) {
  for (const unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || c >= 0x80) return base::Quote(path);
  }
  return std::string(path);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of the path and the query, in place. "%00" stays as it
// is: the path is handed over as a C string, and a NUL would cut it short
// (".../servers/a%00b" must not name "a").
size_t unescape(void*, MHD_Connection*, char* s) {
  char* out = s;
  for (const char* in = s; *in != '\0';) {
    if (in[0] == '%' && hexValue(in[1]) >= 0 && hexValue(in[2]) >= 0) {
      const int v = hexValue(in[1]) * 16 + hexValue(in[2]);
      if (v != 0) {
        *out++ = static_cast<char>(v);
        in += 3;
        continue;
      }
    }
    *out++ = *in++;
  }
  *out = '\0';
  return static_cast<size_t>(out - s);
}

MHD_Result collect(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                   size_t valueSize) {
  auto* out = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
  out->emplace_back(std::string(key, keySize),
                    value != nullptr ? std::string(value, valueSize) : std::string());
  return MHD_YES;
}

enum class Inflated { kOK, kTooLarge, kFailed, kUnsupported };

// Undoes a gzip or deflate Content-Encoding, stopping past kMaxBodyBytes.
Inflated inflateBody(std::string_view encoding, std::string& body) {
  while (!encoding.empty() && (encoding.front() == ' ' || encoding.front() == '\t')) {
    encoding.remove_prefix(1);
  }
  while (!encoding.empty() && (encoding.back() == ' ' || encoding.back() == '\t')) {
    encoding.remove_suffix(1);
  }
  const std::string enc = base::ToLower(encoding);
  if (enc.empty() || enc == "identity" || body.empty()) return Inflated::kOK;
  if (enc != "gzip" && enc != "x-gzip" && enc != "deflate") return Inflated::kUnsupported;
  z_stream zs{};
  if (::inflateInit2(&zs, 15 + 32) != Z_OK) return Inflated::kFailed;  // gzip or zlib header
  zs.next_in = reinterpret_cast<Bytef*>(body.data());
  zs.avail_in = static_cast<uInt>(body.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  Inflated result = Inflated::kOK;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = ::inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;  // corrupt, or cut short (Z_BUF_ERROR)
    out.append(buf, sizeof buf - zs.avail_out);
    if (out.size() > kMaxBodyBytes) {
      result = Inflated::kTooLarge;
      break;
    }
  } while (rc != Z_STREAM_END);
  ::inflateEnd(&zs);
  if (result == Inflated::kOK && rc != Z_STREAM_END) result = Inflated::kFailed;
  if (result == Inflated::kOK) body = std::move(out);
  return result;
}

// The peer has closed its side (or reset): a stream's client is gone.
bool peerGone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void deleteString(void* p) { delete static_cast<std::string*>(p); }

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

bool HttpRequest::HasHeader(std::string_view name) const {
  return std::any_of(Headers.begin(), Headers.end(),
                     [&](const auto& kv) { return base::EqualFold(kv.first, name); });
}

std::string HttpRequest::QueryValue(std::string_view key) const {
  for (const auto& [k, v] : Query) {
    if (k == key) return v;
  }
  return "";
}

namespace {

// One TCP connection, from the library's start notice to its close notice.
struct Conn {
  int Fd = -1;
  // Guarded by State::ConnMu.
  bool AwaitingHead = true;  // between requests, or before the first
  Clock::time_point Since;   // when it began waiting for a head
  bool Shut = false;         // shut down by us; its close notice follows
};

// One request, from its head to the end of its answer. Its event thread
// owns it until it is handed to a worker; after that the two meet only
// under Mu.
struct Exchange {
  HttpServer::State* Owner = nullptr;
  MHD_Connection* Connection = nullptr;  // touched only while !Gone
  Clock::time_point Start;
  HttpRequest Request;
  ApiReply Reply;  // the worker's until Ready, the event thread's after

  // Its event thread's alone.
  bool Queued = false;      // the answer is with the library
  bool Answered = false;    // Reply holds the answer, sent at the request's end
  bool Dispatched = false;  // handed to a worker
  std::size_t Counted = 0;  // body bytes held in the shared budget

  std::mutex Mu;           // guards the members below
  bool Suspended = false;  // the library holds the connection until a resume
  bool Ready = false;      // the worker is done with Reply (a stream is running)
  bool Streaming = false;  // Reply is streamed
  bool StreamEnded = false;
  bool Gone = false;      // the library has finished with the request
  int StreamFd = -1;      // a duplicate of the socket, for seeing a hang-up
  // The worker's: a duplicate of the socket for Request.CallerGone, closed
  // when Serve returns.
  int WatchFd = -1;
  std::string Pending;    // stream bytes not yet taken
  std::size_t Taken = 0;  // how much of Pending was taken
};

}  // namespace

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  explicit State(HttpHandlers h) : Handlers(std::move(h)), Workers(kMaxWorkers) {}

  // The library's callbacks (event threads; one connection's on one).
  MHD_Result head(MHD_Connection* c, const char* url, const char* method, void** reqCls);
  MHD_Result body(MHD_Connection* c, Exchange& e, const char* data, size_t* size);
  MHD_Result end(MHD_Connection* c, const std::shared_ptr<Exchange>& e);
  MHD_Result answer(MHD_Connection* c, Exchange& e);
  MHD_Result answerStream(MHD_Connection* c, const std::shared_ptr<Exchange>& e);
  MHD_Result queue(MHD_Connection* c, Exchange& e, MHD_Response* r);
  MHD_Result refuseMidBody(MHD_Connection* c, Exchange& e);
  template <typename Fn>
  static void eachHeader(const Exchange& e, Fn fn);
  static void logAnswer(const Exchange& e);
  void completed(MHD_Connection* c, void** reqCls);
  void connection(MHD_Connection* c, void** socketContext, MHD_ConnectionNotificationCode code);
  void awaitHead(MHD_Connection* c, bool awaiting);

  // Workers.
  void work(const std::shared_ptr<Exchange>& e);
  void runStream(Exchange& e, const std::function<bool(const StreamWrite&)>& stream);
  bool push(Exchange& e, std::string_view bytes);
  void wake(Exchange& e);

  void reap();
  template <typename Fn>
  void guard(Exchange& e, Fn fn);

  const HttpHandlers Handlers;
  WorkerPool Workers;
  // Set by Listen, before the library runs; constant until Stop.
  MHD_Daemon* Daemon = nullptr;
  int ListenFd = -1;
  std::thread Reaper;

  // Held shared by a worker while it resumes a connection, and alone by
  // Stop while it closes them all, so no resume reaches a stopped library.
  std::shared_mutex Gate;
  bool DaemonGone = false;  // guarded by Gate

  std::atomic<bool> Draining{false};  // stopping: no new work
  std::atomic<bool> Closing{false};   // stopping: nothing waits any more
  std::atomic<std::size_t> BodyBytes{0};

  // Lock order: ConnMu before an Exchange's Mu.
  std::mutex ConnMu;               // guards the members below
  std::condition_variable Idle;    // Live became empty
  std::condition_variable Reaped;  // the reaper must look again or end
  std::set<Conn*> Conns;
  std::set<std::shared_ptr<Exchange>> Live;  // handed to a worker, not yet finished
  bool ReaperStop = false;
};

namespace {

HttpServer::State* owner(void* cls) { return static_cast<HttpServer::State*>(cls); }

MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                     const char* data, size_t* size, void** reqCls) {
  try {
    if (*reqCls == nullptr) return owner(cls)->head(c, url, method, reqCls);
    auto& e = *static_cast<std::shared_ptr<Exchange>*>(*reqCls);
    if (*size != 0) return owner(cls)->body(c, *e, data, size);
    return owner(cls)->end(c, e);
  } catch (...) {
    return MHD_NO;  // the library closes the connection
  }
}

void onCompleted(void* cls, MHD_Connection* c, void** reqCls, MHD_RequestTerminationCode) {
  try {
    owner(cls)->completed(c, reqCls);
  } catch (...) {
  }
}

void onConnection(void* cls, MHD_Connection* c, void** socketContext,
                  MHD_ConnectionNotificationCode code) {
  try {
    owner(cls)->connection(c, socketContext, code);
  } catch (...) {
  }
}

ssize_t readStream(void* cls, uint64_t, char* buf, size_t max) {
  Exchange& e = **static_cast<std::shared_ptr<Exchange>*>(cls);
  std::lock_guard lock(e.Mu);
  if (e.Taken < e.Pending.size()) {
    const std::size_t n = std::min(max, e.Pending.size() - e.Taken);
    std::memcpy(buf, e.Pending.data() + e.Taken, n);
    e.Taken += n;
    if (e.Taken == e.Pending.size()) {
      e.Pending.clear();
      e.Taken = 0;
    }
    return static_cast<ssize_t>(n);
  }
  if (e.StreamEnded) return MHD_CONTENT_READER_END_OF_STREAM;
  if (e.Owner->Closing) return MHD_CONTENT_READER_END_WITH_ERROR;
  // Nothing to send: wait, off the event loop, until the worker has more.
  e.Suspended = true;
  MHD_suspend_connection(e.Connection);
  return 0;
}

void freeExchange(void* cls) { delete static_cast<std::shared_ptr<Exchange>*>(cls); }

}  // namespace

template <typename Fn>
void HttpServer::State::guard(Exchange& e, Fn fn) {
  try {
    fn();
    return;
  } catch (const std::exception& ex) {
    base::Logf("gateway: {} {}: {}", e.Request.Method, loggable(e.Request.Path), ex.what());
  } catch (...) {
    base::Logf("gateway: {} {}: unknown exception", e.Request.Method, loggable(e.Request.Path));
  }
  e.Reply = ApiReply{};
  writeJSON(e.Reply, 500, base::Json{{"error", "internal error"}});
}

void HttpServer::State::awaitHead(MHD_Connection* c, bool awaiting) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (info == nullptr || info->socket_context == nullptr) return;
  auto* conn = static_cast<Conn*>(info->socket_context);
  std::lock_guard lock(ConnMu);
  conn->AwaitingHead = awaiting;
  conn->Since = Clock::now();
}

MHD_Result HttpServer::State::head(MHD_Connection* c, const char* url, const char* method,
                                   void** reqCls) {
  awaitHead(c, false);
  auto e = std::make_shared<Exchange>();
  e->Owner = this;
  e->Connection = c;
  e->Start = Clock::now();
  e->Request.Method = method;
  e->Request.Path = url;
  MHD_get_connection_values_n(c, MHD_HEADER_KIND, &collect, &e->Request.Headers);
  MHD_get_connection_values_n(c, MHD_GET_ARGUMENT_KIND, &collect, &e->Request.Query);
  *reqCls = new std::shared_ptr<Exchange>(e);

  const std::string length = e->Request.Header("Content-Length");
  uint64_t n = 0;
  const bool parsed =
      std::from_chars(length.data(), length.data() + length.size(), n).ec == std::errc();
  const bool hasBody =
      (!length.empty() && !(parsed && n == 0)) || !e->Request.Header("Transfer-Encoding").empty();
  bool answered = true;
  guard(*e, [&] { answered = Handlers.Triage(e->Request, e->Reply); });
  if (!answered && Draining) {
    writeJSON(e->Reply, 503, base::Json{{"error", "the server is shutting down"}});
    answered = true;
  }
  if (!answered && !length.empty() && (!parsed || n > kMaxBodyBytes)) {
    writeJSON(e->Reply, 413, base::Json{{"error", "request body too large"}});
    answered = true;
  }
  if (!answered) return MHD_YES;
  // An answer queued before the request's end closes the connection after
  // it (the library will not read the body): only when there is a body
  // not worth reading. Otherwise it waits for the end and the connection
  // stays open.
  if (hasBody) return answer(c, *e);
  e->Answered = true;
  return MHD_YES;
}

MHD_Result HttpServer::State::body(MHD_Connection* c, Exchange& e, const char* data, size_t* size) {
  const std::size_t n = *size;
  *size = 0;
  if (e.Queued || e.Answered) return MHD_YES;  // answered already; the rest is dropped
  if (e.Request.Body.size() + n > kMaxBodyBytes) {
    writeJSON(e.Reply, 413, base::Json{{"error", "request body too large"}});
    e.Answered = true;
  } else if (BodyBytes.fetch_add(n) + n > kMaxBufferedBodies) {
    BodyBytes.fetch_sub(n);
    e.Reply.Headers.emplace_back("Retry-After", "1");
    writeJSON(e.Reply, 503, base::Json{{"error", "too many request bodies at once"}});
    e.Answered = true;
  } else {
    e.Counted += n;
    e.Request.Body.append(data, n);
    return MHD_YES;
  }
  return refuseMidBody(c, e);
}

MHD_Result HttpServer::State::refuseMidBody(MHD_Connection* c, Exchange& e) {
  // The library cannot queue an answer while it reads a body: this one is
  // written directly (a few hundred bytes, which the socket takes at once),
  // and the connection is closed rather than the rest read.
  const unsigned status = static_cast<unsigned>(e.Reply.Status);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + MHD_get_reason_phrase_for(status) +
                    "\r\nConnection: close\r\n";
  eachHeader(e, [&](const std::string& k, const std::string& v) {
    if (v.find_first_of("\r\n") == std::string::npos) out += k + ": " + v + "\r\n";
  });
  out += "Content-Length: " + std::to_string(e.Reply.Body.size()) + "\r\n\r\n" + e.Reply.Body;
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info != nullptr) {
    (void)!::send(info->connect_fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  e.Queued = true;
  logAnswer(e);
  return MHD_NO;
}

MHD_Result HttpServer::State::end(MHD_Connection* c, const std::shared_ptr<Exchange>& e) {
  if (e->Queued) return MHD_YES;
  if (e->Answered) return answer(c, *e);
  if (Closing) return MHD_NO;
  {
    std::unique_lock lock(e->Mu);
    if (e->Ready) {
      lock.unlock();
      return e->Streaming ? answerStream(c, e) : answer(c, *e);
    }
    if (e->Dispatched) {
      // Resumed before its answer was ready: wait again, unless stopping.
      if (Closing) return MHD_NO;
      e->Suspended = true;
      MHD_suspend_connection(c);
      return MHD_YES;
    }
  }
  if (Draining) {
    writeJSON(e->Reply, 503, base::Json{{"error", "the server is shutting down"}});
    return answer(c, *e);
  }
  e->Dispatched = true;
  {
    std::lock_guard lock(ConnMu);
    Live.insert(e);
  }
  {
    // Suspended before the worker can finish, so its resume is never lost.
    // Closing is read under the lock, so Stop either sees this suspension
    // (and resumes it) or this sees Stop.
    std::lock_guard lock(e->Mu);
    if (Closing) return MHD_NO;
    e->Suspended = true;
    MHD_suspend_connection(c);
  }
  // A duplicate of the socket lets a long handler see its client hang up
  // while the library, which does not read a suspended connection, cannot.
  if (const MHD_ConnectionInfo* info =
          MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      info != nullptr) {
    e->WatchFd = ::fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 0);
  }
  if (e->WatchFd >= 0) {
    e->Request.CallerGone = [fd = e->WatchFd] { return peerGone(fd); };
  }
  Workers.Post([self = shared_from_this(), e] { self->work(e); });
  return MHD_YES;
}

MHD_Result HttpServer::State::answer(MHD_Connection* c, Exchange& e) {
  auto* body = new std::string(std::move(e.Reply.Body));
  MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
      body->size(), body->data(), &deleteString, body);
  if (r == nullptr) {
    delete body;
    return MHD_NO;
  }
  return queue(c, e, r);
}

MHD_Result HttpServer::State::answerStream(MHD_Connection* c, const std::shared_ptr<Exchange>& e) {
  auto* holder = new std::shared_ptr<Exchange>(e);
  MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock, &readStream,
                                                      holder, &freeExchange);
  if (r == nullptr) {
    delete holder;
    return MHD_NO;
  }
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info != nullptr) {
    std::lock_guard lock(e->Mu);
    if (!e->StreamEnded) e->StreamFd = ::fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 0);
  }
  return queue(c, *e, r);
}

template <typename Fn>
void HttpServer::State::eachHeader(const Exchange& e, Fn fn) {
  static const std::string nosniff = "nosniff", noReferrer = "no-referrer";
  fn("X-Content-Type-Options", nosniff);
  fn("Referrer-Policy", noReferrer);
  std::string type = e.Reply.ContentType;
  if (type.empty() && !e.Reply.Body.empty()) type = "text/plain; charset=utf-8";
  if (!type.empty()) fn("Content-Type", type);
  for (const auto& [k, v] : e.Reply.Headers) fn(k, v);
}

void HttpServer::State::logAnswer(const Exchange& e) {
  base::Logf("gateway: {} {} {} {}", e.Request.Method, loggable(e.Request.Path), e.Reply.Status,
             base::FormatDuration(Clock::now() - e.Start));
}

MHD_Result HttpServer::State::queue(MHD_Connection* c, Exchange& e, MHD_Response* r) {
  // A value the library refuses (a line break in it) is left out.
  eachHeader(e, [r](const std::string& k, const std::string& v) {
    MHD_add_response_header(r, k.c_str(), v.c_str());
  });
  const MHD_Result queued = MHD_queue_response(c, static_cast<unsigned>(e.Reply.Status), r);
  MHD_destroy_response(r);
  e.Queued = true;
  logAnswer(e);
  return queued;
}

void HttpServer::State::completed(MHD_Connection* c, void** reqCls) {
  awaitHead(c, true);
  auto* holder = static_cast<std::shared_ptr<Exchange>*>(*reqCls);
  *reqCls = nullptr;
  if (holder == nullptr) return;
  const std::shared_ptr<Exchange> e = std::move(*holder);
  delete holder;
  {
    std::lock_guard lock(e->Mu);
    e->Gone = true;
    e->Suspended = false;
  }
  BodyBytes.fetch_sub(e->Counted);
  e->Counted = 0;
  if (e->Dispatched) {
    std::lock_guard lock(ConnMu);
    Live.erase(e);
    if (Live.empty()) Idle.notify_all();
  }
}

void HttpServer::State::connection(MHD_Connection* c, void** socketContext,
                                   MHD_ConnectionNotificationCode code) {
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    auto* conn = static_cast<Conn*>(*socketContext);
    *socketContext = nullptr;
    if (conn == nullptr) return;
    {
      // Gone from the set before the library closes the descriptor, so the
      // reaper never shuts down a number reused by another file.
      std::lock_guard lock(ConnMu);
      Conns.erase(conn);
    }
    delete conn;
    return;
  }
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return;
  const int fd = info->connect_fd;
  // Headers and body may go out in separate writes; with Nagle on, a
  // kept-alive connection would wait out the client's delayed ACK.
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  auto conn = std::make_unique<Conn>();
  conn->Fd = fd;
  conn->Since = Clock::now();
  std::lock_guard lock(ConnMu);
  if (Conns.size() >= kEvictAbove) {
    Conn* oldest = nullptr;
    for (Conn* other : Conns) {
      if (other->AwaitingHead && !other->Shut &&
          (oldest == nullptr || other->Since < oldest->Since)) {
        oldest = other;
      }
    }
    if (oldest != nullptr) {
      ::shutdown(oldest->Fd, SHUT_RDWR);
      oldest->Shut = true;
    }
  }
  Conns.insert(conn.get());
  *socketContext = conn.release();
}

void HttpServer::State::reap() {
  std::unique_lock lock(ConnMu);
  while (!ReaperStop) {
    const auto now = Clock::now();
    auto next = now + std::chrono::seconds(1);
    for (Conn* c : Conns) {
      if (!c->AwaitingHead || c->Shut) continue;
      const auto due = c->Since + kHeadLimit;
      if (due <= now) {
        // shutdown, never close: the library still owns the descriptor and
        // sees the end of the stream on its next read.
        ::shutdown(c->Fd, SHUT_RDWR);
        c->Shut = true;
      } else {
        next = std::min(next, due);
      }
    }
    Reaped.wait_until(lock, next);
  }
}

void HttpServer::State::work(const std::shared_ptr<Exchange>& e) {
  guard(*e, [&] {
    switch (inflateBody(e->Request.Header("Content-Encoding"), e->Request.Body)) {
      case Inflated::kOK:
        Handlers.Serve(e->Request, e->Reply);
        return;
      case Inflated::kTooLarge:
        return writeJSON(e->Reply, 413, base::Json{{"error", "request body too large"}});
      case Inflated::kUnsupported:
        return writeJSON(e->Reply, 415, base::Json{{"error", "unsupported content encoding"}});
      case Inflated::kFailed:
        break;
    }
    writeJSON(e->Reply, 400, base::Json{{"error", "failed to read request body"}});
  });
  e->Request.CallerGone = nullptr;
  if (e->WatchFd >= 0) {
    ::close(e->WatchFd);
    e->WatchFd = -1;
  }
  std::function<bool(const StreamWrite&)> stream = std::move(e->Reply.Stream);
  e->Reply.Stream = nullptr;
  {
    std::lock_guard lock(e->Mu);
    e->Ready = true;
    e->Streaming = static_cast<bool>(stream);
  }
  wake(*e);
  if (!stream) return;
  runStream(*e, stream);
  stream = nullptr;  // gives its place back now
  int fd = -1;
  {
    std::lock_guard lock(e->Mu);
    e->StreamEnded = true;
    std::swap(fd, e->StreamFd);
  }
  if (fd >= 0) ::close(fd);
  wake(*e);
}

void HttpServer::State::runStream(Exchange& e,
                                  const std::function<bool(const StreamWrite&)>& stream) {
  const StreamWrite write = [this, &e](std::string_view bytes) { return push(e, bytes); };
  for (;;) {
    int fd = -1;
    {
      std::lock_guard lock(e.Mu);
      if (e.Gone || Closing) return;
      fd = e.StreamFd;
    }
    // The library does not read a suspended connection, so it cannot see
    // the client hang up; each turn (a second at most) looks for it here.
    if (fd >= 0 && peerGone(fd)) return;
    bool more = false;
    try {
      more = stream(write);
    } catch (...) {
      more = false;  // a failure ends the stream
    }
    if (!more) return;
  }
}

bool HttpServer::State::push(Exchange& e, std::string_view bytes) {
  {
    std::lock_guard lock(e.Mu);
    if (e.Gone || Closing) return false;
    if (e.Pending.size() - e.Taken + bytes.size() > kMaxStreamBacklog) return false;
    e.Pending.append(bytes);
  }
  wake(e);
  return true;
}

void HttpServer::State::wake(Exchange& e) {
  std::shared_lock gate(Gate);
  if (DaemonGone) return;
  bool resume = false;
  {
    std::lock_guard lock(e.Mu);
    if (e.Suspended && !e.Gone) {
      e.Suspended = false;
      resume = true;
    }
  }
  // Still suspended here (only this thread may resume it now), so the
  // library has not freed the connection.
  if (resume) MHD_resume_connection(e.Connection);
}

HttpServer::HttpServer(HttpHandlers handlers) : s_(std::make_shared<State>(std::move(handlers))) {}

HttpServer::~HttpServer() { (void)Stop(Clock::now()); }

Result<int> HttpServer::Listen(const std::string& host, int port, const std::string& where) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc =
          ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
      rc != 0) {
    return Failf("listen tcp {}: {}", where, ::gai_strerror(rc));
  }
  int fd = -1;
  int err = 0;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    // SO_REUSEADDR only: with SO_REUSEPORT a second daemon could bind a
    // port already in use.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    err = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    return Failf("listen tcp {}: {}", where, err != 0 ? std::strerror(err) : "cannot bind");
  }
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    err = errno;
    ::close(fd);
    return Failf("listen tcp {}: {}", where, std::strerror(err));
  }
  const int bound = addr.ss_family == AF_INET6
                        ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                        : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);

  State& s = *s_;
  s.ListenFd = fd;
  s.Daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &onRequest, &s,
      MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_THREAD_POOL_SIZE, kEventThreads,
      MHD_OPTION_CONNECTION_LIMIT, kMaxConnections, MHD_OPTION_CONNECTION_TIMEOUT,
      kInactivitySeconds, MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, &s,
      MHD_OPTION_NOTIFY_CONNECTION, &onConnection, &s, MHD_OPTION_UNESCAPE_CALLBACK, &unescape,
      nullptr, MHD_OPTION_END);
  if (s.Daemon == nullptr) {
    ::close(fd);
    s.ListenFd = -1;
    return Failf("listen tcp {}: the server did not start", where);
  }
  try {
    s.Reaper = std::thread([&s] { s.reap(); });
  } catch (const std::system_error& e) {
    (void)Stop(Clock::now());
    return Failf("listen tcp {}: {}", where, e.what());
  }
  return bound;
}

Status HttpServer::Stop(Clock::time_point deadline) {
  State& s = *s_;
  if (s.Daemon == nullptr) return {};
  s.Draining = true;
  // No new connections: the library lets go of the listening socket, and
  // shutting it down refuses those still in its backlog. It is closed
  // after the library has stopped (its thread may still hold it).
  const MHD_socket quiesced = MHD_quiesce_daemon(s.Daemon);
  if (s.ListenFd >= 0) ::shutdown(s.ListenFd, SHUT_RDWR);
  bool idle = false;
  {
    std::unique_lock lock(s.ConnMu);
    idle = s.Idle.wait_until(lock, deadline, [&] { return s.Live.empty(); });
  }
  {
    std::unique_lock gate(s.Gate);
    s.Closing = true;
    // The library refuses to stop while a connection is suspended: each
    // one is resumed, and closes as it finds nothing more to wait for.
    std::vector<MHD_Connection*> suspended;
    {
      std::lock_guard lock(s.ConnMu);
      for (const auto& e : s.Live) {
        std::lock_guard elock(e->Mu);
        if (e->Suspended && !e->Gone) {
          e->Suspended = false;
          suspended.push_back(e->Connection);
        }
      }
    }
    for (MHD_Connection* c : suspended) MHD_resume_connection(c);
    MHD_stop_daemon(s.Daemon);
    s.Daemon = nullptr;
    s.DaemonGone = true;
  }
  // Unless the library kept it, in which case it has closed it.
  if (quiesced != MHD_INVALID_SOCKET) ::close(quiesced);
  s.ListenFd = -1;
  if (s.Reaper.joinable()) {
    {
      std::lock_guard lock(s.ConnMu);
      s.ReaperStop = true;
    }
    s.Reaped.notify_all();
    s.Reaper.join();
  }
  // Handlers past the deadline go on, each on its own worker, holding the
  // state they use; their connections are closed.
  const bool ended = s.Workers.Close(idle ? deadline : Clock::now());
  if (!idle || !ended) return Failf("context deadline exceeded");
  return {};
}

}  // namespace zorvel::daemon::gateway
