/*
 * Feeds literal JSON to the renderers and compares the whole text they write, padding and line
 * feeds included, so a change in column width or wording shows up here. Most tests go through one
 * helper that runs a callback on a fresh string stream. Those that need two streams, or a returned
 * status, make their own and check output and error text separately. The tests share two constant
 * strings and a parser that dereferences its result unchecked, so the literals have to be
 * well-formed JSON. No daemon or terminal takes part.
 */
#include "cmd/render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "cmd/values.h"

namespace zorvel::cmd {
namespace {

using base::Json;

// Numbers arrive from the daemon as they were parsed; the renderers must
// treat 12 and 12.0 alike.
Json parse(const std::string& text) { return *base::ParseJSON(text); }

// Returns what the callback wrote. The stream is new for each call, so outputs can't run together.
// Callers pass lambdas returning void, which lets them use ASSERT_TRUE inside; a failed one leaves
// only the lambda, and the text written so far is still compared.
template <typename Fn>
std::string render(Fn fn) {
  std::ostringstream out;
  fn(out);
  return out.str();
}

// These sit on either side of the 60-byte tool limit: the first must come through whole, the
// second must be cut to 57 letters and three dots. The different letters keep them apart in a
// failure message.
const std::string k60(60, 'd');
const std::string k61(61, 'e');

// The limit counts bytes and includes the dots. A text no longer than the limit stays as it is; a
// longer one keeps at most limit minus 3 bytes, and the cut moves back rather than split a UTF-8
// character.
TEST(RenderTest, CutDescription) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string want;
  };
  // "é" is two bytes; at bytes 56-57 it straddles the 57-byte cut.
  const std::string straddle = std::string(56, 'a') + "é" + std::string(10, 'b');
  // In the straddling case 57 bytes would end inside the "é", so only the 56 letters before it
  // stay. With 55 letters the "é" fills bytes 55 and 56, ends exactly at the cut and is kept. The
  // last two rows test the search limit: 51 bytes become 47 plus dots, 50 stay.
  const Case cases[] = {
      {k60, 60, k60},
      {k61, 60, std::string(57, 'e') + "..."},
      {straddle, 60, std::string(56, 'a') + "..."},
      {std::string(55, 'a') + "é" + std::string(10, 'b'), 60, std::string(55, 'a') + "é..."},
      {std::string(51, 'x'), 50, std::string(47, 'x') + "..."},
      {std::string(50, 'x'), 50, std::string(50, 'x')},
  };
  // The input is streamed into the message because the loop gives failures no case name of their
  // own.
  for (const auto& c : cases) EXPECT_EQ(CutDescription(c.in, c.limit), c.want) << c.in;
}

TEST(RenderTest, PrintJSON) {
  const Json v = parse(R"({"b":[1,2.0,3.5],"a":"<x> & y","c":{"z":null,"y":true}})");
  EXPECT_EQ(render([&](auto& o) { printJSON(v, o); }),
            "{\n  \"a\": \"\\u003cx\\u003e \\u0026 y\",\n  \"b\": [\n    1,\n    2,\n    3.5\n  ],\n"
            "  \"c\": {\n    \"y\": true,\n    \"z\": null\n  }\n}\n");
  // A null value is still a document of its own, so it prints as a word and a line feed rather
  // than as nothing.
  EXPECT_EQ(render([&](auto& o) { printJSON(Json(), o); }), "null\n");
}

