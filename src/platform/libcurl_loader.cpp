/*
 * Defines the curl_* functions itself and passes each call to the same-named function in a libcurl
 * opened at run time. Each forwarder asks loaded(), which goes through lib(); the first such call
 * opens the library and fills a process-wide table of function pointers. The outcome, good or bad,
 * is kept for the life of the process. When the load failed, forwarders return an error code, a
 * null pointer or fixed text without touching the table.
 */
#include "platform/libcurl_loader.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace zorvel::platform {
namespace {

constexpr const char* kLibcurl = "libcurl.so.4";

// The real functions, resolved once.
struct Libcurl {
  // Non-null after the load only if every symbol below was found, so it serves as the success
  // flag.
  void* handle = nullptr;
  std::string error;
  // These types must match curl.h by hand: the pointers are filled through a cast from void*, so
  // the compiler cannot catch a mismatch there.
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...) = nullptr;
  CURLMcode (*multi_add_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_perform)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_cleanup)(CURLM*) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
};

// The lookup goes through the library's own handle, so it finds libcurl's function and not the
// forwarder of the same name defined below.
template <class F>
bool resolve(void* handle, const char* name, F* out, std::string* error) {
  *out = reinterpret_cast<F>(::dlsym(handle, name));
  // Only the first missing name is kept; later failures leave the message as it is.
  if (*out == nullptr && error->empty()) *error = std::string("missing symbol ") + name;
  return *out != nullptr;
}

// Threads arriving during the first load wait in call_once, and nothing writes the table
// afterwards, so it is read without a lock. A failed load returns normally from the lambda, which
// marks the flag done: it is not tried again.
const Libcurl& lib() {
  static Libcurl l;
  static std::once_flag once;
  std::call_once(once, [] {
    l.handle = ::dlopen(kLibcurl, RTLD_NOW | RTLD_LOCAL);
    if (l.handle == nullptr) {
      const char* why = ::dlerror();
      l.error = why != nullptr ? why : std::string("cannot load ") + kLibcurl;
      return;
    }
    std::string& e = l.error;
    bool ok = resolve(l.handle, "curl_global_init", &l.global_init, &e);
    // &= does not short-circuit, so the remaining lookups run even after one has failed.
    ok &= resolve(l.handle, "curl_easy_init", &l.easy_init, &e);
    ok &= resolve(l.handle, "curl_easy_setopt", &l.easy_setopt, &e);
    ok &= resolve(l.handle, "curl_easy_getinfo", &l.easy_getinfo, &e);
    ok &= resolve(l.handle, "curl_easy_perform", &l.easy_perform, &e);
    ok &= resolve(l.handle, "curl_easy_cleanup", &l.easy_cleanup, &e);
    ok &= resolve(l.handle, "curl_easy_strerror", &l.easy_strerror, &e);
    ok &= resolve(l.handle, "curl_multi_init", &l.multi_init, &e);
    ok &= resolve(l.handle, "curl_multi_setopt", &l.multi_setopt, &e);
    ok &= resolve(l.handle, "curl_multi_add_handle", &l.multi_add_handle, &e);
    ok &= resolve(l.handle, "curl_multi_remove_handle", &l.multi_remove_handle, &e);
    ok &= resolve(l.handle, "curl_multi_perform", &l.multi_perform, &e);
    ok &= resolve(l.handle, "curl_multi_poll", &l.multi_poll, &e);
    ok &= resolve(l.handle, "curl_multi_info_read", &l.multi_info_read, &e);
    ok &= resolve(l.handle, "curl_multi_cleanup", &l.multi_cleanup, &e);
    ok &= resolve(l.handle, "curl_slist_append", &l.slist_append, &e);
    ok &= resolve(l.handle, "curl_slist_free_all", &l.slist_free_all, &e);
    if (!ok) {
      // Gives, for example, "libcurl.so.4: missing symbol curl_multi_poll".
      l.error = std::string(kLibcurl) + ": " + l.error;
      ::dlclose(l.handle);
      // Pointers already resolved now lead into a closed library; the null handle is what keeps
      // callers away from them.
      l.handle = nullptr;
    }
  });
  return l;
}

