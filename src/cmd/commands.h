// The command groups of the zorvel tree, each added to the root by its own
// file, and what they share. Thread-safety: one thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "cmd/command.h"
#include "errors/errors.h"

namespace zorvel::cmd {

void AddServerCommands(Command& root);     // ps up down load refresh reload validate tools exec
void AddDiscoveryCommands(Command& root);  // ask search index graph resources prompts read
void AddSettingsCommands(Command& root);   // config
void AddDaemonCommands(Command& root);     // daemon logs
void AddMcpCommand(Command& root);         // mcp
void AddPinCommands(Command& root);        // trust pins
void AddAuthCommands(Command& root);       // auth login|status|logout

// A params object from a key/value table: keys in ascending byte order.
using ParamTable = std::map<std::string, base::Json>;
base::Json ToParams(const ParamTable& table);
// The "updates" table of `config set` from key=value arguments: "true" and
// "false" become booleans, "section.key" fills a section (split at the
// first "."), a later argument replaces an earlier one of the same name.
Result<base::Json> ParseConfigUpdates(const std::vector<std::string>& args);
// `config init`: writes a commented default settings file.
std::unique_ptr<Command> NewConfigInitCommand();
// A list of texts as JSON.
base::Json TextList(const std::vector<std::string>& items);

}  // namespace zorvel::cmd