// Checks the defaults of the server table: an empty or absent type shows as stdio, an absent tool
// count as 0, and absent times as a dash. The closing line of the tool list takes its number from
// tool_count, not from the array: 12 reported less 5 listed gives 7 more.
TEST(RenderTest, PsTableAndToolLists) {
  std::string tools = "[";
  // Five tools cover three description cases: t0 is one byte too long and gets cut, t1 is empty
  // and must leave no trailing blanks after its name, and the rest are short. The comma goes
  // before each item but the first, which keeps the array valid.
  for (int i = 0; i < 5; ++i) {
    tools += std::string(i ? "," : "") + R"({"name":"t)" + std::to_string(i) + R"(","description":)" +
             (i == 0 ? "\"" + k61 + "\"" : i == 1 ? "\"\"" : "\"short\"") + "}";
  }
  tools += "]";
  const Json list = parse(R"([{"name":"fs","type":"","state":"running","tool_count":12.0,)"
                          R"("uptime":"1m30s","last_active":"5s ago","tools":)" + tools + R"(},)"
                          R"({"name":"unknown-server","state":"stopped"}])");
  EXPECT_EQ(render([&](auto& o) { printTable(list, o); }),
            "NAME            TYPE   STATE    TOOLS  UPTIME  LAST ACTIVE\n"
            "fs              stdio  running  12     1m30s   5s ago\n"
            "unknown-server  stdio  stopped  0      -       -\n"
            "\nfs tools:\n"
            "  t0                             " + std::string(57, 'e') + "...\n"
            "  t1\n"
            "  t2                             short\n"
            "  t3                             short\n"
            "  t4                             short\n"
            "  ... and 7 more tools (use -v to see all)\n");

  // A single status is a list of one; an absent result is null.
  const Json one = parse(R"({"name":"x","type":"http","state":"running","tool_count":2,"tools":[]})");
  // The empty tools array suppresses the list entirely, including the line about further tools,
  // although tool_count says 2.
  EXPECT_EQ(render([&](auto& o) { printTable(one, o); }),
            "NAME  TYPE  STATE    TOOLS  UPTIME  LAST ACTIVE\nx     http  running  2      -       -\n");
  EXPECT_EQ(render([&](auto& o) { printTable(Json(), o); }), "null\n");
  // A value that is neither a list nor an object has no table layout and falls back to JSON, hence
  // the quotes around the word.
  EXPECT_EQ(render([&](auto& o) { printTable(Json("odd"), o); }), "\"odd\"\n");
}

// One function serves two layouts, a tool list and a server catalogue, and picks between them by
// looking at the first element.
TEST(RenderTest, ToolsTable) {
  // A description of exactly 60 bytes is kept and one of 61 is cut. The bare string at the end of
  // the array gets no row and doesn't disturb the others.
  const Json tools = parse(R"([{"name":"fs.a","description":")" + k60 + R"("},)"
                           R"({"name":"fs.b","description":")" + k61 + R"("},"skipped"])");
  EXPECT_EQ(render([&](auto& o) { printToolsTable(tools, o); }),
            "TOOL  DESCRIPTION\nfs.a  " + k60 + "\nfs.b  " + std::string(57, 'e') + "...\n");

  const Json catalogue = parse(R"([{"name":"fs","type":"stdio","tool_count":3.0,"state":"running"},)"
                               R"({"name":"github","type":"http","tool_count":0,"state":"cached"}])");
  EXPECT_EQ(render([&](auto& o) { printToolsTable(catalogue, o); }),
            "SERVER  TYPE   TOOLS  STATE\nfs      stdio  3      running\ngithub  http   0      cached\n");
  // The catalogue layout needs "tool_count" on the first element.
  const Json mixed = parse(R"([{"name":"t","description":"d"},{"name":"s","tool_count":1}])");
  // The second element has a tool_count, but the layout is already settled by the first, so it
  // appears as a tool with an empty description. Its name is still padded to the column, which is
  // why the expected line ends in blanks.
  EXPECT_EQ(render([&](auto& o) { printToolsTable(mixed, o); }), "TOOL  DESCRIPTION\nt     d\ns     \n");

  EXPECT_EQ(render([&](auto& o) { printToolsTable(Json::array(), o); }), "No tools found.\n");
  EXPECT_EQ(render([&](auto& o) { printToolsTable(Json(), o); }), "No tools found.\n");
  // When the first element is not an object neither layout applies, and nothing is written, not
  // even for the object that follows. This differs from an empty or null list, which gets a
  // message.
  EXPECT_EQ(render([&](auto& o) { printToolsTable(parse(R"(["a",{"name":"b"}])"), o); }), "");
}

