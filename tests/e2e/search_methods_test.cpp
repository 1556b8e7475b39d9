// The search and assistant methods (search, ask, graph build|show|neighbors,
// debug.status) through the real client and daemon, with the test MCP
// server as the tools' source and the fake chat-completions service as the
// language model.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "e2e/daemon_fixture.h"
#include "e2e/gateway_client.h"
#include "fixtures/fake_llm.h"
#include "ipc/client.h"

namespace zorvel::testing {
namespace {

using namespace std::chrono_literals;

// Runs the daemon against a fake model and compares what the client prints with the requests the
// fake has recorded. The settings carry the fake's address, so the fake has to be ready before the
// daemon starts. Tools reach the graph in a fixed order: servers are brought up, a build analyses
// their tools through the model, and search and ask then draw on the result. The recorded requests
// show whether an answer came from the model or from a fallback, which the output alone often
// cannot tell.
std::string llmSection(const FakeLLM& llm, bool enabled = true) {
  return std::string("llm:\n  enabled: ") + (enabled ? "true" : "false") +
         "\n  base_url: " + llm.BaseURL() + "\n  api_key: test-key\n  model: fake-model\n";
}

// Three tools on fs and two on git, with the built-in ones left out. The tests' figures rest on
// these five: vertices, analysis requests and search scores change when a tool or a description
// does.
base::Json servers() {
  base::Json j = base::Json::object();
  j["fs"] = DaemonFixture::TestServer({"--no-builtins", "--tool", "read_file:Read a file from disk",
                                       "--tool", "write_file:Write a file to disk", "--tool",
                                       "list_dir:List a directory"});
  j["git"] = DaemonFixture::TestServer({"--no-builtins", "--tool",
                                        "commit:Record changes to the repository", "--tool",
                                        "status:Show the working tree status"});
  return j;
}

// Starts a daemon with the two servers and the settings' llm section.
bool startWithLLM(DaemonFixture& d, const std::string& llm) {
  // Both files are written before Start so that the daemon comes up with them. An empty llm leaves
  // the section out, which is how the refusals test gets a daemon without a model.
  d.WriteSettings(DaemonFixture::Settings() + llm);
  d.WriteServers(servers());
  return d.Start();
}

// The output with trailing spaces of each line removed (the column writer
// pads cells that are followed by an empty last cell).
std::string trimmed(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // Puts a newline after each line, even a last one that had none, so a comparison cannot tell
    // how the output ended. Blank lines are kept.
    out += line + "\n";
  }
  return out;
}

// Counts since the fake was created, not since the last check, so expected values add up over a
// test, as in 1 + 1 or 2 + 5. A request counts before its answer is sent, which lets tests wait
// for one the model is still holding.
int countOp(const FakeLLM& llm, const std::string& op) {
  int n = 0;
  for (const auto& r : llm.Requests()) n += r["op"] == op ? 1 : 0;
  return n;
}

// Runs the client and returns its standard output; a non-zero exit is a
// test failure.
std::string run(DaemonFixture& d, const std::vector<std::string>& args, const std::string& tag) {
  auto status = d.RunOnce(args, tag);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
  // The caller therefore goes on with whatever was printed.
  EXPECT_EQ(status, 0) << tag << ": " << d.ErrorOutput(tag);
  return d.Output(tag);
}

// The first line a failing client printed on standard error.
std::string runFails(DaemonFixture& d, const std::vector<std::string>& args,
                     const std::string& tag) {
  auto status = d.RunOnce(args, tag);
  EXPECT_EQ(status, 1) << tag << ": " << d.Output(tag);
  const std::string err = d.ErrorOutput(tag);
  // Without a newline find gives npos and substr returns the whole text, so one unterminated line
  // or empty output works too.
  return err.substr(0, err.find('\n'));
}

// The steps build on each other: request counts are running totals, and the searches need the
// graph that the first successful build leaves.
TEST(SearchMethodsTest, BuildSearchAskAndRebuildThroughTheClient) {
  FakeLLM llm;
  ASSERT_TRUE(llm.Ready());
  DaemonFixture d;
  ASSERT_TRUE(startWithLLM(d, llmSection(llm))) << d.Stderr();
  EXPECT_NE(d.Stdout().find("LLM intelligence enabled (model: fake-model)\n"), std::string::npos)
      << d.Stdout();
  // The has_ flags say that the parts exist, the two counts that nothing is in them yet.
  EXPECT_EQ(base::CompactJSON(d.MustCall("debug.status")),
            R"({"has_llm":true,"has_graph":true,"graph_tools":0,"has_index":true,)"
            R"("index_tools":0,"llm_enabled":true})");

  // Nothing analysed yet: the local sources find nothing, which is an empty
  // list rather than a refusal.
  EXPECT_EQ(run(d, {"search", "read"}, "search0"), "No tools found.\n");
  EXPECT_EQ(runFails(d, {"graph", "build"}, "build0"),
            "Error: RPC error -32000: no servers cached. Run 'zorvel load' first");

  // Bringing the servers up also gives the build its tools; just before, it was refused for having
  // none cached.
  d.MustCall("up", R"({"servers":["fs","git"]})");
  EXPECT_EQ(run(d, {"graph", "build"}, "build1"),
            "Graph built successfully!\n  Tools analyzed: 5\n  Vertices: 5\n  Edges: 4\n");
  EXPECT_EQ(countOp(llm, "analyze"), 5);
  // Analysis costs one request per tool, relations one request for the whole build.
  EXPECT_EQ(countOp(llm, "relations"), 1);
  EXPECT_TRUE(d.WaitForLog("Analyzed fs.read_file: tags=[read file], domain=utility"));
  EXPECT_TRUE(d.WaitForLog("Relation: fs.list_dir -[related_to]-> fs.read_file"));
  // The word struct is required, since stat also names the function. A return of 0 means that the
  // graph file exists.
  struct stat st {};
  EXPECT_EQ(::stat((d.Home() + "/.zorvel/graph.json").c_str(), &st), 0);

  // A rebuild finds every tool analysed: no analysis request, one relations
  // request, the relations already known add no edge.
  EXPECT_EQ(run(d, {"graph", "build"}, "build2"),
            "Graph built successfully!\n  Tools analyzed: 0\n  Vertices: 5\n  Edges: 4\n");
  EXPECT_EQ(countOp(llm, "analyze"), 5);
  EXPECT_EQ(countOp(llm, "relations"), 2);

  const std::string show = run(d, {"graph", "show"}, "show");
  const std::string head = "Vertices:  5\nEdges:     4\nUpdated:   ";
  const std::string tail = "\nDomains:   utility\n";
  // Only the time varies, so the fixed text around it is checked and the middle cut out by length.
  // This must be an ASSERT: on shorter output the subtraction in the substr below would wrap
  // around.
  ASSERT_TRUE(show.starts_with(head) && show.ends_with(tail)) << show;
  // RFC 3339 with seconds: 2006-01-02T15:04:05 and Z or an offset.
  const std::string updated = show.substr(head.size(), show.size() - head.size() - tail.size());
  // The date and time take 19 characters; Z makes 20 and an offset such as +02:00 makes 25.
  // Fractions of a second would give another length.
  EXPECT_TRUE(updated.size() == 20 || updated.size() == 25) << updated;
  EXPECT_EQ(updated.substr(10, 1), "T") << updated;

  EXPECT_EQ(trimmed(run(d, {"graph", "neighbors", "fs.list_dir"}, "nb1")),
            "Related tools for fs.list_dir:\n\n"
            "TOOL          RELATION    REASON\n"
            "fs.read_file  related_to\n");
  // Neighbours are looked up by full name. The bare tool name finds nothing, yet the client still
  // exits with 0.
  EXPECT_EQ(run(d, {"graph", "neighbors", "list_dir"}, "nb2"),
            "No related tools found for list_dir\n");

  // Smart search: keyword hits, then the graph neighbours of the first
  // ones; three results within top_k make no rerank request.
  EXPECT_EQ(trimmed(run(d, {"search", "read file"}, "search1")),
            "TOOL           SCORE  DESCRIPTION\n"
            "fs.read_file   6.00   Read a file from disk\n"
            "fs.write_file  3.00   Write a file to disk\n"
            "git.commit     0.50   Record changes to the repository\n");
  EXPECT_EQ(countOp(llm, "understand"), 1 + 1);  // with the search before the build
  EXPECT_EQ(countOp(llm, "rerank"), 0);
  // A limit of 1 is below the number of candidates, so this search is the first to ask the model
  // for a rerank.
  EXPECT_EQ(trimmed(run(d, {"search", "read file", "-k", "1"}, "search2")),
            "TOOL          SCORE  DESCRIPTION\n"
            "fs.read_file  6.00   Read a file from disk\n");
  EXPECT_EQ(countOp(llm, "rerank"), 1);

  // The keywords are printed with a space between them, so [read file] is two keywords and
  // keywords_count is 2. Three tools are recalled, and -k 2 cuts the recommendations to two.
  const std::string ask = run(d, {"ask", "read file", "-k", "2"}, "ask");
  std::string heavy, light;
  // Appended one by one because the character takes several bytes in UTF-8, which the string
  // constructor's fill character cannot hold.
  for (int i = 0; i < 39; ++i) heavy += "═";
  for (int i = 0; i < 37; ++i) light += "─";
  EXPECT_EQ(ask, "🤖 Tool Assistant\n" + heavy +
                     "\nQuery: read file\n\n"
                     "🔍 Query Analysis:\n   Intent: find_tool\n   Keywords: [read file]\n\n"
                     "📊 Recall Statistics:\n   expanded_terms_count: 0\n   keywords_count: 2\n"
                     "   recall_count: 3\n   recommended_count: 2\n\n"
                     "✨ Recommended Tools:\n\n"
                     "1. fs.read_file\n   Server: fs | Domain: utility | Score: 9.00\n"
                     "   Recalled by: inverted_index, tag_match\n   Reason: candidate 1\n  " +
                     light +
                     "\n"
                     "2. fs.write_file\n   Server: fs | Domain: utility | Score: 5.50\n"
                     "   Recalled by: inverted_index, tag_match, graph_neighbor\n"
                     "   Reason: candidate 2\n  " +
                     light + "\n");
  EXPECT_EQ(countOp(llm, "expand"), 1);
  EXPECT_EQ(countOp(llm, "rank"), 1);

  // Without the model's expansion the ranking request is still made.
  const base::Json skipped = d.MustCall("ask", R"({"query":"list dir","skip_llm":true})");
  EXPECT_EQ(countOp(llm, "expand"), 1);
  EXPECT_EQ(countOp(llm, "rank"), 2);
  // The query is split into keywords without the model. The expanded terms are null here, not an
  // empty list.
  EXPECT_EQ(base::CompactJSON(skipped["expanded"]),
            R"({"original":"list dir","keywords":["list","dir"],"expanded_terms":null,)"
            R"("intent_type":"find_tool","domain":""})");
  EXPECT_EQ(skipped["recommended"][0]["full_name"], "fs.list_dir");
  EXPECT_EQ(skipped["candidates"][0]["reason"], "");
  // A skipped expansion does not count as a failed one. The flag appears when the model was asked
  // and did not answer, as in the silent model test at the end.
  EXPECT_FALSE(skipped["stats"].contains("llm_expand_failed"));

  // Nothing recalled: the rank step returns nothing and says so.
  const base::Json none = d.MustCall("ask", R"({"query":"zzz qqq","skip_llm":true})");
  EXPECT_EQ(base::CompactJSON(none["stats"]),
            R"({"expanded_terms_count":0,"keywords_count":2,"llm_rerank_failed":1,)"
            R"("recall_count":0,"recommended_count":0})");
  // Finding nothing is a normal outcome for the client: it exits with 0, so run is used and not
  // runFails.
  const std::string empty = run(d, {"ask", "zzz qqq", "--skip-llm"}, "ask0");
  EXPECT_TRUE(empty.ends_with("\n\nNo matching tools found.\n")) << empty;
}

TEST(SearchMethodsTest, RefusalsWithoutTheModelAndSettingsChangesReinitialiseOnce) {
  FakeLLM llm;
  ASSERT_TRUE(llm.Ready());
  DaemonFixture d;
  ASSERT_TRUE(startWithLLM(d, "")) << d.Stderr();
  EXPECT_EQ(base::CompactJSON(d.MustCall("debug.status")),
            R"({"has_llm":false,"has_graph":false,"graph_tools":0,"has_index":false,)"
            R"("index_tools":0,"llm_enabled":false})");

  const std::string prefix = "Error: RPC error -32000: ";
  EXPECT_EQ(runFails(d, {"search", "x"}, "s"),
            prefix + "search not available. Enable LLM or EventBus in config");
  // The empty query is reported although the model is off too, so the query check comes first. The
  // next call has a query and gets the model's refusal.
  EXPECT_EQ(runFails(d, {"ask", ""}, "a0"), prefix + "query is required");
  EXPECT_EQ(runFails(d, {"ask", "x"}, "a1"),
            prefix + "LLM not enabled. Run 'zorvel config set llm.enabled=true' first");
  EXPECT_EQ(runFails(d, {"graph", "build"}, "b"),
            prefix + "LLM not enabled. Add llm config to ~/.zorvel/zorvel.yml");
  EXPECT_EQ(runFails(d, {"graph", "show"}, "sh"), prefix + "LLM not enabled");
  EXPECT_EQ(runFails(d, {"graph", "neighbors", "fs.read_file"}, "n"), prefix + "LLM not enabled");

  // A params of nullopt sends the request with no parameters at all, which the daemon reports as
  // JSON input that ends too early.
  struct Case {
    const char* method;
    std::optional<std::string> params;
    std::string error;
  };
  // 8193 bytes, one more than 8 KiB.
  const std::string longQuery(8 * 1024 + 1, 'q');
  // Search and ask are both unavailable in this daemon, yet each case gets its parameter error, so
  // parameters are checked before availability. The numbers 2147483648 and -2147483649 lie one
  // step outside the 32-bit range on either side.
  const Case cases[] = {
      {"search", std::nullopt, "invalid params: unexpected end of JSON input"},
      {"search", R"({"query":""})", "query is required"},
      {"search", R"({"query":"x","top_k":1.5})",
       "invalid params: cannot unmarshal number into field SearchParams.top_k of type int"},
      {"search", R"({"query":"x","top_k":2147483648})",
       "invalid params: cannot unmarshal number 2147483648 into field SearchParams.top_k of type "
       "int32"},
      {"search", R"({"query":"x","top_k":"3"})",
       "invalid params: cannot unmarshal string into field SearchParams.top_k of type int"},
      {"search", R"({"query":"x","semantic_ratio":"high"})",
       "invalid params: cannot unmarshal string into field SearchParams.semantic_ratio of type "
       "float32"},
      {"search", R"({"query":")" + longQuery + R"("})", "query too long"},
      {"ask", R"({"query":")" + longQuery + R"("})", "query too long"},
      {"ask", R"({"query":"x","top_k":-2147483649})",
       "invalid params: cannot unmarshal number -2147483649 into field AskRequest.top_k of type "
       "int32"},
      {"graph.neighbors", "[]",
       "invalid params: cannot unmarshal array into value of type GraphNeighborsParams"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(d.CallError(c.method, c.params), c.error) << c.method << " " << c.params.value_or("");
  }

  // Turning the model on re-initialises once, with the report line.
  const std::string set =
      run(d, {"config", "set", "llm.enabled=true", "llm.base_url=" + llm.BaseURL(), "llm.model=m2"},
          "set1");
  EXPECT_EQ(set, "Config updated successfully!\nConfig saved successfully\n");
  // The client's success message does not mean that the daemon has switched over yet, so the test
  // waits for the report line before it asks for the status.
  ASSERT_TRUE(WaitFor(
      [&] { return d.Stdout().find("LLM re-initialized (model: m2)") != std::string::npos; }, 10s))
      << d.Stdout();
  const std::string out = d.Stdout();
  // The first and the last match are at the same position only if the line occurs once.
  EXPECT_EQ(out.find("LLM re-initialized"), out.rfind("LLM re-initialized")) << out;
  EXPECT_EQ(d.MustCall("debug.status")["has_llm"], true);
  // The same method that was refused above now answers with an empty list, since nothing has been
  // built.
  EXPECT_EQ(d.MustCall("search", R"({"query":"x"})"), base::Json::array());

  run(d, {"config", "set", "llm.enabled=false"}, "set2");
  ASSERT_TRUE(WaitFor([&] { return d.Stdout().find("LLM disabled\n") != std::string::npos; }, 10s))
      << d.Stdout();
  // The index goes away with the model, and search is refused again.
  EXPECT_EQ(d.MustCall("debug.status")["has_index"], false);
  EXPECT_EQ(d.CallError("search", R"({"query":"x"})"),
            "search not available. Enable LLM or EventBus in config");
}

TEST(SearchMethodsTest, BuildWhereEveryAnalysisFailsLeavesTheGraphFileAlone) {
  FakeLLM llm;
  ASSERT_TRUE(llm.Ready());
  // Scripts a reply for one kind of request, here a refusal of each analysis.
  llm.Script({{"analyze", {{"status", 401}, {"error", "bad key"}}}});
  DaemonFixture d;
  ASSERT_TRUE(startWithLLM(d, llmSection(llm))) << d.Stderr();
  d.MustCall("up", R"({"servers":["git"]})");
  const std::string err = d.CallError("graph.build", std::nullopt);
  EXPECT_EQ(err.rfind("failed to analyze tools: LLM API error: ", 0), 0u) << err;
  EXPECT_NE(err.find("401"), std::string::npos) << err;
  // The key from the settings must not show up in an error that is passed on to the client.
  EXPECT_EQ(err.find("test-key"), std::string::npos) << err;
  // One request per tool, no retry, no relations request.
  EXPECT_EQ(countOp(llm, "analyze"), 2);
  EXPECT_EQ(countOp(llm, "relations"), 0);
  EXPECT_TRUE(d.WaitForLog("Warning: failed to analyze tool git.commit: LLM API error: "));
  struct stat st {};
  // A non-zero result means that there is no graph file: a build without one analysed tool writes
  // nothing.
  EXPECT_NE(::stat((d.Home() + "/.zorvel/graph.json").c_str(), &st), 0);
  EXPECT_EQ(d.MustCall("debug.status")["graph_tools"], 0);
}

TEST(SearchMethodsTest, RestartKeepsTheGraphAndSetsACorruptFileAside) {
  FakeLLM llm;
  ASSERT_TRUE(llm.Ready());
  DaemonFixture d;
  ASSERT_TRUE(startWithLLM(d, llmSection(llm))) << d.Stderr();
  d.MustCall("up", R"({"servers":["fs"]})");
  d.MustCall("graph.build");
  // The daemon has to be stopped first, so that the next Start takes the graph from disk and not
  // from memory.
  d.Stop();

  // The graph comes back from its file; the index starts empty, so the
  // graph's scoring answers the search.
  ASSERT_TRUE(d.Start()) << d.Stderr();
  const base::Json status = d.MustCall("debug.status");
  EXPECT_EQ(status["graph_tools"], 3);
  EXPECT_EQ(status["index_tools"], 0);
  const base::Json found = d.MustCall("search", R"({"query":"read file"})");
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0]["document_id"], "fs.read_file");
  // The graph's tags come back as one string joined by commas.
  EXPECT_EQ(found[0]["fields"]["tags"], "read,file");
  d.Stop();

