/*
 * Answers the catalogue.* calls by gathering what many MCP servers offer and sending a request on
 * to the one it concerns. A handler parses its params and the profile and hands over to the public
 * function of its kind, while handleUpdates polls the update feed itself. The functions that start
 * from a URI build the offers afresh through offersFor, pick a server from them and run the
 * request through onServer, which starts the server if needed. Between calls this code itself
 * keeps just the set of clashes already logged; lists, cache, subscriber counts and the update
 * feed are reached through LifecycleManager.
 */
#include "daemon/methods/offer_methods.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>
#include <set>

#include "base/log.h"
#include "base/text.h"
#include "config/servers.h"
#include "daemon/ipc_server.h"
#include "daemon/lifecycle/lifecycle_manager.h"
#include "daemon/lifecycle/managed_server.h"
#include "daemon/methods/method_params.h"
#include "daemon/methods/profile_param.h"
#include "mcp/session.h"

namespace zorvel::daemon {
namespace {

using base::Json;

// The bound of one request to a server on a face's behalf (a resource
// read, a prompt, a completion), so a silent server cannot hold it forever.
constexpr auto kOfferRequestTimeout = std::chrono::seconds(120);
// A server idled between its start and the request is started once more.
constexpr int kAttempts = 3;
// The longest wait "catalogue.updates" grants.
constexpr std::chrono::milliseconds kUpdatesWaitLimit{60000};
// Clash warnings remembered, so each clash is told once.
constexpr std::size_t kMaxWarnedClashes = 4096;
// URIs and templates longer than these are not matched.
constexpr std::size_t kMaxMatchedUri = 8192;
constexpr std::size_t kMaxTemplate = 1024;
// Calls of matchFrom that one match may spend. The ways to split a URI among several expressions
// grow as a power of its length, so the size limits alone would not bound the work.
constexpr int kMatchBudget = 100000;

// Gives "" alike for a non-object, a missing member and a member that is no string. A caller that
// compares the result must rule out an empty wanted value first, or an entry without the member
// would count as equal.
std::string textOf(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Lists a running server's offers again after it said they changed, and
// writes them to the cache with its tools. A failed listing keeps the old
// lists and is tried again by the next reader.
void refreshOffers(LifecycleManager& lm, ManagedServer& entry) {
  auto session = entry.Session;
  if (!session || session->Closed()) return;
  OfferLists lists;
  if (auto st = FetchOffers(*session, mcp::Clock::now() + kStartTimeout, &lists); !st) {
    base::Logf("Warning: server {}: failed to list its resources or prompts again: {}",
               entry.Name, st.error().Text());
    entry.Offers->MarkStale();
    return;
  }
  // Readers get the new lists here, before the cache is touched, so a missing or failing cache
  // costs them nothing. lists is moved from after this, and the cached record takes its offers
  // from the entry instead.
  entry.Offers->Set(std::move(lists));
  auto cache = lm.GetCache();
  if (!cache) return;
  catalogue::CachedServer cs;
  cs.Name = entry.Name;
  cs.Tools = entry.Tools;
  cs.CachedAt = std::chrono::system_clock::now();
  cs.ServerType = entry.Config.IsHTTP() ? "http" : "stdio";
  FillCachedOffers(entry, &cs);
  if (auto st = cache->Set(entry.Name, cs, lm.CacheStampOf(entry.Config)); !st) {
    base::Logf("Warning: failed to cache offers for server {}: {}", entry.Name, st.error().Text());
  }
}

// Handlers run concurrently, hence the mutex around the set. The log call stays outside the lock,
// so a slow log holds up no other thread's check.
void warnClash(const std::string& uri, const std::string& first, const std::string& other) {
  static std::mutex mu;
  static std::set<std::string> warned;
  {
    std::lock_guard lock(mu);
    // The size is tested first, so a full set takes no more keys and clashes not yet told stay
    // silent from then on.
    if (warned.size() >= kMaxWarnedClashes || !warned.insert(first + "\n" + other + "\n" + uri).second)
      return;
  }
  base::Logf("Warning: resource {} is listed by servers {} and {}; reads go to {}",
             base::Quote(uri), first, other, first);
}

// The server a read of uri goes to; nullopt when none lists or matches it.
std::optional<std::string> routeUri(const std::vector<ServerOffer>& offers, const std::string& uri) {
  std::optional<std::string> found;
  for (const auto& o : offers) {
    for (const auto& r : o.Lists.Resources) {
      if (textOf(r, "uri") != uri) continue;
      if (!found) {
        // The first server in the order of offers wins, but the loop goes on so that others
        // listing the same URI are logged.
        found = o.Server;
      } else if (*found != o.Server) {
        warnClash(uri, *found, o.Server);
      }
      break;
    }
  }
  if (found) return found;
  for (const auto& o : offers) {
    for (const auto& t : o.Lists.Templates) {
      if (MatchesUriTemplate(textOf(t, "uriTemplate"), uri)) return o.Server;
    }
  }
  return std::nullopt;
}

// Has the shape of an error answer from onServer, less the "server" member, as none was chosen. It
// is returned as a successful Result, so the caller finds the code in "error" and not in a failed
// call.
Json notFound(const std::string& uri) {
  Json e = Json::object();
  e["code"] = kResourceNotFound;
  e["message"] = "Resource not found";
  e["data"] = Json{{"uri", uri}};
  Json out = Json::object();
  out["error"] = std::move(e);
  return out;
}

// fn on the server's session, starting the server (or starting it again
// when idle) first, and counted as a call so it is not idled meanwhile.
Result<Json> onServer(LifecycleManager& lm, const std::string& server, std::string_view who,
                      const std::function<Result<mcp::Answer>(mcp::Session&)>& fn) {
  // Goes round again when the server went idle or stopped between the lookup and BeginCall. The
  // third round goes ahead whatever state BeginCall reports, so the loop ends.
  for (int attempt = 1;; ++attempt) {
    auto entry = lm.GetServer(server);
    const bool stopped = entry && *entry &&
                         ((*entry)->GetState() == ServerState::StateIdle ||
                          (*entry)->GetState() == ServerState::StateStopped);
    if (!entry || !*entry || stopped) {
      base::Logf("{}: server {} not running, attempting to start", who, server);
      if (auto st = lm.StartServer(Context::WithTimeout(kStartTimeout), server); !st) {
        return Fail(st.error().Wrap(fmt::format("failed to start server {}", server)));
      }
      entry = lm.GetServer(server);
      if (!entry) return Fail(entry.error());
    }
    // The shared pointer keeps the entry alive until EndCall, even if the manager drops it during
    // the request.
    const std::shared_ptr<ManagedServer> live = *entry;
    auto session = live->Session;
    if (!session) return Failf("server {} has no active session", server);
    // The state is taken from BeginCall itself; a GetState before it would leave a gap in which
    // the server could be idled unnoticed.
    const ServerState at = live->BeginCall();
    if ((at == ServerState::StateIdle || at == ServerState::StateStopped) && attempt < kAttempts) {
      live->EndCall();
      continue;
    }
    // Reached once per request: the retries above happen before anything is sent, so no round
    // repeats a request.
    auto answer = fn(*session);
    // Comes before the answer is looked at, so the failure return below gives the count back too.
    live->EndCall();
    if (!answer) return Fail(answer.error());
    Json out = Json::object();
    out["server"] = server;
    // An error the server itself answered is a normal result here; a Fail means the request
    // brought no answer.
    if (answer->IsError()) {
      out["error"] = std::move(answer->Error);
    } else {
      out["result"] = std::move(answer->Result);
    }
    return out;
  }
}

// Called inside the request lambdas, so time spent starting the server does not eat into the 120
// seconds.
mcp::Deadline requestDeadline() { return mcp::Clock::now() + kOfferRequestTimeout; }

// One expression or literal of a URI template.
struct TemplatePart {
  bool Literal = true;
  std::string Text;  // the literal
  // The variable names are not kept, as matching needs just the operator: {?query,limit} becomes
  // one part with Op '?' and an empty Text.
  char Op = 0;       // the expression's operator, 0 for none
};

// '%' is let in so that encoded characters pass: a%2Fb fits {id} where a/b does not. The cast
// matters, as isalnum is undefined for most negative values.
bool unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~' || c == '%';
}

// Tells which characters may follow an expression's operator. Separators between variables or
// exploded values are among them, so one expression can take /a/b/c or ?query=a&limit=3 in a
// single run.
bool allowedIn(char op, char c) {
  switch (op) {
    case '+':
    case '#':
      return c > ' ' && c != 0x7f;
    case '?':
    case '&':
      return c > ' ' && c != 0x7f && c != '#';
    case ';':
      return unreserved(c) || c == ',' || c == '=' || c == ';';
    case '/':
      return unreserved(c) || c == ',' || c == '/';
    default:  // none and '.'
      return unreserved(c) || c == ',';
  }
}

bool parseTemplate(std::string_view tmpl, std::vector<TemplatePart>* parts) {
  std::size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] != '{') {
      const std::size_t next = std::min(tmpl.find('{', i), tmpl.size());
      parts->push_back({true, std::string(tmpl.substr(i, next - i)), 0});
      i = next;
      continue;
    }
    const std::size_t close = tmpl.find('}', i);
    // An unclosed brace or an empty {} makes the whole template match nothing.
    if (close == std::string_view::npos || close == i + 1) return false;
    char op = tmpl[i + 1];
    if (std::string_view("+#./;?&").find(op) == std::string_view::npos) op = 0;
    parts->push_back({false, "", op});
    i = close + 1;
  }
  return true;
}

