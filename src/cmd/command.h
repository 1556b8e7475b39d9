// A small command tree: commands with use lines and help texts, typed
// long/short options (own ones and inherited "global" ones), positional
// argument rules, help and usage rendering, and shell completion. Execute
// parses a command line against the tree and runs the chosen command.
// Thread-safety: a tree is built, parsed and run on one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace zorvel::cmd {

enum class FlagType { kBool, kInt, kInt32, kFloat32, kString };

struct Flag {
  std::string name;
  char shorthand = 0;  // 0: none
  FlagType type = FlagType::kBool;
  std::string usage;
  std::string default_text;  // shown in help; "" when the zero value
  bool changed = false;

  bool bool_value = false;
  int64_t int_value = 0;
  float float_value = 0;
  std::string string_value;

  // Parses and stores a value given on the command line.
  Status Set(std::string_view text);
  // The value's kind as help shows it ("" for booleans).
  std::string TypeName() const;
};

// How many positional arguments a command takes.
struct ArgRule {
  enum Kind { kAny, kMin, kMax, kExact, kNone };
  Kind kind = kAny;
  int n = 0;
  static ArgRule Any() { return {kAny, 0}; }
  static ArgRule Min(int n) { return {kMin, n}; }
  static ArgRule Max(int n) { return {kMax, n}; }
  static ArgRule Exact(int n) { return {kExact, n}; }
  static ArgRule None() { return {kNone, 0}; }
};

class Command;

// What a running command sees.
struct Invocation {
  Command& cmd;
  std::vector<std::string> args;
  std::ostream& out;
  std::ostream& err;
  // The exit status of a run that succeeded in doing its work but reports
  // a failure it has printed itself (a tool's error result).
  int status = 0;
};

using Action = std::function<Status(Invocation&)>;

class Command {
 public:
  Command(std::string use, std::string short_help) : use_(std::move(use)), short_(std::move(short_help)) {}

  std::string use_;
  std::string short_;
  std::string long_;
  std::string example_;
  bool hidden_ = false;
  bool disable_flag_parsing_ = false;  // every token after the name is an argument
  ArgRule args_;
  Action run_;  // empty: a group that shows its help

  Command& Add(std::unique_ptr<Command> child);

  // Option definitions; the returned flag may be adjusted further.
  Flag& AddBool(std::string name, char shorthand, std::string usage);
  Flag& AddInt(std::string name, char shorthand, int64_t def, std::string usage);
  Flag& AddInt32(std::string name, char shorthand, int32_t def, std::string usage);
  Flag& AddFloat32(std::string name, char shorthand, float def, std::string usage);
  Flag& AddString(std::string name, char shorthand, std::string def, std::string usage);
  // Makes the last added flag global: valid on this command and below it.
  void MakeLastPersistent();

  // Values of flags visible from this command (own ones first, then the
  // global ones of its ancestors). A name that is not defined reads as zero.
  bool Bool(std::string_view name) const;
  int64_t Int(std::string_view name) const;
  float Float(std::string_view name) const;
  std::string String(std::string_view name) const;
  bool Changed(std::string_view name) const;

  Flag* FindFlag(std::string_view name);
  Flag* FindShorthand(char c);
  const Flag* FindFlag(std::string_view name) const;

  std::string Name() const;         // first word of the use line
  std::string Path() const;         // "zorvel config set"
  Command* Parent() const { return parent_; }
  Command* FindChild(std::string_view name) const;
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  bool HasVisibleChildren() const;
  const std::deque<Flag>& LocalFlags() const { return flags_; }
  bool IsPersistent(const Flag& f) const;
  // Global flags of the ancestors, shadowed ones left out.
  std::vector<const Flag*> InheritedFlags() const;

  // "Usage:" block with commands and flags; help = long help + usage.
  std::string UsageText() const;
  std::string HelpText() const;

 private:
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::deque<Flag> flags_;  // deque: references to flags stay valid
  std::vector<std::string> persistent_;  // names of global flags defined here
};

// Parses args (without the program name) against root and runs the chosen
// command. Errors go to err as "Error: <text>" followed by the command's
// usage; help goes to out. Returns the process exit status.
int Execute(Command& root, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err);

// Adds the `help` and `completion` commands and the hidden `__complete`
// command that the completion scripts call.
void AddStandardCommands(Command& root);

// The candidates for the last word of a command line (words after the
// program name, the last one possibly empty), one per line.
std::vector<std::string> Complete(const Command& root, const std::vector<std::string>& words);

}  // namespace zorvel::cmd
