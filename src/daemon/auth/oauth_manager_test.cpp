/*
 * Drives OAuthManager against a fake authorization server, then the HTTP sender against an
 * in-process one. LoginRig ties the first part together: a temporary directory, the fake server
 * that puts its port file there, a token store in the same directory and a manager over that
 * store. A login runs Begin, Approve and Finish in that order, with Approve playing the browser
 * and handing back the state and code of the redirect. Outcomes are read from the manager's
 * results, the stored login and the counters the fake reports through Stats.
 */
#include "daemon/auth/oauth_manager.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "daemon/auth/oauth_http.h"
#include "daemon/auth/oauth_text.h"
#include "support/port_child.h"
#include "support/test_support.h"

namespace zorvel::auth {
namespace {

using zorvel::testing::PortChild;
using zorvel::testing::TempDir;

constexpr auto kStep = std::chrono::seconds(20);

// Computed at the call, so each step gets a fresh 20 seconds instead of sharing one budget across
// the test.
Deadline soon() { return std::chrono::steady_clock::now() + kStep; }

// The fake authorization server with its protected MCP endpoint.
class FakeAuthServer {
 public:
  // The same port file is named in the child's arguments and to PortChild; the two must agree, or
  // Port() has nothing to read.
  FakeAuthServer(const TempDir& dir, std::vector<std::string> flags)
      : child_(args(dir, std::move(flags)), dir.Join("oauth.port")) {}

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(child_.Port()); }
  std::string MCP() const { return Base() + "/mcp"; }

  // Failures of the connection, the status or the JSON all come back as an empty object, so
  // value(key, default) then yields the caller's default.
  base::Json Stats() const {
    httplib::Client c("127.0.0.1", child_.Port());
    auto r = c.Get("/test/stats");
    if (!r || r->status != 200) return base::Json::object();
    return base::ParseJSON(r->body).value_or(base::Json::object());
  }
  // The response is dropped; a failed call shows up only in the expectations that depend on its
  // effect.
  void Post(const std::string& path) const {
    httplib::Client c("127.0.0.1", child_.Port());
    (void)c.Post(path);
  }

  // What a person's click on "Approve" does: the page's form sent back;
  // the query of the redirect it answers with.
  std::map<std::string, std::string> Approve(const std::string& authorization_url) const {
    httplib::Client c("127.0.0.1", child_.Port());
    // The client wants a path, not a whole URL, so the origin is cut off by length. The URL must
    // begin with Base().
    const std::string target = authorization_url.substr(Base().size());
    auto page = c.Get(target);
    if (!page || page->status != 200) return {};
    httplib::Params form;
    const std::string& html = page->body;
    // The scan relies on the exact attribute order type, name, value in the page's inputs.
    const std::string marker = "<input type=\"hidden\" name=\"";
    for (size_t at = html.find(marker); at != std::string::npos; at = html.find(marker, at + 1)) {
      const size_t name_end = html.find('"', at + marker.size());
      // The 7 is the length of value=", which puts value_start on the first character of the
      // value.
      const size_t value_start = html.find("value=\"", name_end) + 7;
      const size_t value_end = html.find('"', value_start);
      form.emplace(html.substr(at + marker.size(), name_end - at - marker.size()),
                   unescape(html.substr(value_start, value_end - value_start)));
    }
    form.emplace("decision", "approve");
    // httplib follows redirects only when told to, so the 302 itself arrives here and its Location
    // can be read without anything listening at the callback.
    auto decided = c.Post("/authorize/decide", form);
    if (!decided || decided->status != 302) return {};
    const std::string location = decided->get_header_value("Location");
    return FormDecode(location.substr(location.find('?') + 1));
  }

 private:
  static std::vector<std::string> args(const TempDir& dir, std::vector<std::string> flags) {
    std::vector<std::string> a = {ZORVEL_FAKE_OAUTH, "--port-file", dir.Join("oauth.port")};
    a.insert(a.end(), flags.begin(), flags.end());
    return a;
  }
  static std::string unescape(std::string s) {
    // The ampersand entity must stay last. Decoded first, "&amp;lt;" would become "&lt;" and then
    // "<", although the page meant the text "&lt;".
    const std::pair<const char*, const char*> entities[] = {
        {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities) {
      // The search resumes after the one character just put in, so "&amp;amp;" gives "&amp;" and
      // is not decoded twice.
      for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) {
        s.replace(at, std::strlen(from), to);
      }
    }
    return s;
  }

