/*
 * Answers a client's MCP messages by turning them into Backend calls and wrapping the outcome as a
 * JSON-RPC result or error. Handle checks the envelope, dispatch picks the method, and the
 * method's own function checks its params. Tools and prompts are listed under names from a
 * NameTable; listing rebuilds that table, and calls use it to get back to the server and its own
 * name, with one rebuild when a name is unknown. The tables, agreed protocol, subscriptions and
 * offer flags are shared under mu_, which is released before the backend is called.
 */
#include "mcpserver/core.h"

#include <algorithm>
#include <cmath>

namespace zorvel::mcpserver {
namespace {

using base::Json;

// Both numbers also stand in the "count" schema text in discoverTools, so change them together.
constexpr int kDefaultFindCount = 10;
constexpr int kMaxFindCount = 50;

const char* const kFindTools = "find_tools";
const char* const kCallTool = "call_tool";

// Null, fractions and booleans are no ids. Progress tokens follow the same rule and are checked
// here too.
bool isId(const Json& id) {
  return id.is_string() || id.is_number_integer() || id.is_number_unsigned();
}

Json textContent(const std::string& text) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = text;
  return Json::array({item});
}

// The failure travels inside a successful JSON-RPC result, so the model that made the call can
// read the text and react to it.
Json toolErrorResult(const std::string& text) {
  Json out = Json::object();
  out["content"] = textContent(text);
  out["isError"] = true;
  return out;
}

// An input schema a client accepts: the server's, or an empty object
// schema when it gave none.
Json schemaOf(const Json& schema) {
  if (schema.is_object()) return schema;
  Json s = Json::object();
  s["type"] = "object";
  return s;
}

// A catalogue tool as listed: the Tool object whole under the name given,
// with an input schema a client accepts.
Json wholeTool(const std::string& name, const Json& tool, const std::string& description,
               const Json& schema) {
  // Without a Tool object the entry is put together from the separate description and schema.
  if (!tool.is_object()) {
    Json t = Json::object();
    t["name"] = name;
    if (!description.empty()) t["description"] = description;
    t["inputSchema"] = schemaOf(schema);
    return t;
  }
  // Working on a copy keeps the tool's other fields; the name is replaced, and an inputSchema that
  // is missing or no object becomes the empty object schema.
  Json t = tool;
  t["name"] = name;
  auto s = t.find("inputSchema");
  if (s == t.end() || !s->is_object()) t["inputSchema"] = schemaOf(Json());
  return t;
}

Json toolJSON(const std::string& name, const std::string& description, const Json& schema) {
  Json t = Json::object();
  t["name"] = name;
  if (!description.empty()) t["description"] = description;
  t["inputSchema"] = schemaOf(schema);
  return t;
}

// The list is fixed text, so the discover surface can answer tools/list without asking the
// backend.
Json discoverTools() {
  Json find = Json::parse(R"js({
    "type": "object",
    "properties": {
      "query": {"type": "string", "description": "What the tool should do, in plain words"},
      "count": {"type": "integer", "minimum": 1, "maximum": 50, "default": 10,
                "description": "How many tools to return, best first"},
      "rerank": {"type": "boolean", "default": false,
                 "description": "Have zorvel's language model order the best 30 candidates (slower; needs a configured model)"}
    },
    "required": ["query"]
  })js");
  Json call = Json::parse(R"js({
    "type": "object",
    "properties": {
      "name": {"type": "string", "description": "The tool's name as find_tools gave it"},
      "arguments": {"type": "object", "description": "The tool's arguments, as its inputSchema asks"}
    },
    "required": ["name"]
  })js");
  return Json::array(
      {toolJSON(kFindTools,
                "Find the tools best suited to a task among every tool zorvel manages. Returns "
                "each tool's name, description and input schema; call one with call_tool.",
                find),
       toolJSON(kCallTool,
                "Call a tool found with find_tools by its name, with arguments matching its "
                "input schema.",
                call)});
}

RpcFailure invalidParams(const std::string& text) { return {kInvalidParams, text}; }

