/*
 * Checks the server definitions from pure functions up to real files: classification, decoding and
 * its error texts, log names, then loading, editing and saving. Most tests walk a table of cases
 * and name the current one with SCOPED_TRACE. The file tests share a fixture that redirects HOME
 * and the working directory into temporary directories and pins the umask, so default paths, "~"
 * and file modes come out the same on each machine. Error texts are largely compared in full,
 * which makes their wording part of what is tested.
 */
#include "config/servers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/json.h"
#include "config/settings.h"
#include "support/test_support.h"

namespace zorvel::config {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Covers how Type, Command and URL combine. A URL without a command makes an HTTP server even
// under "stdio" or "sse", and "http" stays HTTP without a URL but then fails validation. With both
// a command and a URL, the type decides.
TEST(ServerConfigTest, ClassifyAndValidate) {
  struct Case {
    std::string type, command, url;
    bool http, stdio;
    std::string err;  // empty: valid
  } cases[] = {
      {"http", "", "http://h/mcp", true, false, ""},
      {"http", "srv", "http://h/mcp", true, false, ""},
      {"http", "srv", "", true, false, "HTTP server requires 'url' field"},
      {"http", "", "", true, false, "HTTP server requires 'url' field"},
      {"", "srv", "", false, true, ""},
      {"stdio", "srv", "http://h/mcp", false, true, ""},
      {"", "", "http://h/mcp", true, false, ""},
      {"stdio", "", "http://h/mcp", true, false, ""},
      {"", "", "", false, true, "stdio server requires 'command' field"},
      {"stdio", "", "", false, true, "stdio server requires 'command' field"},
      {"sse", "", "http://h/sse", true, false, ""},
      {"sse", "srv", "http://h/sse", false, false,
       "invalid server type: sse (must be 'stdio' or 'http')"},
      {"sse", "", "", false, false, "invalid server type: sse (must be 'stdio' or 'http')"},
      {"HTTP", "", "", false, false, "invalid server type: HTTP (must be 'stdio' or 'http')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("type=" + c.type + " command=" + c.command + " url=" + c.url);
    ServerConfig s;
    s.Type = c.type;
    s.Command = c.command;
    s.URL = c.url;
    EXPECT_EQ(s.IsHTTP(), c.http);
    EXPECT_EQ(s.IsStdio(), c.stdio);
    // The two kinds exclude each other, yet need not cover everything: "sse" with a command is
    // neither, which is why the table lists both flags.
    EXPECT_FALSE(s.IsHTTP() && s.IsStdio());
    auto v = s.Validate();
    if (c.err.empty()) {
      EXPECT_TRUE(v) << v.error().Text();
    } else {
      // Stops here if validation passed, since there would be no error to read on the next line.
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Text(), c.err);
    }
  }
}

TEST(ParseMcpServersTest, Documents) {
  // The two expected servers are shared by the first three documents, which write the same content
  // in different ways. The empty third argument and the empty B come from null in some of them and
  // from "" in others, so both have to decode alike.
  ServerConfig fs;
  fs.Command = "npx";
  fs.Args = {"-y", "server-fs", ""};
  fs.Env = {{"A", "1"}, {"B", ""}};
  ServerConfig web;
  web.Type = "http";
  web.URL = "http://127.0.0.1:1/mcp";
  web.Headers = {{"Authorization", "Bearer x"}};
  struct Case {
    const char* name;
    const char* json;
    McpServersJson want;
  } cases[] = {
      {"plain keys",
       R"({"mcpServers":{"fs":{"command":"npx","args":["-y","server-fs",null],"env":{"A":"1","B":null}},
           "web":{"type":"http","url":"http://127.0.0.1:1/mcp","headers":{"Authorization":"Bearer x"}}}})",
       {{{"fs", fs}, {"web", web}}}},
      {"keys in any case, unknown keys ignored",
       R"({"MCPSERVERS":{"fs":{"Command":"npx","ARGS":["-y","server-fs",null],"eNv":{"A":"1","B":""},
           "disabled":true},
           "web":{"TYPE":"http","Url":"http://127.0.0.1:1/mcp","Headers":{"Authorization":"Bearer x"}}}})",
       {{{"fs", fs}, {"web", web}}}},
      {"null is absent",
       R"({"mcpServers":{"fs":{"command":"npx","args":["-y","server-fs",""],"env":{"A":"1","B":""},
           "type":null,"url":null,"headers":null},"web":{"type":"http","command":null,
           "url":"http://127.0.0.1:1/mcp","args":null,"env":null,"headers":{"Authorization":"Bearer x"}}}})",
       {{{"fs", fs}, {"web", web}}}},
      {"the later of two spellings wins",
       R"({"mcpServers":{"s":{"command":"a","COMMAND":"b"}}})",
       {{{"s", ServerConfig{.Command = "b"}}}}},
      {"no table", R"({"other":1})", {}},
      {"null table", R"({"mcpServers":null})", {}},
      {"null definition", R"({"mcpServers":{"s":null}})", {{{"s", ServerConfig{}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseMcpServers(c.json);
    ASSERT_TRUE(got) << got.error().Text();
    // Compares whole tables through the defaulted operator==, so a field set by mistake fails the
    // case as surely as a missing one.
    EXPECT_EQ(*got, c.want);
  }
}

// The expected texts pin the path in front of the message: the server, the key as the document
// spells it ("Env", not "env"), then an index such as [1] for a list or .K for a table. The last
// rows fail above any server, at the table and at the document itself.
TEST(ParseMcpServersTest, WrongKinds) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"mcpServers":{"fs":{"command":"x","args":5}}})",
       "server \"fs\": \"args\": cannot read number as an array of strings"},
      {R"({"mcpServers":{"fs":{"args":["a",7]}}})",
       "server \"fs\": \"args\"[1]: cannot read number as a string"},
      {R"({"mcpServers":{"fs":{"Env":{"K":true}}}})",
       "server \"fs\": \"Env\".K: cannot read boolean as a string"},
      {R"({"mcpServers":{"fs":{"command":["x"]}}})",
       "server \"fs\": \"command\": cannot read array as a string"},
      {R"({"mcpServers":{"fs":"npx"}})", "server \"fs\": cannot read string as an object"},
      {R"({"mcpServers":[]})", "\"mcpServers\": cannot read array as an object"},
      {R"([1])", "document: cannot read array as an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = ParseMcpServers(c.json);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // Text that ends too early fails in the parser, before any decoding. Just the failure is checked
  // here, not its wording.
  EXPECT_FALSE(ParseMcpServers("{\"mcpServers\":"));
}

