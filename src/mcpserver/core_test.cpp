/*
 * Feeds JSON-RPC text to Core through HandleText and compares the answers, with an in-memory
 * Backend standing where the daemon would be. A request goes from Ask into Core, which turns names
 * and arguments into backend calls; the backend records these, so a test can check both what the
 * client sees and what reached the other side. Core holds the backend by reference, so the backend
 * is declared first and outlives it, and changing its catalogue between two messages changes what
 * the next read gives. The last tests check Core's static helpers, CancelToken and ParseSurface
 * without a backend.
 */
#include "mcpserver/core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace zorvel::mcpserver {
namespace {

using base::Json;

// A backend with a fixed catalogue, recording the calls it gets. Tools
// named "fail" fail to be called; "broken" returns an isError result.
class TableBackend : public Backend {
 public:
  // Public so that a test can edit it between messages. GetCatalogue hands out a copy, so Core
  // sees an edit only when it reads again.
  Catalogue Cat;
  // Looked at by GetCatalogue alone; calls and searches still work while it is set.
  bool CatalogueFails = false;
  std::vector<std::string> Calls;  // "server.tool <arguments>"
  // Counts failed reads too, as it is raised before CatalogueFails is checked.
  int CatalogueReads = 0;
  std::vector<int> FindCounts;  // the count of each FindTools
  std::vector<bool> FindReranks;  // and whether it asked for the model's order
  int LoadRequests = 0;

  Result<Catalogue> GetCatalogue() override {
    ++CatalogueReads;
    if (CatalogueFails) return Fail(Error("failed to load MCP server configs: boom"));
    return Cat;
  }
  Result<Json> CallTool(const std::string& server, const std::string& tool, const Json& arguments,
                        CancelToken*) override {
    // Recorded before the "fail" check, so a call that then fails is in the list as well. The
    // entry is plain text such as files.broken {} and can be compared as one string.
    Calls.push_back(server + "." + tool + " " + base::CompactJSON(arguments));
    // An error here means the tool was never run, which Core answers with a JSON-RPC error.
    // "broken" below did run, so it comes back as a normal result with isError true.
    if (tool == "fail") return Fail(Error("failed to start server " + server + ": exit 3"));
    Json out = Json::parse(R"({"content": [{"type": "text", "text": "ok"}], "isError": false})");
    if (tool == "broken") out["isError"] = true;
    return out;
  }
  // Ignores count and gives the whole catalogue in its own order, so a shorter answer to the
  // client proves that Core does the trimming. The query matters only when it is "nothing", which
  // fails before anything is recorded.
  Result<Json> FindTools(const std::string& query, int count, bool rerank) override {
    if (query == "nothing") return Fail(Error("RPC error -32601: method not found"));
    Json results = Json::array();
    for (const auto& t : Cat.Tools) {
      // The nested pairs build a JSON object. "definition" is null for a tool without a Tool
      // object, and Core must then build the entry from description and inputSchema.
      results.push_back({{"name", t.Server + "." + t.Name},
                         {"server", t.Server},
                         {"tool", t.Name},
                         {"description", t.Description},
                         {"inputSchema", t.InputSchema},
                         {"definition", t.Tool},
                         {"score", 1.0}});
    }
    FindCounts.push_back(count);
    FindReranks.push_back(rerank);
    return Json{{"results", results}};
  }
  // Only counts; no tools are added, so the catalogue stays as the test set it.
  void LoadUncached() override { ++LoadRequests; }
};

// Tests refer to these tools by position, so keep the order and add new ones at the end; several
// also expect exactly four. Tool stays null and Blocked false, as neither is given. "my.srv" and
// "get weather" hold a dot and a space, which a mapped name cannot keep, and their tool has
// neither description nor schema.
TableBackend Fixture() {
  TableBackend b;
  b.Cat.Version = 4;
  b.Cat.Tools = {
      {"files", "read_file", "Read a file",
       Json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})")},
      {"my.srv", "get weather", "", nullptr},
      {"files", "broken", "Always fails", Json::parse(R"({"type":"object"})")},
      {"down", "fail", "Its server cannot start", Json::parse(R"({"type":"object"})")},
  };
  return b;
}

// A missing answer becomes a plain string, so reading a member of it fails the test with an
// exception instead of dereferencing an empty optional. Tests that expect no answer call
// HandleText directly.
Json Ask(Core& core, const std::string& text) {
  auto out = core.HandleText(text);
  return out ? *out : Json("<no answer>");
}