// find_tools' "count": a number is clamped while still a double (converting
// one outside int's range would wrap), then cut to a whole count; anything
// else gives the default.
int findCount(const Json& arguments) {
  auto c = arguments.find("count");
  if (c == arguments.end() || !c->is_number()) return kDefaultFindCount;
  // For example 7.9 gives 7, 0 and -3 give 1, 1e12 gives 50, and the string "5" gives the default
  // 10.
  const double asked = c->get<double>();
  // NaN would pass through clamp unchanged, because every comparison with it is false, and
  // converting it to int is undefined.
  if (std::isnan(asked)) return kDefaultFindCount;
  return static_cast<int>(std::clamp(asked, 1.0, static_cast<double>(kMaxFindCount)));
}

}  // namespace

// A cancel may arrive before the call has set its hook; fired_ remembers it and the interrupt then
// runs at once. The interrupt runs with mu_ held, here and in Fire, so it must not call back into
// this token.
void CancelToken::OnCancel(std::function<void()> interrupt) {
  std::lock_guard lock(mu_);
  if (fired_) {
    interrupt();
    return;
  }
  // There is one slot: a later hook replaces the earlier one.
  hook_ = std::move(interrupt);
}

// Because Fire runs the hook under the same lock, a hook started on another thread has finished
// when this returns, and none starts afterwards. What the hook captured may then be destroyed.
void CancelToken::Clear() {
  std::lock_guard lock(mu_);
  hook_ = nullptr;
}

// fired_ stays set for later OnCancel and Fired calls, while the hook is dropped so that a second
// Fire does not run it again.
void CancelToken::Fire() {
  std::lock_guard lock(mu_);
  fired_ = true;
  if (hook_) hook_();
  hook_ = nullptr;
}

bool CancelToken::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

// The match is exact, so "All" is refused just like an unknown word.
Result<Surface> ParseSurface(std::string_view text) {
  if (text == "all") return Surface::kAll;
  if (text == "discover") return Surface::kDiscover;
  return Failf("invalid surface \"{}\" (want all or discover)", text);
}

Core::Core(Backend& backend, Surface surface, std::string version)
    : backend_(backend), surface_(surface), version_(std::move(version)) {}

std::string Core::ProtocolVersion() const {
  std::lock_guard lock(mu_);
  return protocol_;
}

// A tools/call without an id is a notification, which Handle ignores, so it does not count as a
// call.
bool Core::IsToolCall(const Json& message) {
  if (!message.is_object()) return false;
  auto m = message.find("method");
  return m != message.end() && m->is_string() && *m == "tools/call" && message.contains("id");
}

// The id is returned as Json so that its type is kept: the string "7" and the number 7 name
// different requests. A malformed notification gives no value and so cancels nothing.
std::optional<Json> Core::CancelledRequest(const Json& message) {
  if (!message.is_object() || message.value("method", Json()) != "notifications/cancelled") {
    return std::nullopt;
  }
  auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return std::nullopt;
  auto id = params->find("requestId");
  if (id == params->end() || !isId(*id)) return std::nullopt;
  return *id;
}

Json Core::ListChangedNotification() {
  Json n = Json::object();
  n["jsonrpc"] = "2.0";
  n["method"] = "notifications/tools/list_changed";
  return n;
}

Json Core::ResourceUpdatedNotification(const Json& params) {
  Json n = Json::object();
  n["jsonrpc"] = "2.0";
  n["method"] = "notifications/resources/updated";
  n["params"] = params;
  return n;
}

// Announces only the kinds that initialize declared to the client. The flags are copied first so
// that the messages are built without the lock.
std::vector<Json> Core::OfferListChangedNotifications() const {
  bool resources = false;
  bool prompts = false;
  {
    std::lock_guard lock(mu_);
    resources = offers_resources_;
    prompts = offers_prompts_;
  }
  std::vector<Json> out;
  const auto note = [&](const char* method) {
    Json n = Json::object();
    n["jsonrpc"] = "2.0";
    n["method"] = method;
    out.push_back(std::move(n));
  };
  if (resources) note("notifications/resources/list_changed");
  if (prompts) note("notifications/prompts/list_changed");
  return out;
}

