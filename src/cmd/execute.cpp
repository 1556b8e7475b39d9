// Parsing a command line against the tree, and the standard commands
// (help, completion) every tree gets.
#include <fmt/format.h>

#include <ostream>

#include "cmd/command.h"

namespace zorvel::cmd {
namespace {

// Turns a token list into one command run and an exit code. Execute has parse walk the tree and
// fill a Parsed with the command reached, its positional arguments and whether help was asked for.
// Help is answered first, then a command with nothing to run, then the argument rule is checked,
// and last the command's own function runs. Flag values are stored in the tree's Flag objects
// during the walk, not in Parsed. Failures go through fail, which prints the error with usage.
struct Parsed {
  Command* cmd;
  std::vector<std::string> args;
  bool help = false;
};

// Walks the tokens: descends into subcommands named before any positional
// argument, sets flags as they come (a flag is looked up on the command
// reached so far, with the globals of its ancestors).
Status parse(Command& root, const std::vector<std::string>& tokens, Parsed* p) {
  // Set before anything can fail, because Execute dereferences cmd even when parsing returns an
  // error.
  p->cmd = &root;
  bool only_args = false;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& a = tokens[i];
    Command* cur = p->cmd;
    // From here on even "--", "--help" and child names are passed through untouched as arguments.
    if (cur->disable_flag_parsing_) {
      p->args.push_back(a);
      continue;
    }
    // A lone "-" or an empty token counts as positional, which also keeps a[1] below in range.
    if (only_args || a.size() < 2 || a[0] != '-') {
      if (!only_args && p->args.empty()) {
        if (Command* child = cur->FindChild(a)) {
          p->cmd = child;
          continue;
        }
      }
      p->args.push_back(a);
      continue;
    }
    if (a == "--") {
      only_args = true;
      continue;
    }
    if (a[1] == '-') {
      const std::size_t eq = a.find('=');
      // For "--top-k=5", eq is 7, so the name is the 5 characters from index 2 and the value is
      // "5".
      const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const bool has_value = eq != std::string::npos;
      const std::string value = has_value ? a.substr(eq + 1) : std::string();
      if (name == "help") {
        // Parsing goes on, so a later bad flag still fails and a later subcommand name still moves
        // the help to that command.
        p->help = true;
        continue;
      }
      Flag* f = cur->FindFlag(name);
      if (f == nullptr) return Failf("unknown flag: --{}", name);
      // A bool never takes the next token: after "--x false", "false" is read as a subcommand or
      // argument.
      if (f->type == FlagType::kBool) {
        ZV_TRY(f->Set(has_value ? value : "true"));
      } else if (has_value) {
        ZV_TRY(f->Set(value));
      } else if (i + 1 < tokens.size()) {
        // The next token is taken as the value even if it starts with a dash.
        ZV_TRY(f->Set(tokens[++i]));
      } else {
        return Failf("flag needs an argument: --{}", name);
      }
      continue;
    }
    // Bools can be bundled before a flag with a value: "-vk5" sets v, then gives k "5" and stops.
    for (std::size_t j = 1; j < a.size(); ++j) {
      const char c = a[j];
      if (c == 'h') {
        p->help = true;
        continue;
      }
      Flag* f = cur->FindShorthand(c);
      if (f == nullptr) return Failf("unknown shorthand flag: '{}' in {}", c, a);
      std::string rest = a.substr(j + 1);
      if (f->type == FlagType::kBool) {
        if (!rest.empty() && rest[0] == '=') {
          ZV_TRY(f->Set(rest.substr(1)));
          break;
        }
        ZV_TRY(f->Set("true"));
        continue;
      }
      if (!rest.empty() && rest[0] == '=') rest.erase(0, 1);
      if (!rest.empty()) {
        ZV_TRY(f->Set(rest));
      } else if (i + 1 < tokens.size()) {
        ZV_TRY(f->Set(tokens[++i]));
      } else {
        return Failf("flag needs an argument: '{}' in -{}", c, c);
      }
      break;
    }
  }
  return {};
}

Status checkArgs(const Command& cmd, const std::vector<std::string>& args) {
  const int n = static_cast<int>(args.size());
  const ArgRule& r = cmd.args_;
  switch (r.kind) {
    case ArgRule::kAny:
      break;
    case ArgRule::kMin:
      if (n < r.n) return Failf("requires at least {} arg(s), only received {}", r.n, n);
      break;
    case ArgRule::kMax:
      if (n > r.n) return Failf("accepts at most {} arg(s), received {}", r.n, n);
      break;
    case ArgRule::kExact:
      if (n != r.n) return Failf("accepts {} arg(s), received {}", r.n, n);
      break;
    case ArgRule::kNone:
      // Stray words are reported as a mistyped subcommand; n > 0 makes args[0] valid.
      if (n > 0) return Failf("unknown command \"{}\" for \"{}\"", args[0], cmd.Path());
      break;
  }
  return {};
}

int fail(const Command& cmd, const Error& e, std::ostream& err) {
  err << "Error: " << e.Text() << "\n" << cmd.UsageText();
  err.flush();
  return 1;
}

}  // namespace

int Execute(Command& root, const std::vector<std::string>& tokens, std::ostream& out,
            std::ostream& err) {
  Parsed p;
  if (Status st = parse(root, tokens, &p); !st) return fail(*p.cmd, st.error(), err);
  Command& cmd = *p.cmd;
  if (p.help) {
    out << cmd.HelpText();
    return 0;
  }
  if (!cmd.run_) {
    // A group: alone it shows its help; anything after it must name a
    // subcommand.
    if (!p.args.empty()) {
      return fail(cmd, Error(fmt::format("unknown command \"{}\" for \"{}\"", p.args[0], cmd.Path())),
                  err);
    }
    out << cmd.HelpText();
    return 0;
  }
  if (Status st = checkArgs(cmd, p.args); !st) return fail(cmd, st.error(), err);
  Invocation inv{cmd, std::move(p.args), out, err};
  Status st = cmd.run_(inv);
  // Flushed before a failure is reported, so the command's output comes ahead of the error text.
  out.flush();
  if (!st) return fail(cmd, st.error(), err);
  return inv.status;
}

}  // namespace zorvel::cmd
