#include "mcpserver/core.h"

#include <algorithm>
#include <cmath>

namespace zorvel::mcpserver {
namespace {

using base::Json;

constexpr int kDefaultFindCount = 10;
constexpr int kMaxFindCount = 50;

const char* const kFindTools = "find_tools";
const char* const kCallTool = "call_tool";

bool isId(const Json& id) {
  return id.is_string() || id.is_number_integer() || id.is_number_unsigned();
}

Json textContent(const std::string& text) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = text;
  return Json::array({item});
}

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
  if (!tool.is_object()) {
    Json t = Json::object();
    t["name"] = name;
    if (!description.empty()) t["description"] = description;
    t["inputSchema"] = schemaOf(schema);
    return t;
  }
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

Json discoverTools() {
  Json find = Json::parse(R"js({
    "type": "object",
    "properties": {
      "query": {"type": "string", "description": "What the tool should do, in plain words"},
      "count": {"type": "integer", "minimum": 1, "maximum": 50, "default": 10,
                "description": "How many tools to return, best first"}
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
  const double asked = c->get<double>();
  if (std::isnan(asked)) return kDefaultFindCount;
  return static_cast<int>(std::clamp(asked, 1.0, static_cast<double>(kMaxFindCount)));
}

}  // namespace

void CancelToken::OnCancel(std::function<void()> interrupt) {
  std::lock_guard lock(mu_);
  if (fired_) {
    interrupt();
    return;
  }
  hook_ = std::move(interrupt);
}

void CancelToken::Clear() {
  std::lock_guard lock(mu_);
  hook_ = nullptr;
}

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

bool Core::IsToolCall(const Json& message) {
  if (!message.is_object()) return false;
  auto m = message.find("method");
  return m != message.end() && m->is_string() && *m == "tools/call" && message.contains("id");
}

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
  if (!parsed) return ErrorAnswer(nullptr, kParseError, "Parse error: " + parsed.error().Text());
  return Handle(*parsed, cancel);
}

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

std::optional<Json> Core::Handle(const Json& message, CancelToken* cancel, const Notify& notify) {
  if (!message.is_object()) {
    return ErrorAnswer(nullptr, kInvalidRequest, "Invalid Request: expected one JSON-RPC object");
  }
  const auto method = message.find("method");
  const auto id = message.find("id");
  const bool request = id != message.end();
  if (method == message.end()) {
    // A response: this server sends no requests, so there is nothing to match.
    if (message.contains("result") || message.contains("error")) return std::nullopt;
    return ErrorAnswer(request && isId(*id) ? *id : Json(nullptr), kInvalidRequest,
                       "Invalid Request: no method");
  }
  if (message.value("jsonrpc", Json()) != "2.0" || !method->is_string() ||
      (request && !isId(*id))) {
    if (!request) return std::nullopt;
    return ErrorAnswer(isId(*id) ? *id : Json(nullptr), kInvalidRequest,
                       "Invalid Request: not a JSON-RPC 2.0 request");
  }
  const auto p = message.find("params");
  const Json params = p == message.end() ? Json(nullptr) : *p;
  if (!request) return std::nullopt;  // initialized, cancelled (the transport's), others ignored

  auto result = dispatch(method->get<std::string>(), params, cancel,
                         notify && ProgressToken(message) ? notify : Notify());
  if (!result) return ErrorAnswer(*id, result.error().Code, result.error().Message);
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = *id;
  out["result"] = std::move(*result);
  return out;
}

RpcResult Core::dispatch(const std::string& method, const Json& params, CancelToken* cancel,
                         const Notify& notify) {
  if (method == "initialize") return initialize(params);
  if (method == "ping") return Json::object();
  if (method == "tools/list") return listTools();
  if (method == "tools/call") return callTool(params, cancel, notify);
  return tl::unexpected(RpcFailure{kMethodNotFound, "Method not found: " + method});
}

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
  out["serverInfo"] = Json::object({{"name", "zorvel"}, {"version", version_}});
  out["instructions"] =
      surface_ == Surface::kDiscover
          ? "Every tool zorvel manages is reachable here: find the right one with find_tools, "
            "then call it with call_tool."
          : "Every tool zorvel manages, named <server>__<tool>.";
  return out;
}