TEST(ServerLogNameTest, NamesThatWouldLeaveTheirOwnLogFile) {
  // These stay within the log directory once ".log" is appended: "." becomes "..log" and ".."
  // becomes "...log", both plain file names, and "zorvel.log" becomes "zorvel.log.log", which is
  // not the daemon's log.
  for (const std::string& ok : std::vector<std::string>{
           "fs", "my-server_2", "a.b", ".", "..", "zorvel.log", "zorvel-2", "zorvelx", "logs"}) {
    EXPECT_TRUE(CheckServerLogName(ok)) << ok;
  }
  struct Case {
    std::string name;
    std::string error;
  };
  // The slash is looked for first, so "../logs/zorvel" is refused for it and not as a reserved
  // name. The last name is built with an explicit length, 10 characters plus the NUL plus "x"
  // making 12; without it the string would end at the NUL and the case would test "zorvel.log",
  // which is accepted.
  const Case cases[] = {
      {"zorvel", "server name \"zorvel\" is reserved: zorvel.log is the daemon's own log"},
      {"ZORVEL", "server name \"ZORVEL\" is reserved: zorvel.log is the daemon's own log"},
      {"Zorvel", "server name \"Zorvel\" is reserved: zorvel.log is the daemon's own log"},
      {"a/b", "server name \"a/b\" cannot name a log file: it holds \"/\""},
      {"../logs/zorvel", "server name \"../logs/zorvel\" cannot name a log file: it holds \"/\""},
      {"/tmp/x", "server name \"/tmp/x\" cannot name a log file: it holds \"/\""},
      {"../x", "server name \"../x\" cannot name a log file: it holds \"/\""},
      {std::string("zorvel.log\0x", 12),
       "server name \"zorvel.log\\x00x\" cannot name a log file: it holds a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = CheckServerLogName(c.name);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
  }
}

// A private working directory and home for the file tests.
class ServersFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string before setenv below, which may invalidate the pointer
    // getenv returned. The flag tells an unset HOME from an empty one, so that TearDown can put
    // back either.
    const char* old = std::getenv("HOME");
    had_home_ = old != nullptr;
    if (had_home_) old_home_ = old;
    old_cwd_ = std::filesystem::current_path().string();
    // With this umask a file created with mode 0644 keeps those bits, which SaveExactText relies
    // on.
    old_umask_ = ::umask(022);
    ::setenv("HOME", home_.path().c_str(), 1);
    // Relative paths, the default "./mcpserver.json" among them, now resolve inside work_.
    std::filesystem::current_path(work_.path());
  }
  void TearDown() override {
    // The working directory is left here, before the TempDir members are destroyed along with the
    // fixture.
    std::filesystem::current_path(old_cwd_);
    if (had_home_) {
      ::setenv("HOME", old_home_.c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    ::umask(old_umask_);
  }

  // Tests that need another mode overwrite it on the returned config.
  static ZorvelConfig local(const std::string& server_path) {
    ZorvelConfig cfg;
    cfg.Daemon.Mode = "local";
    cfg.Daemon.ServerPath = server_path;
    return cfg;
  }

  // Built with the fixture object, hence before SetUp asks for their paths.
  TempDir home_;
  TempDir work_;

 private:
  bool had_home_ = false;
  std::string old_home_;
  std::string old_cwd_;
  mode_t old_umask_ = 022;
};

constexpr const char* kOneServer = R"({"mcpServers":{"fs":{"command":"npx","args":["a"]}}})";

TEST_F(ServersFileTest, LoadLocalPaths) {
  // The same definition is placed in three spots, one for each rule: a directory, the default name
  // and the home directory. A case passes when its path leads to one of them.
  std::filesystem::create_directories(work_.path() + "/dir");
  WriteFile(work_.path() + "/dir/mcpserver.json", kOneServer);
  WriteFile(work_.path() + "/mcpserver.json", kOneServer);
  WriteFile(home_.path() + "/defs.json", kOneServer);
  struct Case {
    std::string server_path;
    std::string mode;
  } cases[] = {
      {"", "local"},                     // ./mcpserver.json
      {work_.path() + "/dir", "local"},  // a directory holds mcpserver.json
      {"dir", ""},                       // relative, any mode but "remote" is local
      {"~/defs.json", "Remote"},         // ~ expanded; the mode word is exact
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_path);
    auto cfg = local(c.server_path);
    // Replaces the "local" set by the helper. "Remote" with a capital letter must still read the
    // file, since just the exact word "remote" selects the fetch.
    cfg.Daemon.Mode = c.mode;
    auto got = LoadMcpServers(cfg);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->McpServers.size(), 1u);
    const ServerConfig& fs = got->McpServers.at("fs");
    EXPECT_TRUE(fs.IsStdio());
    EXPECT_FALSE(fs.IsHTTP());
    EXPECT_TRUE(fs.Validate());
  }
}

