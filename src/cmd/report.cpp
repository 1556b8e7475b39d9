// The short reports: up, down, exec, the graph commands, the assistant and
// the settings summary.
#include <fmt/format.h>

#include "cmd/render.h"
#include "cmd/tabwriter.h"
#include "cmd/values.h"

namespace zorvel::cmd {
namespace {

// A result's "error" text fails the command.
Status errorMember(const base::Json& result) {
  // Only a string counts, even an empty one; an absent "error" or one of another type lets the
  // report go on. Callers run this before their first write, so a failed command leaves no
  // half-finished report.
  if (const base::Json& e = MemberOf(result, "error"); e.is_string()) {
    return Fail(Error(e.get<std::string>()));
  }
  return {};
}

// Appends the whole sequence each time, so characters of several bytes stay intact. A count of
// zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The tab after the colon ends the name cell, and the writer lines up the values behind it.
// Flushing is left to the caller, who may add further sections first.
void sectionLines(TabWriter& w, const base::Json& section) {
  for (const auto& [name, v] : SortedMembers(section)) {
    w << fmt::format("  {}:\t{}\n", name, PlainValue(*v));
  }
}

}  // namespace

// Failure needs three things at once: errors, the status "partial" and nothing started. Errors
// under another status are only warnings. A "started" that is not an array counts as nothing
// started.
Status renderUp(const base::Json& result, bool open, std::ostream& out, std::ostream& err,
                const std::function<void(const std::string&)>& open_browser) {
  const base::Json& started = MemberOf(result, "started");
  const bool any_started = started.is_array() && !started.empty();
  if (any_started) out << "Started: " << JoinPlain(started, ", ") << "\n";
  const base::Json& errors = MemberOf(result, "errors");
  if (errors.is_array() && !errors.empty()) {
    for (const auto& e : errors) err << "Warning: " << PlainValue(e) << "\n";
    err.flush();
    if (TextOf(result, "status") == "partial" && !any_started) {
      return Fail(Error("all servers failed to start"));
    }
  }
  if (any_started && open) {
    // The list of servers is pushed out before control passes to the browser callback. That
    // callback is called without a check, so it must hold a function whenever open is set.
    out.flush();
    open_browser(kWebUIURL);
  }
  return {};
}

// Without errors the "started" and "stopped" lists are not looked at, and the one sentence is the
// whole report.
Status renderReload(const base::Json& result, std::ostream& out, std::ostream& err) {
  const base::Json& errors = MemberOf(result, "errors");
  if (!errors.is_array() || errors.empty()) {
    out << "Configuration reloaded successfully\n";
    return {};
  }
  for (const auto& e : errors) err << "Warning: " << PlainValue(e) << "\n";
  err.flush();
  const base::Json& started = MemberOf(result, "started");
  const base::Json& stopped = MemberOf(result, "stopped");
  const bool any_started = started.is_array() && !started.empty();
  const bool any_stopped = stopped.is_array() && !stopped.empty();
  // This comes after the warnings, so the reasons are on err already, and before any write to out,
  // which stays empty on failure. A stopped server counts as a change and prevents the error.
  if (!any_started && !any_stopped) return Fail(Error("all servers failed to start"));
  if (any_started) out << "Started: " << JoinPlain(started, ", ") << "\n";
  out << fmt::format("Configuration reloaded, {} server(s) failed\n", errors.size());
  return {};
}

void renderDown(const std::vector<std::string>& servers, std::ostream& out) {
  if (servers.empty()) {
    out << "Stopped all servers\n";
    return;
  }
  std::string names;
  // The separator depends on whether anything has been collected yet, so "fs" and "github" become
  // "fs github" with no blank at either end.
  for (const auto& s : servers) names += (names.empty() ? "" : " ") + s;
  out << "Stopped servers: [" << names << "]\n";
}

// The result is encoded to a string first and written only if that worked, so a value such as NaN
// returns an error and leaves out untouched.
Status renderExec(const base::Json& result, std::ostream& out) {
  base::JsonStyle style;
  style.indent = 2;
  style.sort_keys = true;
  auto text = base::EncodeJSON(result, style);
  if (!text) return Fail(text.error().Wrap("failed to format result"));
  out << *text << "\n";
  return {};
}

Status renderExecRaw(const base::Json& result, std::ostream& out, std::ostream& err) {
  // A named empty array lets both branches of the choice below yield an existing object, so
  // content refers to it without copying. It has to live as long as the loop.
  const base::Json none = base::Json::array();
  const base::Json& content =
      result.is_object() && result.contains("content") && result["content"].is_array()
          ? result["content"]
          : none;
  for (const auto& item : content) {
    if (item.is_object() && item.value("type", "") == "text" && item.contains("text") &&
        item["text"].is_string()) {
      const std::string& text = item["text"].get_ref<const std::string&>();
      out << text;
      // The emptiness test must come first, because back() on an empty string is undefined. "a"
      // gets a line feed, "a\n" gets no second one, and an empty text becomes an empty line.
      if (text.empty() || text.back() != '\n') out << "\n";
      continue;
    }
    // The type is the server's text: shown quoted, never raw.
    const base::Json type = item.is_object() ? item.value("type", base::Json("?")) : base::Json("?");
    auto shown = base::EncodeJSON(type, base::JsonStyle{});
    err << "(a " << (shown ? *shown : std::string("\"?\"")) << " content item is not text)\n";
  }
  return {};
}

Status renderGraphBuild(const base::Json& result, std::ostream& out) {
  // Leaves with the error before the success line is printed.
  ZV_TRY(errorMember(result));
  out << "Graph built successfully!\n";
  // The counts are floating point here, and the format rounds them to whole numbers: 12.0 prints
  // as 12.
  out << fmt::format("  Tools analyzed: {:.0f}\n", NumberOf(result, "tools_analyzed"));
  out << fmt::format("  Vertices: {:.0f}\n", NumberOf(result, "vertices"));
  out << fmt::format("  Edges: {:.0f}\n", NumberOf(result, "edges"));
  return {};
}

Status renderGraphShow(const base::Json& result, std::ostream& out) {
  ZV_TRY(errorMember(result));
  // Column widths depend on the longest label, so the rows are collected and flushed together at
  // the end.
  TabWriter w(out);
  w << fmt::format("Vertices:\t{:.0f}\n", NumberOf(result, "vertices"));
  w << fmt::format("Edges:\t{:.0f}\n", NumberOf(result, "edges"));
  w << fmt::format("Updated:\t{}\n", TextOf(result, "updated"));
  w << "Domains:\t" << JoinPlain(MemberOf(result, "domains"), ", ") << "\n";
  w.Flush();
  return {};
}

Status renderGraphNeighbors(const base::Json& result, const std::string& tool, std::ostream& out) {
  ZV_TRY(errorMember(result));
  const base::Json& neighbors = MemberOf(result, "neighbors");
  // A missing list and an empty one mean the same here and are not an error.
  if (!neighbors.is_array() || neighbors.empty()) {
    out << fmt::format("No related tools found for {}\n", tool);
    return {};
  }
  // Written straight to out while the writer is still unused, so the sentence comes first and
  // takes no part in the column widths.
  out << fmt::format("Related tools for {}:\n\n", tool);
  TabWriter w(out);
  w << "TOOL\tRELATION\tREASON\n";
  for (const auto& n : neighbors) {
    if (!n.is_object()) continue;
    w << fmt::format("{}\t{}\t{}\n", TextOf(n, "name"), TextOf(n, "type"), TextOf(n, "reason"));
  }
  w.Flush();
  return {};
}

// The order of the checks matters: an error fails in both modes, then JSON ends the function, and
// only then does the report begin.
Status renderAsk(const base::Json& result, const std::string& query, bool as_json,
                 std::ostream& out) {
  ZV_TRY(errorMember(result));
  if (as_json) {
    printJSON(result, out);
    return {};
  }
  out << "🤖 Tool Assistant\n" << repeat("═", 39) << "\n" << fmt::format("Query: {}\n\n", query);

  // The heading appears whenever "expanded" is an object, while each line below it needs a value
  // of its own.
  if (const base::Json& ex = MemberOf(result, "expanded"); ex.is_object()) {
    out << "🔍 Query Analysis:\n";
    if (auto s = TextOf(ex, "intent_type"); !s.empty()) out << "   Intent: " << s << "\n";
    if (auto s = TextOf(ex, "domain"); !s.empty()) out << "   Domain: " << s << "\n";
    if (const auto& k = MemberOf(ex, "keywords"); k.is_array() && !k.empty()) {
      out << "   Keywords: " << PlainValue(k) << "\n";
    }
    if (const auto& e = MemberOf(ex, "expanded_terms"); e.is_array() && !e.empty()) {
      out << "   Expanded: " << PlainValue(e) << "\n";
    }
    out << "\n";
  }

  if (const base::Json& stats = MemberOf(result, "stats"); stats.is_object()) {
    out << "📊 Recall Statistics:\n";
    for (const auto& [name, v] : SortedMembers(stats)) {
      out << "   " << name << ": " << PlainValue(*v) << "\n";
    }
    out << "\n";
  }

  // This ends the report with a message but still succeeds; the analysis and statistics above have
  // been printed by then.
  const base::Json& recommended = MemberOf(result, "recommended");
  if (!recommended.is_array() || recommended.empty()) {
    out << "No matching tools found.\n";
    return {};
  }
  out << "✨ Recommended Tools:\n\n";
  TabWriter w(out);
  // The index supplies the rank, starting at 1. Tools keep the order of the result and are not
  // sorted by score here.
  for (std::size_t i = 0; i < recommended.size(); ++i) {
    const base::Json& t = recommended[i];
    w << fmt::format("{}. {}\n", i + 1, TextOf(t, "full_name"));
    w << fmt::format("   Server: {} | Domain: {} | Score: {:.2f}\n", TextOf(t, "server"),
                     TextOf(t, "domain"), NumberOf(t, "score"));
    if (const auto& src = MemberOf(t, "sources"); src.is_array() && !src.empty()) {
      w << "   Recalled by: " << JoinPlain(src, ", ") << "\n";
    }
    if (auto reason = TextOf(t, "reason"); !reason.empty()) w << "   Reason: " << reason << "\n";
    w << "  " << repeat("─", 37) << "\n";
  }
  w.Flush();
  return {};
}

// One profile in a line: "servers: fs, git; allow: fs.read_*; deny: fs.write_file",
// or "every tool" when it narrows nothing.
static std::string profileLine(const base::Json& p) {
  std::string out;
  // The fixed key order gives each profile the same layout. An absent list is skipped as no
  // restriction, whereas an empty one is shown: servers ["fs"] with deny [] gives "servers: fs;
  // deny: (none)".
  for (const char* key : {"servers", "allow", "deny"}) {
    const base::Json& list = MemberOf(p, key);
    if (!list.is_array()) continue;
    if (!out.empty()) out += "; ";
    out += fmt::format("{}: {}", key, list.empty() ? "(none)" : JoinPlain(list, ", "));
  }
  return out.empty() ? "every tool" : out;
}

Status renderConfigShow(const base::Json& result, const std::string& config_flag,
                        std::ostream& out) {
  ZV_TRY(errorMember(result));
  TabWriter w(out);
  w << "=== Daemon ===\n";
  sectionLines(w, MemberOf(result, "daemon"));
  w << "\n=== Gateway ===\n";
  sectionLines(w, MemberOf(result, "gateway"));
  w << "\n=== LLM ===\n";
  // Tests for the key rather than its content, so an empty "llm" object prints a bare heading and
  // not the note.
  if (result.is_object() && result.contains("llm")) {
    sectionLines(w, MemberOf(result, "llm"));
  } else {
    w << "  (not configured)\n";
  }
  // Unlike the LLM section, this one disappears altogether, heading included, when there are no
  // profiles.
  if (const base::Json& profiles = MemberOf(result, "profiles");
      profiles.is_object() && !profiles.empty()) {
    w << "\n=== Profiles ===\n";
    for (const auto& [name, p] : SortedMembers(profiles)) {
      w << "  " << name << ":\t" << profileLine(*p) << "\n";
    }
  }
  if (result.is_object() && result.contains("security")) {
    w << "\n=== Security ===\n";
    sectionLines(w, MemberOf(result, "security"));
  }
  if (const base::Json& logins = MemberOf(result, "logins");
      logins.is_object() && !logins.empty()) {
    w << "\n=== Logins ===\n";
    for (const auto& [name, l] : SortedMembers(logins)) {
      // An empty text means that no expiry is known, and the line then says only that there is a
      // token.
      const std::string expires = TextOf(*l, "expires_at");
      // Anything but a true has_token, including an absent one, reads as no token, and the expiry
      // is then ignored. The parentheses are needed because << binds tighter than the conditional
      // operator.
      w << "  " << name << ":\t"
        << (MemberOf(*l, "has_token") != true ? "no token"
            : expires.empty()                  ? "has a token"
                                               : "has a token, expires " + expires)
        << "\n";
    }
  }
  // The path line below goes directly to out, so the collected rows must be written first to keep
  // it last.
  w.Flush();
  out << "\nConfig file: " << (config_flag.empty() ? "~/.zorvel/zorvel.yml" : config_flag) << "\n";
  return {};
}

}  // namespace zorvel::cmd