TEST(McpCoreTest, Initialize) {
  struct Case {
    std::string asked;
    std::string agreed;
  };
  // The first four are the accepted versions and come back unchanged. 1999-01-01 is not among
  // them, so the client is offered the newest, 2025-11-25.
  for (const Case& c : std::vector<Case>{{"2025-11-25", "2025-11-25"},
                                         {"2025-06-18", "2025-06-18"},
                                         {"2025-03-26", "2025-03-26"},
                                         {"2024-11-05", "2024-11-05"},
                                         {"1999-01-01", "2025-11-25"}}) {
    // A new Core for each version, because the agreed one is kept in it and read back through
    // ProtocolVersion.
    TableBackend b = Fixture();
    Core core(b, Surface::kAll, "1.2.3");
    const Json a =
        Ask(core, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
                      c.asked + R"(","capabilities":{},"clientInfo":{"name":"t","version":"0"}}})");
    EXPECT_EQ(a["result"]["protocolVersion"], c.agreed) << a;
    EXPECT_EQ(a["result"]["capabilities"]["tools"]["listChanged"], true);
    EXPECT_EQ(a["result"]["serverInfo"]["name"], "zorvel");
    EXPECT_EQ(a["result"]["serverInfo"]["version"], "1.2.3");
    EXPECT_EQ(core.ProtocolVersion(), c.agreed);
  }
}

// Whole answers to single messages, on the all surface.
TEST(McpCoreTest, MessagesAndAnswers) {
  struct Case {
    std::string name, in, want;  // want "" : no answer
  };
  // Ids come back with their own type ("p1" stays a string), and are null when the message is not
  // an object. Notifications get no answer even when their method is unknown. resources/list is an
  // unknown method here because TableBackend leaves ServesOffers at false.
  const std::vector<Case> cases = {
      {"ping", R"({"jsonrpc":"2.0","id":"p1","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"p1","result":{}})"},
      {"initialized", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {"cancelled",
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})", ""},
      {"unknown notification", R"({"jsonrpc":"2.0","method":"notifications/whatever"})", ""},
      {"a response", R"({"jsonrpc":"2.0","id":5,"result":{}})", ""},
      {"unknown method", R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found: resources/list"}})"},
      {"parse error", R"({"jsonrpc":"2.0",)", ""},  // checked by code below
      {"not an object", R"([1,2])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: expected one JSON-RPC object"}})"},
      {"wrong version", R"({"jsonrpc":"1.0","id":7,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Invalid Request: not a JSON-RPC 2.0 request"}})"},
      {"call of an unknown tool",
       R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"nope__x"}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"Unknown tool: nope__x"}})"},
      {"call by full name on the all surface",
       R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"files.read_file"}})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"Unknown tool: files.read_file"}})"},
      {"call without a name", R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{}})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"Invalid params: name is required"}})"},
      {"arguments not an object",
       R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"files__read_file","arguments":[1]}})",
       R"({"jsonrpc":"2.0","id":11,"error":{"code":-32602,"message":"Invalid params: arguments must be an object"}})"},
      {"a server that fails to start",
       R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"down__fail"}})",
       R"({"jsonrpc":"2.0","id":12,"error":{"code":-32603,"message":"failed to start server down: exit 3"}})"},
      {"an error result stays a result",
       R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"files__broken"}})",
       R"({"jsonrpc":"2.0","id":13,"result":{"content":[{"type":"text","text":"ok"}],"isError":true}})"},
      {"a call",
       R"({"jsonrpc":"2.0","id":14,"method":"tools/call","params":{"name":"my_srv__get_weather","arguments":{"city":"Oslo"}}})",
       R"({"jsonrpc":"2.0","id":14,"result":{"content":[{"type":"text","text":"ok"}],"isError":false}})"},
  };
  for (const auto& c : cases) {
    // Nothing is shared between cases, so no tools/call here follows a tools/list: Core has to
    // fetch the catalogue by itself to know the name.
    TableBackend b = Fixture();
    Core core(b, Surface::kAll, "1");
    auto out = core.HandleText(c.in);
    // Must come before the check for an empty want: this case has one too, yet it does expect an
    // answer. Only the code and the null id are compared, leaving the message text free.
    if (c.name == "parse error") {
      ASSERT_TRUE(out);
      EXPECT_EQ((*out)["error"]["code"], kParseError);
      EXPECT_TRUE((*out)["id"].is_null());
      continue;
    }
    if (c.want.empty()) {
      // The streamed text is evaluated only when the check fails, that is when out holds a value,
      // so *out is never read from an empty optional.
      EXPECT_FALSE(out) << c.name << ": " << *out;
      continue;
    }
    ASSERT_TRUE(out) << c.name;
    // Passing both sides through CompactJSON makes the spacing of want irrelevant.
    EXPECT_EQ(base::CompactJSON(*out), base::CompactJSON(Json::parse(c.want))) << c.name;
  }
}

