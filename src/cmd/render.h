// Rendering of the daemon's answers: tables through the column writer,
// short reports, and indented JSON. Every renderer takes the generic JSON
// result (numbers may arrive as floating point) and the streams to write
// to, so each layout can be checked without a daemon.
// Thread-safety: pure functions of their arguments.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/json.h"
#include "errors/errors.h"

namespace zorvel::cmd {

// Description limits of the tool tables.
constexpr std::size_t kToolDescriptionLimit = 60;
constexpr std::size_t kSearchDescriptionLimit = 50;
inline constexpr const char* kWebUIURL = "http://localhost:18423/";

// Two-space indented JSON, keys sorted, HTML-safe, and a line feed.
void printJSON(const base::Json& v, std::ostream& out);

// `ps`: the server table, then the tool list of each server that has one.
// verbose: also each server's last start error, after the tool lists.
void printTable(const base::Json& result, std::ostream& out, bool verbose = false);

// `tools`.
void printToolsJSON(const base::Json& tools, std::ostream& out);
void printToolsTable(const base::Json& tools, std::ostream& out);
void printToolsVerbose(const base::Json& tools, std::ostream& out);
// One line per parameter of an input schema: "name (type, required): ...".
std::vector<std::string> formatParameters(const base::Json& schema);

// `search`.
void printSearchJSON(const base::Json& results, std::ostream& out);
void printSearchTable(const base::Json& results, std::ostream& out);

// `load`, `refresh`, `validate`, `index`.
void printLoadResult(const base::Json& result, std::ostream& out);
void printRefreshResult(const base::Json& result, std::ostream& out);
void printValidateResult(const base::Json& result, std::ostream& out);
void printIndexResult(const base::Json& result, std::ostream& out);

// `up`: started servers on out, warnings on err; fails with "all servers
// failed to start" when every server failed. open_browser is called with
// the web console address when something started and open is set.
Status renderUp(const base::Json& result, bool open, std::ostream& out, std::ostream& err,
                const std::function<void(const std::string&)>& open_browser);
// `down`: servers are the names given (empty with --all).
// `reload`: "Configuration reloaded successfully", or, when some server
// failed, each failure as a warning on err (as `up` prints them) and a
// count of them; an error when every planned start failed and nothing was
// stopped either.
Status renderReload(const base::Json& result, std::ostream& out, std::ostream& err);
void renderDown(const std::vector<std::string>& servers, std::ostream& out);

// `exec`: the result as JSON, or "failed to format result: %w".
Status renderExec(const base::Json& result, std::ostream& out);
// The result's text contents, one after another, each ending in a newline;
// a content item of another type is named on err instead.
Status renderExecRaw(const base::Json& result, std::ostream& out, std::ostream& err);

// `graph build`, `graph show`, `graph neighbors`: an "error" text fails.
Status renderGraphBuild(const base::Json& result, std::ostream& out);
Status renderGraphShow(const base::Json& result, std::ostream& out);
Status renderGraphNeighbors(const base::Json& result, const std::string& tool, std::ostream& out);

// `ask`: the assistant's report (or the JSON with as_json).
Status renderAsk(const base::Json& result, const std::string& query, bool as_json,
                 std::ostream& out);

// `config show`: the three sections and the settings file path shown.
Status renderConfigShow(const base::Json& result, const std::string& config_flag,
                        std::ostream& out);

// `exec`'s own error report: "Error: %s\n".
std::string formatError(const Error& e);
void printError(const Error& e, std::ostream& err);

}  // namespace zorvel::cmd
