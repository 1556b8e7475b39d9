// The "profile" member of a method's params: the named profile of the
// daemon's settings, which narrows what the method sees (tools, prompts,
// resources) to that profile's.
// Thread-safety: reads the settings record, a copy per call.
#pragma once

#include <optional>
#include <string>

#include "config/profiles.h"
#include "daemon/methods/method_params.h"
#include "errors/errors.h"

namespace zorvel::daemon {

class LifecycleManager;

// nullopt when the params name no profile (absent or ""); an error when
// the name is not a profile of the settings (`unknown profile "x" ...`).
Result<std::optional<config::Profile>> ProfileParam(LifecycleManager& lm, const ParamsObject& p);
// The same for a name already read.
Result<std::optional<config::Profile>> ProfileNamed(LifecycleManager& lm, const std::string& name);

}  // namespace zorvel::daemon
