/*
 * Reads what a server declares, lists it, keeps the lists behind a lock and follows the server's
 * notifications about them. FetchOffers gets its flags from OffersDeclared and sends list requests
 * just for those flags; ServerOffers then holds such a result for readers. A list-changed
 * notification marks the offers stale and bumps the catalogue version, and TakeStale passes that
 * mark to one reader. Resource updates go to the feed instead, and the subscriber counts sit
 * beside it under a separate lock. The last two functions carry the same lists into and out of a
 * cache record.
 */
#include "daemon/lifecycle/server_offers.h"

#include "daemon/lifecycle/managed_server.h"
#include "mcp/session.h"

namespace zorvel::daemon {

OfferLists OffersDeclared(const base::Json& capabilities) {
  OfferLists out;
  if (!capabilities.is_object()) return out;
  // The value must be an object: "resources": {} sets HasResources with Subscribe false, while
  // null or true counts as not declared.
  if (auto r = capabilities.find("resources"); r != capabilities.end() && r->is_object()) {
    out.HasResources = true;
    auto s = r->find("subscribe");
    // The type is tested before get<bool>, so a "subscribe" of 1 or "yes" reads as false rather
    // than raising a type error.
    out.Subscribe = s != r->end() && s->is_boolean() && s->get<bool>();
  }
  if (auto p = capabilities.find("prompts"); p != capabilities.end() && p->is_object()) {
    out.HasPrompts = true;
  }
  if (auto c = capabilities.find("completions"); c != capabilities.end() && c->is_object()) {
    out.HasCompletions = true;
  }
  return out;
}

Status FetchOffers(mcp::Session& session, mcp::Deadline deadline, OfferLists* out) {
  const base::Json& init = session.ServerInitializeResult();
  // A result that is no object, or has no capabilities, becomes a null value here; OffersDeclared
  // then sets no flag, no request is sent and the call succeeds with empty lists.
  OfferLists declared =
      OffersDeclared(init.is_object() ? init.value("capabilities", base::Json()) : base::Json());
  std::vector<std::string> failed;
  // Keeps one failure from ending the whole fetch: the error is noted under its method name and
  // the target list stays empty.
  auto fill = [&](Result<std::vector<base::Json>> got, const char* what,
                  std::vector<base::Json>* into) {
    if (got) {
      *into = std::move(*got);
    } else {
      failed.push_back(fmt::format("{}: {}", what, got.error().Text()));
    }
  };
  // Templates have no flag of their own; the resources capability covers both requests.
  if (declared.HasResources) {
    fill(session.ListResources(deadline), "resources/list", &declared.Resources);
    fill(session.ListResourceTemplates(deadline), "resources/templates/list",
         &declared.Templates);
  }
  if (declared.HasPrompts) fill(session.ListPrompts(deadline), "prompts/list", &declared.Prompts);
  *out = std::move(declared);
  if (failed.empty()) return {};
  // Joins the failures into one text, such as "resources/list: A; prompts/list: B".
  std::string text = failed.front();
  for (std::size_t i = 1; i < failed.size(); ++i) text += "; " + failed[i];
  return Fail(Error(text));
}

// The copy is made under the lock, so a caller can walk it while Set puts in new lists.
OfferLists ServerOffers::Get() const {
  std::lock_guard lock(mu_);
  return lists_;
}

// Leaves stale_ alone: a change reported while the new lists were being fetched stays marked and
// leads to another listing.
void ServerOffers::Set(OfferLists lists) {
  std::lock_guard lock(mu_);
  lists_ = std::move(lists);
}

void ServerOffers::MarkStale() {
  std::lock_guard lock(mu_);
  stale_ = true;
}

// Reading and clearing happen under one lock, so two readers can't both get true for the same
// mark. Several marks before a take count as one.
bool ServerOffers::TakeStale() {
  std::lock_guard lock(mu_);
  const bool was = stale_;
  stale_ = false;
  return was;
}

// The handler owns shared pointers to both objects, so they live as long as it does. Messages with
// a missing or wrongly typed method, params or uri are dropped without an error.
mcp::NotificationHandler OfferNotices::HandlerFor(const std::shared_ptr<OfferNotices>& self,
                                                  std::string server,
                                                  std::shared_ptr<ServerOffers> offers) {
  return [self, server = std::move(server), offers = std::move(offers)](const base::Json& m) {
    const auto method = m.find("method");
    if (method == m.end() || !method->is_string()) return;
    if (*method == "notifications/resources/updated") {
      auto params = m.find("params");
      if (params == m.end() || !params->is_object()) return;
      auto uri = params->find("uri");
      if (uri == params->end() || !uri->is_string()) return;
      self->updates_.Push(server, *params);
    } else if (*method == "notifications/resources/list_changed" ||
               *method == "notifications/prompts/list_changed") {
      self->listChanged(*offers);
    }
  };
}

// The mark comes before the bump, so a reader woken by the new version already finds the offers
// stale. It also happens after Detach, when there is no version left to bump.
void OfferNotices::listChanged(ServerOffers& offers) {
  offers.MarkStale();
  std::lock_guard lock(mu_);
  if (version_ != nullptr) version_->Bump();  // the version's lock is taken last
}

// Waits for a Bump in progress, since listChanged holds mu_ during it. Once this returns the
// version is not touched again and may be destroyed.
void OfferNotices::Detach() {
  std::lock_guard lock(mu_);
  version_ = nullptr;
}

bool OfferNotices::AddSubscriber(const std::string& server, const std::string& uri) {
  std::lock_guard lock(mu_);
  // A new key starts at 0, so the first subscriber makes it 1 and gets true; a second makes it 2
  // and gets false.
  return ++subscribers_[{server, uri}] == 1;
}

void OfferNotices::DropSubscriber(const std::string& server, const std::string& uri) {
  std::lock_guard lock(mu_);
  auto it = subscribers_.find({server, uri});
  if (it != subscribers_.end() && --it->second <= 0) subscribers_.erase(it);
}

bool OfferNotices::RemoveSubscriber(const std::string& server, const std::string& uri) {
  std::lock_guard lock(mu_);
  auto it = subscribers_.find({server, uri});
  if (it == subscribers_.end()) return true;
  // With a count of 2 the first removal returns false; the second reaches 0, erases the key and
  // returns true.
  if (--it->second > 0) return false;
  subscribers_.erase(it);
  return true;
}

std::vector<std::string> OfferNotices::Subscribed(const std::string& server) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // Keys sort by server first, so one server's URIs are neighbours and the walk can end at the
  // first other server.
  for (auto it = subscribers_.lower_bound({server, ""});
       it != subscribers_.end() && it->first.first == server; ++it) {
    out.push_back(it->first.second);
  }
  return out;
}