bool matchFrom(const std::vector<TemplatePart>& parts, std::size_t i, std::string_view uri,
               std::size_t pos, int& budget) {
  if (--budget < 0) return false;
  if (i == parts.size()) return pos == uri.size();
  const TemplatePart& part = parts[i];
  if (part.Literal) {
    // pos cannot pass uri.size(), which substr demands: it moves on by text just found or to an
    // end within the URI.
    return uri.substr(pos).starts_with(part.Text) &&
           matchFrom(parts, i + 1, uri, pos + part.Text.size(), budget);
  }
  const bool required = part.Op == 0 || part.Op == '+';
  std::size_t start = pos;
  if (!required) {
    if (pos < uri.size() && uri[pos] == part.Op) {
      start = pos + 1;
    } else {
      return matchFrom(parts, i + 1, uri, pos, budget);  // expanded to nothing
    }
  }
  // The longest run this part could take. For {id}.json against 7.json the run covers all of
  // 7.json, as a dot is allowed in a value; going back to 7 lets the literal fit.
  std::size_t end = start;
  while (end < uri.size() && allowedIn(part.Op, uri[end])) ++end;
  // Longest first; a required value has at least one character.
  for (std::size_t e = end;; --e) {
    if (e == start && required) break;
    if (matchFrom(parts, i + 1, uri, e, budget)) return true;
    // Stops before --e could take the unsigned e below start, which may be 0.
    if (e == start) break;
  }
  // Last try for an optional expression: it took nothing, and the operator character belongs to
  // the next part, as with x{/a}/b against x/b.
  return !required && matchFrom(parts, i + 1, uri, pos, budget);
}

