/*
 * Runs HTTP requests through libcurl on one worker thread and lets callers wait for headers and
 * body as they arrive. Start builds a transfer on the caller's thread and queues it; an eventfd
 * wakes the worker, which alone drives the multi handle. Curl's callbacks fill a CallState, and
 * the returned HTTPCall waits on that state's condition variable. Cancelling, detaching and
 * closing idle connections also go through queues or flags guarded by the client's lock. A
 * CallState finishes once, and its easy handle is freed before waiters are told.
 */
#include "mcp/http_client.h"

#include <curl/curl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/duration.h"
#include "platform/libcurl_loader.h"

namespace zorvel::mcp {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast is needed because tolower is undefined for negative char values.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Only the end is stripped of CR and LF, since curl passes each header line with its line
  // ending.
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// libcurl's global set-up is not safe to race; do it once for the process.
void EnsureCurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared by the caller's HTTPCall and the worker thread.
struct CallState {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  bool headers_done = false;
  // Set once, by Finish; after that the outcome no longer changes.
  bool finished = false;
  bool connect_failed = false;
  // Stays 0 until a status line arrives, and may hold an interim code such as 100 until
  // headers_done is set.
  int status = 0;
  HeaderList headers;
  std::string body;           // received and not yet read
  bool discard_body = false;  // nobody will read the rest
  std::optional<Error> error;

  // Owned by the worker thread once queued.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string request_body;
  std::string url;
  std::string shown_url;  // for error texts: no password
  std::chrono::milliseconds limit{0};
  // Curl writes its message here during the transfer, so the buffer has to live as long as the
  // easy handle.
  char errbuf[CURL_ERROR_SIZE] = {};

  void Finish(std::optional<Error> err, bool refused_connect = false) {
    std::lock_guard<std::mutex> lock(mu);
    // The first outcome wins; a later one is dropped without waking anybody again.
    if (finished) return;
    finished = true;
    connect_failed = refused_connect;
    if (err) error = std::move(err);
    cv.notify_all();
  }
};

// Called by curl on the worker thread, once per header line. Returning anything but the full size
// would make curl abort the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<CallState*>(user);
  std::string_view line(data, size * n);
  std::lock_guard<std::mutex> lock(st->mu);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim answer's headers are forgotten.
    st->headers.clear();
    auto sp = line.find(' ');
    // For "HTTP/1.1 200 OK" this takes the three characters after the first space. They are copied
    // into a string because atoi needs a terminator, which curl's buffer does not have.
    st->status =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  std::string_view t = Trim(line);
  if (t.empty()) {
    // An empty line ends a header block, but after an interim status such as 100 the real answer
    // is still to come, so waiters are woken only from 200 on.
    if (st->status >= 200) {
      st->headers_done = true;
      st->cv.notify_all();
    }
    return size * n;
  }
  auto colon = t.find(':');
  if (colon != std::string_view::npos) {
    st->headers.emplace_back(std::string(Trim(t.substr(0, colon))),
                             std::string(Trim(t.substr(colon + 1))));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<CallState*>(user);
  std::lock_guard<std::mutex> lock(st->mu);
  // Claims the bytes as taken although they are dropped; a smaller count would fail the transfer
  // that Detach wants to let finish.
  if (st->discard_body) return size * n;
  st->body.append(data, size * n);
  st->cv.notify_all();
  return size * n;
}

// Turns a curl failure into an error for the caller. connect_failed is set when no connection was
// made or the host name did not resolve; a time-out is reported as such in whatever phase it
// struck.
Error TransferError(CallState& st, CURLcode code, long os_errno, bool& connect_failed) {
  connect_failed = false;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Error(fmt::format("request to {} timed out after {}", st.shown_url,
                               base::FormatDuration(st.limit)),
                   ErrorKind::kTimeout);
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
      connect_failed = true;
      if (os_errno == ECONNREFUSED) {
        return Error(fmt::format("failed to connect to {}: connection refused", st.shown_url));
      }
      break;
    default:
      break;
  }
  // The transfer's own message is more exact than the general text for the code, but curl may
  // leave it empty.
  std::string detail = st.errbuf[0] != '\0' ? st.errbuf : curl_easy_strerror(code);
  return Error(fmt::format("request to {} failed: {}", st.shown_url, detail));
}

class CallImpl : public HTTPCall {
 public:
  using DetachFn = std::function<void(std::chrono::steady_clock::time_point)>;
  CallImpl(std::shared_ptr<CallState> st, std::function<void()> cancel, DetachFn detach)
      : st_(std::move(st)), cancel_(std::move(cancel)), detach_(std::move(detach)) {}
  // Dropping the call cancels its transfer, unless it has finished or been detached.
  ~CallImpl() override { Cancel(); }