bool Core::Subscribed(const std::string& uri) const {
  std::lock_guard lock(mu_);
  return subscriptions_.count(uri) != 0;
}

bool Core::HasSubscriptions() const {
  std::lock_guard lock(mu_);
  return !subscriptions_.empty();
}

Json Core::ErrorAnswer(const Json& id, int code, const std::string& message) {
  Json e = Json::object();
  e["code"] = code;
  e["message"] = message;
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = std::move(e);
  return out;
}

std::optional<Json> Core::HandleText(std::string_view text, CancelToken* cancel) {
  auto parsed = base::ParseJSON(text);
  // Text that does not parse has no readable id, so the answer carries a null one.
  if (!parsed) return ErrorAnswer(nullptr, kParseError, "Parse error: " + parsed.error().Text());
  return Handle(*parsed, cancel);
}

// Gives the token only for a tools/call request with a string or integer in
// params._meta.progressToken. Handle uses this to decide whether progress can be sent at all.
std::optional<Json> Core::ProgressToken(const Json& message) {
  if (!IsToolCall(message)) return std::nullopt;
  auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return std::nullopt;
  auto meta = params->find("_meta");
  if (meta == params->end() || !meta->is_object()) return std::nullopt;
  auto token = meta->find("progressToken");
  // A token is a string or an integer.
  if (token == meta->end() || !isId(*token)) return std::nullopt;
  return *token;
}

// No value means that nothing goes back to the client, which is the case for responses and for
// notifications, even malformed ones.
std::optional<Json> Core::Handle(const Json& message, CancelToken* cancel, const Notify& notify) {
  // An array, which is how JSON-RPC batches requests, ends here too and gets one error for the
  // whole.
  if (!message.is_object()) {
    return ErrorAnswer(nullptr, kInvalidRequest, "Invalid Request: expected one JSON-RPC object");
  }
  const auto method = message.find("method");
  const auto id = message.find("id");
  const bool request = id != message.end();
  if (method == message.end()) {
    // A response: this server sends no requests, so there is nothing to match.
    if (message.contains("result") || message.contains("error")) return std::nullopt;
    // The id is echoed only when it is a valid one; an id such as 1.5 or true is answered with
    // null.
    return ErrorAnswer(request && isId(*id) ? *id : Json(nullptr), kInvalidRequest,
                       "Invalid Request: no method");
  }
  if (message.value("jsonrpc", Json()) != "2.0" || !method->is_string() ||
      (request && !isId(*id))) {
    // JSON-RPC forbids answering a notification, even to report that it is invalid.
    if (!request) return std::nullopt;
    return ErrorAnswer(isId(*id) ? *id : Json(nullptr), kInvalidRequest,
                       "Invalid Request: not a JSON-RPC 2.0 request");
  }
  const auto p = message.find("params");
  // Absent params become null, which the method functions tell apart with is_object.
  const Json params = p == message.end() ? Json(nullptr) : *p;
  if (!request) return std::nullopt;  // initialized, cancelled (the transport's), others ignored

  // Without a usable token an empty Notify is passed on, and callTool then makes the call without
  // progress.
  auto result = dispatch(method->get<std::string>(), params, cancel,
                         notify && ProgressToken(message) ? notify : Notify());
  if (!result) {
    Json answer = ErrorAnswer(*id, result.error().Code, result.error().Message);
    if (!result.error().Data.is_null()) answer["error"]["data"] = std::move(result.error().Data);
    return answer;
  }
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = *id;
  out["result"] = std::move(*result);
  return out;
}

