// What a server offers besides tools: its resources, resource templates and
// prompts, listed after its start when its capabilities declare them, and
// listed again after it says a list changed.
// Thread-safety: ServerOffers guards its lists with its own lock, taken
// after the manager's and an entry's and never held across a call to the
// server; OfferLists is a plain value.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <map>
#include <utility>

#include "base/json.h"
#include "daemon/catalogue/cache.h"
#include "daemon/catalogue/updates.h"
#include "daemon/catalogue/version.h"
#include "errors/errors.h"
#include "mcp/session.h"
#include "mcp/transport.h"

namespace zorvel::daemon {

class ManagedServer;

struct OfferLists {
  bool HasResources = false;  // the server declared the resources capability
  bool Subscribe = false;     // ... with subscribe
  bool HasPrompts = false;    // the server declared the prompts capability
  bool HasCompletions = false;
  std::vector<base::Json> Resources;  // Resource objects, kept whole, server's order
  std::vector<base::Json> Templates;  // ResourceTemplate objects, kept whole
  std::vector<base::Json> Prompts;    // Prompt objects, kept whole
};

// The capability flags of an initialize result's "capabilities" member.
OfferLists OffersDeclared(const base::Json& capabilities);

// Lists what the declared capabilities promise. A list that fails is left
// empty and named in the error, after the others were tried; out holds what
// was listed either way.
Status FetchOffers(mcp::Session& session, mcp::Deadline deadline, OfferLists* out);

class ServerOffers {
 public:
  OfferLists Get() const;
  void Set(OfferLists lists);
  // A list changed on the server: the next reader lists again.
  void MarkStale();
  // True once, for the reader that is to list again.
  bool TakeStale();

 private:
  mutable std::mutex mu_;
  OfferLists lists_;    // guarded by mu_
  bool stale_ = false;  // guarded by mu_
};

// Where the servers' notifications about what they offer go: updates to
// the feed, list changes to the offers (stale) and the catalogue's version.
// Shared by the manager and every session's handler, so a session still
// open when the manager is destroyed finds it detached rather than gone.
// Also counts the faces' subscriptions per server and URI, so a server is
// asked to subscribe once and to unsubscribe when the last one leaves.
// Thread-safety: every method may be called from any thread; its lock is
// taken after the manager's and never held across a call to a server.
class OfferNotices {
 public:
  explicit OfferNotices(catalogue::CatalogueVersion* version) : version_(version) {}

  catalogue::ResourceUpdates& Updates() { return updates_; }
  // The handler for one server's session; offers is its entry's.
  static mcp::NotificationHandler HandlerFor(const std::shared_ptr<OfferNotices>& self,
                                             std::string server,
                                             std::shared_ptr<ServerOffers> offers);
  // The version is going away; list changes then move nothing.
  void Detach();

  // A face subscribes: true when it is the first for server and uri (the
  // server is to be asked).
  bool AddSubscriber(const std::string& server, const std::string& uri);
  // A subscribe the server refused is taken back.
  void DropSubscriber(const std::string& server, const std::string& uri);
  // A face unsubscribes: true when it was the last (or none was counted).
  bool RemoveSubscriber(const std::string& server, const std::string& uri);
  // The URIs of server someone is subscribed to, for a server started again.
  std::vector<std::string> Subscribed(const std::string& server) const;

 private:
  void listChanged(ServerOffers& offers);

  catalogue::ResourceUpdates updates_;  // has its own lock
  mutable std::mutex mu_;
  // Guarded by mu_.
  catalogue::CatalogueVersion* version_;
  std::map<std::pair<std::string, std::string>, int> subscribers_;
};

// Puts an entry's offers and its server's declared capabilities into the
// record written to the cache.
void FillCachedOffers(const ManagedServer& entry, catalogue::CachedServer* out);

// The offers of a cache record, as the entry's.
OfferLists OffersFromCache(const base::Json& capabilities, const std::vector<base::Json>& resources,
                           const std::vector<base::Json>& templates,
                           const std::vector<base::Json>& prompts);

}  // namespace zorvel::daemon