// Covers the order of the lines, the fallback type, and which defaults are shown.
TEST(RenderTest, FormatParameters) {
  // The 7 in the required list is not a name and must be passed over. The property "bad" is no
  // object and yields no line, and "any" has no type, so the word any stands in. The array default
  // of "flags" is left out, while number, string and boolean defaults are printed.
  const Json schema = parse(R"({"type":"object","required":["path",7],"properties":{
      "path":{"type":"string","description":"file to read"},
      "port":{"type":"integer","description":"port","default":8080},
      "ratio":{"type":"number","default":0.5},
      "mode":{"type":"string","description":"mode","default":"x"},
      "flags":{"type":"array","default":["a"]},
      "strict":{"type":"boolean","default":false},
      "any":{"description":"anything"},
      "bad":"not an object"}})");
  // Lines come in name order, not schema order. An absent description leaves its place empty, so
  // "ratio" has two blanks before its default.
  const std::vector<std::string> want = {
      "any (any, optional): anything",
      "flags (array, optional): ",
      "mode (string, optional): mode (default: x)",
      "path (string, required): file to read",
      "port (integer, optional): port (default: 8080)",
      "ratio (number, optional):  (default: 0.5)",
      "strict (boolean, optional):  (default: false)",
  };
  EXPECT_EQ(formatParameters(schema), want);
  // Properties of the wrong kind, or no schema at all, give an empty list instead of an error.
  EXPECT_TRUE(formatParameters(parse(R"({"properties":[]})")).empty());
  EXPECT_TRUE(formatParameters(Json()).empty());
}

// The verbose view prints the 61-byte description uncut. It also tells three schemas apart: null
// says that no information is available, an object without properties prints no parameter line,
// and an absent schema prints none either. A blank line separates tools but doesn't follow the
// last one.
TEST(RenderTest, ToolsVerbose) {
  const Json tools = parse(R"([
      {"name":"a","description":")" + k61 + R"(","inputSchema":{"properties":{"p":{"type":"string"}},"required":["p"]}},
      {"name":"b","description":"no schema info","inputSchema":null},
      {"name":"c","description":"no params","inputSchema":{"type":"object"}},
      {"name":"d"}])");
  EXPECT_EQ(render([&](auto& o) { printToolsVerbose(tools, o); }),
            "TOOL: a\nDESCRIPTION: " + k61 + "\nPARAMETERS:\n  - p (string, required): \n\n"
            "TOOL: b\nDESCRIPTION: no schema info\nPARAMETERS: No parameter information available\n\n"
            "TOOL: c\nDESCRIPTION: no params\n\n"
            "TOOL: d\nDESCRIPTION: \n");
}