// The paths are relative so that the expected messages hold no temporary directory. "missing.json"
// fails at stat, "empty" passes it as a directory and fails when the file inside is opened, and
// "bad.json" is read but does not decode.
TEST_F(ServersFileTest, LoadLocalErrors) {
  std::filesystem::create_directories(work_.path() + "/empty");
  WriteFile(work_.path() + "/bad.json", R"({"mcpServers":{"fs":{"args":5}}})");
  struct Case {
    std::string server_path;
    std::string want;
  } cases[] = {
      {"missing.json", "server_path not found: stat missing.json: No such file or directory"},
      {"empty",
       "failed to read mcpserver.json: open empty/mcpserver.json: No such file or directory"},
      {"bad.json",
       "failed to parse mcpserver.json: server \"fs\": \"args\": cannot read number as an array of "
       "strings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_path);
    auto got = LoadMcpServers(local(c.server_path));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

// A definitions document nested exactly depth levels: three of its own and
// the rest in a member the reader ignores.
std::string deepDefinitions(int depth) {
  // The document, the server table and "fs" are the three levels already present. For depth 5,
  // inner is 2 and the value of "extra" is [[]], which gives 3 + 2 = 5. depth must be at least 3,
  // or the count goes negative.
  const int inner = depth - 3;
  return R"({"mcpServers":{"fs":{"command":"npx","extra":)" + std::string(inner, '[') +
         std::string(inner, ']') + "}}}";
}

TEST_F(ServersFileTest, NestingBeyondTheJSONBoundIsRefused) {
  // The bound itself must load and one level more must not, which catches an off-by-one in either
  // direction. The very deep file has to end in the same error, so the parser must give up at the
  // bound and not recurse to the bottom.
  WriteFile(work_.path() + "/ok.json", deepDefinitions(base::kMaxJSONDepth));
  WriteFile(work_.path() + "/deep.json", deepDefinitions(base::kMaxJSONDepth + 1));
  WriteFile(work_.path() + "/deeper.json", deepDefinitions(100000));
  const std::string refused = "failed to parse mcpserver.json: json: nesting depth exceeds " +
                              std::to_string(base::kMaxJSONDepth);
  struct Case {
    std::string file;
    std::string error;  // "" when it loads
  } cases[] = {{"ok.json", ""}, {"deep.json", refused}, {"deeper.json", refused}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto got = LoadMcpServers(local(c.file));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      // The deep member is unknown to the decoder, so "fs" loads as if it were not there.
      EXPECT_EQ(got->McpServers.at("fs").Command, "npx");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

// Inserted as b, a, c so that sorted output differs from insertion order. The values hold quotes,
// angle brackets and ampersands for the escaping, and c is an empty definition that must survive a
// save.
McpServersJson sampleDoc() {
  McpServersJson doc;
  ServerConfig b;
  b.Command = "run<&>";
  b.Args = {"--x", "a\"b"};
  b.Env = {{"Z", "1"}, {"A", "2"}};
  doc.McpServers["b"] = b;
  ServerConfig a;
  a.Type = "http";
  a.URL = "http://h/mcp?a=1&b=2";
  a.Headers = {{"X-Y", "<v>"}};
  doc.McpServers["a"] = a;
  doc.McpServers["c"] = ServerConfig{};
  return doc;
}

TEST_F(ServersFileTest, SaveExactText) {
  auto cfg = local(work_.path() + "/out.json");
  ASSERT_TRUE(SaveMcpServers(cfg, sampleDoc()));
  const std::string want = R"({
  "mcpServers": {
    "a": {
      "type": "http",
      "url": "http://h/mcp?a=1\u0026b=2",
      "headers": {
        "X-Y": "\u003cv\u003e"
      }
    },
    "b": {
      "command": "run\u003c\u0026\u003e",
      "args": [
        "--x",
        "a\"b"
      ],
      "env": {
        "A": "2",
        "Z": "1"
      }
    },
    "c": {}
  }
})";
  EXPECT_EQ(ReadFile(work_.path() + "/out.json"), want);
  struct stat st {};
  ASSERT_EQ(::stat((work_.path() + "/out.json").c_str(), &st), 0);
  // The file did not exist before, so this is the default mode and not one carried over.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // An empty table is still written out, as {}.
  EXPECT_EQ(EncodeMcpServers(McpServersJson{}), "{\n  \"mcpServers\": {}\n}");
}

TEST_F(ServersFileTest, SaveThenLoadRoundTrip) {
  // Saving over a longer file truncates it in place.
  WriteFile(work_.path() + "/mcpserver.json", std::string(4096, ' ') + "{}");
  auto cfg = local("");
  ASSERT_TRUE(SaveMcpServers(cfg, sampleDoc()));
  auto text = ReadFile(work_.path() + "/mcpserver.json");
  ASSERT_FALSE(text.empty());
  // The old content was 4098 bytes, more than the new text needs. A closing brace at the end shows
  // that the text was not followed by leftovers such as a newline.
  EXPECT_EQ(text.back(), '}');
  auto back = LoadMcpServers(cfg);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, sampleDoc());
}

TEST_F(ServersFileTest, DirectoryRuleForSaveAndPath) {
  // The directory has to exist before the calls below: the rule asks the file system, and a path
  // that is not a directory is returned as given.
  std::filesystem::create_directories(work_.path() + "/defs");
  // No such file exists at this point, and the path is returned all the same.
  EXPECT_EQ(GetConfigPath(local("")), "./mcpserver.json");
  EXPECT_EQ(GetConfigPath(local("~/x.json")), home_.path() + "/x.json");
  EXPECT_EQ(GetConfigPath(local(work_.path() + "/defs")), work_.path() + "/defs/mcpserver.json");
  ASSERT_TRUE(SaveMcpServers(local(work_.path() + "/defs"), sampleDoc()));
  auto back = LoadMcpServers(local(work_.path() + "/defs"));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, sampleDoc());
}

// An edit changes only the server it names: other top-level members, a
// server's members zorvel does not model and the order of keys are kept.
TEST_F(ServersFileTest, DocumentEditsKeepWhatZorvelDoesNotModel) {
  // The definition put by the create cases. Its type is empty, so none of the expected texts has a
  // "type" member for it.
  const ServerConfig y{.Command = "y", .Args = {"1"}};
  struct Case {
    const char* name;
    std::string before;
    std::string server;
    std::optional<ServerConfig> put;  // absent: remove
    std::string after;                // compact
  };
  // In the first update case "type" disappears because the new definition leaves it empty,
  // "Command" changes under its own spelling, and args, which had no member, goes to the end. The
  // env there is the same table as before in another order, so it keeps B before A. In the case
  // with two tables, the first is left alone because the loader reads the last.
  const Case cases[] = {
      {"create appends to the table",
       R"({"$schema":"s","mcpServers":{"b":{"command":"x","disabled":true}},"inputs":[1.5]})", "a",
       y,
       R"({"$schema":"s","mcpServers":{"b":{"command":"x","disabled":true},"a":{"command":"y","args":["1"]}},"inputs":[1.5]})"},
      {"create without a table", R"({"other":{"k":1}})", "a", y,
       R"({"other":{"k":1},"mcpServers":{"a":{"command":"y","args":["1"]}}})"},
      {"create in a null table", R"({"mcpServers":null,"z":1})", "a", y,
       R"({"mcpServers":{"a":{"command":"y","args":["1"]}},"z":1})"},
      {"create in a null document", "null", "a", y,
       R"({"mcpServers":{"a":{"command":"y","args":["1"]}}})"},
      {"update: changed members in place, omitted ones removed, unchanged and unknown ones kept",
       R"({"mcpServers":{"s":{"disabled":false,"Command":"old","timeout":5,"type":"stdio",)"
       R"("env":{"B":"2","A":"1"},"cwd":"/w"},"t":{"command":"t"}}})",
       "s", ServerConfig{.Command = "new", .Args = {"x"}, .Env = {{"A", "1"}, {"B", "2"}}},
       R"({"mcpServers":{"s":{"disabled":false,"Command":"new","timeout":5,"env":{"B":"2","A":"1"},"cwd":"/w","args":["x"]},"t":{"command":"t"}}})"},
      {"update: a second spelling goes",
       R"({"mcpServers":{"s":{"command":"a","x":1,"COMMAND":"b"}}})", "s",
       ServerConfig{.Command = "c"}, R"({"mcpServers":{"s":{"command":"c","x":1}}})"},
      {"update: headers compared by value",
       R"({"mcpServers":{"w":{"url":"u","headers":{"b":"1","a":"2"},"transport":"sse"}}})", "w",
       ServerConfig{.URL = "u2", .Headers = {{"a", "2"}, {"b", "1"}}},
       R"({"mcpServers":{"w":{"url":"u2","headers":{"b":"1","a":"2"},"transport":"sse"}}})"},
      {"update of a null definition", R"({"mcpServers":{"s":null,"t":{}}})", "s",
       ServerConfig{.Command = "c"}, R"({"mcpServers":{"s":{"command":"c"},"t":{}}})"},
      {"update of the table the loader reads",
       R"({"MCPSERVERS":{"s":{"command":"a"}},"mcpServers":{"s":{"command":"b","k":1}}})", "s",
       ServerConfig{.Command = "c"},
       R"({"MCPSERVERS":{"s":{"command":"a"}},"mcpServers":{"s":{"command":"c","k":1}}})"},
      {"delete", R"({"a":1,"mcpServers":{"x":{"command":"c","k":[]},"y":{"command":"d"}},"b":2})",
       "x", std::nullopt, R"({"a":1,"mcpServers":{"y":{"command":"d"}},"b":2})"},
  };
  const std::string path = work_.path() + "/mcpserver.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the file of the previous case, so the cases do not depend on each other.
    WriteFile(path, c.before);
    auto doc = LoadMcpServersDocument(local(path));
    ASSERT_TRUE(doc) << doc.error().Text();
    if (c.put) {
      doc->Put(c.server, *c.put);
    } else {
      ASSERT_TRUE(doc->Remove(c.server));
    }
    ASSERT_TRUE(SaveMcpServersDocument(local(path), *doc));
    const std::string text = ReadFile(path);
    auto written = base::ParseJSON(text);
    ASSERT_TRUE(written) << text;
    // The compact form still shows the order of the keys, so a moved member fails here, while the
    // layout is left to the next check.
    EXPECT_EQ(base::CompactJSON(*written), c.after);
    // Parsing the saved text and indenting it again must give the same bytes, which pins the
    // layout without spelling it out for each case.
    EXPECT_EQ(text, base::IndentJSON(*written));
    auto loaded = LoadMcpServers(local(path));
    ASSERT_TRUE(loaded) << loaded.error().Text();
    // Reading the file afresh must give what the edited document holds in memory; this is where an
    // edit that changed just one of Root and Decoded would show.
    EXPECT_EQ(*loaded, doc->Decoded);
  }

  // Nothing to remove, with or without a table; errors as the loader's.
  WriteFile(path, R"({"other":1})");
  auto doc = LoadMcpServersDocument(local(path));
  ASSERT_TRUE(doc);
  // Here there is no table at all, so none is found and nothing is erased. The next document has a
  // table but not the name, which takes the other way to false.
  EXPECT_FALSE(doc->Remove("x"));
  WriteFile(path, kOneServer);
  doc = LoadMcpServersDocument(local(path));
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->Remove("x"));
  // A failed removal leaves the servers that are there untouched.
  EXPECT_TRUE(doc->Has("fs"));
  WriteFile(path, R"({"mcpServers":{"fs":5}})");
  doc = LoadMcpServersDocument(local(path));
  // The definitions are decoded before a document is handed out, so a file with a bad entry cannot
  // be opened for editing.
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().Text(),
            "failed to parse mcpserver.json: server \"fs\": cannot read number as an object");
}