// The first four methods work with every backend. The others need one that serves offers; without
// it they get the same "Method not found" as an unknown name, so the client sees them as
// unsupported.
RpcResult Core::dispatch(const std::string& method, const Json& params, CancelToken* cancel,
                         const Notify& notify) {
  if (method == "initialize") return initialize(params);
  if (method == "ping") return Json::object();
  if (method == "tools/list") return listTools();
  if (method == "tools/call") return callTool(params, cancel, notify);
  if (!backend_.ServesOffers()) {
    return tl::unexpected(RpcFailure{kMethodNotFound, "Method not found: " + method});
  }
  if (method == "resources/list") return listResources();
  if (method == "resources/templates/list") return listTemplates();
  if (method == "resources/read") return readResource(params);
  if (method == "resources/subscribe") return subscribe(params, true);
  if (method == "resources/unsubscribe") return subscribe(params, false);
  if (method == "prompts/list") return listPrompts();
  if (method == "prompts/get") return getPrompt(params);
  if (method == "completion/complete") return complete(params);
  return tl::unexpected(RpcFailure{kMethodNotFound, "Method not found: " + method});
}

// A version from kProtocolVersions is agreed as asked. An unknown, missing or non-string one gets
// the first entry of that list, and the client decides whether it can go on with it.
Json Core::initialize(const Json& params) {
  std::string asked;
  if (params.is_object()) {
    auto v = params.find("protocolVersion");
    if (v != params.end() && v->is_string()) asked = v->get<std::string>();
  }
  const bool known = std::find(kProtocolVersions.begin(), kProtocolVersions.end(), asked) !=
                     kProtocolVersions.end();
  const std::string agreed = known ? asked : kProtocolVersions.front();
  {
    std::lock_guard lock(mu_);
    protocol_ = agreed;
  }
  Json out = Json::object();
  out["protocolVersion"] = agreed;
  // The discover surface's list never changes, so it promises no
  // list_changed.
  out["capabilities"] = surface_ == Surface::kDiscover
                            ? Json::parse(R"({"tools": {}})")
                            : Json::parse(R"({"tools": {"listChanged": true}})");
  // Resources and prompts are declared when a server offers them; a daemon
  // that cannot say leaves them out.
  Result<Json> offers = Fail(Error("not served"));
  if (backend_.ServesOffers()) offers = backend_.GetOffers();
  if (offers && offers->is_object()) {
    const Json caps = offers->value("capabilities", Json::object());
    const auto has = [&](const char* key) { return caps.value(key, false) == true; };
    if (has("resources")) {
      Json r = Json::object();
      // Subscribing is declared as part of resources, so it is looked at only when resources are
      // offered.
      r["subscribe"] = has("subscribe");
      r["listChanged"] = true;
      out["capabilities"]["resources"] = std::move(r);
    }
    if (has("prompts")) out["capabilities"]["prompts"] = Json{{"listChanged", true}};
    if (has("completions")) out["capabilities"]["completions"] = Json::object();
    // Kept for OfferListChangedNotifications, which must not announce a kind the client was never
    // told of.
    std::lock_guard lock(mu_);
    offers_resources_ = has("resources");
    offers_prompts_ = has("prompts");
  }
  out["serverInfo"] = Json::object({{"name", "zorvel"}, {"version", version_}});
  out["instructions"] =
      surface_ == Surface::kDiscover
          ? "Every tool zorvel manages is reachable here: find the right one with find_tools, "
            "then call it with call_tool."
          : "Every tool zorvel manages, named <server>__<tool>.";
  return out;
}

// Reads the catalogue and builds both name tables before taking the lock, then swaps them in
// together, so a reader sees either the old pair or the new one.
Result<Catalogue> Core::refresh() {
  auto cat = backend_.GetCatalogue();
  if (!cat) return cat;
  Names names;
  std::vector<ToolRef> refs;
  refs.reserve(cat->Tools.size());
  for (const auto& t : cat->Tools) {
    refs.push_back({t.Server, t.Name});
    // emplace keeps the first of two equal names: server "a.b" with tool "c" and server "a" with
    // tool "b.c" both give "a.b.c", which then leads to whichever the catalogue lists first.
    names.Full.emplace(t.Server + "." + t.Name, ToolRef{t.Server, t.Name});
  }
  names.Mapped = NameTable::Build(refs);
  std::lock_guard lock(mu_);
  names_ = std::move(names);
  return cat;
}