// A server's hidden text reaches the terminal escaped, in every tool view,
// and the verbose view says why the tool needs a look.
TEST(RenderTest, ToolsShowHiddenTextEscapedAndFlagged) {
  // The hidden characters are spelled as raw UTF-8 bytes so that they can be seen in the source.
  const std::string raw = "Reads.\xe2\x80\x8b\x1b[2J\xe2\x80\xae";  // U+200B, ESC, U+202E
  const std::string shown = "Reads.\\u200b\\x1b[2J\\u202e";
  Json t = Json::object();
  t["name"] = "fs.read";
  // A carriage return could move the cursor back over text already printed, so the title has to be
  // escaped as well as the description.
  t["title"] = "T\r";
  t["description"] = raw;
  t["pin"] = "changed";
  t["suspicious"] = Json::array({"control characters", "zero-width characters"});
  t["inputSchema"] = parse(R"({"properties":{"p":{"type":"string","description":"x\u001b]0;owned\u0007"}}})");
  const Json tools = Json::array({t});
  EXPECT_EQ(render([&](auto& o) { printToolsVerbose(tools, o); }),
            "TOOL: fs.read\n"
            "PIN: changed since it was approved (zorvel pins diff fs.read)\n"
            "SUSPICIOUS: hidden text in the definition: control characters, zero-width characters\n"
            "TITLE: T\\x0d\n"
            "DESCRIPTION: " + shown + "\n"
            "PARAMETERS:\n  - p (string, optional): x\\x1b]0;owned\\x07\n");
  // The short table has no line for the pin state, so the mark is joined to the name and widens
  // the first column. The escaped description is below 60 bytes and therefore appears whole.
  EXPECT_EQ(render([&](auto& o) { printToolsTable(tools, o); }),
            "TOOL               DESCRIPTION\nfs.read [changed]  " + shown + "\n");
  // The same tool is put under a server to reach the tool list of the server table, which is a
  // separate path from the tools table.
  Json ps = parse(R"({"name":"fs","state":"running","tool_count":1})");
  ps["tools"] = tools;
  const std::string table = render([&](auto& o) { printTable(ps, o, true); });
  EXPECT_NE(table.find("fs.read [changed]"), std::string::npos) << table;
  EXPECT_NE(table.find(shown), std::string::npos) << table;
  // Finding the escaped form doesn't prove that the raw one is gone, so both outputs are searched
  // for it. The bytes e2 80 begin the encoding of U+200B as well as U+202E, so one search covers
  // both.
  for (const std::string& out : {table, render([&](auto& o) { printToolsVerbose(tools, o); })}) {
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(out.find("\xe2\x80"), std::string::npos);
  }
}

// Scores are rounded to two decimals, so 0.876 becomes 0.88 and the integer 1 becomes 1.00. The
// description is read from the nested "fields" object; the second result has none and ends in
// padding. Here the limit is 50, so 51 letters are cut to 47 and dots.
TEST(RenderTest, SearchTable) {
  const Json results = parse(R"([{"document_id":"fs.read_file","score":0.876,"fields":{"description":")" +
                             std::string(51, 'r') + R"("}},{"document_id":"gh.issue","score":1}])");
  EXPECT_EQ(render([&](auto& o) { printSearchTable(results, o); }),
            "TOOL          SCORE  DESCRIPTION\n"
            "fs.read_file  0.88   " + std::string(47, 'r') + "...\n"
            "gh.issue      1.00   \n");
  EXPECT_EQ(render([&](auto& o) { printSearchTable(Json::array(), o); }), "No tools found.\n");
}