TEST(McpCoreTest, ListAllAndCallByMappedName) {
  TableBackend b = Fixture();
  Core core(b, Surface::kAll, "1");
  const Json list = Ask(core, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  // Refers into list, which has to stay alive as long as tools is used.
  const Json& tools = list["result"]["tools"];
  ASSERT_EQ(tools.size(), 4u) << list;
  EXPECT_EQ(tools[0]["name"], "files__read_file");
  EXPECT_EQ(tools[0]["description"], "Read a file");
  EXPECT_EQ(tools[0]["inputSchema"], b.Cat.Tools[0].InputSchema);
  // No description given: none listed; no schema: an empty object schema.
  EXPECT_EQ(tools[1]["name"], "my_srv__get_weather");
  EXPECT_FALSE(tools[1].contains("description"));
  EXPECT_EQ(tools[1]["inputSchema"], Json::parse(R"({"type":"object"})"));

  // The backend must get the real server and tool names, not the mapped one, and the arguments
  // unchanged.
  Ask(core,
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"files__read_file","arguments":{"path":"/x"}}})");
  ASSERT_EQ(b.Calls.size(), 1u);
  EXPECT_EQ(b.Calls[0], R"(files.read_file {"path":"/x"})");
}

// A Tool object is listed whole, every member as its server gave it, only
// its name mapped (and an input schema supplied when it has none); the
// first listing asks the backend once to load what it has not seen.
TEST(McpCoreTest, ToolsListedWhole) {
  TableBackend b = Fixture();
  // Holds an unknown member (x-new), a nested null and an array inside _meta, so the comparison
  // fails if Core filters or rebuilds the object from the members it knows.
  const Json whole = Json::parse(R"({
    "name": "get weather", "title": "Weather", "description": "Weather now",
    "inputSchema": {"type": "object", "properties": {"city": {"type": "string"}}},
    "outputSchema": {"type": "object", "properties": {"t": {"type": "number"}}},
    "annotations": {"readOnlyHint": true}, "icons": [{"src": "https://x/i.png"}],
    "execution": {"taskSupport": "optional"}, "_meta": {"k": [1]}, "x-new": {"y": null}})");
  // The fixture gives this tool an empty description and a null schema, so the texts expected
  // below can come only from the Tool object.
  b.Cat.Tools[1].Tool = whole;
  b.Cat.Tools[2].Tool = Json::parse(R"({"name": "broken", "description": "Always fails"})");
  Core core(b, Surface::kAll, "1");
  // The second round shows that listing again gives the same objects and does not ask for another
  // load.
  for (int i = 1; i <= 2; ++i) {
    const Json list = Ask(core, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    const Json& tools = list["result"]["tools"];
    ASSERT_EQ(tools.size(), 4u) << list;
    Json want = whole;
    want["name"] = "my_srv__get_weather";
    EXPECT_EQ(tools[1], want);
    EXPECT_EQ(base::CompactJSON(tools[2]),
              R"({"name":"files__broken","description":"Always fails","inputSchema":{"type":"object"}})");
    // Without the Tool object (an older daemon): name, description, schema.
    EXPECT_EQ(base::CompactJSON(tools[0]),
              R"({"name":"files__read_file","description":"Read a file","inputSchema":{"type":"object","properties":{"path":{"type":"string"}}}})");
  }
  EXPECT_EQ(b.LoadRequests, 1);

  // find_tools gives the same whole objects under their full names.
  Core discover(b, Surface::kDiscover, "1");
  // Unlike the all surface, discover declares tools without listChanged. The empty params also
  // show that initialize works without a protocolVersion.
  const Json init = Ask(discover, R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
  EXPECT_EQ(base::CompactJSON(init["result"]["capabilities"]), R"({"tools":{}})");
  Ask(discover, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(b.LoadRequests, 1);  // the discover list never changes: nothing to load for it
  const Json found = Ask(
      discover,
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"find_tools","arguments":{"query":"weather"}}})");
  Json want = whole;
  // A full name is server, dot and tool with nothing replaced, so the space stays.
  want["name"] = "my.srv.get weather";
  EXPECT_EQ(found["result"]["structuredContent"]["tools"][1], want) << found;
  // One request from each Core: the "only once" rule is kept per Core, not per backend.
  EXPECT_EQ(b.LoadRequests, 2);
}