// The flag is set before the backend is called, so of several threads arriving together only one
// asks for the load.
void Core::askLoad() {
  {
    std::lock_guard lock(mu_);
    if (load_asked_) return;
    load_asked_ = true;
  }
  backend_.LoadUncached();
}

RpcResult Core::listTools() {
  Json out = Json::object();
  if (surface_ == Surface::kDiscover) {
    out["tools"] = discoverTools();
    return out;
  }
  askLoad();
  auto cat = refresh();
  if (!cat) return tl::unexpected(RpcFailure{kInternalError, cat.error().Text()});
  Names names;
  {
    std::lock_guard lock(mu_);
    // names_ has a value here because refresh has just succeeded. The copy lets the list be built
    // without the lock.
    names = *names_;
  }
  Json list = Json::array();
  for (const auto& t : cat->Tools) {
    auto name = names.Mapped.NameOf(t.Server, t.Name);
    // Another thread may have refreshed in between, so a tool from this catalogue can be absent
    // from the newer table and is passed over. Blocked tools have table entries but are not
    // listed.
    if (!name || t.Blocked) continue;
    list.push_back(wholeTool(*name, t.Tool, t.Description, t.InputSchema));
  }
  out["tools"] = std::move(list);
  return out;
}

// There are three outcomes: an error when the catalogue could not be read, an empty optional when
// the name is unknown, and otherwise the server and tool. With full_too, names of the form
// "server.tool" are accepted as well.
Result<std::optional<ToolRef>> Core::resolve(const std::string& name, bool full_too) {
  auto lookup = [&]() -> std::optional<ToolRef> {
    std::lock_guard lock(mu_);
    if (!names_) return std::nullopt;
    // The mapped name is tried first and wins if the same text is also a full name.
    if (auto r = names_->Mapped.Resolve(name)) return r;
    if (full_too) {
      auto it = names_->Full.find(name);
      if (it != names_->Full.end()) return it->second;
    }
    return std::nullopt;
  };
  if (auto r = lookup()) return r;
  // Not (yet) known: the catalogue may have grown since it was read.
  if (auto cat = refresh(); !cat) return Fail(cat.error());
  // One more look and no loop: a name still missing after a fresh read is unknown.
  return lookup();
}

RpcResult Core::callTool(const Json& params, CancelToken* cancel, const Notify& notify) {
  if (!params.is_object())
    return tl::unexpected(invalidParams("Invalid params: expected an object"));
  // The server's progress goes back under the client's own token.
  ProgressSink progress;
  auto meta = params.find("_meta");
  if (notify && meta != params.end() && meta->is_object() && meta->contains("progressToken")) {
    // The token and notify are captured by value, so the sink does not depend on params staying
    // alive.
    const Json token = meta->at("progressToken");
    progress = [notify, token](const Json& upstream) {
      if (!upstream.is_object()) return;
      Json p = upstream;
      // Overwrites the token used towards the server: {"progressToken":"s1","progress":3} for a
      // client whose token is 7 goes out as {"progressToken":7,"progress":3}.
      p["progressToken"] = token;
      Json n = Json::object();
      n["jsonrpc"] = "2.0";
      n["method"] = "notifications/progress";
      n["params"] = std::move(p);
      notify(n);
    };
  }
  auto n = params.find("name");
  if (n == params.end() || !n->is_string()) {
    return tl::unexpected(invalidParams("Invalid params: name is required"));
  }
  const std::string name = n->get<std::string>();
  // Missing and null arguments both become {}, while any other value that is no object is refused.
  Json arguments = Json::object();
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
    if (!a->is_object()) {
      return tl::unexpected(invalidParams("Invalid params: arguments must be an object"));
    }
    arguments = *a;
  }
  // On this surface find_tools and call_tool have no special meaning; the name is looked up like
  // any other.
  if (surface_ == Surface::kAll) return callByName(name, arguments, false, cancel, progress);

  if (name == kFindTools) return findTools(arguments);
  if (name != kCallTool) return tl::unexpected(invalidParams("Unknown tool: " + name));
  // call_tool wraps a second call: arguments {"name":"fs.read","arguments":{"path":"a"}} calls
  // fs.read with {"path":"a"}. The inner arguments follow the same rules as the outer ones.
  auto inner = arguments.find("name");
  if (inner == arguments.end() || !inner->is_string()) {
    return tl::unexpected(invalidParams("Invalid params: call_tool needs a tool name"));
  }
  Json inner_args = Json::object();
  if (auto a = arguments.find("arguments"); a != arguments.end() && !a->is_null()) {
    if (!a->is_object()) {
      return tl::unexpected(invalidParams("Invalid params: arguments must be an object"));
    }
    inner_args = *a;
  }
  // full_too is true because find_tools hands out "server.tool" names.
  return callByName(inner->get<std::string>(), inner_args, true, cancel, progress);
}