// Both reports take the same result shape and differ in their wording. The loaded and failed
// tables each appear only when they have rows, and the blank line between them only when both do.
TEST(RenderTest, LoadAndRefresh) {
  const Json both = parse(R"({"loaded":{"fs":{"tool_count":3.0}},"failed":{"gh":"failed to start: boom"}})");
  EXPECT_EQ(render([&](auto& o) { printLoadResult(both, o); }),
            "LOADED  SERVER  TOOLS\n"
            "✓       fs      3\n"
            "\n"
            "FAILED  SERVER  ERROR\n"
            "✗       gh      failed to start: boom\n"
            "\nLoaded: 1, Failed: 1\n");
  // An empty "loaded" object prints no heading, but it still counts as 0 in the summary.
  const Json only_failed = parse(R"({"loaded":{},"failed":{"gh":"x"}})");
  EXPECT_EQ(render([&](auto& o) { printRefreshResult(only_failed, o); }),
            "FAILED  SERVER  ERROR\n✗       gh      x\n\nRefreshed: 0, Failed: 1\n");
  EXPECT_EQ(render([&](auto& o) { printRefreshResult(parse(R"({"loaded":{}})"), o); }),
            "No servers to refresh\n");
  EXPECT_EQ(render([&](auto& o) { printLoadResult(Json::object(), o); }), "No servers to load\n");
  // A result that is not an object can't be read as a load report and is shown as JSON, so its
  // content isn't lost.
  EXPECT_EQ(render([&](auto& o) { printLoadResult(parse("[1]"), o); }), "[\n  1\n]\n");
  // A count however written shows as a whole number, clamped, never wrapped.
  const std::vector<std::pair<std::string, std::string>> counts = {
      {"3", "3"},
      {"2.9", "2"},
      {"1e30", "9200000000000000000"},
      {"-1e30", "-9200000000000000000"},
      {"18446744073709551615", "9223372036854775807"},
      {"9007199254740993", "9007199254740993"},
      {"\"7\"", "0"},
  };
  // The fraction of 2.9 is dropped, not rounded. The unsigned maximum stops at the signed one.
  // 9007199254740993 is 2^53 + 1, which a double can't hold, so this row fails if integers are
  // converted through floating point. Text holding a digit counts as 0.
  for (const auto& [count, want] : counts) {
    const std::string out = render([&](auto& o) {
      printLoadResult(parse(R"({"loaded":{"fs":{"tool_count":)" + count + "}}}"), o);
    });
    // The server column is six wide plus two blanks, so "fs" is followed by six blanks. The line
    // feed after the number rules out a longer number with the same start.
    EXPECT_NE(out.find("fs      " + want + "\n"), std::string::npos) << count << "\n" << out;
  }
}

// The number in the first line comes from server_count and the one in the last line from the
// length of the error list, so 3 and 2 can differ.
TEST(RenderTest, Validate) {
  const Json bad = parse(R"({"server_count":3.0,"errors":[
      {"server":"a","type":"http","error":"HTTP server requires 'url' field"},
      {"server":"bb","type":"sse","error":"invalid server type"}]})");
  EXPECT_EQ(render([&](auto& o) { printValidateResult(bad, o); }),
            "Validating 3 servers...\n\n"
            "SERVER  TYPE  ERROR\n"
            "✗       a     http  HTTP server requires 'url' field\n"
            "✗       bb    sse   invalid server type\n"
            "\n2 error(s) found\n");
  // An empty error list replaces both the table and the count with a single line.
  EXPECT_EQ(render([&](auto& o) { printValidateResult(parse(R"({"server_count":2,"errors":[]})"), o); }),
            "Validating 2 servers...\n\n✓ Configuration is valid\n");
}

// "indexed" is a list of names while "errors" maps a name to its text, and each group carries its
// own count. The alignment shows that widths are measured in characters: the check mark takes
// three bytes but one column.
TEST(RenderTest, Index) {
  const Json ok = parse(R"({"status":"ok","indexed":["fs","gh"],"errors":{"db":"connection refused"}})");
  EXPECT_EQ(render([&](auto& o) { printIndexResult(ok, o); }),
            "INDEXED  2 servers\n"
            "  ✓      fs\n"
            "  ✓      gh\n"
            "ERRORS   1 servers\n"
            "  ✗      db: connection refused\n");
  // With an error status the message is the whole report; a null result still gets a closing
  // sentence.
  EXPECT_EQ(render([&](auto& o) { printIndexResult(parse(R"({"status":"error","message":"event bus not enabled"})"), o); }),
            "event bus not enabled\n");
  EXPECT_EQ(render([&](auto& o) { printIndexResult(Json(), o); }), "Index operation completed\n");
}