// The backend's error text reaches the client word for word, under the internal error code.
TEST(McpCoreTest, CatalogueFailureIsAnError) {
  TableBackend b = Fixture();
  b.CatalogueFails = true;
  Core core(b, Surface::kAll, "1");
  const Json a = Ask(core, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(a["error"]["code"], kInternalError);
  EXPECT_EQ(a["error"]["message"], "failed to load MCP server configs: boom");
}

// A tool that appears after the last list is found by reading the
// catalogue again.
TEST(McpCoreTest, CallOfAToolNewerThanTheList) {
  TableBackend b = Fixture();
  Core core(b, Surface::kAll, "1");
  Ask(core, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  // Version stays 4, so it is the unknown name, not a version change, that makes Core read the
  // catalogue again.
  b.Cat.Tools.push_back({"late", "tool", "", nullptr});
  const Json a =
      Ask(core, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"late__tool"}})");
  EXPECT_EQ(a["result"]["isError"], false) << a;
  ASSERT_EQ(b.Calls.size(), 1u);
  // The request had no arguments member; the backend gets an empty object, not null.
  EXPECT_EQ(b.Calls[0], "late.tool {}");
}

TEST(McpCoreTest, DiscoverSurface) {
  TableBackend b = Fixture();
  Core core(b, Surface::kDiscover, "1");
  const Json list = Ask(core, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  const Json& tools = list["result"]["tools"];
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["name"], "find_tools");
  EXPECT_EQ(tools[0]["inputSchema"]["required"], Json::array({"query"}));
  EXPECT_EQ(tools[1]["name"], "call_tool");
  // The two tools are fixed, so listing them must not cost a catalogue read.
  EXPECT_EQ(b.CatalogueReads, 0);

  const Json found = Ask(
      core,
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"find_tools","arguments":{"query":"read a file","count":2}}})");
  const Json& st = found["result"]["structuredContent"]["tools"];
  // The backend returned all four tools; count 2 left the first two.
  ASSERT_EQ(st.size(), 2u) << found;
  EXPECT_EQ(st[0]["name"], "files.read_file");
  EXPECT_EQ(st[0]["inputSchema"], b.Cat.Tools[0].InputSchema);
  // The result is given twice: as structuredContent, and as the same JSON written out in the text
  // item.
  EXPECT_EQ(Json::parse(found["result"]["content"][0]["text"].get<std::string>()),
            found["result"]["structuredContent"]);

  struct Case {
    std::string name, arguments, want;
  };
  // call_tool takes a full name and a mapped one alike, but a catalogue tool called directly is
  // unknown on this surface. Failures of find_tools come back as results with isError true, while
  // a bad or missing name in call_tool gives a JSON-RPC error.
  const std::vector<Case> cases = {
      {"call_tool", R"({"name":"files.read_file","arguments":{"path":"a"}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"ok"}],"isError":false}})"},
      {"call_tool", R"({"name":"files__broken"})",
       R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"ok"}],"isError":true}})"},
      {"call_tool", R"({"name":"files.nope"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Unknown tool: files.nope"}})"},
      {"call_tool", R"({"arguments":{}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid params: call_tool needs a tool name"}})"},
      {"find_tools", R"({})",
       R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"find_tools needs a query"}],"isError":true}})"},
      {"find_tools", R"({"query":"nothing"})",
       R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"failed to find tools: RPC error -32601: method not found"}],"isError":true}})"},
      {"files__read_file", R"({})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Unknown tool: files__read_file"}})"},
  };
  // All cases run on the same Core and backend, in order, which the check of Calls after the loop
  // relies on. The arguments are pasted in as raw JSON, not as a quoted string.
  for (const auto& c : cases) {
    const Json a = Ask(core, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":")" +
                                 c.name + R"(","arguments":)" + c.arguments + "}}");
    EXPECT_EQ(base::CompactJSON(a), base::CompactJSON(Json::parse(c.want)))
        << c.name << " " << c.arguments;
  }
  // Only the first two cases reach a tool; the others stop before CallTool. The second was asked
  // for as files__broken and arrives under its real names.
  EXPECT_EQ(b.Calls,
            (std::vector<std::string>{R"(files.read_file {"path":"a"})", "files.broken {}"}));
}