bool loaded() { return lib().handle != nullptr; }

// The one argument after the option of curl_easy_setopt, curl_multi_setopt
// and curl_easy_getinfo: a long, a pointer, a function pointer or a
// curl_off_t. Each is passed as one 64-bit integer-class value on the
// platforms we build for, so it is read and handed on as such.
using VarArg = void*;
// With a 4-byte long and 8-byte pointers, reading a long as VarArg would be wrong, so such a build
// stops here.
static_assert(sizeof(long) == sizeof(VarArg) && sizeof(curl_off_t) == sizeof(VarArg));

}  // namespace

bool LoadLibcurl() { return loaded(); }
std::string LibcurlLoadError() { return lib().error; }

bool LibcurlLoaded() {
  // Without loading it: dlopen with RTLD_NOLOAD only looks.
  void* h = ::dlopen(kLibcurl, RTLD_NOW | RTLD_NOLOAD);
  // A hit adds a reference to the library, which the dlclose below gives back.
  if (h == nullptr) return false;
  ::dlclose(h);
  return true;
}

}  // namespace zorvel::platform

// The curl API, forwarded. Before libcurl is loaded (or when it cannot be)
// every call fails the way libcurl reports a failed set-up.
namespace {
using zorvel::platform::lib;
using zorvel::platform::loaded;
using zorvel::platform::VarArg;

// Reads exactly one argument, so the variadic calls below must always be given one after the
// option. The caller may only va_end the list afterwards.
VarArg oneArg(va_list ap) { return va_arg(ap, VarArg); }
}  // namespace

// curl.h fixes these signatures, an enum before the "...". Its underlying
// type is int, so va_start on it is sound; clang warns regardless.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) {
  return loaded() ? lib().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() { return loaded() ? lib().easy_init() : nullptr; }

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  // The handle is checked before va_start, so an early return leaves no list open.
  if (!loaded() || curl == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  const VarArg arg = oneArg(ap);
  va_end(ap);
  return lib().easy_setopt(curl, option, arg);
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  if (!loaded() || curl == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  const VarArg arg = oneArg(ap);
  va_end(ap);
  return lib().easy_getinfo(curl, info, arg);
}

CURLcode curl_easy_perform(CURL* curl) {
  return loaded() && curl != nullptr ? lib().easy_perform(curl) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* curl) {
  if (loaded() && curl != nullptr) lib().easy_cleanup(curl);
}

// Must work after a failed load too, since callers use it to describe the CURLE_FAILED_INIT they
// got.
const char* curl_easy_strerror(CURLcode code) {
  return loaded() ? lib().easy_strerror(code) : "libcurl could not be loaded";
}

CURLM* curl_multi_init() { return loaded() ? lib().multi_init() : nullptr; }

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  if (!loaded() || multi == nullptr) return CURLM_BAD_HANDLE;
  va_list ap;
  va_start(ap, option);
  const VarArg arg = oneArg(ap);
  va_end(ap);
  return lib().multi_setopt(multi, option, arg);
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  // Only the multi handle is checked here; a null easy handle is left for libcurl to judge.
  return loaded() && multi != nullptr ? lib().multi_add_handle(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  return loaded() && multi != nullptr ? lib().multi_remove_handle(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return loaded() && multi != nullptr ? lib().multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int n, int timeout_ms,
                          int* ret) {
  // On the failure path *ret is not written, so the caller must look at the returned code first.
  return loaded() && multi != nullptr ? lib().multi_poll(multi, extra, n, timeout_ms, ret)
                                      : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  return loaded() && multi != nullptr ? lib().multi_info_read(multi, left) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  return loaded() && multi != nullptr ? lib().multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

curl_slist* curl_slist_append(curl_slist* list, const char* data) {
  // A null result leaves the given list untouched and still owned by the caller.
  return loaded() ? lib().slist_append(list, data) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (loaded() && list != nullptr) lib().slist_free_all(list);
}

}  // extern "C"
