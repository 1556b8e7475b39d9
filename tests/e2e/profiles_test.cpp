// Profiles from the command line: `tools --profile` and `find --profile`
// show what a profile sees, an unknown profile is an error, `config show`
// lists the profiles, and a settings write-back keeps them.
#include <gtest/gtest.h>

#include "e2e/daemon_fixture.h"

namespace zorvel::testing {
namespace {

using base::Json;

const char kProfiles[] =
    "profiles:\n"
    "  coding:\n"
    "    servers: [fs, git]\n"
    "    allow: [\"fs.ech?\", \"git.*\"]\n"
    "    deny: [git.commit]\n"
    "  all: {}\n";

TEST(ProfilesCliTest, ToolsFindAndConfigShowTheProfiles) {
  DaemonFixture d;
  Json servers = Json::object();
  servers["fs"] = DaemonFixture::TestServer();
  servers["git"] =
      DaemonFixture::TestServer({"--no-builtins", "--tool", "log:shows the commit history",
                                 "--tool", "commit:records changes"});
  servers["web"] = DaemonFixture::TestServer();
  d.WriteSettings(DaemonFixture::Settings() + kProfiles);
  d.WriteServers(servers);
  ASSERT_TRUE(d.Start()) << d.Stderr();
  d.MustCall("load", R"({"servers":["fs","git","web"]})");  // cached, none running

  ASSERT_EQ(d.RunOnce({"tools", "--profile", "coding"}, "tools"), 0) << d.ErrorOutput("tools");
  EXPECT_EQ(d.Output("tools"),
            "TOOL     DESCRIPTION\n"
            "fs.echo  Returns its arguments as text\n"
            "git.log  shows the commit history\n");
  ASSERT_EQ(d.RunOnce({"tools", "git", "--profile", "coding", "--json"}, "git"), 0);
  auto git = base::ParseJSON(d.Output("git"));
  ASSERT_TRUE(git) << d.Output("git");
  ASSERT_EQ(git->size(), 1u) << *git;
  EXPECT_EQ((*git)[0]["name"], "git.log");
  // A profile that narrows nothing lists every tool.
  ASSERT_EQ(d.RunOnce({"tools", "--profile", "all"}, "all"), 0);
  EXPECT_NE(d.Output("all").find("web.echo"), std::string::npos) << d.Output("all");

  // The denied git.commit ranks first overall: the profile's best is found
  // all the same, not cut away with it.
  ASSERT_EQ(d.RunOnce({"find", "--profile", "coding", "--json", "-k", "1", "commit", "changes",
                       "history"},
                      "find"),
            0)
      << d.ErrorOutput("find");
  auto found = base::ParseJSON(d.Output("find"));
  ASSERT_TRUE(found) << d.Output("find");
  ASSERT_EQ(found->size(), 1u) << *found;
  EXPECT_EQ((*found)[0]["name"], "git.log");
  // Without the profile the denied tool ranks too.
  ASSERT_EQ(d.RunOnce({"find", "--json", "-k", "1", "commit", "changes", "history"}, "find-all"),
            0);
  EXPECT_NE(d.Output("find-all").find("git.commit"), std::string::npos) << d.Output("find-all");

  for (const auto& args : std::vector<std::vector<std::string>>{
           {"tools", "--profile", "nope"}, {"find", "--profile", "nope", "x"}}) {
    EXPECT_EQ(d.RunOnce(args, "nope"), 1) << args[0];
    EXPECT_EQ(d.ErrorOutput("nope").rfind(
                  "Error: RPC error -32000: unknown profile \"nope\" (defined: all, coding)\n", 0),
              0u)
        << d.ErrorOutput("nope");
  }

  ASSERT_EQ(d.RunOnce({"config", "show"}, "show"), 0);
  EXPECT_NE(d.Output("show").find("=== Profiles ===\n"
                                  "  all:     every tool\n"
                                  "  coding:  servers: fs, git; allow: fs.ech?, git.*; deny: "
                                  "git.commit\n"),
            std::string::npos)
      << d.Output("show");
  Json shown = d.MustCall("config.show");
  EXPECT_EQ(
      base::CompactJSON(shown["profiles"]),
      R"({"all":{},"coding":{"allow":["fs.ech?","git.*"],"deny":["git.commit"],"servers":["fs","git"]}})");

  // `config set` rewrites the settings file; the profiles stay in it.
  ASSERT_EQ(d.RunOnce({"config", "set", "gateway.cors=true"}, "set"), 0) << d.ErrorOutput("set");
  const std::string file = ReadFile(d.WorkDir() + "/zorvel.yml");
  EXPECT_NE(file.find("profiles:\n"
                      "    all: {}\n"
                      "    coding:\n"
                      "        servers: [\"fs\", \"git\"]\n"
                      "        allow: [\"fs.ech?\", \"git.*\"]\n"
                      "        deny: [\"git.commit\"]\n"),
            std::string::npos)
      << file;
}

}  // namespace
}  // namespace zorvel::testing
