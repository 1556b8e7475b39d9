/*
 * Shows and changes the daemon's settings through a SettingsStore. Showing takes one copy of the
 * record and builds a summary from it, with a flag in place of the LLM key. Updating runs in two
 * passes: the first matches the params against a fixed table of keys and checks each value's kind,
 * the second applies the collected changes and saves inside a single store update. The LLM is set
 * up again only after a successful save.
 */
#include "daemon/methods/config_methods.h"

#include <string>
#include <vector>

#include "base/duration.h"
#include "daemon/methods/auth_methods.h"

namespace zorvel::daemon {
namespace {

// The JSON type a key's value must have: kBool takes true or false, kText a string. Numbers fit
// neither.
enum class Kind { kBool, kText };

// One key that "config.update" applies.
struct KeySpec {
  std::string_view section;
  std::string_view key;
  Kind kind;
  // Converts without checking, so the value must already match kind. The "llm" entries also
  // dereference c.LLM, which must exist by then.
  void (*apply)(config::ZorvelConfig& c, const base::Json& v);
};

// Only keys listed here can be changed; others, such as "daemon" "mode", are passed over without
// an error. A new entry needs a kind that agrees with the get<> in its function.
const KeySpec kKeys[] = {
    {"daemon", "auto_stop_after_init", Kind::kBool,
     [](config::ZorvelConfig& c, const base::Json& v) { c.Daemon.AutoStopAfterInit = v.get<bool>(); }},
    {"gateway", "bind", Kind::kText,
     [](config::ZorvelConfig& c, const base::Json& v) { c.Gateway.Bind = v.get<std::string>(); }},
    {"gateway", "cors", Kind::kBool,
     [](config::ZorvelConfig& c, const base::Json& v) { c.Gateway.CORS = v.get<bool>(); }},
    {"gateway", "enabled", Kind::kBool,
     [](config::ZorvelConfig& c, const base::Json& v) { c.Gateway.Enabled = v.get<bool>(); }},
    {"llm", "api_key", Kind::kText,
     [](config::ZorvelConfig& c, const base::Json& v) { c.LLM->APIKey = v.get<std::string>(); }},
    {"llm", "enabled", Kind::kBool,
     [](config::ZorvelConfig& c, const base::Json& v) { c.LLM->Enabled = v.get<bool>(); }},
    {"llm", "base_url", Kind::kText,
     [](config::ZorvelConfig& c, const base::Json& v) { c.LLM->BaseURL = v.get<std::string>(); }},
    {"llm", "model", Kind::kText,
     [](config::ZorvelConfig& c, const base::Json& v) { c.LLM->Model = v.get<std::string>(); }},
};

// Exact, case-sensitive match on both parts; null means the key is not one that can be updated.
const KeySpec* findKey(std::string_view section, std::string_view key) {
  for (const auto& k : kKeys) {
    if (k.section == section && k.key == key) return &k;
  }
  return nullptr;
}

// Borrows both pointers: spec points into kKeys, value into the parsed updates, which must stay
// alive and unmodified until the change is applied.
struct Change {
  const KeySpec* spec;
  const base::Json* value;
};

}  // namespace

// {name: {"servers"?, "allow"?, "deny"?}}, each list left out when absent
// (deny: when empty), as the settings file has them.
static base::Json profilesJSON(const config::Profiles& profiles) {
  // Allow and Servers are optional, so a list that is set but empty still appears as [], distinct
  // from one that is absent.
  base::Json out = base::Json::object();
  for (const auto& [name, p] : profiles) {
    base::Json j = base::Json::object();
    if (p.Allow) j["allow"] = *p.Allow;
    if (!p.Deny.empty()) j["deny"] = p.Deny;
    if (p.Servers) j["servers"] = *p.Servers;
    out[name] = std::move(j);
  }
  return out;
}

Result<base::Json> handleConfigShow(const SettingsStore& store, std::string_view /*params*/,
                                    auth::OAuthManager* logins) {
  // Working on one copy keeps the sections consistent with each other if an update lands
  // meanwhile.
  const config::ZorvelConfig c = store.Get();
  base::Json out = base::Json::object();
  // Keys in ascending order, as every key/value table is written.
  out["daemon"] = base::Json{
      {"auto_stop_after_init", c.Daemon.AutoStopAfterInit},
      {"default_idle_timeout", base::FormatDuration(c.Daemon.DefaultIdleTimeout)},
      {"idle_check_interval", base::FormatDuration(c.Daemon.IdleCheckInterval)},
      {"mode", c.Daemon.Mode},
      {"server_path", c.Daemon.ServerPath},
  };
  out["gateway"] = base::Json{
      {"bind", c.Gateway.Bind},
      {"cors", c.Gateway.CORS},
      {"enabled", c.Gateway.Enabled},
  };
  if (c.LLM) {
    out["llm"] = base::Json{
        {"base_url", c.LLM->BaseURL},
        {"enabled", c.LLM->Enabled},
        {"has_key", !c.LLM->APIKey.empty()},
        {"model", c.LLM->Model},
    };
  }
  if (!c.Profiles.empty()) out["profiles"] = profilesJSON(c.Profiles);
  // Shown once the file has the section; the defaults are block and
  // ~/.zorvel/pins.json.
  if (c.Security) {
    out["security"] = base::Json{
        {"pins_file", config::PinsFilePath(c)},
        {"tool_changes", config::ToolChangesMode(c)},
    };
  }
  // Only whether a login holds a token and until when; never the token.
  if (logins != nullptr) {
    // With no login to report the member is left out, not written as {}.
    if (base::Json l = LoginSummary(*logins); !l.empty()) out["logins"] = std::move(l);
  }
  return out;
}

Result<base::Json> handleConfigUpdate(SettingsStore& store, std::string_view params,
                                      const std::function<void()>& reinitialize_llm) {
  auto decoded = base::ParseJSON(params);
  if (!decoded) return Fail(decoded.error().Wrap("invalid params"));
  const base::Json& p = *decoded;
  // Null params count as an empty update: nothing is applied, but the settings are still saved and
  // the answer is ok with an empty "updated".
  if (!p.is_object() && !p.is_null()) {
    return Fail(Error("expected a JSON object").Wrap("invalid params"));
  }
  base::Json updates = base::Json::object();
  if (p.is_object()) {
    if (auto it = p.find("updates"); it != p.end() && !it->is_null()) {
      if (!it->is_object()) return Fail(Error("\"updates\" must be an object").Wrap("invalid params"));
      updates = *it;
    }
  }

  // Collect and check every applicable key first: a value of the wrong kind
  // refuses the whole update, so nothing is half-applied.
  std::vector<Change> changes;
  // Set by the section's presence, even with no known key in it: {"llm": {}} creates the section
  // but does not trigger reinitialize_llm.
  bool has_llm_section = false;
  for (auto sec = updates.begin(); sec != updates.end(); ++sec) {
    // A section that is not an object is skipped, so {"llm": true} changes nothing and creates no
    // section.
    if (!sec->is_object()) continue;
    if (sec.key() == "llm") has_llm_section = true;
    for (auto kv = sec->begin(); kv != sec->end(); ++kv) {
      const KeySpec* spec = findKey(sec.key(), kv.key());
      if (spec == nullptr) continue;
      // Guards the get<> calls in the table. "yes" for gateway.cors is refused with "invalid value
      // for gateway.cors: expected true or false".
      const bool ok = spec->kind == Kind::kBool ? kv->is_boolean() : kv->is_string();
      if (!ok) {
        return Failf("invalid value for {}.{}: expected {}", spec->section, spec->key,
                     spec->kind == Kind::kBool ? "true or false" : "text");
      }
      changes.push_back(Change{spec, &*kv});
    }
  }

  base::Json updated = base::Json::array();
  bool llm_changed = false;
  // Applying and saving share one Update, so concurrent updates cannot mix their changes.
  Status saved = store.Update([&](config::ZorvelConfig& c) -> Status {
    // Must come before the loop, since the "llm" functions write through c.LLM.
    if (has_llm_section && !c.LLM) c.LLM.emplace();
    for (const auto& ch : changes) {
      ch.spec->apply(c, *ch.value);
      // Names what was really applied: {"gateway": {"cors": true, "port": 1}} reports only
      // "gateway.cors".
      updated.push_back(std::string(ch.spec->section) + "." + std::string(ch.spec->key));
      if (ch.spec->section == "llm") llm_changed = true;
    }
    return c.Save();
  });
  if (!saved) return Fail(saved.error().Wrap("failed to save"));
  // Called after Update has returned, and once however many "llm" keys were applied. An unchanged
  // value counts too, as old and new are not compared.
  if (llm_changed && reinitialize_llm) reinitialize_llm();
  return base::Json{{"message", "Config saved successfully"}, {"status", "ok"}, {"updated", updated}};
}

}  // namespace zorvel::daemon