  const std::string path = d.Home() + "/.zorvel/graph.json";
  // Written while the daemon is down, so the bad content is met at the next start. That start
  // succeeds with a warning and an empty graph.
  WriteFile(path, "{not json");
  ASSERT_TRUE(d.Start()) << d.Stderr();
  EXPECT_NE(d.Stdout().find("Warning: failed to load tool graph: "), std::string::npos)
      << d.Stdout();
  EXPECT_EQ(d.MustCall("debug.status")["graph_tools"], 0);
  // No server was brought up since the restart; the tools for this build come from the cache.
  d.MustCall("graph.build");
  // Once the build has saved a new graph, the unreadable content must still exist, byte for byte,
  // under the .corrupt name.
  EXPECT_EQ(ReadFile(path + ".corrupt"), "{not json");
  EXPECT_NE(ReadFile(path).find("fs.read_file"), std::string::npos);
}

TEST(SearchMethodsTest, ShutdownIsNotHeldUpByASilentModelService) {
  FakeLLM llm;
  ASSERT_TRUE(llm.Ready());
  // The key any covers each kind of request. Two minutes is far beyond the 15 seconds allowed for
  // the exit, so waiting for the model would fail the test.
  llm.Script({{"any", {{"delay_ms", 120000}}}});
  DaemonFixture d;
  ASSERT_TRUE(startWithLLM(d, llmSection(llm))) << d.Stderr();
  std::atomic<bool> answered{false};
  std::thread caller([&] {
    (void)d.Call("ask", base::Json{{"query", "read file"}});
    answered = true;
  });
  // The signal must arrive while the model call is pending; sent earlier, it would test an idle
  // daemon.
  ASSERT_TRUE(WaitFor([&] { return countOp(llm, "expand") == 1; }, 10s));
  const auto began = std::chrono::steady_clock::now();
  d.Signal(SIGTERM);
  const auto status = d.WaitExit(15s);
  EXPECT_TRUE(status.has_value()) << "the daemon did not exit";
  EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
  // Returns once the pending call has ended, with an answer or an error; either will do.
  caller.join();
  EXPECT_TRUE(answered.load());
}

