/*
 * Pins down the profile rules with tables of cases, first for single globs, then for whole
 * profiles. The later tests cover the error texts of a failed lookup and the trip through the
 * settings file, where an absent list and an empty one must stay distinct. The tables report the
 * failing case through the streamed message, so one run shows all the mismatches.
 */
#include "config/profiles.h"

#include <gtest/gtest.h>

#include "config/settings.h"

namespace zorvel::config {
namespace {

// The pairs sit on the edges of the rules: a star matching nothing, a name with one character too
// many or too few, and a two-byte character against one "?" and two.
TEST(ProfilesTest, GlobOverTheFullName) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"fs.read_*", "fs.read_file", true},
      {"fs.read_*", "fs.read_", true},
      {"fs.read_*", "fs.write_file", false},
      {"fs.read_*", "xfs.read_file", false},  // anchored at both ends
      {"git.*", "git.log", true},
      {"git.*", "github.log", false},
      {"*", "any.thing.at.all", true},  // "*" crosses dots
      {"*.log", "git.sub.log", true},
      {"fs.?", "fs.a", true},
      {"fs.?", "fs.ab", false},
      {"fs.?", "fs.", false},
      {"fs.?", "fs.é", true},  // "?" is one character, not one byte
      {"fs.??", "fs.é", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"", "", true},
      {"", "x", false},
      {"**", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GlobMatch(c.pattern, c.text), c.want) << c.pattern << " vs " << c.text;
  }
  // Many stars against a long name that almost matches stay cheap.
  const std::string name(20000, 'a');
  // The name has no "b", so the match must fail, but a matcher that backtracks would first try a
  // huge number of ways to share the letters among the stars. Tracking a set of states does the
  // same work for each letter.
  EXPECT_FALSE(GlobMatch("*a*a*a*a*a*a*a*a*a*a*b", name));
}

// Four profiles are checked against both functions, so the tool answers and the server answers can
// be compared for the same rules.
TEST(ProfilesTest, ToolsAndServersAProfileShows) {
  Profile coding;
  coding.Servers = std::vector<std::string>{"fs", "git"};
  coding.Allow = std::vector<std::string>{"fs.read_*", "git.*"};
  coding.Deny = {"git.push"};
  Profile no_web;  // every server but web's tools
  no_web.Deny = {"web.*"};
  Profile only_allow;  // servers absent: those the globs can name
  only_allow.Allow = std::vector<std::string>{"fs.read_*", "*.search"};
  Profile nothing;
  // A present, empty list, unlike the absent one of no_web: it shows no server at all.
  nothing.Servers = std::vector<std::string>{};

  struct ToolCase {
    const Profile* p;
    const char* server;
    const char* tool;
    bool want;
  };
  const ToolCase tools[] = {
      {&coding, "fs", "read_file", true},   {&coding, "fs", "write_file", false},
      {&coding, "git", "log", true},        {&coding, "git", "push", false},  // deny wins
      {&coding, "web", "read_page", false}, {&no_web, "fs", "write_file", true},
      {&no_web, "web", "get", false},       {&only_allow, "fs", "read_x", true},
      {&only_allow, "web", "search", true}, {&only_allow, "web", "get", false},
      {&nothing, "fs", "read_file", false},
  };
  for (const auto& c : tools) {
    EXPECT_EQ(ProfileAllowsTool(*c.p, c.server, c.tool), c.want) << c.server << "." << c.tool;
  }

  struct ServerCase {
    const Profile* p;
    const char* server;
    bool want;
  };
  // "*.search" keeps git visible although no such tool is known here: its leading star survives
  // "git.", so some tool name could still match. The deny glob "web.*" covers every name, which
  // hides web as a server too.
  const ServerCase servers[] = {
      {&coding, "fs", true},      {&coding, "git", true},     {&coding, "web", false},
      {&no_web, "fs", true},      {&no_web, "web", false},     // every tool denied
      {&only_allow, "fs", true},  {&only_allow, "web", true},  // "*.search" may name one
      {&only_allow, "git", true}, {&nothing, "fs", false},
  };
  for (const auto& c : servers) {
    EXPECT_EQ(ProfileAllowsServer(*c.p, c.server), c.want) << c.server;
  }
  Profile fs_only;
  fs_only.Allow = std::vector<std::string>{"fs.*"};
  // "fs.*" loses its last state at the "g" of "git.". For "fsx." it gets past "fs" but then needs
  // a dot where the "x" stands.
  EXPECT_FALSE(ProfileAllowsServer(fs_only, "git"));
  EXPECT_FALSE(ProfileAllowsServer(fs_only, "fsx"));  // the dot ends the server's name
}