// An unknown name is the client's mistake and gives invalid params; a failed lookup or backend
// call gives an internal error. A result from the backend is passed on as it is.
RpcResult Core::callByName(const std::string& name, const Json& arguments, bool full_too,
                           CancelToken* cancel, const ProgressSink& progress) {
  auto ref = resolve(name, full_too);
  if (!ref) return tl::unexpected(RpcFailure{kInternalError, ref.error().Text()});
  if (!*ref) return tl::unexpected(invalidParams("Unknown tool: " + name));
  auto result = progress ? backend_.CallToolWithProgress((*ref)->Server, (*ref)->Tool, arguments,
                                                         cancel, progress)
                         : backend_.CallTool((*ref)->Server, (*ref)->Tool, arguments, cancel);
  if (!result) return tl::unexpected(RpcFailure{kInternalError, result.error().Text()});
  return std::move(*result);
}

// Returns plain Json because its failures are tool results with isError set, not JSON-RPC errors.
Json Core::findTools(const Json& arguments) {
  auto q = arguments.find("query");
  if (q == arguments.end() || !q->is_string() || q->get<std::string>().empty()) {
    return toolErrorResult("find_tools needs a query");
  }
  const int count = findCount(arguments);
  askLoad();
  auto r = arguments.find("rerank");
  // Anything but a boolean true, such as the string "true", leaves reranking off.
  const bool rerank = r != arguments.end() && r->is_boolean() && r->get<bool>();
  auto found = backend_.FindTools(q->get<std::string>(), count, rerank);
  if (!found) return toolErrorResult("failed to find tools: " + found.error().Text());
  Json tools = Json::array();
  const Json results = found->value("results", Json::array());
  for (const auto& r : results) {
    if (!r.is_object()) continue;
    const std::string server = r.value("server", "");
    const std::string tool = r.value("tool", "");
    // Without both parts no callable name can be formed, so the entry is dropped.
    if (server.empty() || tool.empty()) continue;
    // "fs" and "read" give "fs.read", the same form that refresh stores in Full, so call_tool can
    // resolve it.
    tools.push_back(wholeTool(server + "." + tool, r.value("definition", Json()),
                              r.value("description", ""), r.value("inputSchema", Json())));
    // Only kept entries count towards the limit. Checking after the push is enough because count
    // is at least 1.
    if (static_cast<int>(tools.size()) >= count) break;
  }
  Json structured = Json::object();
  structured["tools"] = std::move(tools);
  Json out = Json::object();
  // The same data goes out as text, for clients that do not read structuredContent. The text must
  // be made first, since the next line moves structured away.
  out["content"] = textContent(base::CompactJSON(structured));
  out["structuredContent"] = std::move(structured);
  out["isError"] = false;
  return out;
}

