/*
 * Runs an HTTP request through libcurl under limits on total time, body size and redirects. Send
 * fixes the deadline once, then loops over sendOnce, which makes a new curl handle per hop,
 * gathers body and headers through the two callbacks, and reports a redirect target instead of
 * following it. Send decides whether that hop is allowed. Transport trouble becomes an error,
 * while a status such as 404 is an answer.
 */
#include "daemon/auth/oauth_http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "daemon/auth/oauth_text.h"
#include "platform/libcurl_loader.h"

namespace zorvel::auth {
namespace {

using Clock = std::chrono::steady_clock;

struct Sink {
  std::string* body;
  size_t max;
  bool too_large = false;
};

// Returning less than curl delivered makes it abort, so an oversized body stops at the chunk that
// would cross the limit. With max 10 and 8 bytes held, a chunk of 2 fits and one of 3 sets
// too_large.
size_t appendBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->body->size() + size * n > sink->max) {
    sink->too_large = true;
    return 0;
  }
  sink->body->append(data, size * n);
  return size * n;
}

struct Heads {
  std::string content_type;
  std::string www_authenticate;
};

// Curl passes one header line per call, not NUL-terminated, so its length is size * n. That full
// count must be returned even for ignored lines, or curl ends the transfer.
size_t readHeader(char* data, size_t size, size_t n, void* user) {
  auto* heads = static_cast<Heads*>(user);
  std::string_view line(data, size * n);
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    // A new status line (after a 100 Continue): the earlier heads are not its own.
    if (line.rfind("HTTP/", 0) == 0) *heads = {};
    return size * n;
  }
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  if (name == "content-type") heads->content_type = std::string(value);
  // Servers may send several challenges in separate fields.
  if (name == "www-authenticate") {
    if (!heads->www_authenticate.empty()) heads->www_authenticate += ", ";
    heads->www_authenticate += std::string(value);
  }
  return size * n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void globalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// The URL as error texts show it: no user part, query or fragment, where
// a secret might be.
std::string shown(const std::string& url) {
  auto u = ParseURL(url);
  return u ? u->Origin() + u->Path : std::string("the URL");
}

// One exchange, no redirect followed; *location is set for a redirect.
Result<HTTPAnswer> sendOnce(const HTTPExchange& request, Clock::time_point deadline,
                            size_t max_body, std::string* location) {
  // The cast drops fractions, so 0.4 ms left becomes 0 and fails here. Passed on to
  // CURLOPT_TIMEOUT_MS, 0 would mean no time limit.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return Fail(Error("timed out", ErrorKind::kTimeout));
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Failf("HTTP client unavailable: {}", platform::LibcurlLoadError());
  CURL* h = curl.get();
  HTTPAnswer answer;
  Heads heads;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, request.URL.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  Sink sink{&answer.Body, max_body};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, readHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &heads);
  // This stops an answer whose declared length is too large; appendBody covers those that declare
  // none.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body));
  std::unique_ptr<curl_slist, ListDeleter> list;
  for (const auto& [k, v] : request.Headers) {
    const std::string line = k + ": " + v;
    // On failure curl_slist_append returns null and leaves the old list intact, so list must keep
    // owning it until the check has passed. The release before reset keeps the entries now reached
    // through next from being freed.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return Failf("out of memory");
    (void)list.release();
    list.reset(next);
  }
  // No "Expect: 100-continue" pause before a body.
  curl_slist* next = curl_slist_append(list.get(), "Expect:");
  if (next == nullptr) return Failf("out of memory");
  (void)list.release();
  list.reset(next);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  if (request.Method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // Curl does not copy this buffer, so request.Body must outlive the perform call. The explicit
    // size lets the body hold NUL bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.Body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  const CURLcode rc = curl_easy_perform(h);
  // This test comes first because an abort by appendBody reaches rc as a mere write error.
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return Failf("the answer of {} is larger than {} bytes", shown(request.URL), max_body);
  }
  if (rc != CURLE_OK) {
    const std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return Fail(Error(fmt::format("{}: {}", shown(request.URL), text),
                      rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kGeneric));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.Status);
  char* redirect = nullptr;
  // Curl gives the target as an absolute URL in memory owned by the handle, hence the copy. A 3xx
  // without a target, such as 304, leaves location empty and counts as a final answer.
  if (answer.Status >= 300 && answer.Status < 400 &&
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) {
    *location = redirect;
  }
  answer.ContentType = std::move(heads.content_type);
  answer.WWWAuthenticate = std::move(heads.www_authenticate);
  return answer;
}

}  // namespace

// All hops share one deadline, so redirects cannot stretch the timeout. With MaxRedirects 5, hops
// 0 to 4 may move on and a redirect at hop 5 fails, which makes six requests at most. Headers
// travel to the next hop, so the origin check must precede the change of current.URL.
Result<HTTPAnswer> Send(const HTTPExchange& request, const HTTPLimits& limits) {
  globalInit();
  const auto deadline = Clock::now() + limits.Timeout;
  HTTPExchange current = request;
  for (int hop = 0;; ++hop) {
    std::string location;
    ZV_ASSIGN_OR_RETURN(HTTPAnswer answer, sendOnce(current, deadline, limits.MaxBody, &location));
    if (location.empty()) return answer;
    if (current.Method != "GET") {
      return Failf("{} answered with a redirect, which is not followed for this request",
                   shown(current.URL));
    }
    auto from = ParseURL(current.URL);
    auto to = ParseURL(location);
    if (!from || !to || !SameOrigin(*from, *to)) {
      return Failf("{} redirects to another origin, which is not followed", shown(current.URL));
    }
    if (hop >= limits.MaxRedirects) return Failf("{}: too many redirects", shown(request.URL));
    current.URL = location;
  }
}

}  // namespace zorvel::auth
