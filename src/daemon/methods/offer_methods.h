// What the servers offer besides tools, over the IPC for the MCP face and
// the CLI, and directly for the gateway's /mcp:
//  - "catalogue.offers" {server?}: every resource, resource template and
//    prompt of the defined servers (a running server's live lists, any
//    other's valid cached ones), each with its server, and which of the
//    capabilities any of them declared;
//  - "catalogue.read" {uri}: resources/read on the server that listed the
//    URI (on a clash the one first by name, with one warning in the log),
//    else on one whose URI template matches it, else the error -32002
//    "Resource not found";
//  - "catalogue.prompt" {server, name, arguments?}: prompts/get;
//  - "catalogue.complete" {server?, params}: completion/complete, routed by
//    server, else by the reference's URI (a template's own text or a URI
//    a read would route);
//  - "catalogue.subscribe" {uri, subscribe}: resources/subscribe or
//    unsubscribe, counted so a server hears one subscribe per URI however
//    many faces follow it;
//  - "catalogue.updates" {after?, timeout_ms}: a long poll for the resource
//    updates past after (without after: at once, the newest number only).
// A server is started when needed, as for a tool call. The server's own
// answer comes back whole: {"server", "result"} or {"server", "error"}
// with its JSON-RPC error object, so the face passes it on unchanged.
// Thread-safety: the handlers run concurrently on connection threads and
// hold no lock while a server answers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "config/profiles.h"
#include "daemon/lifecycle/server_offers.h"
#include "errors/errors.h"

namespace zorvel::daemon {

class IPCServer;
class LifecycleManager;

// The error a read gets when no server lists or matches its URI.
inline constexpr int kResourceNotFound = -32002;

struct ServerOffer {
  std::string Server;
  OfferLists Lists;
};

// Servers in definition order (ascending names); a running server whose
// lists changed is listed again first. Fails only when the definitions
// cannot be read.
Result<std::vector<ServerOffer>> BuildOffers(LifecycleManager& lm);

// True when uri is an expansion of the RFC 6570 template (operators
// none, +, #, ., /, ;, ?, &; prefixes and explode modifiers accepted).
bool MatchesUriTemplate(std::string_view tmpl, std::string_view uri);

// Each method also takes "profile" (a name): the functions below then get
// that profile, and only its servers' offers are listed, read, routed to
// or asked (a read of a URI only an outside server has is "Resource not
// found"; a prompt of an outside server, "server not found").
//
// server: "" for all. {"version", "resources": [{"server", "resource"}],
// "templates": [{"server", "template"}], "prompts": [{"server", "prompt"}],
// "capabilities": {"resources", "subscribe", "prompts", "completions"}}.
Result<base::Json> OffersJSON(LifecycleManager& lm, const std::string& server,
                              const config::Profile* profile = nullptr);
Result<base::Json> ReadResourceJSON(LifecycleManager& lm, const std::string& uri,
                                    const config::Profile* profile = nullptr);
Result<base::Json> GetPromptJSON(LifecycleManager& lm, const std::string& server,
                                 const std::string& name, const base::Json& arguments,
                                 const config::Profile* profile = nullptr);
Result<base::Json> CompleteJSON(LifecycleManager& lm, const std::string& server,
                                const base::Json& params, const config::Profile* profile = nullptr);
Result<base::Json> SubscribeJSON(LifecycleManager& lm, const std::string& uri, bool subscribe,
                                 const config::Profile* profile = nullptr);

void RegisterOfferMethods(IPCServer& server, LifecycleManager& lm);

}  // namespace zorvel::daemon