namespace {

RpcFailure internalError(const Error& e) { return {kInternalError, e.Text()}; }

// The daemon's {"result"} or {"error"} as this face's answer.
RpcResult serverAnswer(Result<Json> answer) {
  if (!answer) return tl::unexpected(internalError(answer.error()));
  if (!answer->is_object()) return tl::unexpected(RpcFailure{kInternalError, "invalid answer"});
  // An error object is looked for before the result and wins if both are present. An "error" that
  // is no object, such as null, is passed over and the result is used.
  if (auto e = answer->find("error"); e != answer->end() && e->is_object()) {
    // Defaults for fields that are missing or of the wrong type; a valid code, message or data
    // from the server replaces them and reaches the client unchanged.
    RpcFailure f{kInternalError, "error"};
    if (auto c = e->find("code"); c != e->end() && c->is_number_integer()) f.Code = c->get<int>();
    if (auto m = e->find("message"); m != e->end() && m->is_string()) f.Message = m->get<std::string>();
    if (auto d = e->find("data"); d != e->end()) f.Data = *d;
    return tl::unexpected(std::move(f));
  }
  auto r = answer->find("result");
  if (r == answer->end()) return tl::unexpected(RpcFailure{kInternalError, "invalid answer"});
  return std::move(*r);
}

// Returns only the text of the complaint; the callers turn it into an invalid params failure.
Result<std::string> uriParam(const Json& params) {
  if (!params.is_object()) return Failf("Invalid params: expected an object");
  auto u = params.find("uri");
  if (u == params.end() || !u->is_string()) return Failf("Invalid params: uri is required");
  return u->get<std::string>();
}

}  // namespace

// Fetches the offers anew and rebuilds the prompt name table from them. The whole offers object is
// returned, so the listing functions need no second fetch.
Result<Json> Core::refreshOffers() {
  auto offers = backend_.GetOffers();
  if (!offers) return offers;
  if (!offers->is_object()) return Failf("invalid offers from the daemon");
  std::vector<ToolRef> refs;
  for (const auto& p : offers->value("prompts", Json::array())) {
    if (!p.is_object()) continue;
    const Json prompt = p.value("prompt", Json::object());
    // A prompt without a string name cannot be addressed and gets no entry; listPrompts leaves out
    // the same ones.
    if (!prompt.is_object() || !prompt.value("name", Json()).is_string()) continue;
    // The ToolRef's Tool field holds the prompt's own name here, which getPrompt and complete rely
    // on.
    refs.push_back({p.value("server", ""), prompt["name"].get<std::string>()});
  }
  auto table = NameTable::Build(refs);
  std::lock_guard lock(mu_);
  prompt_names_ = std::move(table);
  return offers;
}

RpcResult Core::listResources() {
  auto offers = refreshOffers();
  if (!offers) return tl::unexpected(internalError(offers.error()));
  // A URI two servers list is shown once: reads of it go to the first.
  std::set<std::string> seen;
  Json list = Json::array();
  // A missing key turns into null, which loops zero times, so the client gets an empty list.
  for (auto& r : (*offers)["resources"]) {
    Json& resource = r["resource"];
    if (!resource.is_object() || !resource.value("uri", Json()).is_string()) continue;
    if (!seen.insert(resource["uri"].get<std::string>()).second) continue;
    list.push_back(std::move(resource));
  }
  Json out = Json::object();
  out["resources"] = std::move(list);
  return out;
}

RpcResult Core::listTemplates() {
  auto offers = refreshOffers();
  if (!offers) return tl::unexpected(internalError(offers.error()));
  Json list = Json::array();
  for (auto& t : (*offers)["templates"]) {
    if (t["template"].is_object()) list.push_back(std::move(t["template"]));
  }
  Json out = Json::object();
  out["resourceTemplates"] = std::move(list);
  return out;
}

RpcResult Core::readResource(const Json& params) {
  auto uri = uriParam(params);
  if (!uri) return tl::unexpected(invalidParams(uri.error().Text()));
  // Only the URI is handed on: resources keep their own URIs, so no name table is needed as it is
  // for prompts.
  return serverAnswer(backend_.ReadResource(*uri));
}

RpcResult Core::subscribe(const Json& params, bool on) {
  auto uri = uriParam(params);
  if (!uri) return tl::unexpected(invalidParams(uri.error().Text()));
  {
    // A client that asks twice is counted once by the daemon.
    std::lock_guard lock(mu_);
    // Nothing to do when the wish matches the state: subscribing to a URI already in the set, or
    // unsubscribing from one that is not. The client gets an empty success and the backend is not
    // asked.
    if (on == (subscriptions_.count(*uri) != 0)) return Json::object();
  }
  auto answer = serverAnswer(backend_.Subscribe(*uri, on));
  // A failed subscribe leaves the set alone, so a retry reaches the backend again. An unsubscribe
  // removes the URI even on failure, so the client is no longer treated as subscribed.
  if (answer || !on) {
    std::lock_guard lock(mu_);
    if (on) {
      subscriptions_.insert(*uri);
    } else {
      subscriptions_.erase(*uri);
    }
  }
  return answer;
}