// Checks the two streams, the returned error and the number of browser calls together, since one
// result decides all four.
TEST(RenderTest, Up) {
  struct Case {
    std::string result;
    bool open;
    std::string out, err, error;
    int opened;
  };
  // The third row asks for the browser, but nothing started, so the command fails without opening
  // it. The fourth has one success beside one failure and only warns. The last has neither starts
  // nor errors, which is a silent success.
  const Case cases[] = {
      {R"({"status":"ok","started":["fs","gh"],"errors":[]})", true, "Started: fs, gh\n", "", "", 1},
      {R"({"status":"ok","started":["fs"]})", false, "Started: fs\n", "", "", 0},
      {R"({"status":"partial","started":[],"errors":["fs: boom","gh: bang"]})", true, "",
       "Warning: fs: boom\nWarning: gh: bang\n", "all servers failed to start", 0},
      {R"({"status":"partial","started":["fs"],"errors":["gh: bang"]})", true, "Started: fs\n",
       "Warning: gh: bang\n", "", 1},
      {R"({"status":"ok","started":[],"errors":[]})", true, "", "", "", 0},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    int opened = 0;
    Status st = renderUp(parse(c.result), c.open, out, err, [&](const std::string& url) {
      EXPECT_EQ(url, "http://localhost:18423/");
      ++opened;
    });
    EXPECT_EQ(out.str(), c.out) << c.result;
    EXPECT_EQ(err.str(), c.err) << c.result;
    // The error may be read only when the status is a failure, so success is mapped to an empty
    // string first.
    EXPECT_EQ(st ? "" : st.error().Text(), c.error) << c.result;
    EXPECT_EQ(opened, c.opened) << c.result;
  }
}