// The daemon's settings with its gateway on and extra lines for the llm
// section; returns the gateway's port (0 when it did not start).
int startWithLLMAndGateway(DaemonFixture& d, const FakeLLM& llm, const std::string& llmLines) {
  // The extra lines come straight after the llm section because their indentation makes them part
  // of it, as in "  timeout: 2s". The gateway section has to follow them.
  d.WriteSettings(DaemonFixture::Settings() + llmSection(llm) + llmLines + GatewaySection());
  d.WriteServers(servers());
  if (!d.Start()) return 0;
  return GatewayPort(d.Stdout());
}

TEST(SearchMethodsTest, GraphBuildGivesUpOnASilentOrFailingModel) {
  struct Case {
    const char* name;
    nlohmann::json reply;
    int analyses;  // requests before the build gives up
    std::string error;
  };
  // Both cases give up before the five tools are through. Two timeouts of 2 s take about 4 s and
  // three errors after 1 s each about 3 s, well inside the 20 s allowed below.
  const Case cases[] = {
      {"silent", {{"silent", true}}, 2,
       "failed to analyze tools: LLM API error: no complete response within 2s"},
      // Slow enough that the second build finds the first still running.
      {"failing", {{"status", 500}, {"error", "overloaded"}, {"delay_ms", 1000}}, 3,
       "failed to analyze tools: LLM API error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLLM llm;
    ASSERT_TRUE(llm.Ready());
    llm.Script({{"analyze", c.reply}});
    DaemonFixture d;
    const int port = startWithLLMAndGateway(d, llm, "  timeout: 2s\n");
    ASSERT_GT(port, 0) << d.Stderr();
    d.MustCall("up", R"({"servers":["fs","git"]})");  // five tools

    // One build over the IPC and, while it runs, one over HTTP: the second
    // waits for the first one's outcome instead of a pass of its own.
    std::atomic<int> finished{0};
    // Both results start out as the opposite of what is expected, a success here and no response
    // for HTTP, so a call that never stored its result fails the checks below.
    Result<base::Json> viaIPC = base::Json();
    httplib::Result viaHTTP{nullptr, httplib::Error::Unknown};
    std::thread first([&] {
      viaIPC = d.Call("graph.build");
      ++finished;
    });
    // The second build must start while the first is running, or it would make a pass of its own.
    ASSERT_TRUE(WaitFor([&] { return countOp(llm, "analyze") >= 1; }, 10s));
    std::thread second([&] {
      viaHTTP = GatewayClient(port, 30s)->Post("/api/v1/graph/build", "{}", "application/json");
      ++finished;
    });
    const bool ended = WaitFor([&] { return finished == 2; }, 20s);
    if (!ended) d.Stop();  // ends both calls
    first.join();
    second.join();
    // Asserted after the joins, because leaving the scope with a thread still joinable would
    // terminate the test program.
    ASSERT_TRUE(ended) << "the builds did not end";

    ASSERT_FALSE(viaIPC);
    EXPECT_EQ(viaIPC.error().Text().rfind("RPC error -32000: " + c.error, 0), 0u)
        << viaIPC.error().Text();
    ASSERT_TRUE(viaHTTP);
    EXPECT_EQ(viaHTTP->status, 500);
    const auto body = base::ParseJSON(viaHTTP->body);
    ASSERT_TRUE(body) << viaHTTP->body;
    // HTTP gives the bare message and the IPC client puts the RPC code before it. With that prefix
    // cut off, the whole texts must match, which shows one shared outcome.
    EXPECT_EQ((*body)["error"], viaIPC.error().Text().substr(std::string("RPC error -32000: ").size()));
    // A second pass would double this count, to 4 or 6.
    EXPECT_EQ(countOp(llm, "analyze"), c.analyses);
    EXPECT_EQ(countOp(llm, "relations"), 0);
    EXPECT_EQ(d.MustCall("debug.status")["graph_tools"], 0);
  }
}

TEST(SearchMethodsTest, GraphBuildStopsWhenItsCallerGoes) {
  FakeLLM llm;
  ASSERT_TRUE(llm.Ready());
  llm.Script({{"analyze", {{"silent", true}}}});
  DaemonFixture d;
  // The model calls' own limit (60 s) is far off: only the callers leaving
  // can end these builds.
  const int port = startWithLLMAndGateway(d, llm, "");
  ASSERT_GT(port, 0) << d.Stderr();
  d.MustCall("up", R"({"servers":["fs","git"]})");
  const std::string cancelled = "Graph build cancelled: its caller has gone";

  // A command-line client that goes away (its socket closed).
  auto client = d.Connect();
  ASSERT_TRUE(client) << client.error().Text();
  std::thread caller([&] { (void)(*client)->Call("graph.build"); });
  // The build must be waiting on the model before the client goes, so that there is something to
  // cancel.
  ASSERT_TRUE(WaitFor([&] { return countOp(llm, "analyze") == 1; }, 10s));
  (*client)->Interrupt();
  caller.join();
  ASSERT_TRUE(d.WaitForLog(cancelled, 5s)) << d.Stderr();

  // An HTTP client that gives up after a second.
  auto http = GatewayClient(port, 1s)->Post("/api/v1/graph/build", "{}", "application/json");
  EXPECT_FALSE(http);
  // The first client has already left one such line, so waiting for the text alone would succeed
  // at once. The test waits for the second.
  ASSERT_TRUE(WaitFor([&] { return d.CountInLog(cancelled) == 2; }, 5s)) << d.Stderr();
  // Each abandoned build had sent one request and sent no more after its caller left.
  EXPECT_EQ(countOp(llm, "analyze"), 2);

  // Nothing of those runs is left waiting: a build against a model that
  // answers runs at once, in full.
  llm.Script(nlohmann::json::object());
  EXPECT_EQ(run(d, {"graph", "build"}, "build"),
            "Graph built successfully!\n  Tools analyzed: 5\n  Vertices: 5\n  Edges: 4\n");
  // All five tools are analysed anew, so the cancelled runs left none marked as done.
  EXPECT_EQ(countOp(llm, "analyze"), 2 + 5);
}

TEST(SearchMethodsTest, SearchAndAskFallBackPromptlyWhenTheModelIsSilent) {
  FakeLLM llm;
  ASSERT_TRUE(llm.Ready());
  DaemonFixture d;
  const int port = startWithLLMAndGateway(d, llm, "  search_timeout: 1s\n");
  ASSERT_GT(port, 0) << d.Stderr();
  d.MustCall("up", R"({"servers":["fs"]})");
  // The graph is built while the model still answers; the fallbacks below need it to find
  // anything.
  d.MustCall("graph.build");
  llm.Script({{"any", {{"silent", true}}}});

  // Each request waits for one model call at most: after the first one times
  // out the rest take their fallbacks without asking.
  using Clock = std::chrono::steady_clock;
  auto began = Clock::now();
  auto searched = d.RunOnce({"search", "read file", "-k", "1"}, "search", 10s);
  // One timeout of 1 s fits easily into 5 s, with room for a slow machine.
  EXPECT_LT(Clock::now() - began, 5s);
  EXPECT_EQ(searched, 0) << d.ErrorOutput("search");
  EXPECT_NE(d.Output("search").find("fs.read_file"), std::string::npos) << d.Output("search");
  EXPECT_EQ(countOp(llm, "understand"), 1);
  // With -k 1 a search normally asks for a rerank, as in the first test. Here the understand
  // request has already timed out, so that step is left out.
  EXPECT_EQ(countOp(llm, "rerank"), 0);

  began = Clock::now();
  auto rest = GatewayClient(port, 10s)->Post("/api/v1/search", R"({"query":"read file","top_k":1})",
                                             "application/json");
  EXPECT_LT(Clock::now() - began, 5s);
  ASSERT_TRUE(rest);
  // The fallback is a full answer over HTTP too, not an error status.
  EXPECT_EQ(rest->status, 200) << rest->body;
  EXPECT_NE(rest->body.find("\"fs.read_file\""), std::string::npos) << rest->body;

  began = Clock::now();
  auto asked = d.RunOnce({"ask", "read file", "--json"}, "ask", 10s);
  EXPECT_LT(Clock::now() - began, 5s);
  EXPECT_EQ(asked, 0) << d.ErrorOutput("ask");
  const auto answer = base::ParseJSON(d.Output("ask"));
  ASSERT_TRUE(answer) << d.Output("ask");
  EXPECT_EQ((*answer)["stats"]["llm_expand_failed"], 1);
  // Without the model's ranking the recommendations still put the best local match first.
  EXPECT_EQ((*answer)["recommended"][0]["full_name"], "fs.read_file");
  EXPECT_EQ(countOp(llm, "expand"), 1);
  // The expansion used up the one wait, so no ranking request is sent.
  EXPECT_EQ(countOp(llm, "rank"), 0);
}

}  // namespace
}  // namespace zorvel::testing