RpcResult Core::listPrompts() {
  auto offers = refreshOffers();
  if (!offers) return tl::unexpected(internalError(offers.error()));
  NameTable names;
  {
    std::lock_guard lock(mu_);
    // refreshOffers succeeded just above, so the table has been set.
    names = *prompt_names_;
  }
  Json list = Json::array();
  for (auto& p : (*offers)["prompts"]) {
    Json& prompt = p["prompt"];
    if (!prompt.is_object() || !prompt.value("name", Json()).is_string()) continue;
    auto name = names.NameOf(p.value("server", ""), prompt["name"].get<std::string>());
    if (!name) continue;
    // The client sees the mapped name; getPrompt and complete translate it back before they call
    // the backend.
    prompt["name"] = *name;
    list.push_back(std::move(prompt));
  }
  Json out = Json::object();
  out["prompts"] = std::move(list);
  return out;
}

// Works as resolve does, with one refresh for an unknown name, but accepts mapped names only.
Result<std::optional<ToolRef>> Core::resolvePrompt(const std::string& name) {
  auto lookup = [&]() -> std::optional<ToolRef> {
    std::lock_guard lock(mu_);
    if (!prompt_names_) return std::nullopt;
    return prompt_names_->Resolve(name);
  };
  if (auto r = lookup()) return r;
  if (auto offers = refreshOffers(); !offers) return Fail(offers.error());
  return lookup();
}

RpcResult Core::getPrompt(const Json& params) {
  if (!params.is_object())
    return tl::unexpected(invalidParams("Invalid params: expected an object"));
  auto n = params.find("name");
  if (n == params.end() || !n->is_string()) {
    return tl::unexpected(invalidParams("Invalid params: name is required"));
  }
  // Stays null when the client gives no arguments, unlike in callTool, where it becomes an empty
  // object.
  Json arguments;
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
    if (!a->is_object()) {
      return tl::unexpected(invalidParams("Invalid params: arguments must be an object"));
    }
    arguments = *a;
  }
  auto ref = resolvePrompt(n->get<std::string>());
  if (!ref) return tl::unexpected(internalError(ref.error()));
  if (!*ref) return tl::unexpected(invalidParams("Unknown prompt: " + n->get<std::string>()));
  return serverAnswer(backend_.GetPrompt((*ref)->Server, (*ref)->Tool, arguments));
}

RpcResult Core::complete(const Json& params) {
  if (!params.is_object())
    return tl::unexpected(invalidParams("Invalid params: expected an object"));
  auto r = params.find("ref");
  if (r == params.end() || !r->is_object()) {
    return tl::unexpected(invalidParams("Invalid params: ref is required"));
  }
  const std::string type = r->value("type", "");
  // A resource reference holds no mapped name, so the params go on unchanged and without a server
  // name.
  if (type == "ref/resource") return serverAnswer(backend_.Complete("", params));
  if (type != "ref/prompt" || !r->value("name", Json()).is_string()) {
    return tl::unexpected(invalidParams("Invalid params: unknown ref type"));
  }
  const std::string name = (*r)["name"].get<std::string>();
  auto ref = resolvePrompt(name);
  if (!ref) return tl::unexpected(internalError(ref.error()));
  if (!*ref) return tl::unexpected(invalidParams("Unknown prompt: " + name));
  // The server knows the prompt only by its own name, so that name is put into a copy of the
  // params; the rest goes on as the client sent it.
  Json upstream = params;
  upstream["ref"]["name"] = (*ref)->Tool;
  return serverAnswer(backend_.Complete((*ref)->Server, upstream));
}

}  // namespace zorvel::mcpserver
