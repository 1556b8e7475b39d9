// The settings commands: config show, config set.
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
  config->long_ = "Show or change the settings of the running daemon.";
  config->example_ = "  zorvel config show\n  zorvel config set gateway.enabled=true";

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
    // The daemon is made sure of before the arguments are looked at.
    ZV_ASSIGN_OR_RETURN(auto client, ensureDaemon(inv.out));
    auto updates = ParseConfigUpdates(inv.args);
    if (!updates) {
      (void)client->Close();
      return Fail(updates.error());
    }
    auto result = client->Call("config.update", base::Json{{"updates", std::move(*updates)}});
    (void)client->Close();
    if (!result) return Fail(result.error());
    if (const base::Json& e = MemberOf(*result, "error"); e.is_string()) {
      return Fail(Error(e.get<std::string>()));
    }
    inv.out << "Config updated successfully!\n";
    if (const base::Json& m = MemberOf(*result, "message"); m.is_string()) {
      inv.out << m.get<std::string>() << "\n";
    }
    return {};
  };
  config->Add(std::move(set));
  root.Add(std::move(config));
}

}  // namespace zorvel::cmd
