// The settings commands: config show, config set (config init has its own
// file).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/commands.h"
#include "cmd/daemon_control.h"
#include "cmd/render.h"
#include "cmd/values.h"

namespace zorvel::cmd {
namespace {

constexpr const char* kConfigSetLong =
    "Change settings of the running daemon; the settings file is rewritten.\n"
    "Values true and false are booleans, anything else is text.\n\n"
    "Keys that can be set:\n"
    "  daemon.auto_stop_after_init   true or false\n"
    "  gateway.enabled               true or false\n"
    "  gateway.bind                  listen address, e.g. :18423\n"
    "  gateway.cors                  true or false\n"
    "  llm.enabled                   true or false\n"
    "  llm.base_url                  e.g. https://api.openai.com/v1\n"
    "  llm.model                     e.g. gpt-4o-mini\n"
    "  llm.api_key                   the provider's API key";

constexpr const char* kConfigSetExample =
    "  zorvel config set gateway.enabled=true gateway.bind=:18423\n"
    "  zorvel config set llm.enabled=true llm.model=gpt-4o-mini\n"
    "  zorvel config set llm.base_url=https://api.openai.com/v1\n"
    "  zorvel config set daemon.auto_stop_after_init=true";

// The keys the daemon's "config.update" applies. Checked here, before
// anything is sent, because the daemon passes over any other key in
// silence and a typo would look like a success.
constexpr std::string_view kSettableKeys[] = {
    "daemon.auto_stop_after_init", "gateway.bind", "gateway.cors", "gateway.enabled",
    "llm.api_key",                 "llm.base_url", "llm.enabled",  "llm.model",
};

Status checkSettableKeys(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    const std::string key = arg.substr(0, arg.find('='));
    bool known = false;
    for (std::string_view k : kSettableKeys) known = known || k == key;
    if (!known) {
      return Failf("unknown setting: {} (settable: {})", key, fmt::join(kSettableKeys, ", "));
    }
  }
  return {};
}

// The "section.key" names an updates table holds, in its order.
std::vector<std::string> sentNames(const base::Json& updates) {
  std::vector<std::string> names;
  for (auto sec = updates.begin(); sec != updates.end(); ++sec) {
    if (!sec->is_object()) continue;
    for (auto kv = sec->begin(); kv != sec->end(); ++kv) names.push_back(sec.key() + "." + kv.key());
  }
  return names;
}

// The sent names missing from the answer's "updated" list; none when the
// answer has no such list to compare with.
std::vector<std::string> ignoredNames(const base::Json& updates, const base::Json& result) {
  const base::Json& updated = MemberOf(result, "updated");
  if (!updated.is_array()) return {};
  std::vector<std::string> ignored;
  for (const std::string& name : sentNames(updates)) {
    bool applied = false;
    for (const auto& u : updated) applied = applied || (u.is_string() && u.get<std::string>() == name);
    if (!applied) ignored.push_back(name);
  }
  return ignored;
}

// Key/value tables are sent with their keys in ascending order.
base::Json sortedTable(const base::Json& obj) {
  if (!obj.is_object()) return obj;
  ParamTable table;
  for (auto it = obj.begin(); it != obj.end(); ++it) table[it.key()] = sortedTable(*it);
  return ToParams(table);
}

}  // namespace

Result<base::Json> ParseConfigUpdates(const std::vector<std::string>& args) {
  base::Json updates = base::Json::object();
  for (const auto& arg : args) {
    const std::size_t eq = arg.find('=');
    if (eq == std::string::npos) return Failf("invalid format: {} (expected key=value)", arg);
    const std::string key = arg.substr(0, eq);
    const std::string text = arg.substr(eq + 1);
    base::Json value = text == "true" ? base::Json(true) : text == "false" ? base::Json(false) : base::Json(text);
    const std::size_t dot = key.find('.');
    if (dot == std::string::npos) {
      updates[key] = std::move(value);
      continue;
    }
    base::Json& section = updates[key.substr(0, dot)];
    // A plain value given earlier for the section name gives way to the
    // later dotted key.
    if (!section.is_object()) section = base::Json::object();
    section[key.substr(dot + 1)] = std::move(value);
  }
  return sortedTable(updates);
}

void AddSettingsCommands(Command& root) {
  auto config = std::make_unique<Command>("config", "Manage zorvel configuration");
  config->long_ =
      "Create a settings file, or show and change the settings of the running daemon.";
  config->example_ =
      "  zorvel config init\n  zorvel config show\n  zorvel config set gateway.enabled=true";

  auto show = std::make_unique<Command>("show", "Show current configuration");
  show->long_ = "Show the daemon's current settings (the API key is never shown).";
  show->example_ = "  zorvel config show\n  zorvel --config ./zorvel.yml config show";
  show->run_ = [](Invocation& inv) -> Status {
    ZV_ASSIGN_OR_RETURN(auto result, callDaemon(inv.out, "config.show", std::nullopt));
    return renderConfigShow(result, inv.cmd.String("config"), inv.out);
  };
  config->Add(std::move(show));

  auto set = std::make_unique<Command>("set <key>=<value>...", "Set configuration values");
  set->long_ = kConfigSetLong;
  set->example_ = kConfigSetExample;
  set->args_ = ArgRule::Min(1);
  set->run_ = [](Invocation& inv) -> Status {
    // The arguments are checked before the daemon is reached: a mistyped
    // key neither starts a daemon nor rewrites the settings file.
    ZV_ASSIGN_OR_RETURN(auto updates, ParseConfigUpdates(inv.args));
    ZV_TRY(checkSettableKeys(inv.args));
    ZV_ASSIGN_OR_RETURN(auto client, ensureDaemon(inv.out));
    auto result = client->Call("config.update", base::Json{{"updates", updates}});
    (void)client->Close();
    if (!result) return Fail(result.error());
    if (const base::Json& e = MemberOf(*result, "error"); e.is_string()) {
      return Fail(Error(e.get<std::string>()));
    }
    // A daemon that passed over some keys (one of another version) has not
    // done what was asked: say which.
    const std::vector<std::string> ignored = ignoredNames(updates, *result);
    if (!ignored.empty() && ignored.size() == sentNames(updates).size()) {
      return Failf("no setting was applied: the daemon ignored {}", fmt::join(ignored, ", "));
    }
    inv.out << "Config updated successfully!\n";
    if (const base::Json& m = MemberOf(*result, "message"); m.is_string()) {
      inv.out << m.get<std::string>() << "\n";
    }
    if (!ignored.empty()) {
      inv.err << fmt::format("Warning: the daemon ignored {}\n", fmt::join(ignored, ", "));
    }
    return {};
  };
  config->Add(std::move(set));
  config->Add(NewConfigInitCommand());
  root.Add(std::move(config));
}

}  // namespace zorvel::cmd
