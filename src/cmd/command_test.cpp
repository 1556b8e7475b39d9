/*
 * Drives the command tree through whole command lines and compares exit status, output text and
 * stored flag values with expected ones. Some tests build a small tree of their own, with actions
 * that record their runs; others take the real tree from NewRootCommand, where they stay with
 * help, completion and lines refused before an action runs. Most go through execute, which
 * captures both streams in strings, while completion candidates and `config set` updates are also
 * checked by calling their functions directly. Parsing leaves values in the tree, so table tests
 * that execute lines build a new tree for each case.
 */
#include "cmd/command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cmd/commands.h"
#include "cmd/root.h"

namespace zorvel::cmd {
namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Both streams are captured apart, so a test can require that an error leaves standard output
// empty.
Outcome execute(Command& root, const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = Execute(root, args, out, err);
  return {status, out.str(), err.str()};
}

// A tree of the shapes the real one uses, with a recording action.
struct Fixture {
  // The fixture owns the tree through root; leaf is a plain pointer into it and lasts as long as
  // root does. The actions capture this, so a Fixture has to stay at the address where it was
  // constructed.
  std::unique_ptr<Command> root = std::make_unique<Command>("tool", "test tool");
  std::vector<std::string> seen_args;
  Command* leaf = nullptr;
  int runs = 0;