// A partial reload still succeeds if anything changed.
TEST(RenderTest, Reload) {
  struct Case {
    std::string result;
    std::string out, err, error;
  };
  // In the third row the stopped server alone keeps the reload from failing, though it isn't named
  // in the output. In the fourth nothing was started or stopped, so the same warning comes with an
  // error and no normal output.
  const Case cases[] = {
      {R"({"status":"ok"})", "Configuration reloaded successfully\n", "", ""},
      {R"({"status":"partial","started":["fs"],"stopped":[],"errors":["gh: bang","db: boom"]})",
       "Started: fs\nConfiguration reloaded, 2 server(s) failed\n",
       "Warning: gh: bang\nWarning: db: boom\n", ""},
      {R"({"status":"partial","started":[],"stopped":["old"],"errors":["gh: bang"]})",
       "Configuration reloaded, 1 server(s) failed\n", "Warning: gh: bang\n", ""},
      {R"({"status":"partial","started":[],"stopped":[],"errors":["gh: bang"]})", "",
       "Warning: gh: bang\n", "all servers failed to start"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    Status st = renderReload(parse(c.result), out, err);
    EXPECT_EQ(out.str(), c.out) << c.result;
    EXPECT_EQ(err.str(), c.err) << c.result;
    EXPECT_EQ(st ? "" : st.error().Text(), c.error) << c.result;
  }
}

TEST(RenderTest, PsVerboseShowsTheLastStartError) {
  const Json list = parse(
      R"([{"name":"fs","state":"stopped","last_error":"failed to connect to MCP server: boom","last_error_at":"2026-01-02T03:04:05Z"},{"name":"gh","state":"running","tool_count":2}])");
  const std::string plain = render([&](auto& o) { printTable(list, o); });
  EXPECT_EQ(plain.find("last start error"), std::string::npos) << plain;
  // Building the expected text from the plain output proves that the verbose form only appends.
  // The server "gh" has no last error and gets no section.
  EXPECT_EQ(render([&](auto& o) { printTable(list, o, true); }),
            plain + "\nfs last start error (2026-01-02T03:04:05Z):\n"
                    "  failed to connect to MCP server: boom\n");
}

// An empty list of names stands for all servers and has its own sentence.
TEST(RenderTest, DownAndExec) {
  EXPECT_EQ(render([&](auto& o) { renderDown({"fs", "github"}, o); }), "Stopped servers: [fs github]\n");
  EXPECT_EQ(render([&](auto& o) { renderDown({}, o); }), "Stopped all servers\n");

  std::ostringstream out;
  ASSERT_TRUE(renderExec(parse(R"({"tool":"fs.x","content":[{"type":"text","text":"a<b"}]})"), out));
  EXPECT_EQ(out.str(),
            "{\n  \"content\": [\n    {\n      \"text\": \"a\\u003cb\",\n      \"type\": \"text\"\n    }\n"
            "  ],\n  \"tool\": \"fs.x\"\n}\n");
  // NaN has no JSON representation, so this makes the encoder fail. The stream still holds the
  // earlier output, but nothing reads it again.
  Status st = renderExec(Json{{"x", std::nan("")}}, out);
  ASSERT_FALSE(st);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the message belongs to the encoder and is left open.
  EXPECT_EQ(st.error().Text().rfind("failed to format result: ", 0), 0u) << st.error().Text();
  EXPECT_EQ(formatError(Error("RPC error -32000: boom")), "Error: RPC error -32000: boom\n");
}

// Counts are rounded to whole numbers, so 30.6 edges print as 31. Absent fields show as 0 or as
// empty text, and their labels stay.
TEST(RenderTest, Graph) {
  EXPECT_EQ(render([&](auto& o) { ASSERT_TRUE(renderGraphBuild(parse(R"({"tools_analyzed":12.0,"vertices":12,"edges":30.6})"), o)); }),
            "Graph built successfully!\n  Tools analyzed: 12\n  Vertices: 12\n  Edges: 31\n");
  EXPECT_EQ(render([&](auto& o) { ASSERT_TRUE(renderGraphShow(parse(R"({"vertices":3,"edges":2,"updated":"2026-12-15T05:00:00Z","domains":[]})"), o)); }),
            "Vertices:  3\nEdges:     2\nUpdated:   2026-12-15T05:00:00Z\nDomains:   \n");
  EXPECT_EQ(render([&](auto& o) { ASSERT_TRUE(renderGraphShow(parse(R"({"vertices":3,"domains":["files","git"]})"), o)); }),
            "Vertices:  3\nEdges:     0\nUpdated:   \nDomains:   files, git\n");
  EXPECT_EQ(render([&](auto& o) { ASSERT_TRUE(renderGraphNeighbors(parse(R"({"neighbors":[{"name":"fs.write","type":"pair_with","reason":"read then write"}]})"), "fs.read", o)); }),
            "Related tools for fs.read:\n\nTOOL      RELATION   REASON\nfs.write  pair_with  read then write\n");
  EXPECT_EQ(render([&](auto& o) { ASSERT_TRUE(renderGraphNeighbors(parse(R"({"neighbors":[]})"), "fs.read", o)); }),
            "No related tools found for fs.read\n");
  std::ostringstream out;
  // The two functions have the same signature, so they fit in one list; the neighbors renderer
  // takes a tool name as well and doesn't.
  for (auto fn : {renderGraphBuild, renderGraphShow}) {
    Status st = fn(parse(R"({"error":"tool graph not enabled"})"), out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "tool graph not enabled");
  }
  // Both calls shared this stream, and it must be empty: the error is found before any heading is
  // written.
  EXPECT_EQ(out.str(), "");
}

TEST(RenderTest, Ask) {
  // The statistics are listed as keyword, graph to show that they come out sorted. The empty
  // expanded_terms must print no line, and the second tool leaves out its sources and reason to
  // show that those lines vanish too.
  const Json result = parse(R"({
    "expanded":{"intent_type":"read","domain":"files","keywords":["read","file"],"expanded_terms":[]},
    "stats":{"keyword":3.0,"graph":1},
    "recommended":[
      {"full_name":"fs.read_file","server":"fs","domain":"files","score":0.9512,"sources":["keyword","graph"],"reason":"reads files"},
      {"full_name":"fs.stat","server":"fs","domain":"","score":0.5}]})");
  // The rule is appended piece by piece because the string constructor that repeats a char can't
  // repeat a character of several bytes.
  const std::string rule = [] {
    std::string r;
    for (int i = 0; i < 37; ++i) r += "─";
    return "  " + r + "\n";
  }();
  std::string header;
  for (int i = 0; i < 39; ++i) header += "═";
  EXPECT_EQ(render([&](auto& o) { ASSERT_TRUE(renderAsk(result, "read a file", false, o)); }),
            "🤖 Tool Assistant\n" + header + "\nQuery: read a file\n\n"
            "🔍 Query Analysis:\n   Intent: read\n   Domain: files\n   Keywords: [read file]\n\n"
            "📊 Recall Statistics:\n   graph: 1\n   keyword: 3\n\n"
            "✨ Recommended Tools:\n\n"
            "1. fs.read_file\n   Server: fs | Domain: files | Score: 0.95\n"
            "   Recalled by: keyword, graph\n   Reason: reads files\n" + rule +
            "2. fs.stat\n   Server: fs | Domain:  | Score: 0.50\n" + rule);
  EXPECT_EQ(render([&](auto& o) { ASSERT_TRUE(renderAsk(parse(R"({"recommended":[]})"), "q", false, o)); }),
            "🤖 Tool Assistant\n" + header + "\nQuery: q\n\nNo matching tools found.\n");
  EXPECT_EQ(render([&](auto& o) { ASSERT_TRUE(renderAsk(parse(R"({"b":1,"a":2})"), "q", true, o)); }),
            "{\n  \"a\": 2,\n  \"b\": 1\n}\n");
  // An error in the result fails the command even when JSON was asked for, rather than being
  // printed as JSON.
  std::ostringstream out;
  Status st = renderAsk(parse(R"({"error":"LLM not configured"})"), "q", true, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "LLM not configured");
}

