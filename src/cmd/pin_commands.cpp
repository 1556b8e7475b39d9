// The pinned tool definitions: trust, pins, pins diff.
#include <fmt/format.h>

#include <ostream>

#include "base/hidden_text.h"
#include "cmd/commands.h"
#include "cmd/daemon_control.h"
#include "cmd/render.h"
#include "cmd/tabwriter.h"
#include "cmd/values.h"

namespace zorvel::cmd {
namespace {

// The list shows this many leading characters of a digest. substr stops at the end of a shorter
// one, and an empty digest becomes "-".
constexpr std::size_t kShortDigest = 12;

// A value of a definition as a person reads it: texts as they are, other
// values as compact JSON, anything invisible escaped.
std::string shownValue(const base::Json& v) {
  if (v.is_string()) return base::VisibleText(v.get<std::string>());
  // Indent -1 keeps the value on one line, and ensure_ascii false leaves non-ASCII characters for
  // VisibleText to judge. The replace handler puts U+FFFD in place of invalid UTF-8, where the
  // default handler would throw in the middle of a diff.
  return base::VisibleText(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void printChangeLine(std::ostream& out, const char* sign, const char* side, const base::Json& v) {
  std::string text = shownValue(v);
  // Continuation lines of a long text keep under their first.
  std::string indented;
  for (char c : text) {
    indented.push_back(c);
    // Fourteen is the width of what the format below puts before the text: two spaces, the sign, a
    // space, the side padded to nine, and a space. Change that format and this number has to
    // follow.
    if (c == '\n') indented.append(14, ' ');
  }
  out << fmt::format("  {} {:<9} {}\n", sign, side, indented);
}

void printPinsList(const base::Json& result, std::ostream& out) {
  const base::Json& tools = MemberOf(result, "tools");
  if (!tools.is_array() || tools.empty()) {
    out << "No pinned tools.\n";
    return;
  }
  TabWriter w(out);
  w << "TOOL\tSTATE\tSHA-256\tPINNED\n";
  bool changed = false;
  for (const auto& t : tools) {
    const std::string state = TextOf(t, "state");
    changed = changed || state == "changed";
    std::string shownState = state;
    // Only an explicit JSON false adds the mark; null or a value of another type compares unequal
    // and leaves the state bare.
    if (MemberOf(t, "offered") == false) shownState += " (not offered)";
    const std::string digest = TextOf(t, "sha256").substr(0, kShortDigest);
    const std::string at = TextOf(t, "pinned_at");
    w << fmt::format("{}\t{}\t{}\t{}\n", base::VisibleText(TextOf(t, "name")), shownState,
                     digest.empty() ? "-" : digest, at.empty() ? "-" : ShownTime(at));
  }
  // The note below goes straight to out, past the writer, so the table has to be flushed first to
  // stand above it.
  w.Flush();
  if (changed) {
    // The clause about refused calls is added only in mode "block"; in other modes the sentence
    // ends at "approved". One changed tool is enough for the note, and more do not repeat it.
    const std::string mode = TextOf(result, "mode");
    out << fmt::format(
        "\nA changed tool's definition differs from the one approved{}.\n"
        "Check it with \"zorvel pins diff <tool>\", accept it with \"zorvel trust <tool>\".\n",
        mode == "block" ? "; its calls are refused" : "");
  }
}

void printPinsDiff(const base::Json& result, std::ostream& out) {
  const std::string name = base::VisibleText(TextOf(result, "name"));
  const std::string state = TextOf(result, "state");
  const base::Json& changes = MemberOf(result, "changes");
  // The order of these tests decides the message: a missing pin is reported first, so a tool with
  // neither side counts as new. The changes are looked at only once both sides are known to exist.
  if (MemberOf(result, "pinned").is_null()) {
    out << fmt::format("{}: new, not pinned yet\n", name);
    return;
  }
  if (MemberOf(result, "current").is_null()) {
    out << fmt::format("{}: {}; its server offers no current definition to compare\n", name,
                       state);
    return;
  }
  if (!changes.is_array() || changes.empty()) {
    out << fmt::format("{}: {}; the current definition is the pinned one\n", name, state);
    return;
  }
  out << fmt::format("{}: {}\n", name, state);
  for (const auto& c : changes) {
    const std::string member = TextOf(c, "member");
    out << "\n" << base::VisibleText(member.empty() ? "(whole definition)" : member) << ":\n";
    // find tells an absent side from one that is JSON null: absent prints no line, null prints as
    // "null". A member found only in the current definition therefore gets a "+" line alone.
    if (auto p = c.find("pinned"); p != c.end()) printChangeLine(out, "-", "pinned:", *p);
    if (auto n = c.find("current"); n != c.end()) printChangeLine(out, "+", "current:", *n);
  }
}

void addTrust(Command& root) {
  auto c = std::make_unique<Command>("trust [server|server.tool]",
                                     "Accept the current definitions of tools");
  c->long_ =
      "Pin the current definitions of one tool, of one server's tools, or with\n"
      "--all of every server's, after checking them with \"zorvel pins diff\".\n"
      "A changed tool is refused (security.tool_changes: block) until trusted.";
  c->example_ = "  zorvel trust filesystem.read_file\n  zorvel trust filesystem\n  zorvel trust --all";
  c->args_ = ArgRule::Max(1);
  c->AddBool("all", 'a', "trust the current definitions of every server's tools");
  c->run_ = [](Invocation& inv) -> Status {
    const bool all = inv.cmd.Bool("all");
    // ArgRule::Max(1) also lets zero arguments through, so a bare "trust" is refused here, before
    // the daemon is asked. Trusting everything takes an explicit --all.
    if (inv.args.empty() && !all) {
      return Fail(Error("name a server or a tool, or give --all"));
    }
    ParamTable p;
    // A target and --all may be given together; both are then sent, and the daemon settles what
    // that means.
    if (!inv.args.empty()) p["target"] = inv.args[0];
    if (all) p["all"] = true;
    ZV_ASSIGN_OR_RETURN(auto result, callDaemon(inv.out, "trust", ToParams(p)));
    const base::Json& trusted = MemberOf(result, "trusted");
    if (!trusted.is_array() || trusted.empty()) {
      inv.out << "Nothing to trust: the pinned definitions are the current ones.\n";
      return {};
    }
    inv.out << fmt::format("Trusted {} tool{}:\n", trusted.size(), trusted.size() == 1 ? "" : "s");
    for (const auto& t : trusted) {
      if (t.is_string()) inv.out << "  " << base::VisibleText(t.get<std::string>()) << "\n";
    }
    return {};
  };
  root.Add(std::move(c));
}

void addPins(Command& root) {
  auto c = std::make_unique<Command>("pins [server]", "List pinned, changed and new tools");
  c->long_ =
      "Every tool's definition is pinned the first time the daemon sees it\n"
      "(~/.zorvel/pins.json). List the pinned tools with their state: pinned,\n"
      "changed (the server now gives another definition) or new (not approved yet).";
  c->example_ = "  zorvel pins\n  zorvel pins filesystem\n  zorvel pins diff filesystem.read_file";
  c->args_ = ArgRule::Max(1);
  c->AddBool("json", 'j', "output as JSON");
  c->run_ = [](Invocation& inv) -> Status {
    ParamTable p;
    if (!inv.args.empty()) p["server"] = inv.args[0];
    ZV_ASSIGN_OR_RETURN(auto result, callDaemon(inv.out, "pins", ToParams(p)));
    if (inv.cmd.Bool("json")) {
      printJSON(result, inv.out);
    } else {
      printPinsList(result, inv.out);
    }
    return {};
  };

  auto diff = std::make_unique<Command>("diff <server.tool>",
                                        "Show how a tool differs from its pinned definition");
  diff->long_ = "Show, member by member, what changed between a tool's pinned definition\n"
                "and the one its server gives now.";
  diff->example_ = "  zorvel pins diff filesystem.read_file";
  diff->args_ = ArgRule::Exact(1);
  diff->AddBool("json", 'j', "output as JSON");
  diff->run_ = [](Invocation& inv) -> Status {
    // ArgRule::Exact(1) is what permits reading args[0] without a test; "pins" takes an optional
    // argument and has to check for an empty list.
    ZV_ASSIGN_OR_RETURN(auto result,
                        callDaemon(inv.out, "pins.diff", ToParams({{"tool", inv.args[0]}})));
    if (inv.cmd.Bool("json")) {
      printJSON(result, inv.out);
    } else {
      printPinsDiff(result, inv.out);
    }
    return {};
  };
  // diff must be attached before c is moved into root, since c can no longer be used here after
  // that move.
  c->Add(std::move(diff));
  root.Add(std::move(c));
}

}  // namespace

void AddPinCommands(Command& root) {
  addTrust(root);
  addPins(root);
}

}  // namespace zorvel::cmd
