/*
 * Sets the tool definitions that servers list now against the ones pinned in the store, and pins
 * current ones on request. The handlers get the store, load the server definitions and build a map
 * of current tools by full name, "server.tool", to join with the pins. handlePins gives a row per
 * tool, handlePinsDiff the members that differ for one tool, and handleTrust hands current
 * definitions to the store and bumps the catalogue version if that moved something.
 */
#include "daemon/methods/pin_methods.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/text.h"
#include "config/servers.h"
#include "config/settings.h"
#include "daemon/catalogue/pins.h"
#include "daemon/ipc_server.h"
#include "daemon/lifecycle/lifecycle_manager.h"
#include "daemon/methods/method_params.h"

namespace zorvel::daemon {
namespace {

// Gives "" for a tool that is no object or has no string as its name; currentTools drops such
// tools.
std::string toolName(const base::Json& tool) {
  const auto it = tool.find("name");
  return tool.is_object() && it != tool.end() && it->is_string() ? it->get<std::string>() : "";
}

// Server and tool are kept apart because a full name cannot be split with certainty: a.b.c may be
// tool b.c of a or tool c of a.b.
struct Current {
  std::string Server;
  std::string Tool;
  base::Json Definition;  // the Tool object
};

// The current tools of each defined server (a table entry's, else valid
// cached ones), by full name; servers whose tools are unknown give none.
std::map<std::string, Current> currentTools(LifecycleManager& lm,
                                            const config::McpServersJson& defs,
                                            const std::string& only = "") {
  std::map<std::string, Current> out;
  for (const auto& [server, def] : defs.McpServers) {
    if (!only.empty() && server != only) continue;
    auto tools = lm.ListTools(server, &defs);
    if (!tools) continue;
    for (const auto& t : *tools) {
      const std::string name = toolName(t);
      // When two tools come to the same full name, the later one stays, in server order and then
      // list order.
      if (!name.empty()) out[server + "." + name] = {server, name, t};
    }
  }
  return out;
}

// Turns a missing store into an error in one place, so the handlers can use the pointer unchecked.
Result<std::shared_ptr<catalogue::PinStore>> pinStore(LifecycleManager& lm) {
  auto pins = lm.Pins();
  if (!pins) return Failf("this daemon keeps no pins");
  return pins;
}

// Where two values differ, member by member; arrays and values of other
// kinds count as one member.
void diffMembers(const base::Json* pinned, const base::Json* current, const std::string& at,
                 base::Json* out) {
  // A null pointer means the member is absent, which is not the same as a JSON null. Equal
  // subtrees end here and add nothing.
  if (pinned && current && *pinned == *current) return;
  if (pinned && current && pinned->is_object() && current->is_object()) {
    std::vector<std::string> keys;
    // Pinned members come first, then those found just in current, so a key is visited once and
    // removed members are seen too. A new type for property x is reported as
    // inputSchema.properties.x.type.
    for (auto it = pinned->begin(); it != pinned->end(); ++it) keys.push_back(it.key());
    for (auto it = current->begin(); it != current->end(); ++it) {
      if (!pinned->contains(it.key())) keys.push_back(it.key());
    }
    for (const auto& k : keys) {
      const auto p = pinned->find(k);
      const auto c = current->find(k);
      diffMembers(p != pinned->end() ? &*p : nullptr, c != current->end() ? &*c : nullptr,
                  at.empty() ? k : at + "." + k, out);
    }
    return;
  }
  // The side that lacks the member is left out: "current" alone means added, "pinned" alone means
  // removed.
  base::Json change = base::Json::object();
  change["member"] = at;
  if (pinned) change["pinned"] = *pinned;
  if (current) change["current"] = *current;
  out->push_back(std::move(change));
}

}  // namespace

Result<base::Json> handlePins(LifecycleManager& lm, std::string_view params) {
  auto p = ParamsObject::Parse(params, "PinsParams");
  if (!p) return Fail(InvalidParams(p.error()));
  std::string server;
  if (auto st = p->Get("server", &server); !st) return Fail(InvalidParams(st.error()));
  ZV_ASSIGN_OR_RETURN(auto pins, pinStore(lm));
  auto defs = config::LoadMcpServers(lm.Settings());
  if (!defs) return Fail(defs.error().Wrap("failed to load MCP server configs"));
  // A server gone from the definitions is still accepted while it has pins, so those can be looked
  // at.
  if (!server.empty() && !defs->McpServers.contains(server)) {
    bool pinned = false;
    for (const auto& [_, pin] : pins->Pins()) pinned = pinned || pin.Server == server;
    if (!pinned) return Fail(ServerNotFound(server));
  }

  const auto current = currentTools(lm, *defs, server);
  const auto pinned = pins->Pins();
  std::map<std::string, base::Json> rows;
  for (const auto& [full, pin] : pinned) {
    if (!server.empty() && pin.Server != server) continue;
    base::Json row = base::Json::object();
    row["name"] = full;
    row["state"] = pin.Added ? "new" : "pinned";
    row["sha256"] = pin.SHA256;
    row["pinned_at"] = pin.PinnedAt;
    if (auto c = current.find(full); c != current.end()) {
      // The same test as in handlePinsDiff, on canonical text, so both report a changed tool
      // alike.
      const std::string canonical =
          catalogue::CanonicalDefinition(catalogue::PinnedDefinition(c->second.Definition));
      if (canonical != pin.Canonical) {
        // Replaces "new" as well: a difference outranks a pin's Added mark.
        row["state"] = "changed";
        row["current_sha256"] = catalogue::SHA256Hex(canonical);
      }
    } else {
      row["offered"] = false;  // its server no longer lists it, or is not known now
    }
    rows[full] = std::move(row);
  }
  // Tools listed now without a pin have no hash or date to show, so their rows hold just name and
  // state.
  for (const auto& [full, c] : current) {
    if (rows.contains(full)) continue;
    rows[full] = base::Json{{"name", full}, {"state", "new"}};
  }
  base::Json list = base::Json::array();
  // rows is sorted by full name, so pinned and unpinned tools come out in one common order.
  for (auto& [_, row] : rows) list.push_back(std::move(row));
  const config::ZorvelConfig cfg = lm.Settings();
  return base::Json{{"mode", config::ToolChangesMode(cfg)}, {"file", pins->Path()},
                    {"tools", std::move(list)}};
}

Result<base::Json> handlePinsDiff(LifecycleManager& lm, std::string_view params) {
  auto p = ParamsObject::Parse(params, "PinsDiffParams");
  if (!p) return Fail(InvalidParams(p.error()));
  std::string tool;
  if (auto st = p->Get("tool", &tool); !st) return Fail(InvalidParams(st.error()));
  if (tool.empty()) return Fail(InvalidParams(Error("tool is required")));
  ZV_ASSIGN_OR_RETURN(auto pins, pinStore(lm));
  auto defs = config::LoadMcpServers(lm.Settings());
  if (!defs) return Fail(defs.error().Wrap("failed to load MCP server configs"));

  const auto pinned = pins->Pins();
  const auto pin = pinned.find(tool);
  std::optional<Current> current;
  for (const auto& [server, def] : defs->McpServers) {
    // The name alone does not tell the server: a.b.c fits both a and a.b, so the loop tries them
    // all. The size test rejects a name that ends right after the dot.
    if (!base::HasPrefix(tool, server + ".") || tool.size() == server.size() + 1) continue;
    // A pin knows its server, which settles it; without a pin the last server that has the tool
    // wins, as in currentTools.
    if (pin != pinned.end() && pin->second.Server != server) continue;
    const auto all = currentTools(lm, *defs, server);
    if (auto c = all.find(tool); c != all.end()) current = c->second;
  }
  // One side is enough: a pinned tool no longer listed is still shown, with a null "current".
  if (pin == pinned.end() && !current) return Failf("tool {} not found", base::Quote(tool));

  base::Json out = base::Json::object();
  out["name"] = tool;
  const base::Json pinnedDef = pin != pinned.end() ? pin->second.Definition : base::Json();
  const base::Json currentDef =
      current ? catalogue::PinnedDefinition(current->Definition) : base::Json();
  std::string state = "pinned";
  // The order matters: no pin comes first, then a difference, then Added. A pin without a current
  // tool has nothing to be compared with and stays "pinned" or "new".
  if (pin == pinned.end()) {
    state = "new";
  } else if (current && catalogue::CanonicalDefinition(currentDef) != pin->second.Canonical) {
    state = "changed";
  } else if (pin->second.Added) {
    state = "new";
  }
  out["state"] = state;
  out["pinned"] = pinnedDef;
  out["current"] = currentDef;
  base::Json changes = base::Json::array();
  // With one side missing, changes stays empty instead of naming the whole definition as a change.
  if (pin != pinned.end() && current) diffMembers(&pinnedDef, &currentDef, "", &changes);
  out["changes"] = std::move(changes);
  return out;
}

Result<base::Json> handleTrust(LifecycleManager& lm, std::string_view params) {
  auto p = ParamsObject::Parse(params, "TrustParams");
  if (!p) return Fail(InvalidParams(p.error()));
  std::string target;
  bool all = false;
  if (auto st = p->Get("target", &target); !st) return Fail(InvalidParams(st.error()));
  if (auto st = p->Get("all", &all); !st) return Fail(InvalidParams(st.error()));
  if (target.empty() && !all) return Fail(InvalidParams(Error("a server, a tool or all is required")));
  ZV_ASSIGN_OR_RETURN(auto pins, pinStore(lm));
  auto defs = config::LoadMcpServers(lm.Settings());
  if (!defs) return Fail(defs.error().Wrap("failed to load MCP server configs"));

  std::vector<catalogue::TrustItem> items;
  // all wins over a target, and a target is tried as a server name before it is taken for a tool's
  // full name.
  if (all || defs->McpServers.contains(target)) {
    const auto current = currentTools(lm, *defs, all ? "" : target);
    // Without this a named server with no known tools would look like a success that trusted
    // nothing; with all, an empty list goes on.
    if (!all && current.empty()) {
      return Failf("no tools of server {} are known: run \"zorvel load {}\" first", target, target);
    }
    for (const auto& [_, c] : current) items.push_back({c.Server, c.Tool, c.Definition});
  } else {
    const auto current = currentTools(lm, *defs);
    const auto c = current.find(target);
    if (c == current.end()) return Failf("tool {} not found", base::Quote(target));
    items.push_back({c->second.Server, c->second.Tool, c->second.Definition});
  }
  ZV_ASSIGN_OR_RETURN(auto moved, pins->Trust(items));
  // The faces list a blocked tool again once it is trusted.
  if (!moved.empty()) lm.Version().Bump();
  return base::Json{{"trusted", moved}};
}

// lm is captured by reference and must outlive these handlers.
void RegisterPinMethods(IPCServer& server, LifecycleManager& lm) {
  server.RegisterMethod("pins",
                        [&lm](std::string_view p) { return ToHandlerResult(handlePins(lm, p)); });
  server.RegisterMethod("pins.diff", [&lm](std::string_view p) {
    return ToHandlerResult(handlePinsDiff(lm, p));
  });
  server.RegisterMethod("trust",
                        [&lm](std::string_view p) { return ToHandlerResult(handleTrust(lm, p)); });
}

}  // namespace zorvel::daemon