// The offers of the servers the profile shows (all without one).
Result<std::vector<ServerOffer>> offersFor(LifecycleManager& lm, const config::Profile* profile) {
  ZV_ASSIGN_OR_RETURN(auto offers, BuildOffers(lm));
  if (profile) {
    // The filter runs after the lists are built, so a stale server outside the profile is listed
    // again too.
    std::erase_if(offers, [&](const ServerOffer& o) {
      return !config::ProfileAllowsServer(*profile, o.Server);
    });
  }
  return offers;
}

// An empty server means all of them. The profile lives in this frame and goes down as a pointer,
// so the function called must not keep it; the other handlers that take a profile do the same.
Result<Json> handleOffers(LifecycleManager& lm, std::string_view params) {
  auto p = ParamsObject::Parse(params, "CatalogueOffersParams");
  if (!p) return Fail(InvalidParams(p.error()));
  std::string server;
  if (auto st = p->Get("server", &server); !st) return Fail(InvalidParams(st.error()));
  ZV_ASSIGN_OR_RETURN(auto profile, ProfileParam(lm, *p));
  return OffersJSON(lm, server, profile ? &*profile : nullptr);
}

Result<Json> handleRead(LifecycleManager& lm, std::string_view params) {
  auto p = ParamsObject::Parse(params, "CatalogueReadParams");
  if (!p) return Fail(InvalidParams(p.error()));
  std::string uri;
  if (auto st = p->Get("uri", &uri); !st) return Fail(InvalidParams(st.error()));
  if (uri.empty()) return Fail(InvalidParams(Error("uri is required")));
  ZV_ASSIGN_OR_RETURN(auto profile, ProfileParam(lm, *p));
  return ReadResourceJSON(lm, uri, profile ? &*profile : nullptr);
}

