// The settings methods of the IPC: "config.show" (a summary without secrets)
// and "config.update" (a fixed set of keys, applied to the shared record and
// saved to the settings file). Thread-safety: safe to call concurrently; the
// store serialises changes.
#pragma once

#include <functional>
#include <string_view>

#include "base/json.h"
#include "daemon/settings_store.h"
#include "errors/errors.h"

namespace zorvel::auth {
class OAuthManager;
}

namespace zorvel::daemon {

// {"daemon": {...}, "gateway": {...}, "llm": {...}, "profiles": {...}};
// "llm" only when the settings have that section, "profiles" only when
// some are defined. The API key and the gateway token are never
// part of it ("has_key" tells whether a key is set). With logins, "logins"
// tells for each server with a stored login whether it holds a token and
// when that expires; never a token.
Result<base::Json> handleConfigShow(const SettingsStore& store, std::string_view params,
                                    auth::OAuthManager* logins = nullptr);

// Applies params {"updates": {section: {key: value}}}, saves the settings
// file, and calls reinitialize_llm once when an "llm" key was applied.
// Result: {"message", "status": "ok", "updated": [names]}.
// Errors: "invalid params: %w"; "invalid value for %s: expected %s" (nothing
// is changed); "failed to save: %w" (the record keeps the new values).
Result<base::Json> handleConfigUpdate(SettingsStore& store, std::string_view params,
                                      const std::function<void()>& reinitialize_llm);

}  // namespace zorvel::daemon
