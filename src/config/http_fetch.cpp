/*
 * Performs one blocking GET on a fresh libcurl handle and sorts the outcome into the fields of
 * FetchResult. The body flows through appendBody into the result, by way of a BodySink that lives
 * on HttpGet's stack for the length of the transfer. An HTTP error status such as 404 is still a
 * completed exchange, so the caller must look at status as well as at the error texts.
 */
#include "config/http_fetch.h"

#include <curl/curl.h>

#include <memory>

#include "platform/libcurl_loader.h"

namespace zorvel::config {
namespace {

// Links the write callback to the result: body points at the caller's string, and too_large tells
// a refused block from other write errors.
struct BodySink {
  std::string* body;
  size_t max = 0;  // 0: no limit
  bool too_large = false;
};

// Takes a block whole or not at all. With max 100 and 100 bytes stored, one more byte makes 101
// and is refused; exactly 100 is accepted.
size_t appendBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  if (sink->max > 0 && sink->body->size() + size * n > sink->max) {
    sink->too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  sink->body->append(data, size * n);
  return size * n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// curl_global_init is not thread-safe; run it once before any handle.
void globalInit() {
  // A local static is initialised once even when threads arrive together; the later ones wait
  // until it is done.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

}  // namespace

Result<FetchResult> HttpGet(const std::string& url, const FetchOptions& opts) {
  globalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Failf("HTTP client unavailable: {}", platform::LibcurlLoadError());
  CURL* h = curl.get();
  FetchResult res;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(opts.max_redirects));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // An empty proxy text makes libcurl skip the proxy variables of the environment; leaving the
  // option unset would let them apply.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  BodySink sink{&res.body, opts.max_body};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // A stated length over the limit fails before any of the body is read.
  if (opts.max_body > 0) {
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opts.max_body));
  }

  const CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &res.status);
  if (rc == CURLE_OK) return res;
  // The two limits report differently: a stated length gives CURLE_FILESIZE_EXCEEDED, while a
  // block refused by appendBody gives a plain write error that only the sink can explain.
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    res.too_large = true;
    res.body.clear();
    res.body_error = fmt::format("response body is larger than {} bytes", opts.max_body);
    return res;
  }
  const std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  // A redirect answer counts as no answer when following it failed.
  const bool head_received = res.status != 0 && rc != CURLE_TOO_MANY_REDIRECTS &&
                             rc != CURLE_UNSUPPORTED_PROTOCOL &&
                             !(res.status >= 300 && res.status < 400);
  // A connection lost after a 200 head is a body error, and body keeps what had arrived. A refused
  // connection leaves status 0 and is a transport error.
  if (head_received) {
    res.body_error = text;
  } else {
    res.transport_error = text;
  }
  return res;
}

}  // namespace zorvel::config