Result<Json> handlePrompt(LifecycleManager& lm, std::string_view params) {
  auto p = ParamsObject::Parse(params, "CataloguePromptParams");
  if (!p) return Fail(InvalidParams(p.error()));
  std::string server;
  std::string name;
  std::optional<Json> arguments;
  if (auto st = p->Get("server", &server); !st) return Fail(InvalidParams(st.error()));
  if (auto st = p->Get("name", &name); !st) return Fail(InvalidParams(st.error()));
  if (auto st = p->Get("arguments", &arguments); !st) return Fail(InvalidParams(st.error()));
  // Prompts are not routed by name, so the caller has to say whose prompt it wants.
  if (server.empty() || name.empty()) {
    return Fail(InvalidParams(Error("server and name are required")));
  }
  ZV_ASSIGN_OR_RETURN(auto profile, ProfileParam(lm, *p));
  return GetPromptJSON(lm, server, name, arguments ? *arguments : Json(),
                       profile ? &*profile : nullptr);
}

Result<Json> handleComplete(LifecycleManager& lm, std::string_view params) {
  auto p = ParamsObject::Parse(params, "CatalogueCompleteParams");
  if (!p) return Fail(InvalidParams(p.error()));
  std::string server;
  std::optional<Json> inner;
  if (auto st = p->Get("server", &server); !st) return Fail(InvalidParams(st.error()));
  if (auto st = p->Get("params", &inner); !st) return Fail(InvalidParams(st.error()));
  // CompleteJSON may call value() on this, which needs a JSON object.
  if (!inner || !inner->is_object()) {
    return Fail(InvalidParams(Error("params must be an object")));
  }
  ZV_ASSIGN_OR_RETURN(auto profile, ProfileParam(lm, *p));
  return CompleteJSON(lm, server, *inner, profile ? &*profile : nullptr);
}

Result<Json> handleSubscribe(LifecycleManager& lm, std::string_view params) {
  auto p = ParamsObject::Parse(params, "CatalogueSubscribeParams");
  if (!p) return Fail(InvalidParams(p.error()));
  std::string uri;
  bool subscribe = true;
  if (auto st = p->Get("uri", &uri); !st) return Fail(InvalidParams(st.error()));
  if (auto st = p->Get("subscribe", &subscribe); !st) return Fail(InvalidParams(st.error()));
  if (uri.empty()) return Fail(InvalidParams(Error("uri is required")));
  ZV_ASSIGN_OR_RETURN(auto profile, ProfileParam(lm, *p));
  return SubscribeJSON(lm, uri, subscribe, profile ? &*profile : nullptr);
}

Result<Json> handleUpdates(LifecycleManager& lm, std::string_view params) {
  auto p = ParamsObject::Parse(params, "CatalogueUpdatesParams");
  if (!p) return Fail(InvalidParams(p.error()));
  int64_t after = -1;
  int64_t timeout_ms = 0;
  if (auto st = p->Get("after", &after); !st) return Fail(InvalidParams(st.error()));
  if (auto st = p->Get("timeout_ms", &timeout_ms); !st) return Fail(InvalidParams(st.error()));
  auto& feed = lm.Notices().Updates();
  Json out = Json::object();
  out["updates"] = Json::array();
  // A negative after, sent or by default, asks for the current number without waiting; a caller
  // starts with it and polls from there.
  if (after < 0) {
    out["seq"] = feed.Seq();
    return out;
  }
  // 90000 becomes 60000 and -5 becomes 0, so a caller cannot hold its thread past the limit.
  const auto timeout = std::clamp(std::chrono::milliseconds(timeout_ms),
                                  std::chrono::milliseconds(0), kUpdatesWaitLimit);
  auto batch = feed.WaitPast(static_cast<uint64_t>(after), timeout);
  out["seq"] = batch.Seq;
  for (auto& u : batch.Updates) {
    out["updates"].push_back(Json{{"server", u.Server}, {"params", std::move(u.Params)}});
  }
  if (batch.Missed > 0) out["missed"] = batch.Missed;
  return out;
}

}  // namespace