  PortChild child_;
};

// Member order matters: dir is built first because fake and store take paths inside it, and is
// destroyed last, after both are done with it.
struct LoginRig {
  TempDir dir;
  FakeAuthServer fake;
  std::shared_ptr<TokenStore> store;
  std::shared_ptr<OAuthManager> manager;
  ServerTarget target;

  explicit LoginRig(std::vector<std::string> flags = {})
      : fake(dir, std::move(flags)),
        store(std::make_shared<TokenStore>(dir.Join("tokens.json"))),
        manager(std::make_shared<OAuthManager>(store)) {
    target.Name = "tracker";
    target.URL = fake.MCP();
  }

  // Begin, approve and finish; the state the login used.
  std::string LogIn() {
    auto begun = manager->Begin(target, "http://127.0.0.1:9/callback", soon());
    // This expectation does not end the function, so the return below is what keeps a failed Begin
    // from being dereferenced.
    EXPECT_TRUE(begun) << begun.error().Text();
    if (!begun) return "";
    auto back = fake.Approve(begun->AuthorizationURL);
    // A failed Approve gives an empty map; the lookup then yields "" and the comparison fails
    // without a crash.
    EXPECT_EQ(back["state"], begun->State);
    auto finished = manager->Finish(begun->State, back["code"], soon());
    EXPECT_TRUE(finished) << finished.error().Text();
    return begun->State;
  }
};

TEST(OAuthManagerTest, LoginStoresBoundTokensAndTheStateIsSingleUse) {
  LoginRig rig;
  const std::string state = rig.LogIn();
  auto login = rig.store->Get("tracker");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->URL, rig.fake.MCP());
  EXPECT_EQ(login->Issuer, rig.fake.Base());
  EXPECT_FALSE(login->AccessToken.empty());
  EXPECT_FALSE(login->RefreshToken.empty());
  const base::Json stats = rig.fake.Stats();
  EXPECT_EQ(stats.value("registrations", 0), 1);
  EXPECT_EQ(stats["last_token_request"].value("resource", ""), rig.fake.MCP());
  EXPECT_EQ(stats["last_authorize"].value("code_challenge_method", ""), "S256");

  // The token goes to the URL it was issued for, and nowhere else.
  auto header = rig.manager->authorization("tracker", rig.fake.MCP(), soon());
  ASSERT_TRUE(header);
  EXPECT_EQ(*header, "Bearer " + login->AccessToken);
  // A URL the tokens are not bound to is no error: the result succeeds with an empty header value.
  auto elsewhere = rig.manager->authorization("tracker", rig.fake.Base() + "/other", soon());
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(*elsewhere, "");

  // A used, an invented and an empty state get the same text, so the reply does not tell them
  // apart.
  for (const std::string& s : {state, std::string("forged"), std::string()}) {
    auto again = rig.manager->Finish(s, "code", soon());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), "the login's state is unknown or was already used; refused");
  }
}

TEST(OAuthManagerTest, RefusedTokenIsRefreshedOnceThenLoginIsRequired) {
  LoginRig rig;
  rig.LogIn();
  const std::string first = rig.store->Get("tracker")->AccessToken;
  rig.fake.Post("/test/expire-access");
  // The refused header value is passed along because a refresh is tied to the access token that
  // was sent; a login already renewed by another caller needs no second exchange.
  auto renewed = rig.manager->refused("tracker", rig.fake.MCP(), "Bearer " + first,
                                      "Bearer error=\"invalid_token\"", soon(), false);
  ASSERT_TRUE(renewed) << renewed.error().Text();
  EXPECT_TRUE(*renewed);
  EXPECT_NE(rig.store->Get("tracker")->AccessToken, first);
  EXPECT_EQ(rig.fake.Stats().value("refresh_grants", 0), 1);
  EXPECT_FALSE(rig.manager->LoginRequired("tracker"));

  // A refresh token the authorization server no longer takes ends the login.
  rig.fake.Post("/test/revoke-refresh");
  // Read again because the refresh replaced the first token; the refusal must name the one now
  // stored.
  const std::string second = rig.store->Get("tracker")->AccessToken;
  auto refused = rig.manager->refused("tracker", rig.fake.MCP(), "Bearer " + second,
                                      "Bearer error=\"invalid_token\"", soon(), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "login required: run \"zorvel auth login tracker\"");
  EXPECT_TRUE(rig.manager->LoginRequired("tracker"));
  EXPECT_FALSE(rig.store->Get("tracker"));

  // A refusal that asks for no Bearer token, with none held, is not ours.
  auto other = rig.manager->refused("other", rig.fake.MCP(), "", "Basic realm=\"x\"", soon(), false);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  EXPECT_FALSE(rig.manager->LoginRequired("other"));
}

