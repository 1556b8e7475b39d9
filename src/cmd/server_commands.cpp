// Server control and tool commands: ps, up, down, load, refresh, reload,
// validate, tools, exec.
#include <ostream>

#include "cmd/commands.h"
#include "cmd/daemon_control.h"
#include "cmd/progress.h"
#include "cmd/render.h"

namespace zorvel::cmd {
namespace {

// Leaves options and run_ unset: each caller fills those in and only then moves the command into
// the root, since its own pointer is empty after that.
std::unique_ptr<Command> newCommand(std::string use, std::string short_help, std::string long_help,
                                    std::string example, ArgRule rule) {
  auto c = std::make_unique<Command>(std::move(use), std::move(short_help));
  c->long_ = std::move(long_help);
  c->example_ = std::move(example);
  c->args_ = rule;
  return c;
}

// Without names the key "servers" is left out altogether rather than sent as an empty list. So "up
// a b" sends {"servers": ["a", "b"]} and a bare "up" sends {}, which stands for every server.
ParamTable serversParam(const std::vector<std::string>& args) {
  ParamTable p;
  if (!args.empty()) p["servers"] = TextList(args);
  return p;
}

void addPs(Command& root) {
  auto c = newCommand("ps [server]", "Show server status",
                      "Show the state of every defined MCP server, or of one server, with its\n"
                      "tool count, uptime and last activity.",
                      "  zorvel ps\n  zorvel ps filesystem -v\n  zorvel ps --json", ArgRule::Max(1));
  c->AddBool("json", 'j', "output as JSON");
  c->AddBool("verbose", 'v', "verbose output with tool details");
  c->run_ = [](Invocation& inv) -> Status {
    ParamTable p;
    if (!inv.args.empty()) p["server"] = inv.args[0];
    // Sent as the number 1, while tools sends true for its own flag. With the flag off the key is
    // absent, not 0 or false.
    if (inv.cmd.Bool("verbose")) p["verbose"] = 1;
    // On failure the macro returns the error from the lambda, so the printing below runs only with
    // an answer in hand.
    ZV_ASSIGN_OR_RETURN(auto result, callDaemon(inv.out, "ps", ToParams(p)));
    if (inv.cmd.Bool("json")) {
      printJSON(result, inv.out);
    } else {
      printTable(result, inv.out, inv.cmd.Bool("verbose"));
    }
    return {};
  };
  root.Add(std::move(c));
}

void addUp(Command& root) {
  auto c = newCommand("up [servers...]", "Start MCP servers",
                      "Start the named MCP servers, or every defined server when none is named.\n"
                      "The web console opens in the browser when a server started.",
                      "  zorvel up\n  zorvel up filesystem github\n  zorvel up --lazy --no-open",
                      ArgRule::Any());
  c->AddBool("lazy", 'l', "initialize then immediately idle (stop process but keep cache)");
  c->AddBool("no-open", 0, "don't auto-open browser");
  c->run_ = [](Invocation& inv) -> Status {
    // The count of names picks the call below: "up github" goes through callDaemon, while both
    // "up" and "up a b" go through callWithProgress, because no names means all servers.
    ParamTable p = serversParam(inv.args);
    if (inv.cmd.Bool("lazy")) p["lazy"] = true;
    // One named server is its own progress; more get a line on a terminal.
    auto result = inv.args.size() == 1
                      ? callDaemon(inv.out, "up", ToParams(p))
                      : callWithProgress(inv.out, inv.err, "up", ToParams(p), "Starting servers",
                                         "done");
    // Both ways of calling end in the same result type, so one check covers them.
    if (!result) return Fail(result.error());
    // The option is negative and the parameter positive, hence the negation. openBrowser is handed
    // over as a function, so it is renderUp that decides whether a page is opened at all.
    return renderUp(*result, !inv.cmd.Bool("no-open"), inv.out, inv.err, openBrowser);
  };
  root.Add(std::move(c));
}

void addDown(Command& root) {
  auto c = newCommand("down [servers...]", "Stop MCP servers",
                      "Stop the named MCP servers, or every running server with --all.",
                      "  zorvel down filesystem\n  zorvel down --all", ArgRule::Any());
  c->AddBool("all", 'a', "stop all servers");
  c->run_ = [](Invocation& inv) -> Status {
    const bool all = inv.cmd.Bool("all");
    // A request without names is what --all sends, so a bare "down" must stop here; otherwise
    // forgetting the name would stop every server. Showing the help counts as success.
    if (inv.args.empty() && !all) {
      inv.out << inv.cmd.HelpText();
      return {};
    }
    // The flag --all is not part of the request; it only lets an empty list of names get this far.
    // The answer's content is dropped, and renderDown reports from the names that were typed,
    // after the call has succeeded.
    ZV_TRY(callDaemon(inv.out, "down", ToParams(serversParam(inv.args))));
    renderDown(inv.args, inv.out);
    return {};
  };
  root.Add(std::move(c));
}

// One body serves load and refresh. The name is used three times: as the command word, as the
// method sent to the daemon, and to choose the progress title, where anything other than "load"
// reads "Refreshing servers". A further caller therefore needs a name the daemon answers and a
// look at that title. The function passed as print receives the daemon's answer when --json is not
// given.
void addLoadLike(Command& root, const char* name, const char* short_help, const char* long_help,
                 void (*print)(const base::Json&, std::ostream&)) {
  const std::string n = name;
  auto c = newCommand(n + " [servers...]", short_help, long_help,
                      "  zorvel " + n + "\n  zorvel " + n + " filesystem github\n  zorvel " + n +
                          " --json",
                      ArgRule::Any());
  c->AddBool("json", 'j', "output as JSON");
  // Captures by value because the lambda is stored in the command and runs long after this
  // function has returned; a reference to n would dangle by then.
  c->run_ = [n, print](Invocation& inv) -> Status {
    ZV_ASSIGN_OR_RETURN(auto result,
                        callWithProgress(inv.out, inv.err, n, ToParams(serversParam(inv.args)),
                                         n == "load" ? "Loading servers" : "Refreshing servers",
                                         "done"));
    if (inv.cmd.Bool("json")) {
      printJSON(result, inv.out);
    } else {
      print(result, inv.out);
    }
    return {};
  };
  root.Add(std::move(c));
}

void addReload(Command& root) {
  auto c = newCommand("reload", "Reload MCP server configuration",
                      "Read the server definitions again: servers that were removed are stopped\n"
                      "and new ones are started.",
                      "  zorvel reload", ArgRule::Any());
  c->run_ = [](Invocation& inv) -> Status {
    // Passes no parameters at all, unlike validate, which passes an empty object.
    ZV_ASSIGN_OR_RETURN(auto result, callDaemon(inv.out, "reload", std::nullopt));
    // The status of the rendering becomes that of the command, so an answer that arrived can still
    // end in failure.
    return renderReload(result, inv.out, inv.err);
  };
  root.Add(std::move(c));
}

void addValidate(Command& root) {
  auto c = newCommand("validate", "Validate mcpserver.json configuration",
                      "Check every server definition of mcpserver.json and list the faulty ones.",
                      "  zorvel validate\n  zorvel validate --json", ArgRule::None());
  c->AddBool("json", 'j', "output as JSON");
  c->run_ = [](Invocation& inv) -> Status {
    // An explicit empty object, so the request does carry parameters, though none are set.
    ZV_ASSIGN_OR_RETURN(auto result, callDaemon(inv.out, "validate", base::Json::object()));
    if (inv.cmd.Bool("json")) {
      printJSON(result, inv.out);
    } else {
      printValidateResult(result, inv.out);
    }
    return {};
  };
  root.Add(std::move(c));
}

void addTools(Command& root) {
  auto c = newCommand("tools [server]", "List available MCP tools",
                      "Without an argument, list the servers with their tool counts; with a\n"
                      "server name, list that server's tools. With --profile, list the tools\n"
                      "that profile shows (of the server, when one is named).",
                      "  zorvel tools\n  zorvel tools filesystem\n  zorvel tools filesystem -v\n"
                      "  zorvel tools --all\n  zorvel tools --profile coding",
                      ArgRule::Max(1));
  c->AddBool("all", 'a', "show all tools including conflicting names");
  c->AddBool("json", 'j', "output as JSON");
  c->AddBool("verbose", 'v', "verbose output");
  c->AddString("profile", 0, "", "list the tools this profile shows");
  c->run_ = [](Invocation& inv) -> Status {
    const bool json = inv.cmd.Bool("json");
    const bool verbose = inv.cmd.Bool("verbose");
    ParamTable p;
    if (!inv.args.empty()) p["server"] = inv.args[0];
    // The default is empty, so an empty --profile counts as not given and no "profile" key is
    // sent.
    if (!inv.cmd.String("profile").empty()) p["profile"] = inv.cmd.String("profile");
    // JSON output asks for the detailed answer as well, so "tools --json" carries the same data as
    // "tools --json -v".
    if (verbose || json) p["verbose"] = true;
    if (inv.cmd.Bool("all")) p["all"] = true;
    ZV_ASSIGN_OR_RETURN(auto result, callDaemon(inv.out, "tools", ToParams(p)));
    // Tested before verbose, so --json wins when both are given.
    if (json) {
      printToolsJSON(result, inv.out);
    } else if (verbose) {
      printToolsVerbose(result, inv.out);
    } else {
      printToolsTable(result, inv.out);
    }
    return {};
  };
  root.Add(std::move(c));
}

void addExec(Command& root) {
  auto c = newCommand("exec <tool> [args]", "Execute a tool",
                      "Call a tool by its full name (server.tool) or, when unique, its bare name.\n"
                      "The arguments are one JSON object.",
                      "  zorvel exec filesystem.read_file '{\"path\": \"README.md\"}'\n"
                      "  zorvel exec list_directory '{\"path\": \".\"}'\n"
                      "  zorvel exec -r git.git_log '{}' | less",
                      ArgRule::Min(1));
  c->AddBool("raw", 'r', "print the text contents only, as plain text");
  c->run_ = [](Invocation& inv) -> Status {
    base::Json args;  // null without a second argument
    // Parsing and the type check come before the daemon is called, so a malformed argument fails
    // without reaching it.
    if (inv.args.size() > 1) {
      auto parsed = base::ParseJSON(inv.args[1]);
      if (!parsed) return Fail(parsed.error().Wrap("invalid JSON arguments"));
      // A literal null passes and has the same effect as leaving the argument out, whereas valid
      // JSON such as [1] or 5 is refused.
      if (!parsed->is_object() && !parsed->is_null()) {
        return Fail(Error("expected a JSON object").Wrap("invalid JSON arguments"));
      }
      args = std::move(*parsed);
    }
    // The key "args" is present in each request, holding null when no arguments were given.
    auto result = callDaemon(inv.out, "exec", ToParams({{"tool", inv.args[0]}, {"args", args}}));
    // Checked by hand instead of with the macro because printError has to run before the error is
    // returned.
    if (!result) {
      printError(result.error(), inv.err);
      return Fail(result.error());
    }
    // A tool's error result is printed like any result, then fails the
    // command, so that scripts see it.
    if (result->is_object() && result->value("is_error", false) == true) inv.status = 1;
    // Comes after the status is set, so a tool's error gives exit status 1 in raw mode too. It
    // gets the whole result, not the reduced copy built below.
    if (inv.cmd.Bool("raw")) return renderExecRaw(*result, inv.out, inv.err);
    // What a user reads: the content, the error flag and the structured
    // result when the tool gave one; _meta and the rest of the result are
    // for programs (the IPC and REST answers carry them).
    if (result->is_object()) {
      // A reduced copy; the answer itself is left as it was. Keys the tool did not send stay
      // absent instead of turning into null: {"content": [], "_meta": {}} becomes {"content": []}.
      base::Json shown = base::Json::object();
      for (const char* key : {"content", "is_error", "structuredContent"}) {
        if (auto it = result->find(key); it != result->end()) shown[key] = *it;
      }
      return renderExec(shown, inv.out);
    }
    // Reached only when the result is not an object; there are no keys to pick from, so it is
    // rendered whole.
    return renderExec(*result, inv.out);
  };
  root.Add(std::move(c));
}

}  // namespace

// Starts from an object, so an empty table gives {} and not null. Members are inserted in the
// table's own iteration order, which sortedTable in the settings commands relies on for ascending
// keys.
base::Json ToParams(const ParamTable& table) {
  base::Json obj = base::Json::object();
  for (const auto& [k, v] : table) obj[k] = v;
  return obj;
}

// Starts from an array, so no items give [] and not null. Order and duplicates are kept.
base::Json TextList(const std::vector<std::string>& items) {
  base::Json list = base::Json::array();
  for (const auto& s : items) list.push_back(s);
  return list;
}

void AddServerCommands(Command& root) {
  addPs(root);
  addUp(root);
  addDown(root);
  addLoadLike(root, "load", "Preload server metadata into cache",
              "Start the named servers (or every defined server), cache their tool lists\n"
              "and idle them again.",
              printLoadResult);
  addLoadLike(root, "refresh", "Refresh server metadata cache",
              "Fetch the tool lists of the named servers (or every defined server) again\n"
              "and replace their cache entries.",
              printRefreshResult);
  addReload(root);
  addValidate(root);
  addTools(root);
  addExec(root);
}

}  // namespace zorvel::cmd