Result<Catalogue> Core::refresh() {
  auto cat = backend_.GetCatalogue();
  if (!cat) return cat;
  Names names;
  std::vector<ToolRef> refs;
  refs.reserve(cat->Tools.size());
  for (const auto& t : cat->Tools) {
    refs.push_back({t.Server, t.Name});
    names.Full.emplace(t.Server + "." + t.Name, ToolRef{t.Server, t.Name});
  }
  names.Mapped = NameTable::Build(refs);
  std::lock_guard lock(mu_);
  names_ = std::move(names);
  return cat;
}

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
    names = *names_;
  }
  Json list = Json::array();
  for (const auto& t : cat->Tools) {
    auto name = names.Mapped.NameOf(t.Server, t.Name);
    if (!name) continue;
    list.push_back(wholeTool(*name, t.Tool, t.Description, t.InputSchema));
  }
  out["tools"] = std::move(list);
  return out;
}

Result<std::optional<ToolRef>> Core::resolve(const std::string& name, bool full_too) {
  auto lookup = [&]() -> std::optional<ToolRef> {
    std::lock_guard lock(mu_);
    if (!names_) return std::nullopt;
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
  return lookup();
}

RpcResult Core::callTool(const Json& params, CancelToken* cancel, const Notify& notify) {
  if (!params.is_object())
    return tl::unexpected(invalidParams("Invalid params: expected an object"));
  // The server's progress goes back under the client's own token.
  ProgressSink progress;
  auto meta = params.find("_meta");
  if (notify && meta != params.end() && meta->is_object() && meta->contains("progressToken")) {
    const Json token = meta->at("progressToken");
    progress = [notify, token](const Json& upstream) {
      if (!upstream.is_object()) return;
      Json p = upstream;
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
  Json arguments = Json::object();
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
    if (!a->is_object()) {
      return tl::unexpected(invalidParams("Invalid params: arguments must be an object"));
    }
    arguments = *a;
  }
  if (surface_ == Surface::kAll) return callByName(name, arguments, false, cancel, progress);

  if (name == kFindTools) return findTools(arguments);
  if (name != kCallTool) return tl::unexpected(invalidParams("Unknown tool: " + name));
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
  return callByName(inner->get<std::string>(), inner_args, true, cancel, progress);
}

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

Json Core::findTools(const Json& arguments) {
  auto q = arguments.find("query");
  if (q == arguments.end() || !q->is_string() || q->get<std::string>().empty()) {
    return toolErrorResult("find_tools needs a query");
  }
  const int count = findCount(arguments);
  askLoad();
  auto found = backend_.FindTools(q->get<std::string>(), count);
  if (!found) return toolErrorResult("failed to find tools: " + found.error().Text());
  Json tools = Json::array();
  const Json results = found->value("results", Json::array());
  for (const auto& r : results) {
    if (!r.is_object()) continue;
    const std::string server = r.value("server", "");
    const std::string tool = r.value("tool", "");
    if (server.empty() || tool.empty()) continue;
    tools.push_back(wholeTool(server + "." + tool, r.value("definition", Json()),
                              r.value("description", ""), r.value("inputSchema", Json())));
    if (static_cast<int>(tools.size()) >= count) break;
  }
  Json structured = Json::object();
  structured["tools"] = std::move(tools);
  Json out = Json::object();
  out["content"] = textContent(base::CompactJSON(structured));
  out["structuredContent"] = std::move(structured);
  out["isError"] = false;
  return out;
}

}  // namespace zorvel::mcpserver
