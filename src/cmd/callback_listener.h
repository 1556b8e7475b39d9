// The loopback listener an OAuth login's browser comes back to: a minimal
// HTTP/1.1 server on 127.0.0.1 that takes one GET of /callback carrying the
// login's state, answers every other request with an error page, and
// gives up at a deadline. Requests are read one at a time, each within a
// few seconds and a few kilobytes, so a stray client cannot hold it.
// Thread-safety: one thread uses a listener.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "errors/errors.h"

namespace zorvel::cmd {

// What the browser is shown at the end of the login.
struct CallbackPage {
  int status = 200;
  std::string title;
  std::string text;
};

// The query fields of the callback with the right state; the page to
// answer with, and through *outcome how the login ended.
using CallbackHandler =
    std::function<CallbackPage(const std::map<std::string, std::string>& fields, Status* outcome)>;

class CallbackListener {
 public:
  CallbackListener() = default;
  ~CallbackListener();
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;

  // Listens on 127.0.0.1:port (0: a free port the system picks).
  Status Open(int port);
  int Port() const { return port_; }
  std::string RedirectURI() const;

  // Serves requests until one brings state back (handle decides the page
  // and the outcome) or the deadline passes.
  Status Wait(const std::string& state, std::chrono::steady_clock::time_point deadline,
              const CallbackHandler& handle);

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The text with &, <, >, " and ' escaped, for a page.
std::string EscapeHTML(std::string_view text);

}  // namespace zorvel::cmd