  void Cancel() override {
    std::unique_lock<std::mutex> lock(st_->mu);
    if (st_->finished || cancel_requested_) return;
    cancel_requested_ = true;
    // cancel_ takes the client's lock, which must never be taken while a CallState's lock is held.
    // The flag set above keeps a second call from queuing the cancellation again.
    lock.unlock();
    cancel_();
  }

  void Detach(std::chrono::milliseconds grace) override {
    {
      // The flag and the clearing happen under one lock, so no chunk can slip into the body in
      // between. Marking the call as cancelled also makes the destructor leave the detached
      // transfer alone.
      std::lock_guard<std::mutex> lock(st_->mu);
      if (st_->finished || cancel_requested_) return;
      cancel_requested_ = true;
      st_->discard_body = true;
      st_->body.clear();
    }
    detach_(std::chrono::steady_clock::now() + grace);
  }

  Status WaitHeaders() override {
    std::unique_lock<std::mutex> lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->headers_done || st_->finished; });
    // Headers that arrived count as success even if the transfer has failed since; Read reports
    // that error once the buffered body is used up.
    if (st_->headers_done) return {};
    if (st_->error) return Fail(*st_->error);
    return Failf("request to {} ended without an answer", st_->shown_url);
  }
  int StatusCode() const override {
    std::lock_guard<std::mutex> lock(st_->mu);
    return st_->status;
  }
  HeaderList ResponseHeaders() const override {
    std::lock_guard<std::mutex> lock(st_->mu);
    return st_->headers;
  }
  // Appends whatever has arrived to out and returns true. Buffered bytes are handed over before an
  // error is reported, and false means the body ended normally.
  Result<bool> Read(std::string& out) override {
    std::unique_lock<std::mutex> lock(st_->mu);
    st_->cv.wait(lock, [&] { return !st_->body.empty() || st_->finished; });
    if (!st_->body.empty()) {
      out.append(st_->body);
      st_->body.clear();
      return true;
    }
    if (st_->error) return Fail(*st_->error);
    return false;
  }
  bool ConnectFailed() const override {
    std::lock_guard<std::mutex> lock(st_->mu);
    return st_->connect_failed;
  }

 private:
  std::shared_ptr<CallState> st_;
  std::function<void()> cancel_;
  DetachFn detach_;
  bool cancel_requested_ = false;  // guarded by st_->mu
};

// Lock order: mu_ is the only lock of the client; a CallState's lock is
// taken after it, never before.
class ClientImpl : public HTTPClient, public std::enable_shared_from_this<ClientImpl> {
 public:
  explicit ClientImpl(HTTPClientConfig config) : config_(std::move(config)) {
    EnsureCurlGlobalInit();
    // Curl reads 0 as no limit on connections per host, so an unset value gets a real bound.
    if (config_.MaxConns <= 0) config_.MaxConns = 3;
    multi_ = NewMulti();
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Started last, because the worker uses the multi handle and the eventfd at once.
    worker_ = std::thread([this] { Run(); });
  }

