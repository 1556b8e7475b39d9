/*
 * Answers the daemon's REST API: ServeAPI matches the path to a route, the handlers check method
 * and body, and the result is written into an ApiReply as JSON or as a plain-text error. Server
 * definitions are edited in the stored document under defsMu_, while starts, stops and tool calls
 * go to the lifecycle manager. Search, ask, index and graph requests hand over to the daemon's
 * shared method code. Handlers check their input before they act, so a malformed body is answered
 * with 400 and changes nothing.
 */
#include "daemon/gateway/api.h"

#include <filesystem>
#include <optional>

#include "base/text.h"
#include "base/timefmt.h"
#include "config/servers.h"
#include "config/settings.h"
#include "daemon/methods/config_methods.h"
#include "daemon/gateway/routing.h"
#include "daemon/methods/index_methods.h"
#include "daemon/lifecycle/lifecycle_manager.h"
#include "daemon/lifecycle/managed_server.h"
#include "daemon/methods/method_params.h"
#include "daemon/search/search_result.h"
#include "daemon/search/tool_graph.h"
#include "daemon/methods/search_methods.h"
#include "daemon/lifecycle/server_status.h"
#include "daemon/lifecycle/tool_pins.h"
#include "daemon/settings_store.h"
#include "daemon/methods/tool_methods.h"
#include "ipc/framing.h"
#include "mcp/session.h"