// Without a session, or with no capabilities object, out->Capabilities keeps its earlier value;
// the three lists are replaced in either case.
void FillCachedOffers(const ManagedServer& entry, catalogue::CachedServer* out) {
  if (entry.Session) {
    const base::Json& init = entry.Session->ServerInitializeResult();
    if (init.is_object()) {
      auto caps = init.find("capabilities");
      if (caps != init.end() && caps->is_object()) out->Capabilities = *caps;
    }
  }
  OfferLists lists = entry.Offers->Get();
  out->Resources = std::move(lists.Resources);
  out->ResourceTemplates = std::move(lists.Templates);
  out->Prompts = std::move(lists.Prompts);
}

// Subscribe and HasCompletions can come from the capabilities alone, as no list would show them.
OfferLists OffersFromCache(const base::Json& capabilities, const std::vector<base::Json>& resources,
                           const std::vector<base::Json>& templates,
                           const std::vector<base::Json>& prompts) {
  OfferLists out = OffersDeclared(capabilities);
  // A record without capabilities (written before they were kept) offers
  // what its lists hold.
  if (!resources.empty() || !templates.empty()) out.HasResources = true;
  if (!prompts.empty()) out.HasPrompts = true;
  out.Resources = resources;
  out.Templates = templates;
  out.Prompts = prompts;
  return out;
}

}  // namespace zorvel::daemon
