#include "daemon/methods/profile_param.h"

#include "daemon/lifecycle/lifecycle_manager.h"

namespace zorvel::daemon {

Result<std::optional<config::Profile>> ProfileNamed(LifecycleManager& lm, const std::string& name) {
  if (name.empty()) return std::optional<config::Profile>();
  ZV_ASSIGN_OR_RETURN(auto profile, config::LookupProfile(lm.Settings().Profiles, name));
  return std::optional<config::Profile>(std::move(profile));
}

Result<std::optional<config::Profile>> ProfileParam(LifecycleManager& lm, const ParamsObject& p) {
  std::string name;
  if (auto st = p.Get("profile", &name); !st) return Fail(InvalidParams(st.error()));
  return ProfileNamed(lm, name);
}

}  // namespace zorvel::daemon