namespace zorvel::daemon::gateway {
namespace {

using base::Json;
using namespace std::string_view_literals;

// Where the definitions come from: the URL in remote mode, else the local
// file the loader reads, absolute (relative paths are the daemon's).
std::string definitionsInUse(const config::ZorvelConfig& cfg) {
  if (cfg.Daemon.Mode == "remote") return cfg.Daemon.ServerPath;
  const std::string path = config::GetConfigPath(cfg);
  std::error_code ec;
  // The error_code overload reports failure without throwing, and the path is then shown as
  // configured. Normalising works on the text alone: "/srv/app/../x.json" becomes "/srv/x.json",
  // with no symbolic link followed.
  const std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

constexpr std::string_view kServersPrefix = "/api/v1/servers/";
constexpr std::string_view kGraphPrefix = "/api/v1/graph/";

// The position of a path in this list is the Index that ServeAPI switches on, so adding or moving
// an entry means renumbering the cases there. The router is built once, at the first call.
const Router& apiRouter() {
  static const Router r({"/api/v1/servers", "/api/v1/servers/", "/api/v1/index", "/api/v1/search",
                         "/api/v1/graph", "/api/v1/graph/", "/api/v1/config", "/api/v1/ask"});
  return r;
}

void methodNotAllowed(ApiReply& reply) {
  writePlainError(reply, R"({"error":"method not allowed"})", 405);
}
void notFound(ApiReply& reply) { writePlainError(reply, R"({"error":"not found"})", 404); }

void writeError(ApiReply& reply, int status, std::string_view message) {
  writeJSON(reply, status, Json{{"error", std::string(message)}});
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first JSON value of a body, as a streaming decoder reads it: an
// empty body is "EOF", text after the value is not looked at.
Result<Json> decodeBody(std::string_view body) {
  std::size_t start = 0;
  while (start < body.size() && isSpace(body[start])) ++start;
  if (start == body.size()) return Fail(Error("EOF"));
  ipc::JsonScanner scanner;
  scanner.Reset(start);
  switch (scanner.Scan(body)) {
    case ipc::JsonScanner::Outcome::kInvalid:
      return Fail(Error(scanner.Error()));
    // Running out of input is not yet an error: a bare number such as 12 has no closing mark, so
    // only the end of the body shows that it is complete. Finish decides between that and a value
    // cut short.
    case ipc::JsonScanner::Outcome::kNeedMore:
      if (!scanner.Finish(body.size())) return Fail(Error("unexpected EOF"));
      break;
    case ipc::JsonScanner::Outcome::kComplete:
      break;
  }
  // Only the scanned span is parsed, so a body of "{} x" decodes as an empty object.
  return base::ParseJSON(body.substr(scanner.Start(), scanner.End() - scanner.Start()));
}

// The body decoded into a record's fields (keys matched without regard to
// case, unknown keys ignored).
Result<ParamsObject> decodeRecord(std::string_view body, std::string_view record) {
  ZV_ASSIGN_OR_RETURN(Json value, decodeBody(body));
  return ParamsObject::FromJson(std::move(value), record);
}

// Refuses entries that would change meaning once written out. A CR or LF would end a header line
// early, "=" would end a variable's name, and a zero byte would end a C string. Empty names are
// refused in both tables; a value of a variable may hold "=" and line breaks.
Status checkTable(const std::map<std::string, std::string>& table, bool headers) {
  for (const auto& [k, v] : table) {
    if (headers) {
      auto bad = [](const std::string& s) {
        // The sv suffix keeps the zero byte in the set of three characters. As a plain C string
        // the set would stop before it, and zero bytes would pass.
        return s.find_first_of("\r\n\0"sv) != std::string::npos;
      };
      if (k.empty() || bad(k) || bad(v)) return Failf("invalid header: {}", base::Quote(k));
    } else if (k.empty() || k.find_first_of("=\0"sv) != std::string::npos ||
               v.find('\0') != std::string::npos) {
      return Failf("invalid environment variable: {}", base::Quote(k));
    }
  }
  return {};
}

// The "config" member of a create or update body, checked as the
// definitions loader and the process starter will need it.
Result<config::ServerConfig> decodeDefinition(const ParamsObject& p, const std::string& name) {
  // A body without "config" gives a default definition and no error here; validateDefinition then
  // judges it like any other.
  std::optional<Json> raw;
  ZV_TRY(p.Get("config", &raw));
  config::ServerConfig def;
  if (raw) ZV_TRY(config::DecodeServerConfig(*raw, name, &def));
  return def;
}

// Tells whether the body mentions the OAuth client at all, whatever its value. updateServer needs
// this because a decoded definition alone does not show whether the member was left out. "OAuth"
// and "oauth" both count.
bool bodyNamesOAuth(const ParamsObject& p) {
  std::optional<Json> raw;
  if (!p.Get("config", &raw) || !raw || !raw->is_object()) return false;
  for (auto it = raw->begin(); it != raw->end(); ++it) {
    if (base::EqualFold(it.key(), "oauth")) return true;
  }
  return false;
}

// The first failing check decides the message: the definition's own rules, then the environment,
// then the headers.
Status validateDefinition(const config::ServerConfig& def) {
  ZV_TRY(def.Validate());
  ZV_TRY(checkTable(def.Env, false));
  return checkTable(def.Headers, true);
}

Json okAnswer(const std::string& name, std::string_view message) {
  // Keys in ascending order, as a key/value table is written.
  return Json{{"message", std::string(message)}, {"name", name}, {"status", "ok"}};
}

// An empty list is sent as null, not as [].
Json tagsOrNull(const std::vector<std::string>& tags) {
  if (tags.empty()) return nullptr;
  return tags;
}

}  // namespace

void writeJSON(ApiReply& reply, int status, const Json& value) {
  // Encoding comes before the status is set, so a value that cannot be encoded turns the whole
  // reply into a 500 with a fixed body, whatever status the caller asked for.
  auto text = base::EncodeJSON(value);
  reply.ContentType = "application/json";
  if (!text) {
    reply.Status = 500;
    reply.Body = "{\"error\":\"failed to encode response\"}\n";
    return;
  }
  reply.Status = status;
  reply.Body = std::move(*text) + "\n";
}

// The message is sent as it stands, without JSON encoding. Callers that want a JSON-shaped body
// pass the finished text, and it still goes out as text/plain.
void writePlainError(ApiReply& reply, std::string_view message, int status) {
  reply.Status = status;
  reply.ContentType = "text/plain; charset=utf-8";
  reply.Body = std::string(message) + "\n";
}

void Api::ServeAPI(const ApiRequest& req, ApiReply& reply) {
  const Router::Match m = apiRouter().Find(req.Path);
  const auto& m_ = req.Method;
  // The cases follow the order of the list in apiRouter; a path that matches none of them falls to
  // the default.
  switch (m.Index) {
    case 0:
      return handleServers(req, reply);
    case 1:
      return handleServerDetail(req, reply);
    case 2:
      return m_ == "POST" ? handleIndex(req, reply) : methodNotAllowed(reply);
    case 3:
      return m_ == "POST" ? handleSearch(req, reply) : methodNotAllowed(reply);
    case 4:
      return m_ == "GET" ? getGraph(reply) : methodNotAllowed(reply);
    case 5:
      return handleGraphDetail(req, reply);
    case 6:
      if (m_ == "GET") return getConfig(reply);
      if (m_ == "PUT") return updateConfig(req, reply);
      return methodNotAllowed(reply);
    case 7:
      return m_ == "POST" ? handleAsk(req, reply) : methodNotAllowed(reply);
    default:
      writePlainError(reply, "404 page not found", 404);
  }
}

void Api::handleServers(const ApiRequest& req, ApiReply& reply) {
  if (req.Method == "GET") return listServers(reply);
  if (req.Method == "POST") return createServer(req, reply);
  methodNotAllowed(reply);
}

void Api::handleServerDetail(const ApiRequest& req, ApiReply& reply) {
  // Relies on the route match for the prefix: substr throws if the path is shorter. After it,
  // "a/tools/x" splits into "a", "tools" and "x", which leads to callTool.
  const auto seg = SplitSegments(std::string_view(req.Path).substr(kServersPrefix.size()));
  if (seg.empty() || seg[0].empty()) {
    return writePlainError(reply, R"({"error":"server name required"})", 400);
  }
  const std::string& name = seg[0];
  const std::string& m = req.Method;
  if (seg.size() == 1) {
    if (m == "GET") return getServer(name, reply);
    if (m == "PUT") return updateServer(name, req, reply);
    if (m == "DELETE") return deleteServer(name, reply);
    return methodNotAllowed(reply);
  }
  // The action is looked at before the method, so a known action with the wrong method gives 405
  // and an unknown one gives 404.
  if (seg.size() == 2) {
    if (seg[1] == "up") return m == "POST" ? serverUp(name, reply) : methodNotAllowed(reply);
    if (seg[1] == "down") return m == "POST" ? serverDown(name, reply) : methodNotAllowed(reply);
    if (seg[1] == "tools")
      return m == "GET" ? listServerTools(name, reply) : methodNotAllowed(reply);
    return notFound(reply);
  }
  if (seg.size() == 3 && seg[1] == "tools") {
    return m == "POST" ? callTool(name, seg[2], req, reply) : methodNotAllowed(reply);
  }
  notFound(reply);
}

void Api::handleGraphDetail(const ApiRequest& req, ApiReply& reply) {
  // As with servers, the matched route guarantees the prefix that is cut off here.
  const std::string_view rest = std::string_view(req.Path).substr(kGraphPrefix.size());
  if (rest == "build") {
    return req.Method == "POST" ? buildGraph(req, reply) : methodNotAllowed(reply);
  }
  if (rest == "neighbors") {
    return req.Method == "GET" ? getNeighbors(req, reply) : methodNotAllowed(reply);
  }
  notFound(reply);
}

void Api::listServers(ApiReply& reply) {
  // The definitions are loaded first because the login check of each remote server and the final
  // count both use them; if they cannot be read, the whole list fails with 500.
  auto defs = config::LoadMcpServers(lm_.Settings());
  if (!defs) return writeError(reply, 500, defs.error().Text());
  auto catalogue = BuildServerCatalog(lm_);
  if (!catalogue) return writeError(reply, 500, catalogue.error().Text());
  // The console shows why a server that should run does not.
  for (auto& line : *catalogue) {
    const std::string name = line.value("name", std::string());
    // The error is added only when the manager holds one, so a missing "last_error" means that no
    // failed start is recorded.
    if (auto err = lm_.LastStartError(name)) {
      line["last_error"] = err->Text;
      line["last_error_at"] = base::FormatRFC3339Nano(err->At);
    }
    // A remote server's login as ps shows it: a token held, or the
    // command that logs in when the server needs one.
    if (line.value("type", std::string()) != "http") continue;
    // A server without an entry is passed on as a null pointer, and its status is then built from
    // the definitions given as the last argument.
    auto entry = lm_.GetServer(name);
    const Json status =
        BuildServerStatus(lm_, name, entry ? *entry : nullptr, 0, &*defs).ToJSON();
    // Just the login is taken over from the status, and the state when it is "login required"; the
    // catalogue's other values stay.
    if (auto login = status.find("login"); login != status.end()) line["login"] = *login;
    if (status.value("state", std::string()) == "login required") line["state"] = "login required";
  }
  // The count is the number of definitions loaded above, not the length of the catalogue array.
  writeJSON(reply, 200,
            Json{{"count", static_cast<int64_t>(defs->McpServers.size())},
                 {"servers", std::move(*catalogue)}});
}

// Adds a definition to the stored document without starting the server. Every check on the body
// runs before defsMu_ is taken.
void Api::createServer(const ApiRequest& req, ApiReply& reply) {
  auto p = decodeRecord(req.Body, "createServerRequest");
  if (!p) return writeError(reply, 400, p.error().Text());
  std::string name;
  if (auto st = p->Get("name", &name); !st) return writeError(reply, 400, st.error().Text());
  // The definition is decoded before the name is checked, so a body with both a bad "config" and
  // an empty name reports the "config" error.
  auto def = decodeDefinition(*p, name);
  if (!def) return writeError(reply, 400, def.error().Text());
  if (name.empty()) return writeError(reply, 400, "server name required");
  // Names become file names (logs, cache) and tool-name prefixes.
  if (!ValidServerName(name)) {
    return writeError(reply, 400, "invalid server name: " + base::Quote(name));
  }
  if (auto st = config::CheckServerLogName(name); !st) {
    return writeError(reply, 400, st.error().Text());
  }
  if (auto st = validateDefinition(*def); !st) return writeError(reply, 400, st.error().Text());

  // The lock covers loading, checking, changing and saving as one step. Otherwise two requests
  // could load the same document, and the second save would drop the first one's server.
  std::lock_guard lock(defsMu_);
  const auto cfg = lm_.Settings();
  auto defs = config::LoadMcpServersDocument(cfg);
  if (!defs) return writeError(reply, 500, defs.error().Text());
  if (defs->Has(name)) return writeError(reply, 409, "server already exists");
  defs->Put(name, *def);
  if (auto st = config::SaveMcpServersDocument(cfg, *defs); !st) {
    return writeError(reply, 500, st.error().Text());
  }
  writeJSON(reply, 201, okAnswer(name, "server created, restart daemon to apply"));
}

// There is no 404 here: for an unknown name the entry is null, and the status built from that is
// sent with 200.
void Api::getServer(const std::string& name, ApiReply& reply) {
  auto entry = lm_.GetServer(name);
  const auto status = BuildServerStatus(lm_, name, entry ? *entry : nullptr, 0);
  writeJSON(reply, 200, status.ToJSON());
}

// Unlike createServer this does not check the form of the name: it must already be in the
// document, so an unknown one ends in 404.
void Api::updateServer(const std::string& name, const ApiRequest& req, ApiReply& reply) {
  auto p = decodeRecord(req.Body, "updateServerRequest");
  if (!p) return writeError(reply, 400, p.error().Text());
  auto def = decodeDefinition(*p, name);
  if (!def) return writeError(reply, 400, def.error().Text());
  if (auto st = validateDefinition(*def); !st) return writeError(reply, 400, st.error().Text());

  std::lock_guard lock(defsMu_);
  const auto cfg = lm_.Settings();
  auto defs = config::LoadMcpServersDocument(cfg);
  if (!defs) return writeError(reply, 500, defs.error().Text());
  // This check also has to come before the at(name) lookup below, which throws for a missing name.
  if (!defs->Has(name)) return writeError(reply, 404, "server not found");
  // The definition is replaced whole as far as zorvel models it (a field
  // the body leaves out is removed); members it does not model stay. The
  // console's form has no OAuth client: a body without one keeps it.
  if (!bodyNamesOAuth(*p)) def->OAuth = defs->Decoded.McpServers.at(name).OAuth;
  defs->Put(name, *def);
  if (auto st = config::SaveMcpServersDocument(cfg, *defs); !st) {
    return writeError(reply, 500, st.error().Text());
  }
  writeJSON(reply, 200, okAnswer(name, "server updated, restart daemon to apply"));
}

void Api::deleteServer(const std::string& name, ApiReply& reply) {
  // Any entry, idle ones included, so the server's tools leave the
  // registry with it; the outcome does not decide the answer.
  if (auto entry = lm_.GetServer(name); entry && *entry) {
    (void)lm_.StopServer(Context::WithTimeout(kStartTimeout), name);
  }
  // Taken after the stop, which can last up to kStartTimeout, so other edits of the definitions
  // are not held up meanwhile.
  std::lock_guard lock(defsMu_);
  const auto cfg = lm_.Settings();
  auto defs = config::LoadMcpServersDocument(cfg);
  if (!defs) return writeError(reply, 500, defs.error().Text());
  // A server that has an entry but no definition has been told to stop by now, even though the
  // answer is 404.
  if (!defs->Remove(name)) return writeError(reply, 404, "server not found");
  if (auto st = config::SaveMcpServersDocument(cfg, *defs); !st) {
    return writeError(reply, 500, st.error().Text());
  }
  writeJSON(reply, 200, okAnswer(name, "server deleted"));
}

void Api::serverUp(const std::string& name, ApiReply& reply) {
  // The request waits for the start itself, bounded by kStartTimeout, so "running" is sent only
  // after StartServer has succeeded.
  if (auto st = lm_.StartServer(Context::WithTimeout(kStartTimeout), name); !st) {
    return writeError(reply, 500, st.error().Text());
  }
  writeJSON(reply, 200, Json{{"server", name}, {"state", "running"}, {"status", "ok"}});
}

void Api::serverDown(const std::string& name, ApiReply& reply) {
  // Stopping uses the same time limit as starting. The definition stays in place, unlike in
  // deleteServer.
  if (auto st = lm_.StopServer(Context::WithTimeout(kStartTimeout), name); !st) {
    return writeError(reply, 500, st.error().Text());
  }
  writeJSON(reply, 200, Json{{"server", name}, {"status", "ok"}});
}

void Api::listServerTools(const std::string& name, ApiReply& reply) {
  auto tools = lm_.ListTools(name);
  if (!tools) return writeError(reply, 404, tools.error().Text());
  Json list = Json::array();
  // Fetched once before the loop, so all tools in one answer are marked against the same pins.
  const auto pins = ActivePins(lm_);
  for (const auto& tool : *tools) {
    // The Tool object whole (title, schemas, annotations, icons, _meta...),
    // under its full name; an empty description is left out.
    Json item = tool.is_object() ? tool : Json::object();
    const auto n = tool.find("name");
    // Tool "read" of server "files" becomes "files.read". A tool without a usable name becomes
    // "files." and stays in the list.
    item["name"] = name + "." + (n != tool.end() && n->is_string() ? n->get<std::string>() : "");
    const auto d = item.find("description");
    // A description that is not a string is dropped like an empty one.
    if (d != item.end() && (!d->is_string() || d->get<std::string>().empty())) {
      item.erase("description");
    }
    // Gets the original tool, whose name has no server prefix, and writes its marks into the copy.
    AddToolMarks(pins.get(), name, tool, &item);
    list.push_back(std::move(item));
  }
  writeJSON(reply, 200, list);
}

void Api::callTool(const std::string& name, const std::string& tool, const ApiRequest& req,
                   ApiReply& reply) {
  // An empty body means no arguments; a body that is not JSON is refused
  // before any server is started for it.
  Json args = nullptr;
  // A body of nothing but white space counts as empty too, and the arguments stay null.
  if (req.Body.find_first_not_of(" \t\r\n") != std::string::npos) {
    auto body = decodeBody(req.Body);
    if (!body) return writeError(reply, 400, body.error().Text());
    if (body->is_object()) {
      for (auto it = body->begin(); it != body->end(); ++it) {
        // An exact "args" wins over other spellings in either order: it overwrites an earlier
        // "ARGS" and ends the loop, so a later one is not seen. A body that is JSON but not an
        // object, such as [1], leaves the arguments null.
        if (base::EqualFold(it.key(), "args")) {
          args = it.value();
          if (it.key() == "args") break;
        }
      }
    }
  }
  std::string server = name;
  std::string toolName = tool;
  // When the manager can resolve the tool name, its server and tool replace both parts taken from
  // the path; otherwise the path is used as given.
  if (auto resolved = lm_.ResolveTool(tool)) {
    server = resolved->Server;
    toolName = resolved->Tool;
  }
  auto result = CallToolStartingServer(lm_, server, toolName, args, "gateway", CallCaller::Rest());
  if (!result) {
    const ToolCallFailure& f = result.error();
    // There is no default case, and each listed step returns. A new step needs its own case here,
    // or control would reach the success reply below with a result that holds an error.
    switch (f.Step) {
      case ToolCallFailure::kStart:
        return writeError(reply, 500, "failed to start server: " + f.Cause.Text());
      case ToolCallFailure::kNotAvailable:
        return writeError(reply, 500, "server not available after start");
      case ToolCallFailure::kRestart:
        return writeError(reply, 500, "failed to restart server: " + f.Cause.Text());
      case ToolCallFailure::kNotAvailableAfterRestart:
        return writeError(reply, 500, "server not available after restart");
      case ToolCallFailure::kNoSession:
        return writeError(reply, 503, "server has no active session");
      case ToolCallFailure::kCall:
        return writeError(reply, 500, f.Cause.Text());
      case ToolCallFailure::kChanged:
        return writeError(reply, 403, f.Cause.Text());
    }
  }
  writeJSON(reply, 200, ExecResultJSON(*result));
}

void Api::handleIndex(const ApiRequest& req, ApiReply& reply) {
  auto p = decodeRecord(req.Body, "IndexParams");
  if (!p) return writeError(reply, 400, p.error().Text());
  IndexRequest ir;
  // The request is read in full before the bus is looked up, so a malformed body gets 400 even
  // while the bus is not connected.
  if (auto st = ReadIndexRequest(*p, &ir); !st) return writeError(reply, 400, st.error().Text());
  // Publishing needs the event bus, the only index builder there is.
  const auto bus = lm_.GetEventBus();
  if (!bus) return writeError(reply, 503, kEventBusNotConnected);
  auto outcome = RunIndex(lm_, *bus, ir, /*skipEmpty=*/true);
  if (!outcome) return writeError(reply, 500, outcome.error().Text());
  // Both parts always present, as [] and {} when empty.
  writeJSON(reply, 200,
            Json{{"errors", Json(outcome->Errors)},
                 {"indexed", Json(outcome->Indexed)},
                 {"status", "ok"}});
}

void Api::handleSearch(const ApiRequest& req, ApiReply& reply) {
  auto p = decodeRecord(req.Body, "searchRequest");
  if (!p) return writeError(reply, 400, p.error().Text());
  SearchRequest r;
  if (auto st = ReadSearchRequest(*p, &r); !st) return writeError(reply, 400, st.error().Text());
  // An empty query is refused here with 400; a search that then fails is answered with 503.
  if (r.Query.empty()) return writeError(reply, 400, "query is required");
  auto answer =
      SearchWithSource(lm_, r.Query, r.TopK, r.SemanticRatio, r.ScoreThreshold, finder_);
  if (!answer) return writeError(reply, 503, answer.error().Text());
  // Results keep the order in which the search returned them.
  Json results = Json::array();
  for (const auto& h : answer->Results) results.push_back(search::SearchResultToJson(h));
  // Which source answered, so the console can say so.
  writeJSON(reply, 200, Json{{"results", std::move(results)}, {"source", answer->Source}});
}

void Api::handleAsk(const ApiRequest& req, ApiReply& reply) {
  auto p = decodeRecord(req.Body, "askRequest");
  if (!p) return writeError(reply, 400, p.error().Text());
  std::string query;
  int64_t topK = 0;
  bool skipLLM = false;
  // st carries the first failure: once one Get fails, the later ones are skipped and that error is
  // reported.
  Status st = p->Get("query", &query);
  if (st) st = p->Get("top_k", &topK);
  if (st) st = p->Get("skip_llm", &skipLLM);
  if (!st) return writeError(reply, 400, st.error().Text());
  if (query.empty()) return writeError(reply, 400, "query is required");
  // The parameters are rebuilt from the three values read above, so nothing else in the body
  // reaches the shared method.
  const Json params{{"query", query}, {"top_k", topK}, {"skip_llm", skipLLM}};
  // The full qualification is needed: inside this class the bare name handleAsk means the member
  // function, which takes other arguments.
  auto answer = ::zorvel::daemon::handleAsk(lm_, base::CompactJSON(params));
  if (!answer) return writeError(reply, 503, answer.error().Text());
  writeJSON(reply, 200, *answer);
}

void Api::getGraph(ApiReply& reply) {
  const auto graph = lm_.GetGraph();
  // Without a graph the request fails with 503, which a client can tell from a graph that is there
  // but has empty lists.
  if (!graph) return writeError(reply, 503, "LLM not enabled");
  Json nodes = Json::array();
  for (const auto& t : graph->GetAllTools()) {
    // The full name serves as the id, while the label is the tool's own name.
    nodes.push_back(Json{{"id", t.FullName},
                         {"label", t.Name},
                         {"server", t.Server},
                         {"description", t.Description},
                         {"tags", tagsOrNull(t.Tags)},
                         {"domain", t.Domain}});
  }
  Json edges = Json::array();
  for (const auto& e : graph->Edges()) {
    edges.push_back(Json{{"from", e.From}, {"to", e.To}, {"type", e.Type}});
  }
  writeJSON(reply, 200, Json{{"edges", std::move(edges)}, {"nodes", std::move(nodes)}});
}

void Api::buildGraph(const ApiRequest& req, ApiReply& reply) {
  // Building needs both the graph and the LLM, whereas the reading handlers ask for the graph
  // alone.
  if (!lm_.GetGraph() || !lm_.GetLLM()) return writeError(reply, 503, "LLM not enabled");
  // The request's body is not read: the build always gets empty parameters. CallerGone is handed
  // on so that the build can learn about a caller that has left.
  auto built = handleGraphBuild(lm_, "{}", req.CallerGone);
  if (!built) return writeError(reply, 500, built.error().Text());
  writeJSON(reply, 200, *built);
}

void Api::getNeighbors(const ApiRequest& req, ApiReply& reply) {
  // Checked before the graph, so a missing parameter gives 400 even when there is no graph.
  if (req.ToolQuery.empty()) return writeError(reply, 400, "tool parameter required");
  const auto graph = lm_.GetGraph();
  if (!graph) return writeError(reply, 503, "LLM not enabled");
  Json list = Json::array();
  for (const auto& n : graph->GetNeighborsWithTypes(req.ToolQuery)) {
    list.push_back(Json{{"name", n.Tool.FullName},
                        {"description", n.Tool.Description},
                        {"domain", n.Tool.Domain},
                        {"tags", tagsOrNull(n.Tool.Tags)}});
  }
  writeJSON(reply, 200, Json{{"neighbors", std::move(list)}});
}

void Api::getConfig(ApiReply& reply) {
  auto shown = handleConfigShow(store_, "", lm_.Auth().get());
  if (!shown) return writeError(reply, 500, shown.error().Text());
  // The answer starts as the object that the shared config method returns; two members are added
  // to it below.
  Json out = std::move(*shown);
  // The definitions the daemon reads, which "server_path" (often empty)
  // leaves to the defaults; after "server_path", still sorted.
  out["daemon"]["server_path_in_use"] = definitionsInUse(store_.Get());
  out["version"] = store_.Get().Version;  // after "daemon", "gateway", "llm": still sorted
  writeJSON(reply, 200, out);
}

void Api::updateConfig(const ApiRequest& req, ApiReply& reply) {
  auto p = decodeRecord(req.Body, "configUpdateRequest");
  if (!p) return writeError(reply, 400, p.error().Text());
  std::optional<Json> raw;
  if (auto st = p->Get("llm", &raw); !st) return writeError(reply, 400, st.error().Text());
  // "llm" is the one section this request can change, so a body without it is refused and not
  // taken as an empty update.
  if (!raw) return writeError(reply, 400, "no config to update");
  auto llm = ParamsObject::FromJson(*raw, "LLMConfig");
  if (!llm) return writeError(reply, 400, llm.error().Text());
  // Starts from defaults and not from the current settings. Of the current values, just the three
  // copied inside the update below are kept.
  config::LLMConfig next;
  Status st = llm->Get("enabled", &next.Enabled);
  if (st) st = llm->Get("base_url", &next.BaseURL);
  if (st) st = llm->Get("api_key", &next.APIKey);
  if (st) st = llm->Get("model", &next.Model);
  if (!st) return writeError(reply, 400, st.error().Text());
  // The key is sent to this address: only a web service.
  if (!next.BaseURL.empty() && !next.BaseURL.starts_with("http://") &&
      !next.BaseURL.starts_with("https://")) {
    return writeError(reply, 400, "invalid base_url: " + base::Quote(next.BaseURL));
  }
  // The graph file's path is not the API's to choose: the graph is saved
  // there, over whatever file it names.
  bool saved = true;
  std::string saveError;
  (void)store_.Update([&](config::ZorvelConfig& cfg) -> Status {
    // These values are read inside the callback, from the very settings being changed and not from
    // an earlier copy. With no LLM section yet, the path is empty and both limits are zero.
    next.GraphPath = cfg.LLM ? cfg.LLM->GraphPath : "";
    // Nor are the time limits: only the settings file sets them.
    next.Timeout = cfg.LLM ? cfg.LLM->Timeout : config::Duration::zero();
    next.SearchTimeout = cfg.LLM ? cfg.LLM->SearchTimeout : config::Duration::zero();
    cfg.LLM = next;
    // The callback returns success either way, so a failed save is carried out of it through saved
    // and saveError.
    if (auto s = cfg.Save(); !s) {
      saved = false;
      saveError = s.error().Text();
    }
    return {};
  });
  // Returning here skips ReinitializeLLM, so after a failed save the running LLM is not set up
  // anew.
  if (!saved) return writeError(reply, 500, "failed to save: " + saveError);
  lm_.ReinitializeLLM();
  writeJSON(reply, 200,
            Json{{"message", "LLM config updated, saved, and re-initialized"}, {"status", "ok"}});
}

}  // namespace zorvel::daemon::gateway