TEST_F(ServersFileTest, SaveErrors) {
  // Nothing has to listen at this address: the save is refused by mode before server_path is used.
  auto remote = local("http://127.0.0.1:1/x");
  remote.Daemon.Mode = "remote";
  auto st = SaveMcpServers(remote, sampleDoc());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "cannot save in remote mode");

  st = SaveMcpServers(local(work_.path() + "/no/such/dir.json"), sampleDoc());
  ASSERT_FALSE(st);
  // The message names the ".tmp" file because that is what the save opens first. With the parent
  // directory missing, the open fails and no rename is tried.
  EXPECT_EQ(st.error().Text(), "failed to write config: open " + work_.path() +
                                   "/no/such/dir.json.tmp: No such file or directory");
}

// A save replaces the file whole (a reader never sees half of it), keeps its
// permission bits, and writes through a symbolic link rather than over it.
TEST_F(ServersFileTest, SaveReplacesTheLinkedFileKeepingItsMode) {
  const std::string real = work_.path() + "/real.json";
  const std::string link = work_.path() + "/mcpserver.json";
  WriteFile(real, "{}");
  // Differs from the 0644 given to new files, so a save that ignored the old mode would be
  // noticed.
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  // The link text is relative and so counts from the link's own directory, which the save has to
  // respect when it looks for the target.
  ASSERT_EQ(::symlink("real.json", link.c_str()), 0);

  ASSERT_TRUE(SaveMcpServers(local(link), sampleDoc()));
  struct stat st {};
  // lstat looks at the link itself. Renaming over the unresolved path would have left a regular
  // file here and the old text in real.json.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(real), EncodeMcpServers(sampleDoc()));
  // The temporary file is made beside the target, not beside the link, so this is the name to look
  // for.
  EXPECT_FALSE(std::filesystem::exists(real + ".tmp"));
}

}  // namespace
}  // namespace zorvel::config
