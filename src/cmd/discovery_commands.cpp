// Tool discovery commands: ask, search, index, graph; and what servers
// offer besides tools: resources, prompts, read.
#include "base/json.h"
#include "base/text.h"
#include "cmd/commands.h"
#include "cmd/daemon_control.h"
#include "cmd/progress.h"
#include "cmd/render.h"
#include "cmd/tabwriter.h"
#include "cmd/values.h"

namespace zorvel::cmd {
namespace {

// Registers `ask`, which hands the query to the daemon's "ask" method and leaves both forms of
// output, raw JSON and readable text, to renderAsk.
void addAsk(Command& root) {
  auto c = std::make_unique<Command>("ask <query>",
                                     "Ask tool assistant to find the best tool for your task");
  c->long_ =
      "Describe a task in plain words; the assistant expands the query with the\n"
      "language model, recalls candidate tools through several channels and\n"
      "ranks them.";
  c->example_ =
      "  zorvel ask \"read a file from disk\"\n  zorvel ask \"create a github issue\" -k 3\n"
      "  zorvel ask \"list directory\" --skip-llm --json";
  c->args_ = ArgRule::Min(1);
  c->AddInt("top-k", 'k', 5, "number of tools to recommend");
  c->AddBool("skip-llm", 0, "skip LLM expansion and rerank (use raw query)");
  c->AddBool("json", 0, "output raw JSON response");
  c->run_ = [](Invocation& inv) -> Status {
    const std::string& query = inv.args[0];
    // All three parameters are sent each time, defaults included: `ask "create a github issue" -k
    // 3` sends top_k 3 and skip_llm false.
    ParamTable p{
        {"query", query}, {"top_k", inv.cmd.Int("top-k")}, {"skip_llm", inv.cmd.Bool("skip-llm")}};
    // A failed call leaves the lambda here with its error, so the code after it deals only with an
    // answer. callDaemon also starts the daemon when none answers.
    ZV_ASSIGN_OR_RETURN(auto result, callDaemon(inv.out, "ask", ToParams(p)));
    return renderAsk(result, query, inv.cmd.Bool("json"), inv.out);
  };
  root.Add(std::move(c));
}

// Registers `search`. Number options outside their useful range are left out of the request, so
// the daemon can tell an option that was not given from one that was.
void addSearch(Command& root) {
  auto c = std::make_unique<Command>("search <query>", "Search MCP tools using semantic retrieval");
  c->long_ =
      "Search the tool index for tools matching the query, by keywords, by\n"
      "meaning, or by a mix of both.";
  c->example_ =
      "  zorvel search \"read file\"\n  zorvel search \"issue tracker\" -k 5 --semantic 0.5\n"
      "  zorvel search database --threshold 0.3 --json";
  c->args_ = ArgRule::Exact(1);
  c->AddInt32("top-k", 'k', 10, "number of results to return");
  c->AddBool("json", 'j', "output as JSON");
  // The default is -1 because 0 is a real choice, keywords only, and could not also mean that the
  // option is absent.
  c->AddFloat32("semantic", 0, -1, "semantic ratio (0=keyword, 1=vector)");
  c->AddFloat32("threshold", 0, 0, "minimum score threshold");
  c->run_ = [](Invocation& inv) -> Status {
    ParamTable p{{"query", inv.args[0]}};
    // Zero or a negative count is not sent at all. `search "issue tracker" -k 5 --semantic 0.5`
    // sends the query, top_k 5 and semantic_ratio 0.5, but no score_threshold.
    if (const int64_t k = inv.cmd.Int("top-k"); k > 0) p["top_k"] = k;
    if (const float s = inv.cmd.Float("semantic"); s >= 0)
      p["semantic_ratio"] = base::Float32Value(s);
    // Here 0 does mean absent, so the test is for more than 0, where the semantic ratio accepts 0
    // as well.
    if (const float t = inv.cmd.Float("threshold"); t > 0)
      p["score_threshold"] = base::Float32Value(t);
    ZV_ASSIGN_OR_RETURN(auto result, callDaemon(inv.out, "search", ToParams(p)));
    if (inv.cmd.Bool("json")) {
      printSearchJSON(result, inv.out);
    } else {
      printSearchTable(result, inv.out);
    }
    return {};
  };
  root.Add(std::move(c));
}

// Registers `find`, which takes its query as loose words, asks the daemon's "find" method and
// prints the ranked tools as a table or as a JSON array.
void addFind(Command& root) {
  auto c = std::make_unique<Command>("find <query...>",
                                     "Find tools for a task (full-text, no model needed)");
  c->long_ =
      "Rank every known tool, of running servers and cached ones, against the\n"
      "words of the query: tool and server names, descriptions and parameter\n"
      "names. Needs no language model and no graph build. With --rerank, the\n"
      "configured language model orders the best 30 of them.";
  c->example_ =
      "  zorvel find read a file\n  zorvel find \"create a github issue\" -k 3 --json\n"
      "  zorvel find --profile coding read a file";
  c->args_ = ArgRule::Min(1);
  c->AddInt32("top-k", 'k', 10, "number of tools to return");
  c->AddBool("json", 'j', "output as JSON");
  c->AddBool("rerank", 0, "let the language model order the best 30 (needs llm.enabled)");
  c->AddString("profile", 0, "", "rank only the tools this profile shows");
  c->run_ = [](Invocation& inv) -> Status {
    std::string query;
    // The words are joined with single spaces, so `find read a file` and `find "read a file"` send
    // the same query. The space goes in only once the query holds text, which keeps it from
    // starting with one.
    for (const auto& a : inv.args) query += (query.empty() ? "" : " ") + a;
    ParamTable p{{"query", query}, {"top_k", inv.cmd.Int("top-k")}};
    // Rerank and profile are sent only when asked for; top_k always goes along, with 10 as its
    // default.
    if (inv.cmd.Bool("rerank")) p["rerank"] = true;
    if (!inv.cmd.String("profile").empty()) p["profile"] = inv.cmd.String("profile");
    ZV_ASSIGN_OR_RETURN(auto result, callDaemon(inv.out, "find", ToParams(p)));
    const base::Json& results = MemberOf(result, "results");
    if (inv.cmd.Bool("json")) {
      // Anything but an array is printed as an empty one, so a script reading the output gets an
      // array in either case. This branch comes before the test for no results, which would
      // otherwise put a sentence where JSON is expected.
      printJSON(results.is_array() ? results : base::Json::array(), inv.out);
      return {};
    }
    if (!results.is_array() || results.empty()) {
      inv.out << "No tools found.\n";
      return {};
    }
    TabWriter w(inv.out);
    // Tabs part the cells and a newline ends the row, so the rows below need the same three cells
    // in this order.
    w << "TOOL\tSCORE\tDESCRIPTION\n";
    for (const auto& r : results) {
      // The score is rounded for the table only: 0.847 shows as 0.85, while --json prints the
      // value as it came.
      w << fmt::format("{}\t{:.2f}\t{}\n", TextOf(r, "name"), NumberOf(r, "score"),
                       CutDescription(TextOf(r, "description"), kSearchDescriptionLimit));
    }
    w.Flush();
    return {};
  };
  root.Add(std::move(c));
}

// Registers `index`, which turns the server names and switches into one request to the daemon's
// "index" method and prints what it reports.
void addIndex(Command& root) {
  auto c = std::make_unique<Command>("index [servers...]",
                                     "Build or rebuild MCP tools index in EventBus");
  c->long_ =
      "Publish the tool documents of the named servers (or of every server with\n"
      "--all) to the event bus index builder.";
  c->example_ =
      "  zorvel index filesystem\n  zorvel index --all --rebuild\n  zorvel index --all --vector "
      "--json";
  // No name is needed, since --all goes without any. A call with neither is not refused here: the
  // request then carries no server choice, and the daemon decides what to make of it.
  c->args_ = ArgRule::Any();
  c->AddBool("all", 'a', "index all servers");
  c->AddBool("json", 'j', "output as JSON");
  c->AddBool("rebuild", 0, "rebuild index (delete then upsert)");
  c->AddBool("vector", 0, "enable vector indexing");
  c->run_ = [](Invocation& inv) -> Status {
    ParamTable p;
    if (!inv.args.empty()) p["servers"] = TextList(inv.args);
    // Switches are sent only when set, never as false: `index --all --rebuild` sends just all and
    // rebuild. Note that --vector travels under another name, enable_vector.
    if (inv.cmd.Bool("all")) p["all"] = true;
    if (inv.cmd.Bool("rebuild")) p["rebuild"] = true;
    if (inv.cmd.Bool("vector")) p["enable_vector"] = true;
    ZV_ASSIGN_OR_RETURN(auto result, callDaemon(inv.out, "index", ToParams(p)));
    if (inv.cmd.Bool("json")) {
      printJSON(result, inv.out);
    } else {
      printIndexResult(result, inv.out);
    }
    return {};
  };
  root.Add(std::move(c));
}

// Registers `graph`, which has no run_ of its own and serves to hold its subcommands. Each is
// complete before it is moved into the parent, and the parent goes to root last, because a moved
// pointer can no longer be used here.
void addGraph(Command& root) {
  auto graph = std::make_unique<Command>("graph", "Manage tool knowledge graph");
  graph->long_ =
      "The tool knowledge graph links tools by typed relations (pairs with,\n"
      "extends, requires, alternative to, related to) found by the language model.";
  graph->example_ =
      "  zorvel graph build\n  zorvel graph show\n  zorvel graph neighbors filesystem.read_file";

  auto build = std::make_unique<Command>("build", "Build or update tool graph using LLM");
  build->long_ = "Analyse every known tool with the language model and update the graph.";
  build->example_ = "  zorvel graph build";
  build->run_ = [](Invocation& inv) -> Status {
    // The build goes through callWithProgress instead of callDaemon; it also gets the error stream
    // and the words to describe the progress with.
    ZV_ASSIGN_OR_RETURN(auto result, callWithProgress(inv.out, inv.err, "graph.build", std::nullopt,
                                                      "Analysing tools", "analysed"));
    return renderGraphBuild(result, inv.out);
  };
  graph->Add(std::move(build));

  auto show = std::make_unique<Command>("show", "Show graph statistics");
  show->long_ = "Show the numbers of vertices and edges, the domains and the last update.";
  show->example_ = "  zorvel graph show";
  show->run_ = [](Invocation& inv) -> Status {
    // std::nullopt means that the call has no parameters, where the other commands build a table.
    ZV_ASSIGN_OR_RETURN(auto result, callDaemon(inv.out, "graph.show", std::nullopt));
    return renderGraphShow(result, inv.out);
  };
  graph->Add(std::move(show));

  auto neighbors = std::make_unique<Command>("neighbors [tool]", "Show related tools");
  neighbors->long_ = "List the tools related to one tool, with the relation and its reason.";
  neighbors->example_ = "  zorvel graph neighbors filesystem.read_file";
  neighbors->args_ = ArgRule::Exact(1);
  neighbors->run_ = [](Invocation& inv) -> Status {
    // The rule of exactly one argument is what allows args[0] to be read without a check.
    const std::string& tool = inv.args[0];
    ZV_ASSIGN_OR_RETURN(auto result,
                        callDaemon(inv.out, "graph.neighbors", ToParams({{"tool", tool}})));
    return renderGraphNeighbors(result, tool, inv.out);
  };
  graph->Add(std::move(neighbors));
  root.Add(std::move(graph));
}

// The rows of "catalogue.offers" under key, each {"server", item: {...}}.
const base::Json& offerRows(const base::Json& result, std::string_view key) {
  // The function returns a reference, so the fallback must outlive the call; a static does. With
  // it a missing or malformed list reads as empty, and callers can loop over it or test empty()
  // without checking its type.
  static const base::Json none = base::Json::array();
  const base::Json& rows = MemberOf(result, key);
  return rows.is_array() ? rows : none;
}

// Registers `resources`, which gets resources and URI templates from one "catalogue.offers" call
// and shows both in the same table.
void addResources(Command& root) {
  auto c = std::make_unique<Command>("resources [server]",
                                     "List the resources and resource templates of servers");
  c->long_ =
      "List what the servers offer to read: their resources (of running servers\n"
      "and cached ones) and their URI templates. Read one with `zorvel read`.";
  c->example_ = "  zorvel resources\n  zorvel resources filesystem --json";
  c->args_ = ArgRule::Max(1);
  c->AddBool("json", 'j', "output as JSON");
  c->run_ = [](Invocation& inv) -> Status {
    ParamTable p;
    // Without a server name the parameter is left out, which asks about the servers in general
    // rather than one with an empty name.
    if (!inv.args.empty()) p["server"] = inv.args[0];
    ZV_ASSIGN_OR_RETURN(auto result, callDaemon(inv.out, "catalogue.offers", ToParams(p)));
    const base::Json& resources = offerRows(result, "resources");
    const base::Json& templates = offerRows(result, "templates");
    if (inv.cmd.Bool("json")) {
      // Both keys are present even when nothing was found, each then with an empty array.
      printJSON(base::Json{{"resources", resources}, {"templates", templates}}, inv.out);
      return {};
    }
    // The message needs both lists to be empty; a server that offers only templates still gets its
    // table.
    if (resources.empty() && templates.empty()) {
      inv.out << "No resources found.\n";
      return {};
    }
    TabWriter w(inv.out);
    w << "SERVER\tURI\tNAME\tMIME TYPE\tDESCRIPTION\n";
    for (const auto& row : resources) {
      // The server's name stands on the row and the other fields inside the nested item, as in
      // {"server": "filesystem", "resource": {"uri": ...}}, so the cells are read from two levels.
      const base::Json& r = MemberOf(row, "resource");
      w << fmt::format("{}\t{}\t{}\t{}\t{}\n", TextOf(row, "server"), TextOf(r, "uri"),
                       TextOf(r, "name"), TextOf(r, "mimeType"),
                       CutDescription(TextOf(r, "description"), kSearchDescriptionLimit));
    }
    // Templates follow the resources under the same header, with uriTemplate filling the URI
    // column; their rows must therefore keep the same five cells.
    for (const auto& row : templates) {
      const base::Json& t = MemberOf(row, "template");
      w << fmt::format("{}\t{}\t{}\t{}\t{}\n", TextOf(row, "server"), TextOf(t, "uriTemplate"),
                       TextOf(t, "name"), TextOf(t, "mimeType"),
                       CutDescription(TextOf(t, "description"), kSearchDescriptionLimit));
    }
    w.Flush();
    return {};
  };
  root.Add(std::move(c));
}

// Registers `prompts`, which makes the same "catalogue.offers" call as `resources` but uses only
// the prompts in the answer.
void addPrompts(Command& root) {
  auto c = std::make_unique<Command>("prompts [server]", "List the prompts of servers");
  c->long_ =
      "List the prompt templates the servers offer (of running servers and cached\n"
      "ones) with their arguments; a required argument is marked with *.";
  c->example_ = "  zorvel prompts\n  zorvel prompts everything --json";
  c->args_ = ArgRule::Max(1);
  c->AddBool("json", 'j', "output as JSON");
  c->run_ = [](Invocation& inv) -> Status {
    ParamTable p;
    if (!inv.args.empty()) p["server"] = inv.args[0];
    ZV_ASSIGN_OR_RETURN(auto result, callDaemon(inv.out, "catalogue.offers", ToParams(p)));
    const base::Json& prompts = offerRows(result, "prompts");
    if (inv.cmd.Bool("json")) {
      // Only the array itself is printed, not an object around it as `resources` does, since there
      // is a single list here.
      printJSON(prompts, inv.out);
      return {};
    }
    if (prompts.empty()) {
      inv.out << "No prompts found.\n";
      return {};
    }
    TabWriter w(inv.out);
    w << "PROMPT\tARGUMENTS\tDESCRIPTION\n";
    for (const auto& row : prompts) {
      const base::Json& prompt = MemberOf(row, "prompt");
      std::string args;
      const base::Json& list = MemberOf(prompt, "arguments");
      if (list.is_array()) {
        for (const auto& a : list) {
          // The comma goes in before every argument but the first: a required path and an optional
          // mode give "path*, mode".
          if (!args.empty()) args += ", ";
          args += TextOf(a, "name");
          // Comparing with true accepts only a JSON true, so an argument whose "required" is
          // missing or of another type counts as optional.
          if (MemberOf(a, "required") == true) args += "*";
        }
      }
      // Server and prompt names are joined with a dot, so equal prompt names on two servers stay
      // apart. A prompt without arguments shows "-" instead of a blank cell.
      w << fmt::format("{}.{}\t{}\t{}\n", TextOf(row, "server"), TextOf(prompt, "name"),
                       args.empty() ? "-" : args,
                       CutDescription(TextOf(prompt, "description"), kSearchDescriptionLimit));
    }
    w.Flush();
    return {};
  };
  root.Add(std::move(c));
}

// Registers `read`, which fetches one resource through "catalogue.read" and prints its contents
// one after another, or the whole result as JSON.
void addRead(Command& root) {
  auto c = std::make_unique<Command>("read <uri>", "Read a resource");
  c->long_ =
      "Read a resource by its URI from the server that lists it, or whose URI\n"
      "template matches it. Text contents are printed as they are; binary ones\n"
      "are summarised (use --json for the whole result).";
  c->example_ = "  zorvel read file:///tmp/notes.txt\n  zorvel read test://static/resource/1 --json";
  c->args_ = ArgRule::Exact(1);
  c->AddBool("json", 'j', "output as JSON");
  c->run_ = [](Invocation& inv) -> Status {
    const std::string& uri = inv.args[0];
    ZV_ASSIGN_OR_RETURN(auto answer,
                        callDaemon(inv.out, "catalogue.read", ToParams({{"uri", uri}})));
    // A read can fail on two levels: the call itself, which has returned above, or a call that
    // succeeded but whose answer carries an error object. The second is turned into a failure
    // here, before --json is looked at, so it is reported the same way in both modes.
    const base::Json& error = MemberOf(answer, "error");
    if (error.is_object()) {
      return Failf("failed to read resource {}: {}", base::Quote(uri), TextOf(error, "message"));
    }
    const base::Json& result = MemberOf(answer, "result");
    if (inv.cmd.Bool("json")) {
      printJSON(result, inv.out);
      return {};
    }
    const base::Json& contents = MemberOf(result, "contents");
    // A result without a list of contents prints nothing and still counts as success.
    if (!contents.is_array()) return {};
    for (const auto& item : contents) {
      // The test is for the type, not for some text being there, so an empty text file prints
      // nothing rather than being reported as binary.
      if (MemberOf(item, "text").is_string()) {
        const std::string text = TextOf(item, "text");
        inv.out << text;
        // A newline is added only where the text lacks one: contents "a" and "b\n" print as two
        // lines, with no blank line after either.
        if (!text.empty() && text.back() != '\n') inv.out << "\n";
      } else {
        const std::string mime = TextOf(item, "mimeType");
        // The size is that of the base64 text, not of the decoded data: three bytes encoded as
        // four characters show as 4. Without a MIME type the line reads "[binary contents, 4 bytes
        // of base64]".
        inv.out << fmt::format("[binary {}, {} bytes of base64]\n",
                               mime.empty() ? "contents" : mime, TextOf(item, "blob").size());
      }
    }
    return {};
  };
  root.Add(std::move(c));
}

}  // namespace

// The functions share nothing but root, so a new discovery command needs its own add function and
// a call here.
void AddDiscoveryCommands(Command& root) {
  addAsk(root);
  addSearch(root);
  addFind(root);
  addIndex(root);
  addGraph(root);
  addResources(root);
  addPrompts(root);
  addRead(root);
}

}  // namespace zorvel::cmd
