#include "config/http_fetch.h"

#include <curl/curl.h>

#include <memory>

namespace zorvel::config {
namespace {

size_t appendBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// curl_global_init is not thread-safe; run it once before any handle.
void globalInit() {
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
  if (!curl) return Failf("cannot create an HTTP handle");
  CURL* h = curl.get();
  FetchResult res;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(opts.max_redirects));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &res.body);

  const CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &res.status);
  if (rc == CURLE_OK) return res;
  const std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  // A redirect answer counts as no answer when following it failed.
  const bool head_received = res.status != 0 && rc != CURLE_TOO_MANY_REDIRECTS &&
                             rc != CURLE_UNSUPPORTED_PROTOCOL &&
                             !(res.status >= 300 && res.status < 400);
  if (head_received) {
    res.body_error = text;
  } else {
    res.transport_error = text;
  }
  return res;
}

}  // namespace zorvel::config
