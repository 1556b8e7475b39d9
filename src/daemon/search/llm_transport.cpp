// The language-model client's transport over libcurl's easy interface: one
// handle per exchange, so calls share nothing and need no worker thread.
#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "base/duration.h"
#include "daemon/search/llm_client.h"

namespace zorvel::search {
namespace {

// curl_global_init is not thread-safe; run it once before any handle.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the two callbacks share with curlExchange. curl runs them on the calling thread inside
// curl_easy_perform, so plain bools are enough.
struct Exchange {
  const LLMHTTPRequest* req;
  std::string body;
  bool tooLarge = false;
  bool aborted = false;
};

size_t appendBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  // Counts what has really arrived, so the limit also holds when no length was stated. A body of
  // exactly MaxReplyBytes passes, and 0 means no limit.
  if (x->req->MaxReplyBytes > 0 && x->body.size() + size * n > x->req->MaxReplyBytes) {
    x->tooLarge = true;
    return 0;  // curl ends the transfer with a write error
  }
  x->body.append(data, size * n);
  return size * n;
}

// Called often while data moves and about once a second while it does not.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  if (x->req->Aborted && x->req->Aborted()) {
    x->aborted = true;
    // Any value but 0 makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK.
    return 1;
  }
  return 0;
}

Result<LLMHTTPReply> curlExchange(const LLMHTTPRequest& req) {
  globalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Failf("cannot create an HTTP handle");
  CURL* h = curl.get();

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : req.Headers) {
    const std::string line = name + ": " + value;
    // Copies the line. On failure it returns null and leaves the old list with its owner.
    // Otherwise it returns the head, which is the same pointer once the list has an entry;
    // resetting without releasing first would then free the list still in use.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return Failf("cannot build the request headers");
    (void)headers.release();
    headers.reset(next);
  }
  // No "Expect: 100-continue" round trip for large prompts.
  curl_slist* next = curl_slist_append(headers.get(), "Expect:");
  if (next == nullptr) return Failf("cannot build the request headers");
  (void)headers.release();
  headers.reset(next);

  Exchange x{&req, {}, false, false};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // curl keeps only the pointer, so req.Body must stay unchanged until the transfer ends. The size
  // given next spares it from looking for a terminating zero.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // An empty proxy also overrides the proxy variables of the environment, so requests go straight
  // to the host.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.ConnectTimeout.count()));
  // Covers the whole exchange, connecting included.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.Timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  // Progress reports are off by default, and without this line the abort check would never run.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  // A stated length over the limit fails before any of the body is read.
  if (req.MaxReplyBytes > 0) {
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.MaxReplyBytes));
  }

  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Any HTTP status counts as a completed exchange here, 401 and 500 included; judging it is
    // left to the reader of the reply.
    return LLMHTTPReply{status, std::move(x.body)};
  }
  // Our own flags come first because curl's code can be vaguer: an oversized body stopped by
  // appendBody shows up as a mere write error.
  if (x.aborted || rc == CURLE_ABORTED_BY_CALLBACK) return Failf("request aborted");
  if (x.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    return Failf("response body is larger than {} bytes", req.MaxReplyBytes);
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    // The connect time stays 0 until a connection exists, which tells which of the two limits ran
    // out.
    curl_off_t connected = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
    if (connected == 0) {
      return Fail(
          Error(fmt::format("no connection within {}", base::FormatDuration(req.ConnectTimeout)),
                ErrorKind::kTimeout));
    }
    return Fail(
        Error(fmt::format("no complete response within {}", base::FormatDuration(req.Timeout)),
              ErrorKind::kTimeout));
  }
  // curl does not fill the buffer for every failure, so the general text for the code stands in.
  return Fail(Error(errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc)));
}

}  // namespace

LLMTransport NewCurlTransport() { return curlExchange; }

}  // namespace zorvel::search