// The size limits turn an oversized pair into a plain no, so routing just moves on to the next
// template. An empty template matches nothing, not even an empty URI.
bool MatchesUriTemplate(std::string_view tmpl, std::string_view uri) {
  if (tmpl.empty() || tmpl.size() > kMaxTemplate || uri.size() > kMaxMatchedUri) return false;
  std::vector<TemplatePart> parts;
  if (!parseTemplate(tmpl, &parts)) return false;
  int budget = kMatchBudget;
  return matchFrom(parts, 0, uri, 0, budget);
}

Result<std::vector<ServerOffer>> BuildOffers(LifecycleManager& lm) {
  auto defs = config::LoadMcpServers(lm.Settings());
  if (!defs) return Fail(defs.error().Wrap("failed to load MCP server configs"));
  std::vector<ServerOffer> out;
  auto cache = lm.GetCache();
  for (const auto& [server, def] : defs->McpServers) {
    // A server with an entry in the manager gives its live lists whatever state it is in; the
    // cache serves those without one.
    if (auto entry = lm.GetServer(server); entry && *entry) {
      // The listing runs on the caller's thread, so this read may wait for that server up to
      // kStartTimeout.
      if ((*entry)->Offers->TakeStale()) refreshOffers(lm, **entry);
      out.push_back({server, (*entry)->Offers->Get()});
      continue;
    }
    // A server with neither an entry nor a valid record is skipped without an error, and its URIs
    // cannot be routed until it has one of the two.
    if (!cache || !cache->IsValid(server, lm.CacheStamp(server, &*defs))) continue;
    auto cached = cache->Get(server);
    if (!cached) continue;
    out.push_back({server, OffersFromCache(cached->Capabilities, cached->Resources,
                                           cached->ResourceTemplates, cached->Prompts)});
  }
  return out;
}

Result<Json> OffersJSON(LifecycleManager& lm, const std::string& server,
                        const config::Profile* profile) {
  // Read before the lists: if something changes while they are built, the answer carries the older
  // number and the caller can tell it is behind. Read afterwards, old lists could go out under the
  // new number.
  const uint64_t version = lm.Version().Get();
  if (!server.empty()) {
    auto defs = config::LoadMcpServers(lm.Settings());
    if (!defs) return Fail(defs.error().Wrap("failed to load MCP server configs"));
    // Checked against the definitions, not the offers: a defined server with no known offers, or
    // one outside the profile, gives empty lists and false capabilities instead of an error.
    if (defs->McpServers.count(server) == 0) return Fail(ServerNotFound(server));
  }
  ZV_ASSIGN_OR_RETURN(auto offers, offersFor(lm, profile));
  Json resources = Json::array();
  Json templates = Json::array();
  Json prompts = Json::array();
  Json caps = {{"resources", false}, {"subscribe", false}, {"prompts", false},
               {"completions", false}};
  for (auto& o : offers) {
    // Skips before the capabilities as well, so with a server named they are its own.
    if (!server.empty() && o.Server != server) continue;
    if (o.Lists.HasResources) caps["resources"] = true;
    if (o.Lists.Subscribe) caps["subscribe"] = true;
    if (o.Lists.HasPrompts) caps["prompts"] = true;
    if (o.Lists.HasCompletions) caps["completions"] = true;
    for (auto& r : o.Lists.Resources) {
      resources.push_back(Json{{"server", o.Server}, {"resource", std::move(r)}});
    }
    for (auto& t : o.Lists.Templates) {
      templates.push_back(Json{{"server", o.Server}, {"template", std::move(t)}});
    }
    for (auto& p : o.Lists.Prompts) {
      prompts.push_back(Json{{"server", o.Server}, {"prompt", std::move(p)}});
    }
  }
  Json out = Json::object();
  out["version"] = version;
  out["resources"] = std::move(resources);
  out["templates"] = std::move(templates);
  out["prompts"] = std::move(prompts);
  out["capabilities"] = std::move(caps);
  return out;
}

Result<Json> ReadResourceJSON(LifecycleManager& lm, const std::string& uri,
                              const config::Profile* profile) {
  ZV_ASSIGN_OR_RETURN(auto offers, offersFor(lm, profile));
  auto server = routeUri(offers, uri);
  if (!server) return notFound(uri);
  base::Logf("handleCatalogueRead: reading {} from {}", base::Quote(uri), *server);
  return onServer(lm, *server, "handleCatalogueRead", [&](mcp::Session& s) {
    return s.ReadResource(uri, requestDeadline());
  });
}

