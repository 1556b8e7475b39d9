// The standard commands every tree gets: `help`, `completion` with its
// shell scripts, and the hidden `__complete` those scripts call, so the
// candidates always come from the tree itself.
#include <fmt/format.h>

#include <ostream>

#include "base/text.h"
#include "cmd/command.h"

namespace zorvel::cmd {
namespace {

// Climbs the parent links, so a command not yet added to a tree counts as its own root.
Command& rootOf(Command& c) {
  Command* r = &c;
  while (r->Parent() != nullptr) r = r->Parent();
  return *r;
}

// A fmt format string: {0} becomes the root's name and doubled braces come out single. The slice
// 1:COMP_CWORD passes the words after the program name up to the one at the cursor, quoted so that
// an empty last word survives. IFS is a newline because candidates arrive one per line.
constexpr std::string_view kBashScript = R"SH(# bash completion for {0}
_{0}_complete() {{
    local cur="${{COMP_WORDS[COMP_CWORD]}}"
    local IFS=$'\n'
    COMPREPLY=($(compgen -W "$("${{COMP_WORDS[0]}}" __complete "${{COMP_WORDS[@]:1:COMP_CWORD}}" 2>/dev/null)" -- "$cur"))
}}
complete -o default -F _{0}_complete {0}
)SH";

// zsh arrays count from 1, so words[2,CURRENT] starts after the program name; the quoted (@) form
// keeps an empty last word, and (f) splits the answer at newlines.
constexpr std::string_view kZshScript = R"SH(#compdef {0}
_{0}() {{
    local -a candidates
    candidates=("${{(@f)$("${{words[1]}}" __complete "${{(@)words[2,CURRENT]}}" 2>/dev/null)}}")
    compadd -a candidates
}}
compdef _{0} {0}
)SH";

constexpr std::string_view kFishScript = R"SH(# fish completion for {0}
function __{0}_complete
    set -l tokens (commandline -opc) (commandline -ct)
    $tokens[1] __complete $tokens[2..-1] 2>/dev/null
end
complete -c {0} -f -a '(__{0}_complete)'
)SH";

// The completion command must already hang below the root, or rootOf would yield "completion" as
// the program name. The action keeps a view of script, not a copy, so the text has to outlive the
// tree; the constants above do.
void addShell(Command& completion, const std::string& shell, std::string_view script) {
  auto c = std::make_unique<Command>(shell, "Generate the autocompletion script for " + shell);
  const std::string root = rootOf(completion).Name();
  c->long_ = fmt::format(
      "Generate the autocompletion script for the {0} shell.\n\n"
      "To load completions in your current shell session:\n\n"
      "  source <({1} completion {0})",
      shell, root);
  // fish has no <(...) process substitution, so its instructions use a pipe.
  if (shell == "fish") {
    c->long_ = fmt::format(
        "Generate the autocompletion script for the fish shell.\n\n"
        "To load completions in your current shell session:\n\n"
        "  {0} completion fish | source",
        root);
  }
  c->run_ = [script](Invocation& inv) -> Status {
    inv.out << fmt::format(fmt::runtime(script), rootOf(inv.cmd).Name());
    return {};
  };
  completion.Add(std::move(c));
}

}  // namespace

std::vector<std::string> Complete(const Command& root, const std::vector<std::string>& words) {
  const Command* cur = &root;
  bool positional = false;
  // Counts the words before the one being completed; the empty check keeps size() - 1 from
  // wrapping around.
  const std::size_t n = words.empty() ? 0 : words.size() - 1;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& w = words[i];
    if (w.size() >= 2 && w[0] == '-') {
      if (w[1] == '-' && w.find('=') == std::string::npos) {
        const Flag* f = cur->FindFlag(w.substr(2));
        // The extra step passes over the option's value, so in "--config x.yml gr" the word x.yml
        // is not taken for a positional argument.
        if (f != nullptr && f->type != FlagType::kBool) ++i;  // skip its value
      }
      continue;
    }
    // Once a word matches no child, later words are arguments even if they equal a command name,
    // so the descent stops there.
    if (!positional) {
      if (const Command* child = cur->FindChild(w)) {
        cur = child;
        continue;
      }
    }
    positional = true;
  }
  const std::string partial = words.empty() ? std::string() : words.back();
  std::vector<std::string> out;
  if (!partial.empty() && partial[0] == '-') {
    // Added by hand because it is not taken from the flag lists that follow.
    std::vector<std::string> names{"--help"};
    for (const auto& f : cur->LocalFlags()) names.push_back("--" + f.name);
    for (const Flag* f : cur->InheritedFlags()) names.push_back("--" + f->name);
    for (auto& name : names) {
      if (base::HasPrefix(name, partial)) out.push_back(std::move(name));
    }
    return out;
  }
  if (positional) return out;
  for (const auto& c : cur->Children()) {
    if (!c->hidden_ && base::HasPrefix(c->Name(), partial)) out.push_back(c->Name());
  }
  return out;
}

void AddStandardCommands(Command& root) {
  auto completion = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell");
  completion->long_ = fmt::format(
      "Generate the autocompletion script for {0} for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.",
      root.Name());
  // Added before its shells, since addShell reads the root's name through the parent link.
  Command& comp = root.Add(std::move(completion));
  addShell(comp, "bash", kBashScript);
  addShell(comp, "fish", kFishScript);
  addShell(comp, "zsh", kZshScript);

  auto help = std::make_unique<Command>("help [command]", "Help about any command");
  help->long_ = fmt::format(
      "Help provides help for any command in the application.\n"
      "Simply type {} help [path to command] for full details.",
      root.Name());
  help->run_ = [](Invocation& inv) -> Status {
    Command* target = &rootOf(inv.cmd);
    // Each argument goes one level down, so "help config set" ends at set; with no arguments the
    // root's own help is printed.
    for (const auto& a : inv.args) {
      Command* next = target->FindChild(a);
      if (next == nullptr) {
        inv.out << fmt::format("Unknown help topic {}\n", base::Quote(a));
        inv.out << rootOf(inv.cmd).UsageText();
        // An unknown topic still counts as success: the message and the root's usage go to the
        // normal output.
        return {};
      }
      target = next;
    }
    inv.out << target->HelpText();
    return {};
  };
  root.Add(std::move(help));

  auto complete = std::make_unique<Command>("__complete [words...]", "Complete a command line");
  complete->hidden_ = true;
  // The words being completed may look like options: in "__complete ps --j" the "--j" has to reach
  // Complete as text and not be parsed as a flag of this command.
  complete->disable_flag_parsing_ = true;
  complete->run_ = [](Invocation& inv) -> Status {
    for (const auto& c : Complete(rootOf(inv.cmd), inv.args)) inv.out << c << "\n";
    return {};
  };
  root.Add(std::move(complete));
}

}  // namespace zorvel::cmd