TEST(OAuthManagerConcurrencyTest, ExpiredTokenIsRefreshedOnceForManyCallers) {
  LoginRig rig({"--token-ttl", "1"});
  rig.LogIn();
  const std::string first = rig.store->Get("tracker")->AccessToken;
  // Outlasts the one-second token lifetime by 200 ms, so all callers start with an expired token.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  constexpr int kCallers = 8;
  // Sized up front and written at one index per thread, so no lock is needed; the joins come
  // before the reads.
  std::vector<std::string> got(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    // i is captured by value; by reference, a thread could see a later index or one past the end.
    callers.emplace_back([&, i] {
      auto h = rig.manager->authorization("tracker", rig.fake.MCP(), soon());
      got[i] = h ? *h : "error: " + h.error().Text();
    });
  }
  for (auto& t : callers) t.join();
  const std::string now = "Bearer " + rig.store->Get("tracker")->AccessToken;
  EXPECT_NE(now, "Bearer " + first);
  for (const auto& g : got) EXPECT_EQ(g, now);
  // Eight callers, one grant: one does the exchange while the others wait for it and take the new
  // token.
  EXPECT_EQ(rig.fake.Stats().value("refresh_grants", 0), 1);
}

TEST(OAuthManagerTest, DiscoveryRefusals) {
  struct Case {
    std::vector<std::string> flags;
    std::string client_id;
    std::string want;  // in the error; empty: the login begins
  } cases[] = {
      {{"--wrong-resource"}, "", "names another resource (http://127.0.0.1:1/other)"},
      {{"--no-registration"}, "", "offers no client registration"},
      {{"--no-registration", "--client-id", "cfg"}, "cfg", ""},
      {{"--oidc-only", "--no-metadata-param"}, "", ""},
  };
  for (const auto& c : cases) {
    // front() needs at least one flag in each case.
    SCOPED_TRACE(c.flags.front());
    LoginRig rig(c.flags);
    rig.target.Client.ClientID = c.client_id;
    auto begun = rig.manager->Begin(rig.target, "http://127.0.0.1:9/callback", soon());
    if (c.want.empty()) {
      ASSERT_TRUE(begun) << begun.error().Text();
      auto url = ParseURL(begun->AuthorizationURL);
      ASSERT_TRUE(url);
      auto query = FormDecode(url->Query);
      EXPECT_EQ(query["resource"], rig.fake.MCP());
      // A SHA-256 digest has 32 bytes: 30 make 40 characters and the last 2 make 3, so 43 without
      // padding.
      EXPECT_EQ(query["code_challenge"].size(), 43u);
      if (!c.client_id.empty()) {
        EXPECT_EQ(query["client_id"], c.client_id);
      }
      // A configured client id, "cfg" in the third case, must skip registration; without one
      // exactly one is made.
      EXPECT_EQ(rig.fake.Stats().value("registrations", 0), c.client_id.empty() ? 1 : 0);
    } else {
      ASSERT_FALSE(begun);
      EXPECT_NE(begun.error().Text().find(c.want), std::string::npos) << begun.error().Text();
    }
  }
}

TEST(OAuthHTTPTest, RedirectsStayWithinTheOriginAndOffPosts) {
  httplib::Server server;
  // The target is a loopback address too, so it is the differing origin that gets it refused.
  server.Get("/away", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.2:9/elsewhere");
  });
  server.Get("/here", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/final");
  });
  server.Get("/final", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  // A 307 asks for the same method and body again, so following it would send the form to a second
  // address.
  server.Post("/token", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/final", 307);
  });
  server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    // 2 << 20 is 2,097,152 bytes.
    res.set_content(std::string(2 << 20, 'x'), "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto away = Send({"GET", base + "/away", {}, ""});
  ASSERT_FALSE(away);
  EXPECT_NE(away.error().Text().find("redirects to another origin"), std::string::npos);
  auto here = Send({"GET", base + "/here", {}, ""});
  ASSERT_TRUE(here) << here.error().Text();
  EXPECT_EQ(here->Body, "{}");
  auto post = Send({"POST", base + "/token", {}, "a=b"});
  ASSERT_FALSE(post);
  EXPECT_NE(post.error().Text().find("not followed for this request"), std::string::npos);
  auto big = Send({"GET", base + "/big", {}, ""});
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Text().find("larger than"), std::string::npos);

  // stop() makes listen_after_bind return; without it the join would wait forever.
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace zorvel::auth
