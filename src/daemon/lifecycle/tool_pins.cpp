/*
 * Applies the tool change policy around the pin store. When a server's tools are listed,
 * ObserveToolPins hands them to the store and prints a warning for each change it returns;
 * ChangedToolRefusal later asks the store for a tool's state to turn down a call. The mode is read
 * from the settings when needed and not kept here.
 */
#include "daemon/lifecycle/tool_pins.h"

#include <fmt/format.h>

#include "base/hidden_text.h"
#include "base/log.h"
#include "config/settings.h"
#include "daemon/catalogue/pins.h"
#include "daemon/lifecycle/lifecycle_manager.h"

namespace zorvel::daemon {

std::string ChangedToolText(const std::string& full_name) {
  return fmt::format(
      "tool {0} changed since it was approved: run \"zorvel trust {0}\" after checking "
      "\"zorvel pins diff {0}\"",
      full_name);
}

void ObserveToolPins(LifecycleManager& lm, const std::string& server,
                     const std::vector<base::Json>& tools) {
  auto pins = ActivePins(lm);
  if (!pins) return;
  auto changed = pins->Observe(server, tools);
  if (!changed) {
    base::PrintLine(
        fmt::format("Warning: failed to pin tools of server {}: {}", server, changed.error().Text()));
    return;
  }
  for (const auto& full : *changed) base::PrintLine("Warning: " + ChangedToolText(full));
}

std::optional<Error> ChangedToolRefusal(LifecycleManager& lm, const std::string& server,
                                        const std::string& tool) {
  // Takes the store directly, since ActivePins would read the settings before the state is known.
  auto pins = lm.Pins();
  // The state first: the settings are read only for a changed tool.
  if (!pins || pins->CallState(server, tool) != catalogue::PinState::kChanged) return std::nullopt;
  if (config::ToolChangesMode(lm.Settings()) != "block") return std::nullopt;
  return Error(ChangedToolText(server + "." + tool));
}

std::shared_ptr<catalogue::PinStore> ActivePins(LifecycleManager& lm) {
  auto pins = lm.Pins();
  if (!pins || config::ToolChangesMode(lm.Settings()) == "off") return nullptr;
  return pins;
}

// Null under "warn" as well, where ActivePins still returns the store.
std::shared_ptr<catalogue::PinStore> BlockingPins(LifecycleManager& lm) {
  auto pins = lm.Pins();
  if (!pins || config::ToolChangesMode(lm.Settings()) != "block") return nullptr;
  return pins;
}

void AddToolMarks(catalogue::PinStore* pins, const std::string& server, const base::Json& tool,
                  base::Json* item) {
  // Without a store no "pin" member is set, so its absence alone does not prove that the tool
  // matches its pin.
  if (pins) {
    const catalogue::PinState s = pins->StateOf(server, tool);
    if (s == catalogue::PinState::kChanged || s == catalogue::PinState::kNew) {
      (*item)["pin"] = std::string(catalogue::PinStateText(s));
    }
  }
  // Runs even when pins is null, as hidden text is looked for in the definition itself.
  if (auto kinds = base::HiddenTextKindsIn(catalogue::PinnedDefinition(tool)); !kinds.empty()) {
    (*item)["suspicious"] = kinds;
  }
}

}  // namespace zorvel::daemon
