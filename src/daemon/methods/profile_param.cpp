#include "daemon/methods/profile_param.h"

#include "daemon/lifecycle/lifecycle_manager.h"

namespace zorvel::daemon {

Result<std::optional<config::Profile>> ProfileNamed(LifecycleManager& lm, const std::string& name) {
  if (name.empty()) return std::optional<config::Profile>();
  // Moved straight from the result: g++ 12 at -O3 takes a named copy of a
  // Profile (optional members) for maybe-uninitialized.
  auto found = config::LookupProfile(lm.Settings().Profiles, name);
  if (!found) return Fail(found.error());
  return std::optional<config::Profile>(std::move(*found));
}

Result<std::optional<config::Profile>> ProfileParam(LifecycleManager& lm, const ParamsObject& p) {
  std::string name;
  if (auto st = p.Get("profile", &name); !st) return Fail(InvalidParams(st.error()));
  return ProfileNamed(lm, name);
}

}  // namespace zorvel::daemon