// find_tools' count reaches the backend within 1..50 whatever number the
// client sent: out-of-range ones give the nearest end, never a wrapped int.
TEST(McpCoreTest, FindToolsCountIsClamped) {
  struct Case {
    std::string count;  // JSON text, "" for none
    int want;
  };
  // Fractions are cut, so 2.5 gives 2, and 0.5 becomes 0 and is raised to 1. 3000000000 squeezed
  // into a 32-bit int would turn negative and end as 1 instead of 50; 18446744073709551615 read as
  // a signed 64-bit number would be -1, with the same wrong end. Values that are not numbers, the
  // string "5" included, count as absent and give the default of 10.
  const std::vector<Case> cases = {
      {"", 10},           {"3", 3},           {"2.5", 2},
      {"0", 1},           {"0.5", 1},         {"-3", 1},
      {"50", 50},         {"51", 50},         {"2147483647", 50},
      {"2147483648", 50}, {"3000000000", 50}, {"1e10", 50},
      {"-1e10", 1},       {"-2147483649", 1}, {"18446744073709551615", 50},
      {"1e300", 50},      {"-1e300", 1},      {"\"5\"", 10},
      {"true", 10},       {"null", 10},
  };
  for (const auto& c : cases) {
    TableBackend b = Fixture();
    Core core(b, Surface::kDiscover, "1");
    // An empty case leaves the member out altogether, which is different from the null case.
    const std::string count = c.count.empty() ? "" : R"(,"count":)" + c.count;
    const Json a = Ask(
        core,
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"find_tools","arguments":{"query":"q")" +
            count + "}}}");
    // Stops the test here if no search was made, since the next line reads element 0.
    ASSERT_EQ(b.FindCounts.size(), 1u) << c.count << " " << a;
    EXPECT_EQ(b.FindCounts[0], c.want) << c.count;
    // The answer holds at most that many of the backend's four hits.
    EXPECT_EQ(a["result"]["structuredContent"]["tools"].size(),
              static_cast<std::size_t>(std::min(c.want, 4)))
        << c.count;
  }
  // "rerank" reaches the daemon only as a true boolean.
  for (const auto& [arg, want] : std::vector<std::pair<std::string, bool>>{
           {"", false}, {R"(,"rerank":true)", true}, {R"(,"rerank":false)", false},
           {R"(,"rerank":"yes")", false}, {R"(,"rerank":1)", false}}) {
    // A new backend for each case keeps FindReranks at one entry.
    TableBackend b = Fixture();
    Core core(b, Surface::kDiscover, "1");
    Ask(core,
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"find_tools","arguments":{"query":"q")" +
            arg + "}}}");
    ASSERT_EQ(b.FindReranks.size(), 1u) << arg;
    EXPECT_EQ(b.FindReranks[0], want) << arg;
  }
}

TEST(McpCoreTest, MessageClassification) {
  EXPECT_TRUE(Core::IsToolCall(Json::parse(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})")));
  EXPECT_FALSE(Core::IsToolCall(Json::parse(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")));
  // Without an id it is a notification, which gets no answer, so it does not count as a tool call.
  EXPECT_FALSE(Core::IsToolCall(Json::parse(R"({"jsonrpc":"2.0","method":"tools/call"})")));
  // The id is returned as JSON, so a string id can be matched against a request without confusing
  // "1" with 1.
  EXPECT_EQ(
      Core::CancelledRequest(Json::parse(
          R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"a","reason":"x"}})")),
      Json("a"));
  // Missing params give nullopt rather than an exception.
  EXPECT_FALSE(Core::CancelledRequest(
      Json::parse(R"({"jsonrpc":"2.0","method":"notifications/cancelled"})")));
  EXPECT_FALSE(Core::CancelledRequest(Json::parse(R"({"jsonrpc":"2.0","id":1,"method":"ping"})")));
}

TEST(McpCoreTest, CancelTokenRunsTheHookOnce) {
  // Shared by the three tokens, so the expected values add up: 1 after early, 2 after late, and
  // still 2 after cleared.
  int runs = 0;
  CancelToken early;
  early.Fire();
  early.OnCancel([&] { ++runs; });  // already fired: runs at once
  EXPECT_EQ(runs, 1);
  CancelToken late;
  late.OnCancel([&] { ++runs; });
  late.Fire();
  // A second Fire must not run the hook again.
  late.Fire();
  EXPECT_EQ(runs, 2);
  CancelToken cleared;
  cleared.OnCancel([&] { ++runs; });
  cleared.Clear();
  cleared.Fire();
  EXPECT_EQ(runs, 2);
  // Clear drops the hook but not the state: a later Fire is still remembered.
  EXPECT_TRUE(cleared.Fired());
}

TEST(McpCoreTest, Surfaces) {
  EXPECT_EQ(ParseSurface("all"), Surface::kAll);
  EXPECT_EQ(ParseSurface("discover"), Surface::kDiscover);
  auto bad = ParseSurface("some");
  // Has to stop the test on failure, because error() may be read only when the result holds no
  // value.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid surface \"some\" (want all or discover)");
}

}  // namespace
}  // namespace zorvel::mcpserver
