#include "platform/url_opener.h"

#include <cstdlib>

#include "platform/spawn_daemon.h"

namespace zorvel::platform {
namespace {

bool hasDesktop() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

}  // namespace

void OpenURL(const std::string& url) {
  if (!hasDesktop()) return;
  // Failures are deliberately ignored: opening the page is a convenience.
  (void)SpawnDetached("xdg-open", {url}, "");
}

}  // namespace zorvel::platform
