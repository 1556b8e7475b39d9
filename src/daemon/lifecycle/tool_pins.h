// The tool policy around pinned definitions (catalogue/pins.h), as the
// settings ask for it (security.tool_changes): "block" (the default) keeps
// a changed tool out of the face's lists and refuses its calls, "warn" lets
// the call go and says so once per change, "off" pins nothing.
// Thread-safety: plain functions over the manager and its pin store, which
// lock themselves; no lock is held across a call to a server.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "errors/errors.h"

namespace zorvel::catalogue {
class PinStore;
}

namespace zorvel::daemon {

class LifecycleManager;

// `tool %s changed since it was approved: run "zorvel trust %s" after
// checking "zorvel pins diff %s"` for server.tool.
std::string ChangedToolText(const std::string& full_name);

// A server's tools as just listed: first seen ones are pinned, and each
// change not told before is printed as a warning. Nothing without a pin
// store or with the policy "off"; a pins file that cannot be written is a
// warning too, never a failed start.
void ObserveToolPins(LifecycleManager& lm, const std::string& server,
                     const std::vector<base::Json>& tools);

// The refusal of a call of server.tool whose last listed definition differs
// from its pin, under "block"; none otherwise.
std::optional<Error> ChangedToolRefusal(LifecycleManager& lm, const std::string& server,
                                        const std::string& tool);

// The pin store when pinning is on (null when the daemon keeps none or the
// policy is "off"); BlockingPins only under "block". Read once per listing.
std::shared_ptr<catalogue::PinStore> ActivePins(LifecycleManager& lm);
std::shared_ptr<catalogue::PinStore> BlockingPins(LifecycleManager& lm);

// A listing item's policy members: "pin", "changed" or "new" when the tool
// is not pinned as it is (pins may be null: none), and "suspicious", the
// kinds of hidden text in its description, title, schemas or annotations.
void AddToolMarks(catalogue::PinStore* pins, const std::string& server, const base::Json& tool,
                  base::Json* item);

}  // namespace zorvel::daemon
