/*
 * Builds the command tree and runs one command line against it. The root carries the global
 * options and prints its own help or the version, while every other command is hung on it by the
 * Add functions. Run builds a fresh tree for each call and hands it to Execute with the arguments
 * and the standard streams; RunGuarded wraps Run so that main gets an exit status even when
 * something throws.
 */
#include "cmd/root.h"

#include <cstdio>
#include <exception>
#include <iostream>

#include "cmd/commands.h"
#include "cmd/daemon_exec.h"

namespace zorvel::cmd {

std::unique_ptr<Command> NewRootCommand() {
  auto root = std::make_unique<Command>("zorvel", "MCP server lifecycle manager");
  root->long_ =
      "zorvel manages the MCP servers of one user: it starts them on demand, idles\n"
      "unused ones, restarts crashed ones, and runs their tools. A background\n"
      "daemon does the work; it is started automatically by the first command\n"
      "that needs it.";
  root->example_ =
      "  zorvel up\n  zorvel ps\n  zorvel tools filesystem\n"
      "  zorvel exec filesystem.read_file '{\"path\": \"README.md\"}'";
  root->AddString("config", 0, "", "config file (default is $HOME/.zorvel/zorvel.yml)");
  // Acts on the option added just before it, so it must directly follow that Add call. "version"
  // gets no such call and stays an option of the root alone.
  root->MakeLastPersistent();
  root->AddBool("verbose", 'v', "verbose output");
  root->MakeLastPersistent();
  root->AddBool("version", 0, "version for zorvel");
  // Alone, the root shows its help, as a group does; a word after it that
  // is no command is an error, as for a group.
  root->args_ = ArgRule::None();
  root->run_ = [](Invocation& inv) -> Status {
    if (inv.cmd.Bool("version")) {
      inv.out << "zorvel version " << BuildId() << "\n";
    } else {
      inv.out << inv.cmd.HelpText();
    }
    return {};
  };

  AddDiscoveryCommands(*root);
  AddSettingsCommands(*root);
  AddDaemonCommands(*root);
  AddServerCommands(*root);
  AddMcpCommand(*root);
  AddPinCommands(*root);
  AddAuthCommands(*root);
  AddStandardCommands(*root);
  auto version = std::make_unique<Command>("version", "Print the version of zorvel");
  version->args_ = ArgRule::None();
  version->run_ = [](Invocation& inv) -> Status {
    inv.out << "zorvel version " << BuildId() << "\n";
    return {};
  };
  root->Add(std::move(version));
  return root;
}

int Run(int argc, char** argv) {
  // Drops the program name. With argc 0 the offset is 0 too, which keeps the range empty instead
  // of starting it past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto root = NewRootCommand();
  return Execute(*root, args, std::cout, std::cerr);
}

int RunGuarded(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Error: internal error\n");
  }
  return 1;
}

}  // namespace zorvel::cmd
