/*
 * Builds the status record of one server and turns it into JSON, with helpers for the short time
 * texts and the tool list. BuildServerStatus starts from a stopped stdio server and refines that
 * from the last start error, the definitions, the login state, the live entry and at last the
 * cache. Two early returns give the order of precedence: a needed login outranks the entry, and a
 * usable entry outranks the cache. Fields that don't apply stay empty, which ToJSON relies on to
 * leave them out.
 */
#include "daemon/lifecycle/server_status.h"

#include <fmt/format.h>

#include "config/servers.h"
#include "daemon/auth/oauth_manager.h"
#include "daemon/lifecycle/lifecycle_manager.h"
#include "daemon/lifecycle/managed_server.h"
#include "daemon/lifecycle/tool_pins.h"

namespace zorvel::daemon {

using std::chrono::duration_cast;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Counts are cut, not rounded: 90s gives "1m" and 59min 59s gives "59m". A negative d falls in the
// first branch and prints seconds.
std::string formatDuration(std::chrono::nanoseconds d) {
  if (d < minutes(1)) return fmt::format("{}s", duration_cast<seconds>(d).count());
  if (d >= hours(1)) return fmt::format("{}h", duration_cast<hours>(d).count());
  return fmt::format("{}m", duration_cast<minutes>(d).count());
}

std::string formatTimeAgo(base::TimePoint t, base::TimePoint now) {
  const auto d = now - t;
  // A t later than now gives a negative difference and also ends here.
  if (d < minutes(1)) return "just now";
  if (d < hours(1)) return fmt::format("{}m ago", duration_cast<minutes>(d).count());
  // Whole hours are divided by 24, so 49h gives "2d ago".
  if (d >= hours(24)) return fmt::format("{}d ago", duration_cast<hours>(d).count() / 24);
  return fmt::format("{}h ago", duration_cast<hours>(d).count());
}

// Name and state are written in all cases. The rest is left out when empty or zero, so a reader
// must take a missing tool_count as 0.
base::Json ServerStatus::ToJSON() const {
  base::Json j = base::Json::object();
  j["name"] = Name;
  j["state"] = State;
  if (!Type.empty()) j["type"] = Type;
  if (ToolCount != 0) j["tool_count"] = ToolCount;
  if (!Tools.empty()) {
    base::Json tools = base::Json::array();
    for (const auto& t : Tools) {
      base::Json item = base::Json::object();
      item["name"] = t.Name;
      if (!t.Description.empty()) item["description"] = t.Description;
      if (!t.Pin.empty()) item["pin"] = t.Pin;
      tools.push_back(std::move(item));
    }
    j["tools"] = std::move(tools);
  }
  if (!LastActive.empty()) j["last_active"] = LastActive;
  if (!Uptime.empty()) j["uptime"] = Uptime;
  // The text decides for both keys, so last_error_at never appears without last_error.
  if (!LastError.empty()) {
    j["last_error"] = LastError;
    j["last_error_at"] = LastErrorAt;
  }
  // A server without a token still gets this object if it has a login command; has_token is then
  // false.
  if (LoggedIn || !LoginCommand.empty()) {
    base::Json login = base::Json::object();
    login["has_token"] = LoggedIn;
    if (!LoginExpiresAt.empty()) login["expires_at"] = LoginExpiresAt;
    if (!LoginCommand.empty()) login["command"] = LoginCommand;
    j["login"] = std::move(login);
  }
  return j;
}

namespace {

// A missing or non-string value becomes an empty string, which keeps one odd tool from failing the
// whole status.
std::string toolText(const base::Json& tool, const char* key) {
  auto it = tool.find(key);
  return it != tool.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<ToolInfoVerbose> toolList(LifecycleManager& lm, const std::string& server,
                                      const std::vector<base::Json>& tools, int64_t verbose) {
  std::vector<ToolInfoVerbose> out;
  if (verbose <= 0) return out;
  // Fetched once for the whole list, and held here so that the raw pointer passed in the loop
  // stays valid.
  const auto pins = ActivePins(lm);
  // For verbose 1, 12 tools give 5 and 3 tools give 3.
  const size_t limit = verbose == 1 ? std::min<size_t>(5, tools.size()) : tools.size();
  for (size_t i = 0; i < limit; ++i) {
    out.push_back({toolText(tools[i], "name"), toolText(tools[i], "description"), ""});
    // The marks go into a scratch object, from which just "pin" is taken; a tool without that mark
    // gets an empty text.
    base::Json marks = base::Json::object();
    AddToolMarks(pins.get(), server, tools[i], &marks);
    out.back().Pin = marks.value("pin", "");
  }
  return out;
}

}  // namespace

ServerStatus BuildServerStatus(LifecycleManager& lm, const std::string& name,
                               const std::shared_ptr<ManagedServer>& entry, int64_t verbose,
                               const config::McpServersJson* defs) {
  ServerStatus status;
  status.Name = name;
  status.State = "stopped";
  status.Type = "stdio";
  // Read before the early returns, so the last failed start shows whatever state is reported.
  if (auto err = lm.LastStartError(name)) {
    status.LastError = err->Text;
    status.LastErrorAt = base::FormatRFC3339Nano(err->At);
  }
  // Declared outside the if because defs may point into it until the end of the function. If the
  // read fails, defs stays null and the login check is skipped.
  Result<config::McpServersJson> loaded = Fail(Error("not read"));
  if (defs == nullptr) {
    loaded = config::LoadMcpServers(lm.Settings());
    if (loaded) defs = &*loaded;
  }
  bool login_required = false;
  if (defs != nullptr) {
    auto it = defs->McpServers.find(name);
    if (it != defs->McpServers.end() && it->second.IsHTTP()) {
      status.Type = "http";
      if (auto auth = lm.Auth()) {
        const auth::AuthState a = auth->State(name, it->second.URL);
        status.LoggedIn = a.LoggedIn;
        // An ExpiresAt of 0 means no expiry is known; other values are seconds since the epoch.
        if (a.LoggedIn && a.ExpiresAt != 0) {
          status.LoginExpiresAt = base::FormatRFC3339Nano(
              std::chrono::system_clock::time_point(std::chrono::seconds(a.ExpiresAt)));
        }
        login_required = a.LoginRequired;
        if (login_required) status.LoginCommand = "zorvel auth login " + name;
      }
    }
  }
  // A server that needs a login can do nothing until it has one, whatever
  // its session says.
  if (login_required) {
    status.State = "login required";
    if (entry) status.ToolCount = static_cast<int64_t>(entry->Tools.size());
    return status;
  }

  if (entry) {
    const ServerState state = entry->GetState();
    // An entry in error that still has tools is reported like a live one, with its own state text.
    // One without tools goes on to the cache.
    if (state != ServerState::StateError || !entry->Tools.empty()) {
      status.State = ServerStateText(state);
      status.ToolCount = static_cast<int64_t>(entry->Tools.size());
      const base::TimePoint last = entry->GetLastActive();
      // With no activity recorded both texts stay empty and drop out of the JSON.
      if (!base::IsZeroTime(last)) {
        // One clock reading serves both texts, so they can't land on different sides of a unit
        // border.
        const base::TimePoint now = std::chrono::system_clock::now();
        status.Uptime = formatDuration(now - last);
        status.LastActive = formatTimeAgo(last, now);
      }
      status.Tools = toolList(lm, name, entry->Tools, verbose);
      return status;
    }
    status.State = "error";
  }

  auto cache = lm.GetCache();
  // The record counts only while it matches the stamp for this name, made with the same
  // definitions used above.
  if (cache && cache->IsValid(name, lm.CacheStamp(name, defs))) {
    if (auto cached = cache->Get(name)) {
      status.State = "stopped";
      status.ToolCount = static_cast<int64_t>(cached->Tools.size());
      // A type kept in the record replaces the one worked out from the definitions.
      if (!cached->ServerType.empty()) status.Type = cached->ServerType;
      status.Tools = toolList(lm, name, cached->Tools, verbose);
    }
  }
  return status;
}

}  // namespace zorvel::daemon
