/*
 * Turns JSON results into the text that commands print: tables, verbose listings, summaries and
 * errors. Fields are read through tolerant helpers, rows go through a TabWriter, and each writer
 * is flushed before anything is written straight to the stream, which keeps tables and the notes
 * after them in order. A result of an unexpected shape falls back to plain JSON, a fixed sentence
 * or no output, depending on the printer. Tool names and texts meant for close reading pass
 * through VisibleText.
 */
#include "cmd/render.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/hidden_text.h"
#include "base/text.h"
#include "cmd/tabwriter.h"
#include "cmd/values.h"

namespace zorvel::cmd {
namespace {

// A tool's name as listed, with its pin state when it is not plainly
// pinned: "fs.read [changed]".
std::string markedName(const base::Json& tool) {
  std::string name = base::VisibleText(TextOf(tool, "name"));
  if (const std::string pin = TextOf(tool, "pin"); !pin.empty()) name += " [" + pin + "]";
  return name;
}

// The lines of `tools -v` that say why a tool needs a look: its pin state
// and the hidden text in its definition.
void printToolFlags(const base::Json& tool, std::ostream& out) {
  // Any other pin value prints no PIN line, and the check for hidden text runs whatever the pin
  // state is.
  const std::string pin = TextOf(tool, "pin");
  if (pin == "changed") {
    out << "PIN: changed since it was approved (zorvel pins diff " << base::VisibleText(TextOf(tool, "name"))
        << ")\n";
  } else if (pin == "new") {
    out << "PIN: new, not approved yet\n";
  }
  const base::Json& kinds = MemberOf(tool, "suspicious");
  if (kinds.is_array() && !kinds.empty()) {
    out << "SUSPICIOUS: hidden text in the definition: " << JoinPlain(kinds, ", ") << "\n";
  }
}

// "%-30s": padded with spaces to width code points.
std::string padRight(const std::string& s, std::size_t width) {
  // Counting code points rather than bytes keeps names with multi-byte characters aligned. A name
  // of 7 code points gets 23 spaces at width 30; one of 30 or more is returned as it is, never
  // cut.
  const std::size_t n = base::CodePointCount(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

// Shared body of the load and refresh reports, which differ only in their wording. The result
// holds "loaded", server name to an object with a tool count, and "failed", server name to an
// error text; a section without members is left out with its header.
void printLoadLike(const base::Json& result, std::ostream& out, const char* verb_title,
                   const char* verb, const char* empty_text) {
  if (!result.is_object()) {
    printJSON(result, out);
    return;
  }
  const auto loaded = SortedMembers(MemberOf(result, "loaded"));
  const auto failed = SortedMembers(MemberOf(result, "failed"));
  if (loaded.empty() && failed.empty()) {
    out << empty_text << "\n";
    return;
  }
  TabWriter w(out);
  if (!loaded.empty()) {
    w << fmt::format("{}\tSERVER\tTOOLS\n", verb_title);
    for (const auto& [name, v] : loaded) {
      if (v->is_object()) w << fmt::format("✓\t{}\t{}\n", name, CountOf(*v, "tool_count"));
    }
  }
  if (!failed.empty()) {
    // The blank row parts the two sections, so it is written only when the first one was.
    if (!loaded.empty()) w << "\n";
    w << "FAILED\tSERVER\tERROR\n";
    for (const auto& [name, v] : failed) {
      if (v->is_string()) w << fmt::format("✗\t{}\t{}\n", name, v->get<std::string>());
    }
  }
  w.Flush();
  // The sizes are those of the two member lists: three servers loaded and one failed end in
  // "Loaded: 3, Failed: 1".
  out << fmt::format("\n{}: {}, Failed: {}\n", verb, loaded.size(), failed.size());
}

}  // namespace

void printJSON(const base::Json& v, std::ostream& out) { out << base::IndentJSON(v, true) << "\n"; }

void printTable(const base::Json& result, std::ostream& out, bool verbose) {
  if (result.is_null()) {
    out << "null\n";
    return;
  }
  base::Json list;
  if (result.is_object()) {
    // A single server is wrapped in a one-element array, so the loops below serve both one status
    // and a list.
    list = base::Json::array({result});
  } else if (result.is_array()) {
    list = result;
  } else {
    printJSON(result, out);
    return;
  }
  TabWriter w(out);
  w << "NAME\tTYPE\tSTATE\tTOOLS\tUPTIME\tLAST ACTIVE\n";
  for (const auto& s : list) {
    if (!s.is_object()) continue;
    std::string type = TextOf(s, "type");
    std::string uptime = TextOf(s, "uptime");
    std::string last = TextOf(s, "last_active");
    // An empty type is shown as "stdio", while an empty uptime or last activity becomes "-" so
    // that the column is not blank.
    w << fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", TextOf(s, "name"), type.empty() ? "stdio" : type,
                     TextOf(s, "state"), CountOf(s, "tool_count"), uptime.empty() ? "-" : uptime,
                     last.empty() ? "-" : last);
  }
  w.Flush();
  bool hinted = false;
  for (const auto& s : list) {
    const std::string command = TextOf(MemberOf(s, "login"), "command");
    if (command.empty()) continue;
    // The first hint starts with a newline to part the hints from the table; hinted keeps the
    // later ones together.
    out << fmt::format("{}{}: login required; run \"{}\"\n", hinted ? "" : "\n",
                       TextOf(s, "name"), command);
    hinted = true;
  }

  for (const auto& s : list) {
    const base::Json& tools = MemberOf(s, "tools");
    if (!tools.is_array() || tools.empty()) continue;
    out << fmt::format("\n{} tools:\n", TextOf(s, "name"));
    for (const auto& t : tools) {
      if (!t.is_object()) continue;
      const std::string desc = TextOf(t, "description");
      const std::string name = markedName(t);
      // The name is padded only when a description follows, which avoids trailing spaces.
      if (desc.empty()) {
        out << fmt::format("  {}\n", name);
      } else {
        out << fmt::format("  {} {}\n", padRight(name, 30),
                           CutDescription(desc, kToolDescriptionLimit));
      }
    }
    // The list may hold fewer tools than the server has: a count of 12 with 5 listed gives "...
    // and 7 more tools". The cast keeps the subtraction signed, so a count below the listed number
    // goes negative and prints nothing instead of wrapping round.
    const int64_t more = CountOf(s, "tool_count") - static_cast<int64_t>(tools.size());
    if (more > 0) out << fmt::format("  ... and {} more tools (use -v to see all)\n", more);
  }
  if (!verbose) return;
  for (const auto& s : list) {
    if (!s.is_object() || TextOf(s, "last_error").empty()) continue;
    out << fmt::format("\n{} last start error ({}):\n  {}\n", TextOf(s, "name"),
                       TextOf(s, "last_error_at"), TextOf(s, "last_error"));
  }
}

void printToolsJSON(const base::Json& tools, std::ostream& out) { printJSON(tools, out); }

void printToolsTable(const base::Json& tools, std::ostream& out) {
  if (!tools.is_array() || tools.empty()) {
    out << "No tools found.\n";
    return;
  }
  const base::Json& first = tools.front();
  if (!first.is_object()) return;
  TabWriter w(out);
  // The first element picks the layout for the whole array: with "tool_count" the entries are
  // shown as servers, otherwise as tools. Later elements are not tested again, so a caller should
  // not mix the two kinds.
  if (first.contains("tool_count")) {
    w << "SERVER\tTYPE\tTOOLS\tSTATE\n";
    for (const auto& s : tools) {
      if (!s.is_object()) continue;
      w << fmt::format("{}\t{}\t{}\t{}\n", TextOf(s, "name"), TextOf(s, "type"),
                       CountOf(s, "tool_count"), TextOf(s, "state"));
    }
  } else {
    w << "TOOL\tDESCRIPTION\n";
    for (const auto& t : tools) {
      if (!t.is_object()) continue;
      w << fmt::format("{}\t{}\n", markedName(t),
                       CutDescription(TextOf(t, "description"), kToolDescriptionLimit));
    }
  }
  w.Flush();
}

void printToolsVerbose(const base::Json& tools, std::ostream& out) {
  if (!tools.is_array()) return;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const base::Json& t = tools[i];
    if (!t.is_object()) continue;
    out << "TOOL: " << base::VisibleText(TextOf(t, "name")) << "\n";
    printToolFlags(t, out);
    // The title (the tool's own, else its annotations') and the server's
    // hints a user decides approvals by; each line only when given.
    const base::Json& hints = MemberOf(t, "annotations");
    std::string title = TextOf(t, "title");
    if (title.empty()) title = TextOf(hints, "title");
    if (!title.empty()) out << "TITLE: " << base::VisibleText(title) << "\n";
    std::string marks;
    // Only a JSON true counts as a hint; a string "true" or a missing member adds nothing. Both
    // hints together read "read-only, destructive".
    if (MemberOf(hints, "readOnlyHint") == true) marks = "read-only";
    if (MemberOf(hints, "destructiveHint") == true) marks += marks.empty() ? "destructive" : ", destructive";
    if (!marks.empty()) out << "ACCESS: " << marks << "\n";
    out << "DESCRIPTION: " << base::VisibleText(TextOf(t, "description")) << "\n";
    // Three cases differ here: no inputSchema prints nothing, a null one prints the "no
    // information" line, and a schema that yields no parameter lines prints nothing either.
    if (auto it = t.find("inputSchema"); it != t.end()) {
      if (it->is_null()) {
        out << "PARAMETERS: No parameter information available\n";
      } else if (auto lines = formatParameters(*it); !lines.empty()) {
        out << "PARAMETERS:\n";
        for (const auto& l : lines) out << "  - " << l << "\n";
      }
    }
    if (i + 1 < tools.size()) out << "\n";
  }
}

std::vector<std::string> formatParameters(const base::Json& schema) {
  std::vector<std::string> lines;
  const base::Json& props = MemberOf(schema, "properties");
  if (!props.is_object()) return lines;
  // "required" is a list of names beside "properties", so the names are gathered first and each
  // parameter is then looked up among them.
  std::vector<std::string> required;
  if (const base::Json& req = MemberOf(schema, "required"); req.is_array()) {
    for (const auto& r : req) {
      if (r.is_string()) required.push_back(r.get<std::string>());
    }
  }
  for (const auto& [name, p] : SortedMembers(props)) {
    if (!p->is_object()) continue;
    const base::Json& type = MemberOf(*p, "type");
    const bool is_required = std::find(required.begin(), required.end(), name) != required.end();
    std::string def;
    const base::Json& d = MemberOf(*p, "default");
    // Only numbers, booleans and strings are shown as defaults; null, arrays and objects leave the
    // suffix out.
    if (d.is_number() || d.is_boolean()) {
      def = " (default: " + PlainValue(d) + ")";
    } else if (d.is_string()) {
      def = " (default: " + d.get<std::string>() + ")";
    }
    // VisibleText is applied to the finished line, so name, type, description and default are all
    // covered by one call. A required string "path" described as "File to read" gives "path
    // (string, required): File to read".
    lines.push_back(base::VisibleText(fmt::format(
        "{} ({}, {}): {}{}", name, type.is_string() ? type.get<std::string>() : "any",
        is_required ? "required" : "optional", TextOf(*p, "description"), def)));
  }
  return lines;
}

void printSearchJSON(const base::Json& results, std::ostream& out) { printJSON(results, out); }

void printSearchTable(const base::Json& results, std::ostream& out) {
  if (!results.is_array() || results.empty()) {
    out << "No tools found.\n";
    return;
  }
  TabWriter w(out);
  w << "TOOL\tSCORE\tDESCRIPTION\n";
  for (const auto& r : results) {
    if (!r.is_object()) continue;
    // The tool's name comes from "document_id" and its description from the nested "fields"
    // object. The score is rounded to two decimals, so 0.456 shows as 0.46.
    w << fmt::format("{}\t{:.2f}\t{}\n", TextOf(r, "document_id"), NumberOf(r, "score"),
                     CutDescription(TextOf(MemberOf(r, "fields"), "description"),
                                    kSearchDescriptionLimit));
  }
  w.Flush();
}

void printLoadResult(const base::Json& result, std::ostream& out) {
  printLoadLike(result, out, "LOADED", "Loaded", "No servers to load");
}

void printRefreshResult(const base::Json& result, std::ostream& out) {
  printLoadLike(result, out, "REFRESHED", "Refreshed", "No servers to refresh");
}

void printValidateResult(const base::Json& result, std::ostream& out) {
  if (!result.is_object()) {
    printJSON(result, out);
    return;
  }
  out << fmt::format("Validating {} servers...\n\n", CountOf(result, "server_count"));
  const base::Json& errors = MemberOf(result, "errors");
  // A missing or empty "errors" list is what counts as valid; warnings do not alter that verdict
  // and are printed after either outcome.
  if (errors.is_array() && !errors.empty()) {
    TabWriter w(out);
    w << "SERVER\tTYPE\tERROR\n";
    for (const auto& e : errors) {
      if (!e.is_object()) continue;
      w << fmt::format("✗\t{}\t{}\t{}\n", TextOf(e, "server"), TextOf(e, "type"),
                       TextOf(e, "error"));
    }
    w.Flush();
    out << fmt::format("\n{} error(s) found\n", errors.size());
  } else {
    out << "✓ Configuration is valid\n";
  }
  // Doubts that do not make a definition invalid, after the verdict.
  const base::Json& warnings = MemberOf(result, "warnings");
  if (!warnings.is_array()) return;
  for (const auto& w : warnings) {
    if (!w.is_object()) continue;
    out << fmt::format("Warning: {}: {}\n", TextOf(w, "server"), TextOf(w, "warning"));
  }
}

void printIndexResult(const base::Json& result, std::ostream& out) {
  if (!result.is_object()) {
    out << "Index operation completed\n";
    return;
  }
  TabWriter w(out);
  // Status "ok" can still carry errors for single servers, so both lists are looked at and either
  // may be left out. With another status only a string "message" is printed, and without one the
  // output stays empty.
  if (TextOf(result, "status") == "ok") {
    const base::Json& indexed = MemberOf(result, "indexed");
    if (indexed.is_array() && !indexed.empty()) {
      w << fmt::format("INDEXED\t{} servers\n", indexed.size());
      for (const auto& s : indexed) w << fmt::format("  ✓\t{}\n", PlainValue(s));
    }
    const auto errors = SortedMembers(MemberOf(result, "errors"));
    if (!errors.empty()) {
      w << fmt::format("ERRORS\t{} servers\n", errors.size());
      for (const auto& [name, v] : errors) w << fmt::format("  ✗\t{}: {}\n", name, PlainValue(*v));
    }
  } else if (const base::Json& msg = MemberOf(result, "message"); msg.is_string()) {
    w << msg.get<std::string>() << "\n";
  }
  w.Flush();
}

std::string formatError(const Error& e) { return fmt::format("Error: {}\n", e.Text()); }

void printError(const Error& e, std::ostream& err) {
  err << formatError(e);
  // Flushed at once so that the message does not wait in the stream's buffer.
  err.flush();
}

}  // namespace zorvel::cmd