  ~ClientImpl() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    Wake();
    // After the join no other thread touches multi_ or active_, so the rest can be ended here.
    // Finishing each state releases callers still blocked in WaitHeaders or Read, whose calls may
    // outlive the client.
    worker_.join();
    for (auto& [easy, st] : active_) {
      curl_multi_remove_handle(multi_, easy);
      Release(*st);
      st->Finish(Error("HTTP client closed"));
    }
    for (auto& st : queued_) {
      Release(*st);
      st->Finish(Error("HTTP client closed"));
    }
    curl_multi_cleanup(multi_);
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  std::unique_ptr<HTTPCall> Start(HTTPRequest req) override {
    auto st = std::make_shared<CallState>();
    st->url = req.URL;
    st->shown_url = RedactedURL(req.URL);
    st->request_body = std::move(req.Body);
    // The configured hook may change the headers of each request; it runs on the caller's thread
    // with no lock held.
    if (config_.Headers) config_.Headers(req.Headers);
    // Without this, curl waits for a "100 Continue" before larger bodies.
    req.Headers.emplace_back("Expect", "");
    for (const auto& [k, v] : req.Headers) {
      // Curl reads "Name;" as a header with an empty value, whereas "Name:" removes the header.
      // The removal form is wanted only for Expect.
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      if (k == "Expect") line = "Expect:";
      st->header_list = curl_slist_append(st->header_list, line.c_str());
    }
    auto limit = config_.RequestTimeout;
    if (req.Deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *req.Deadline - std::chrono::steady_clock::now());
      // The earlier of the two limits applies: 200 ms to the deadline beats a 30 s time-out. A
      // deadline already past becomes 1 ms, since curl takes 0 as no time-out at all.
      limit = std::min(limit, std::max(left, std::chrono::milliseconds(1)));
    }
    st->limit = limit;
    CURL* e = curl_easy_init();
    st->easy = e;
    curl_easy_setopt(e, CURLOPT_URL, st->url.c_str());
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    if (req.Method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      // Curl keeps this pointer without copying the data, which is why the body lives in the
      // CallState and not in the request.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, st->request_body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(st->request_body.size()));
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, st->header_list);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, st.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, st.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, st->errbuf);
    // Keeps curl from using signals for its time-outs, which is not sound in a program with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    // Curl counts in whole seconds: 1500 ms becomes 1, and 400 ms would become 0 but is raised to
    // 1.
    curl_easy_setopt(
        e, CURLOPT_MAXAGE_CONN,
        static_cast<long>(std::max<int64_t>(
            1, std::chrono::duration_cast<std::chrono::seconds>(config_.IdleConnTimeout).count())));
    // The environment's proxy settings must not redirect a local server.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_PRIVATE, st.get());
    {
      // stop_ is checked under the same lock as the push, so a transfer is either refused here or
      // still in the queue for the destructor to end. Finishing a state under mu_ keeps to the
      // lock order.
      std::lock_guard<std::mutex> lock(mu_);
      if (e == nullptr) {
        Release(*st);
        st->Finish(Error("HTTP client unavailable: " + platform::LibcurlLoadError()));
      } else if (stop_) {
        Release(*st);
        st->Finish(Error("HTTP client closed"));
      } else {
        queued_.push_back(st);
      }
    }
    Wake();
    // The call must not keep the client alive. Once the client is gone, cancelling or detaching
    // does nothing, because its destructor has already ended the transfer.
    std::weak_ptr<ClientImpl> self = weak_from_this();
    return std::make_unique<CallImpl>(
        st,
        [self, st] {
          if (auto c = self.lock()) c->Cancel(st);
        },
        [self, st](std::chrono::steady_clock::time_point until) {
          if (auto c = self.lock()) c->Linger(st, until);
        });
  }

  void CloseIdleConnections() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      close_idle_ = true;
    }
    Wake();
  }

  const HTTPClientConfig& Config() const override { return config_; }

 private:
  CURLM* NewMulti() {
    CURLM* m = curl_multi_init();
    // The first option limits open connections per host, leaving further transfers waiting inside
    // curl; the second limits how many are kept for reuse.
    curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(config_.MaxConns));
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, static_cast<long>(config_.MaxConns));
    return m;
  }

  // Frees the curl side of a transfer. The handle must be out of the multi handle by then, and
  // clearing the pointers makes a second call harmless.
  static void Release(CallState& st) {
    if (st.easy) curl_easy_cleanup(st.easy);
    st.easy = nullptr;
    if (st.header_list) curl_slist_free_all(st.header_list);
    st.header_list = nullptr;
  }

  void Cancel(std::shared_ptr<CallState> st) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancelled_.push_back(std::move(st));
    }
    Wake();
  }

  // A detached transfer may run until `until`, then it is cancelled.
  void Linger(std::shared_ptr<CallState> st, std::chrono::steady_clock::time_point until) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      lingering_.emplace_back(until, std::move(st));
    }
    Wake();
  }

  void CancelActive(CallState& st) {
    // A transfer that ended before its cancellation was handled has no handle any more, so a late
    // request is ignored.
    if (!st.easy || active_.erase(st.easy) == 0) return;
    curl_multi_remove_handle(multi_, st.easy);
    Release(st);
    st.Finish(Error("request cancelled"));
  }

  // An eventfd rather than curl_multi_wakeup: the worker may replace the
  // multi handle, which other threads therefore never touch.
  void Wake() {
    uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) < 0) {
      // Already signalled (counter full) or closing: nothing to do.
    }
  }

  // The worker: moves queued transfers into the multi handle, drives them,
  // and completes them.
  void Run() {
    for (;;) {
      std::deque<std::shared_ptr<CallState>> add;
      std::vector<std::shared_ptr<CallState>> cancel;
      bool close_idle = false;
      {
        // The queues are emptied in one short step, so callers are not held up while curl works.
        // On stop nothing is taken, and the destructor finds the queued transfers still in place.
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) return;
        add.swap(queued_);
        cancel.swap(cancelled_);
        std::swap(close_idle, close_idle_);
        for (auto& l : lingering_) lingering_active_.push_back(std::move(l));
        lingering_.clear();
      }
      for (auto& st : add) {
        // This reference keeps the state alive while curl holds raw pointers into it, even if the
        // caller has dropped the call.
        active_[st->easy] = st;
        curl_multi_add_handle(multi_, st->easy);
      }
      // Must follow the additions: a transfer queued and cancelled within one pass has to be in
      // active_ to be found and ended.
      for (auto& st : cancel) CancelActive(*st);
      // Detached transfers past their grace are ended; a finished one has
      // already left active_ and is simply forgotten.
      const auto now = std::chrono::steady_clock::now();
      auto wait = std::chrono::milliseconds(1000);
      std::erase_if(lingering_active_, [&](auto& l) {
        if (l.first <= now || !l.second->easy) {
          CancelActive(*l.second);
          return true;
        }
        // The poll below sleeps 1000 ms at most, or until the nearest grace ends. Rounding up
        // makes 0.4 ms a wait of 1 ms; rounding down would give 0 and spin until the deadline.
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(l.first - now));
        return false;
      });
      if (close_idle && active_.empty()) {
        // curl offers no call to drop only idle connections; with no
        // transfer running a fresh multi handle drops them all.
        curl_multi_cleanup(multi_);
        multi_ = NewMulti();
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        // Copied out now, because the message is no longer valid once the handle is removed from
        // the multi handle.
        CURL* easy = m->easy_handle;
        CURLcode code = m->data.result;
        auto it = active_.find(easy);
        if (it == active_.end()) continue;
        // Takes a reference before the erase, which may drop the last other one.
        auto st = it->second;
        active_.erase(it);
        long os_errno = 0;
        // Has to be asked while the easy handle exists; Release frees it below.
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
        curl_multi_remove_handle(multi_, easy);
        std::optional<Error> err;
        bool connect_failed = false;
        if (code != CURLE_OK) err = TransferError(*st, code, os_errno, connect_failed);
        Release(*st);
        st->Finish(std::move(err), connect_failed);
      }
      curl_waitfd extra{wake_fd_, CURL_WAIT_POLLIN, 0};
      curl_multi_poll(multi_, &extra, 1, static_cast<int>(wait.count()), nullptr);
      if (extra.revents != 0) {
        uint64_t n = 0;
        // Reading resets the counter, however many wake-ups it gathered. Left unread, it would
        // make every later poll return at once.
        if (read(wake_fd_, &n, sizeof n) < 0) {
          // Spurious wake-up: nothing was pending.
        }
      }
    }
  }

  HTTPClientConfig config_;  // constant after construction
  int wake_fd_ = -1;         // constant after construction
  std::thread worker_;

  std::mutex mu_;
  // Guarded by mu_.
  bool stop_ = false;
  bool close_idle_ = false;
  std::deque<std::shared_ptr<CallState>> queued_;
  std::vector<std::shared_ptr<CallState>> cancelled_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<CallState>>>
      lingering_;

  // Worker thread only (and the destructor after the join).
  CURLM* multi_ = nullptr;
  std::map<CURL*, std::shared_ptr<CallState>> active_;
  // Detached transfers and when each must end.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<CallState>>>
      lingering_active_;
};

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // Upper case applies at the start and after each hyphen, lower case elsewhere: "content-TYPE"
    // becomes "Content-Type".
    unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

void SetHeader(HeaderList& headers, std::string_view name, std::string value) {
  // Removes every entry of that name in whatever case, so one value remains, placed at the end of
  // the list.
  std::erase_if(headers, [&](const auto& kv) { return EqualFold(kv.first, name); });
  headers.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

std::optional<std::string> FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

std::string RedactedURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t host = scheme + 3;
  // The authority ends at the first of these characters, so an @ in the path or query is not
  // mistaken for the end of a password.
  size_t end = url.find_first_of("/?#", host);
  std::string_view authority =
      url.substr(host, end == std::string_view::npos ? url.npos : end - host);
  // The last @ is used, so a password that itself contains one is hidden completely.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host + colon + 1)) + "xxxxx" +
         std::string(url.substr(host + at));
}

std::shared_ptr<HTTPClient> HTTPClient::New(HTTPClientConfig config) {
  // The client needs shared ownership from the start, since Start takes a weak reference to it.
  return std::make_shared<ClientImpl>(std::move(config));
}

}  // namespace zorvel::mcp
