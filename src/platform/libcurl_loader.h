// libcurl, loaded when the daemon first needs it (an HTTP server, remote
// definitions), not at start-up: its TLS, Kerberos and LDAP dependencies are
// half of an idle daemon's resident memory. libcurl_loader.cpp defines the
// curl_* functions the project calls; each loads libcurl.so.4 on first use
// and forwards to it. Code keeps calling the curl API as usual.
// Thread-safe: loading happens once, under std::call_once.
#pragma once

#include <string>

namespace zorvel::platform {

// Loads libcurl now; false when it cannot be loaded.
bool LoadLibcurl();
// Why libcurl could not be loaded ("" when it is loaded or not yet tried).
std::string LibcurlLoadError();
// Whether this process has loaded libcurl.
bool LibcurlLoaded();

}  // namespace zorvel::platform