// Names are sorted within a section, and each section aligns its values by itself: the daemon
// values start further right than the gateway ones.
TEST(RenderTest, ConfigShow) {
  const Json no_llm = parse(R"({"daemon":{"mode":"local","server_path":"","idle_check_interval":"30s",)"
                            R"("default_idle_timeout":"5m0s","auto_stop_after_init":false},)"
                            R"("gateway":{"enabled":true,"bind":":18423","cors":false}})");
  EXPECT_EQ(render([&](auto& o) { ASSERT_TRUE(renderConfigShow(no_llm, "", o)); }),
            "=== Daemon ===\n"
            "  auto_stop_after_init:  false\n"
            "  default_idle_timeout:  5m0s\n"
            "  idle_check_interval:   30s\n"
            "  mode:                  local\n"
            "  server_path:           \n"
            "\n=== Gateway ===\n"
            "  bind:     :18423\n"
            "  cors:     false\n"
            "  enabled:  true\n"
            "\n=== LLM ===\n"
            "  (not configured)\n"
            "\nConfig file: ~/.zorvel/zorvel.yml\n");
  // Empty sections keep their headings. The presence of "llm" replaces the note about missing
  // configuration, and a path given by flag is shown in place of the default.
  const Json llm = parse(R"({"daemon":{},"gateway":{},"llm":{"enabled":true,"model":"m","has_key":true}})");
  EXPECT_EQ(render([&](auto& o) { ASSERT_TRUE(renderConfigShow(llm, "x.yml", o)); }),
            "=== Daemon ===\n\n=== Gateway ===\n\n=== LLM ===\n"
            "  enabled:  true\n  has_key:  true\n  model:    m\n"
            "\nConfig file: x.yml\n");
}

// Lists print in brackets with blanks between items, strings without quotes, null as <nil> and
// objects as map[...].
TEST(RenderTest, PlainValue) {
  EXPECT_EQ(PlainValue(parse(R"(["a",1,2.5,true,null,{"k":"v"}])")), "[a 1 2.5 true <nil> map[k:v]]");
}

}  // namespace
}  // namespace zorvel::cmd
