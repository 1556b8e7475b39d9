// Help and usage rendering for the command tree.
#include <fmt/format.h>

#include <algorithm>

#include "cmd/command.h"

namespace zorvel::cmd {
namespace {

// Flag lines "  -k, --top-k int   usage (default 5)", usage aligned.
std::string flagBlock(std::vector<const Flag*> flags, bool with_help, const std::string& name) {
  static const Flag kHelp = [] {
    Flag f;
    f.name = "help", f.shorthand = 'h';
    return f;
  }();
  // A fresh copy for each call, since the usage text names the command. It must outlive the
  // pointer pushed into flags below.
  Flag help = kHelp;
  help.usage = "help for " + name;
  if (with_help) flags.push_back(&help);
  // Sorting after the push puts help in its alphabetical place among the others.
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::vector<std::pair<std::string, std::string>> rows;
  std::size_t width = 0;
  for (const Flag* f : flags) {
    // Six spaces stand in for "  -k, ", so long names line up whether or not a flag has a
    // shorthand.
    std::string left = f->shorthand != 0 ? fmt::format("  -{}, --{}", f->shorthand, f->name)
                                          : fmt::format("      --{}", f->name);
    if (const std::string t = f->TypeName(); !t.empty()) left += " " + t;
    std::string right = f->usage;
    if (!f->default_text.empty()) right += " (default " + f->default_text + ")";
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (const auto& [left, right] : rows) {
    // Width is the longest left part, so the subtraction cannot wrap. With "  -k, --top-k int"
    // (17) as the longest, "  -h, --help" (12) gets 17 - 12 + 3 = 8 spaces.
    out += left + std::string(width - left.size() + 3, ' ') + right + "\n";
  }
  return out;
}

}  // namespace

std::string Command::UsageText() const {
  std::string out = "Usage:\n";
  const bool has_flags = true;  // every command has at least --help
  // A command that both runs and has visible children gets two usage lines, this one and the
  // "[command]" one.
  if (run_ || !HasVisibleChildren()) {
    const std::string prefix = parent_ == nullptr ? std::string() : parent_->Path() + " ";
    out += "  " + prefix + use_ + (has_flags ? " [flags]" : "") + "\n";
  }
  if (HasVisibleChildren()) out += "  " + Path() + " [command]\n";

  if (!example_.empty()) out += "\nExamples:\n" + example_ + "\n";

  if (HasVisibleChildren()) {
    std::size_t width = 0;
    for (const auto& c : children_) {
      if (!c->hidden_) width = std::max(width, c->Name().size());
    }
    std::vector<const Command*> sorted;
    // Pointers are sorted rather than children_, which this const method leaves in its own order.
    for (const auto& c : children_) sorted.push_back(c.get());
    std::sort(sorted.begin(), sorted.end(),
              [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    out += "\nAvailable Commands:\n";
    for (const Command* c : sorted) {
      // Hidden names were left out of width, so a longer one would make the unsigned padding below
      // wrap to a huge count.
      if (c->hidden_) continue;
      out += "  " + c->Name() + std::string(width - c->Name().size() + 3, ' ') + c->short_ + "\n";
    }
  }

  std::vector<const Flag*> local;
  for (const auto& f : flags_) local.push_back(&f);
  out += "\nFlags:\n" + flagBlock(local, true, Name());
  // Passes false for help, which the local block already lists.
  if (auto inherited = InheritedFlags(); !inherited.empty()) {
    out += "\nGlobal Flags:\n" + flagBlock(inherited, false, Name());
  }
  if (HasVisibleChildren()) {
    out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n",
                       Path());
  }
  return out;
}

std::string Command::HelpText() const {
  // Falls back to the short text; with both empty the result is the usage alone. Errors print
  // UsageText directly and so leave this description out.
  const std::string& text = long_.empty() ? short_ : long_;
  std::string out;
  if (!text.empty()) out = text + "\n\n";
  return out + UsageText();
}

}  // namespace zorvel::cmd
