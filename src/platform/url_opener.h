// Opening a URL in the desktop's browser (xdg-open). Best effort: without a
// desktop session, or when the handler cannot be started, nothing happens.
// Thread-safe.
#pragma once

#include <string>

namespace zorvel::platform {

void OpenURL(const std::string& url);

}  // namespace zorvel::platform