Result<Json> GetPromptJSON(LifecycleManager& lm, const std::string& server, const std::string& name,
                           const Json& arguments, const config::Profile* profile) {
  {
    // The block lets go of the definitions before the request, which may take minutes.
    auto defs = config::LoadMcpServers(lm.Settings());
    if (!defs) return Fail(defs.error().Wrap("failed to load MCP server configs"));
    // A server outside the profile gets the same answer as an undefined one. Whether the prompt
    // exists is left to the server.
    if (defs->McpServers.count(server) == 0 ||
        (profile && !config::ProfileAllowsServer(*profile, server))) {
      return Fail(ServerNotFound(server));
    }
  }
  return onServer(lm, server, "handleCataloguePrompt", [&](mcp::Session& s) {
    return s.GetPrompt(name, arguments, requestDeadline());
  });
}

Result<Json> CompleteJSON(LifecycleManager& lm, const std::string& given, const Json& params,
                          const config::Profile* profile) {
  // A named server is checked here because no filtered list is built for it; without one,
  // offersFor leaves the outside servers out below.
  if (profile && !given.empty() && !config::ProfileAllowsServer(*profile, given)) {
    return Fail(ServerNotFound(given));
  }
  std::string server = given;
  if (server.empty()) {
    const Json ref = params.value("ref", Json::object());
    const std::string uri = textOf(ref, "uri");
    // A ref that is missing or no object reads as "" through textOf and ends here too.
    if (textOf(ref, "type") != "ref/resource" || uri.empty()) {
      return Fail(InvalidParams(Error("a prompt's completion needs its server")));
    }
    ZV_ASSIGN_OR_RETURN(auto offers, offersFor(lm, profile));
    for (const auto& o : offers) {
      for (const auto& t : o.Lists.Templates) {
        if (textOf(t, "uriTemplate") == uri && server.empty()) server = o.Server;
      }
    }
    if (server.empty()) {
      auto routed = routeUri(offers, uri);
      if (!routed) return notFound(uri);
      server = *routed;
    }
  }
  return onServer(lm, server, "handleCatalogueComplete", [&](mcp::Session& s) {
    return s.Complete(params, requestDeadline());
  });
}

Result<Json> SubscribeJSON(LifecycleManager& lm, const std::string& uri, bool subscribe,
                           const config::Profile* profile) {
  ZV_ASSIGN_OR_RETURN(auto offers, offersFor(lm, profile));
  auto server = routeUri(offers, uri);
  if (!server) return notFound(uri);
  auto& notices = lm.Notices();
  // Counts first and asks the server after. With two faces on one URI, the first subscribe is sent
  // on and the second answered below; the first unsubscribe is answered below and the last one
  // sent on.
  if (subscribe ? !notices.AddSubscriber(*server, uri) : !notices.RemoveSubscriber(*server, uri)) {
    // Another face follows it already (or still): the server knows.
    return Json{{"server", *server}, {"result", Json::object()}};
  }
  auto out = onServer(lm, *server, "handleCatalogueSubscribe", [&](mcp::Session& s) {
    return s.Subscribe(uri, subscribe, requestDeadline());
  });
  // Takes back the count made above; otherwise later faces would be told they are subscribed
  // though the server had refused. A failed unsubscribe is not counted in again.
  if (subscribe && (!out || out->contains("error"))) notices.DropSubscriber(*server, uri);
  return out;
}

// The handlers hold lm by reference, so it must outlive the server's use of them.
void RegisterOfferMethods(IPCServer& server, LifecycleManager& lm) {
  server.RegisterMethod("catalogue.offers", [&lm](std::string_view p) {
    return ToHandlerResult(handleOffers(lm, p));
  });
  server.RegisterMethod("catalogue.read", [&lm](std::string_view p) {
    return ToHandlerResult(handleRead(lm, p));
  });
  server.RegisterMethod("catalogue.prompt", [&lm](std::string_view p) {
    return ToHandlerResult(handlePrompt(lm, p));
  });
  server.RegisterMethod("catalogue.complete", [&lm](std::string_view p) {
    return ToHandlerResult(handleComplete(lm, p));
  });
  server.RegisterMethod("catalogue.subscribe", [&lm](std::string_view p) {
    return ToHandlerResult(handleSubscribe(lm, p));
  });
  server.RegisterMethod("catalogue.updates", [&lm](std::string_view p) {
    return ToHandlerResult(handleUpdates(lm, p));
  });
}

}  // namespace zorvel::daemon