  Fixture() {
    root->AddString("config", 0, "", "config file");
    // Applies to the flag added last, so it has to follow the config definition directly, before
    // verbose is added.
    root->MakeLastPersistent();
    root->AddBool("verbose", 'v', "verbose output");
    root->MakeLastPersistent();
    auto c = std::make_unique<Command>("find <query>", "find things");
    c->args_ = ArgRule::Exact(1);
    c->AddInt32("top-k", 'k', 10, "results");
    c->AddBool("json", 'j', "as JSON");
    c->AddBool("all", 'a', "all");
    c->AddFloat32("ratio", 0, -1, "ratio");
    // Takes the same name and shorthand as the root's global flag on purpose: the shadowing test
    // relies on the two differing just in their usage texts.
    c->AddBool("verbose", 'v', "local verbose");
    c->run_ = [this](Invocation& inv) -> Status {
      ++runs;
      seen_args = inv.args;
      return {};
    };
    leaf = &root->Add(std::move(c));
    auto group = std::make_unique<Command>("group", "a group");
    auto sub = std::make_unique<Command>("sub", "a sub");
    sub->run_ = [this](Invocation&) -> Status {
      ++runs;
      // Gives the tests an error that arises in the action itself, after parsing and argument
      // checks have passed.
      return Fail(Error("sub failed"));
    };
    group->Add(std::move(sub));
    root->Add(std::move(group));
  }
};

TEST(CommandTest, FlagForms) {
  struct Case {
    std::vector<std::string> args;
    int64_t top_k;
    bool json;
    bool all;
    float ratio;
    std::vector<std::string> positional;
  };
  // Covers attached, separate and "=" values, and grouped shorthands: in "-ajk 3" the letters a
  // and j are booleans and k takes the next token. "--top-k=-2" shows that a value may start with
  // a dash, and after "--" the token "-k" is a positional argument.
  const Case cases[] = {
      {{"find", "q"}, 10, false, false, -1, {"q"}},
      {{"find", "-k5", "q"}, 5, false, false, -1, {"q"}},
      {{"find", "-k=6", "q"}, 6, false, false, -1, {"q"}},
      {{"find", "q", "--top-k", "7"}, 7, false, false, -1, {"q"}},
      {{"find", "--top-k=-2", "q"}, -2, false, false, -1, {"q"}},
      {{"find", "-aj", "q"}, 10, true, true, -1, {"q"}},
      {{"find", "-ajk", "3", "q"}, 3, true, true, -1, {"q"}},
      {{"find", "--json=false", "q"}, 10, false, false, -1, {"q"}},
      {{"find", "--ratio", "0", "q"}, 10, false, false, 0, {"q"}},
      {{"find", "--", "-k"}, 10, false, false, -1, {"-k"}},
  };
  for (const auto& c : cases) {
    // A new tree per case, because a parsed value stays in its flag: top_k set to 5 by one case
    // would otherwise show up in the next one that expects the default 10.
    Fixture f;
    const Outcome o = execute(*f.root, c.args);
    // Each case needs at least two arguments, since args[1] labels the failures.
    ASSERT_EQ(o.status, 0) << c.args[1] << ": " << o.err;
    EXPECT_EQ(f.leaf->Int("top-k"), c.top_k) << c.args[1];
    EXPECT_EQ(f.leaf->Bool("json"), c.json) << c.args[1];
    EXPECT_EQ(f.leaf->Bool("all"), c.all) << c.args[1];
    // Exact float comparison works here because -1 and 0 have exact float representations.
    EXPECT_EQ(f.leaf->Float("ratio"), c.ratio) << c.args[1];
    EXPECT_EQ(f.seen_args, c.positional) << c.args[1];
  }
}

TEST(CommandTest, GlobalFlagsAnywhereAndShadowedLocally) {
  Fixture f;
  // The global option stands before the command name, yet its value is read back through the leaf,
  // which finds it among its ancestors' flags.
  ASSERT_EQ(execute(*f.root, {"--config", "x.yml", "find", "-v", "q"}).status, 0);
  EXPECT_EQ(f.leaf->String("config"), "x.yml");
  EXPECT_TRUE(f.leaf->Bool("verbose"));
  EXPECT_FALSE(f.root->Bool("verbose")) << "-v on find sets find's own flag";
  // The shadowed global is not listed among find's global flags.
  const std::string usage = f.leaf->UsageText();
  EXPECT_NE(usage.find("Global Flags:\n      --config string   config file\n"), std::string::npos)
      << usage;
  // "verbose output" is the root flag's usage text; find's own flag says "local verbose", so this
  // search tells the two apart.
  EXPECT_EQ(usage.find("verbose output"), std::string::npos) << usage;
}

TEST(CommandTest, ParseErrorsPrintErrorAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The cases mix parse errors, argument counts, unknown commands and a failing action, which all
  // have to print the same shape. 3000000000 is a valid number but exceeds the int32 maximum of
  // 2147483647, hence "out of range" and not "invalid syntax".
  const Case cases[] = {
      {{"find", "--nope", "q"}, "unknown flag: --nope"},
      {{"find", "-x", "q"}, "unknown shorthand flag: 'x' in -x"},
      {{"find", "q", "--top-k"}, "flag needs an argument: --top-k"},
      {{"find", "q", "-k"}, "flag needs an argument: 'k' in -k"},
      {{"find", "-k", "many", "q"}, "invalid argument \"many\" for \"-k, --top-k\" flag: invalid syntax"},
      {{"find", "-k", "3000000000", "q"},
       "invalid argument \"3000000000\" for \"-k, --top-k\" flag: value out of range"},
      {{"find", "--ratio", "x", "q"}, "invalid argument \"x\" for \"--ratio\" flag: invalid syntax"},
      {{"find"}, "accepts 1 arg(s), received 0"},
      {{"find", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"group", "nope"}, "unknown command \"nope\" for \"tool group\""},
      {{"nope"}, "unknown command \"nope\" for \"tool\""},
      {{"group", "sub"}, "sub failed"},
  };
  for (const auto& c : cases) {
    Fixture f;
    const Outcome o = execute(*f.root, c.args);
    EXPECT_EQ(o.status, 1) << c.error;
    EXPECT_EQ(o.out, "") << c.error;
    // Compares the first line of the error output alone; the usage that follows is checked
    // separately.
    EXPECT_EQ(o.err.substr(0, o.err.find('\n')), "Error: " + c.error);
    EXPECT_NE(o.err.find("\nUsage:\n  tool "), std::string::npos) << o.err;
  }
}

TEST(CommandTest, HelpAndGroups) {
  Fixture f;
  // --help wins over a broken argument rule and does not run the command.
  Outcome o = execute(*f.root, {"find", "-h"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(f.runs, 0);
  // The fixture sets no long help, so the text before the first blank line is the short one.
  EXPECT_EQ(o.out.substr(0, o.out.find("\n\n")), "find things");
  EXPECT_NE(o.out.find("  tool find <query> [flags]\n"), std::string::npos) << o.out;
  // The spacing is part of the check: usage texts start three spaces after the longest entry,
  // "--ratio float32" with 15 characters, so "--top-k int32" with 13 gets five spaces.
  EXPECT_NE(o.out.find("  -k, --top-k int32     results (default 10)\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("      --ratio float32   ratio (default -1)\n"), std::string::npos) << o.out;

  // A group without an action prints its help and succeeds, unlike "group nope", which is an
  // error.
  o = execute(*f.root, {"group"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("Available Commands:\n  sub   a sub\n"), std::string::npos) << o.out;
  o = execute(*f.root, {});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("  tool [command]\n"), std::string::npos) << o.out;
}

// The real tree: argument rules refuse before any command runs, so none of
// these reaches for a daemon.
TEST(CommandTest, ArgumentRulesOfTheRealTree) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::string use;
  };
  // A surplus word on validate is reported as an unknown command, not as a wrong count. The last
  // case breaks a flag value while its argument count is fine.
  const Case cases[] = {
      {{"ps", "a", "b"}, "accepts at most 1 arg(s), received 2", "zorvel ps [server]"},
      {{"tools", "a", "b"}, "accepts at most 1 arg(s), received 2", "zorvel tools [server]"},
      {{"logs", "a", "b"}, "accepts at most 1 arg(s), received 2", "zorvel logs [server]"},
      {{"search"}, "accepts 1 arg(s), received 0", "zorvel search <query>"},
      {{"search", "a", "b"}, "accepts 1 arg(s), received 2", "zorvel search <query>"},
      {{"graph", "neighbors"}, "accepts 1 arg(s), received 0", "zorvel graph neighbors [tool]"},
      {{"ask"}, "requires at least 1 arg(s), only received 0", "zorvel ask <query>"},
      {{"exec"}, "requires at least 1 arg(s), only received 0", "zorvel exec <tool> [args]"},
      {{"config", "set"}, "requires at least 1 arg(s), only received 0",
       "zorvel config set <key>=<value>..."},
      {{"validate", "extra"}, "unknown command \"extra\" for \"zorvel validate\"", "zorvel validate"},
      {{"ask", "q", "-k", "x"}, "invalid argument \"x\" for \"-k, --top-k\" flag: invalid syntax",
       "zorvel ask <query>"},
  };
  for (const auto& c : cases) {
    auto root = NewRootCommand();
    const Outcome o = execute(*root, c.args);
    EXPECT_EQ(o.status, 1) << c.error;
    EXPECT_EQ(o.out, "") << c.error;
    EXPECT_EQ(o.err.substr(0, o.err.find('\n')), "Error: " + c.error);
    EXPECT_NE(o.err.find("Usage:\n  " + c.use + " [flags]\n"), std::string::npos) << o.err;
  }
}

TEST(CommandTest, RealTreeHelpAndHiddenRun) {
  auto root = NewRootCommand();
  Outcome o = execute(*root, {"daemon", "--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("  start    Start daemon in background\n"), std::string::npos) << o.out;
  // The trailing space matters: it matches the name as a listed command and not longer words such
  // as "running".
  EXPECT_EQ(o.out.find("run "), std::string::npos) << "run is hidden:\n" << o.out;

  o = execute(*root, {"help", "search"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("      --semantic float32    semantic ratio (0=keyword, 1=vector) (default -1)\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("  -k, --top-k int32         number of results to return (default 10)\n"),
            std::string::npos)
      << o.out;

  o = execute(*root, {"config", "set", "--help"});
  for (const char* key : {"daemon.auto_stop_after_init", "gateway.bind", "gateway.cors",
                          "gateway.enabled", "llm.api_key", "llm.enabled", "llm.base_url",
                          "llm.model"}) {
    EXPECT_NE(o.out.find(key), std::string::npos) << key;
  }
  // The key itself has to be listed, as the loop above checks; what must not appear is an
  // assignment giving it a value.
  EXPECT_EQ(o.out.find("llm.api_key="), std::string::npos) << "no sample API key";
  EXPECT_EQ(o.out.find("sk-"), std::string::npos) << "no sample API key";
}

TEST(CommandTest, Completion) {
  auto root = NewRootCommand();
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> want;
  };
  // Candidates come in tree order, not sorted: show precedes set. In the "--config x.yml gr" case
  // the file name is skipped as the option's value, so "gr" still completes at the root. With "--"
  // the order is --help, the command's own flags, then inherited ones. After the positional
  // "server" nothing is offered.
  const Case cases[] = {
      {{"con"}, {"config"}},
      {{"config", "s"}, {"show", "set"}},
      {{"daemon", "r"}, {}},  // run is hidden
      {{"--config", "x.yml", "gr"}, {"graph"}},
      {{"ps", "--j"}, {"--json"}},
      {{"ps", "--v"}, {"--verbose"}},
      {{"search", "--"}, {"--help", "--top-k", "--json", "--semantic", "--threshold", "--config",
                          "--verbose"}},
      {{"ps", "server", ""}, {}},
  };
  for (const auto& c : cases) {
    // The label reads the last word, so no case may have an empty word list.
    EXPECT_EQ(Complete(*root, c.words), c.want) << c.words.back();
  }
  const Outcome o = execute(*root, {"completion", "bash"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("complete -o default -F _zorvel_complete zorvel"), std::string::npos) << o.out;
  for (const char* shell : {"zsh", "fish"}) {
    const Outcome s = execute(*root, {"completion", shell});
    EXPECT_EQ(s.status, 0);
    EXPECT_NE(s.out.find("__complete"), std::string::npos) << shell;
    EXPECT_NE(s.out.find("zorvel"), std::string::npos) << shell;
  }
}

TEST(ConfigSetTest, ParseUpdates) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // compact JSON, or the error text
  };
  // Values split at the first "=", so "gateway.bind=:1=2" keeps ":1=2", and names at the first
  // ".", so "a.b.c" is key "b.c" in section "a". Just lowercase true and false become booleans;
  // "True" and "1" stay strings. Between "llm=x" and "llm.model=y" the later one wins, whether it
  // is text or a section. One malformed argument fails the whole call, even after a good one.
  const Case cases[] = {
      {{"llm.enabled=true", "llm.model=m"}, R"({"llm":{"enabled":true,"model":"m"}})"},
      {{"gateway.cors=false", "gateway.bind=:1=2"}, R"({"gateway":{"bind":":1=2","cors":false}})"},
      {{"x.y=True", "x.z=1", "x.w=yes"}, R"({"x":{"w":"yes","y":"True","z":"1"}})"},
      {{"llm.api_key="}, R"({"llm":{"api_key":""}})"},
      {{"version=2"}, R"({"version":"2"})"},
      {{"a.b.c=1"}, R"({"a":{"b.c":"1"}})"},
      {{"llm.model=a", "llm.model=b"}, R"({"llm":{"model":"b"}})"},
      {{"llm=x", "llm.model=y"}, R"({"llm":{"model":"y"}})"},
      {{"llm.model=y", "llm=x"}, R"({"llm":"x"})"},
      {{"llm.model=y", "broken"}, "invalid format: broken (expected key=value)"},
  };
  for (const auto& c : cases) {
    auto got = ParseConfigUpdates(c.args);
    // Success and failure share one expected column: the result is rendered as compact JSON, or
    // else as its error text. The expected JSON has its keys in ascending order, whatever the
    // argument order.
    EXPECT_EQ(got ? base::CompactJSON(*got) : got.error().Text(), c.want) << c.args[0];
  }
}

}  // namespace
}  // namespace zorvel::cmd