// Checks both forms of the message, with and without defined names. "cod" is only the start of a
// defined name and must not be taken for "coding".
TEST(ProfilesTest, LookupNamesTheDefinedProfiles) {
  Profiles none;
  EXPECT_EQ(LookupProfile(none, "x").error().Text(),
            "unknown profile \"x\" (no profiles are defined in the settings file)");
  Profiles some{{"coding", Profile{}}, {"research", Profile{}}};
  EXPECT_EQ(LookupProfile(some, "cod").error().Text(),
            "unknown profile \"cod\" (defined: coding, research)");
  EXPECT_TRUE(LookupProfile(some, "coding"));
}

// Reads four profiles, writes them out and reads them again. The samples cover a full profile, a
// key without a value, an empty list and a name that YAML would take for a boolean if it lost its
// quotes.
TEST(ProfilesTest, SettingsReadAndWriteThemBack) {
  const char* text = R"(version: "1"
profiles:
  coding:
    servers: [fs, git]
    allow: ["fs.read_*", "git.*"]
    deny: ["git.push"]
  everything:
  none:
    servers: []
  "true":
    allow: ["*"]
)";
  auto cfg = ParseZorvelConfig(text);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ASSERT_EQ(cfg->Profiles.size(), 4u);
  const Profile& coding = cfg->Profiles.at("coding");
  EXPECT_EQ(coding.Servers, (std::vector<std::string>{"fs", "git"}));
  EXPECT_EQ(coding.Allow, (std::vector<std::string>{"fs.read_*", "git.*"}));
  EXPECT_EQ(coding.Deny, (std::vector<std::string>{"git.push"}));
  // A key without a value gives the default profile, which restricts nothing.
  EXPECT_EQ(cfg->Profiles.at("everything"), Profile{});
  // The empty list must arrive as a present list. Read as absent, it would turn a profile that
  // shows nothing into one that shows everything.
  EXPECT_EQ(cfg->Profiles.at("none").Servers, std::vector<std::string>{});
  EXPECT_FALSE(cfg->Profiles.at("none").Allow);

  // The settings file is rewritten by `config set`: profiles must survive.
  const std::string encoded = EncodeZorvelConfig(*cfg);
  // The exact layout is compared: profiles in key order, absent lists left out, the unrestricted
  // profile as "{}", and "true" still quoted.
  EXPECT_NE(encoded.find("profiles:\n"
                         "    coding:\n"
                         "        servers: [\"fs\", \"git\"]\n"
                         "        allow: [\"fs.read_*\", \"git.*\"]\n"
                         "        deny: [\"git.push\"]\n"
                         "    everything: {}\n"
                         "    none:\n"
                         "        servers: []\n"
                         "    \"true\":\n"
                         "        allow: [\"*\"]\n"),
            std::string::npos)
      << encoded;
  auto again = ParseZorvelConfig(encoded);
  ASSERT_TRUE(again) << again.error().Text();
  // Comparing whole profiles also catches a list that changed between absent and empty on the way.
  EXPECT_EQ(again->Profiles, cfg->Profiles);
}

TEST(ProfilesTest, SettingsErrorsNameTheLineAndKey) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"profiles:\n  coding:\n    servers: fs\n",
       "line 3: profiles.coding.servers: cannot read \"fs\" as a list of texts"},
      {"profiles:\n  coding:\n    allow: [[a]]\n",
       "line 3: profiles.coding.allow: cannot read a sequence as a text"},
      {"profiles:\n  coding: [a]\n",
       "line 2: profiles.coding: cannot read a sequence as a mapping"},
      {"profiles: [a]\n", "line 1: profiles: cannot read a sequence as a mapping"},
      {"profiles:\n  \"a b\":\n    deny: [x]\n",
       "line 3: profiles.a b: invalid profile name (use letters, digits, \"-\", \"_\" and \".\")"},
  };
  for (const auto& c : cases) {
    auto cfg = ParseZorvelConfig(c.text);
    // Stops at a text that was accepted, since there would be no error to read.
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_EQ(cfg.error().Text(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace zorvel::config
