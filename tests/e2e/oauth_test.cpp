// OAuth logins of remote servers end to end: the real daemon and CLI against
// the fake authorization server (tests/fixtures/fake_oauth_server), which
// also plays the protected MCP server. A plain HTTP client plays the
// browser: it opens the authorization URL the CLI prints, presses a button
// by posting the page's form, and follows the redirect to the CLI's
// loopback listener.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "e2e/daemon_fixture.h"
#include "e2e/gateway_client.h"
#include "support/fixture_server.h"

namespace zorvel::testing {
namespace {

using base::Json;
using namespace std::chrono_literals;

constexpr char kServer[] = "srv";
const std::string kLoginRequired = R"(login required: run "zorvel auth login srv")";
// A call that met the refusal on a running server, and one of a tool whose
// server could not start.
const std::string kCallNeedsLogin = "RPC error -32000: tool execution failed: " + kLoginRequired;
const std::string kToolNeedsLogin =
    "RPC error -32000: tool \"srv.whoami\" not found\n\nSuggestion: " + kLoginRequired;

std::string fakeOAuthBinary() {
#ifdef ZORVEL_FAKE_OAUTH
  return ZORVEL_FAKE_OAUTH;
#else
  return "";
#endif
}

std::unique_ptr<httplib::Client> loopbackClient(int port) {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
  c->set_connection_timeout(5, 0);
  c->set_read_timeout(30, 0);
  c->set_write_timeout(10, 0);
  return c;
}

// An http://127.0.0.1:PORT/... URL as the port and the request target.
struct LoopbackURL {
  int port = 0;
  std::string target;
};

std::optional<LoopbackURL> splitURL(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  const size_t slash = url.find('/', prefix.size());
  if (url.rfind(prefix, 0) != 0 || slash == std::string::npos) return std::nullopt;
  return LoopbackURL{std::atoi(url.substr(prefix.size(), slash - prefix.size()).c_str()),
                     url.substr(slash)};
}

// The value of a query parameter as it stands in the URL (not decoded).
std::string queryParam(const std::string& url, const std::string& name) {
  for (size_t at = url.find(name + "="); at != std::string::npos;
       at = url.find(name + "=", at + 1)) {
    if (at == 0 || (url[at - 1] != '?' && url[at - 1] != '&')) continue;
    const size_t start = at + name.size() + 1;
    return url.substr(start, url.find_first_of("&#", start) - start);
  }
  return "";
}

std::string htmlUnescape(std::string s) {
  const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) {
      s.replace(at, std::strlen(from), to);
    }
  }
  return s;
}

// A loopback port nobody listens on at the moment.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// The fake authorization server and protected MCP server, recording every
// request it receives.
class FakeOAuth {
 public:
  explicit FakeOAuth(const std::vector<std::string>& flags = {})
      : child_(args(flags), dir_.Join("port")) {}

  bool Ready() const { return child_.Port() > 0; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(child_.Port()); }
  std::string McpURL() const { return Base() + "/mcp"; }

  Json Stats() const {
    auto r = loopbackClient(child_.Port())->Get("/test/stats");
    EXPECT_TRUE(r && r->status == 200);
    return r ? Json::parse(r->body, nullptr, false) : Json();
  }
  int Stat(const char* key) const { return Stats().value(key, -1); }
  // POST /test/<control>: expire-access or revoke-refresh.
  void Control(const std::string& control) const {
    auto r = loopbackClient(child_.Port())->Post("/test/" + control);
    EXPECT_TRUE(r && r->status == 200) << control;
  }
  // A refresh grant as a client would ask for it: its HTTP status.
  int Refresh(const std::string& client_id, const std::string& refresh_token) const {
    auto r = loopbackClient(child_.Port())
                 ->Post("/token", httplib::Params{{"grant_type", "refresh_token"},
                                                  {"client_id", client_id},
                                                  {"refresh_token", refresh_token}});
    return r ? r->status : -1;
  }
  // Every request so far: {"method", "path", "query", "headers", "body"}.
  std::vector<Json> Requests() const {
    std::vector<Json> out;
    std::istringstream in(ReadFile(dir_.Join("requests.jsonl")));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

 private:
  std::vector<std::string> args(const std::vector<std::string>& flags) const {
    std::vector<std::string> a = {fakeOAuthBinary(), "--port-file", dir_.Join("port"), "--record",
                                  dir_.Join("requests.jsonl")};
    a.insert(a.end(), flags.begin(), flags.end());
    return a;
  }

  TempDir dir_;  // before child_: it holds the port file
  PortChild child_;
};

Json definition(const FakeOAuth& fake, const Json& oauth = nullptr) {
  Json def = {{"url", fake.McpURL()}};
  if (!oauth.is_null()) def["oauth"] = oauth;
  return def;
}

// The daemon with its gateway and these definitions; the gateway's port.
int startDaemon(DaemonFixture& d, const Json& defs) {
  d.WriteSettings(DaemonFixture::Settings() + GatewaySection());
  d.WriteServers(defs);
  if (!d.Start()) return 0;
  return GatewayPort(d.Stdout());
}

struct CliRun {
  std::optional<int> status;
  std::string out, err;
};

// `zorvel <args>` of the fixture's user, each run with its own output files.
CliRun zorvel(DaemonFixture& d, const std::vector<std::string>& args) {
  static int runs = 0;
  const std::string tag = "cli-" + std::to_string(++runs);
  CliRun r;
  r.status = d.RunOnce(args, tag);
  r.out = d.Output(tag);
  r.err = d.ErrorOutput(tag);
  return r;
}

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// The first line of text that starts with prefix, or "".
std::string lineStarting(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) return line;
  }
  return "";
}

// The text of a tool call through the IPC, or "error: " and the method's error.
std::string execText(DaemonFixture& d, const std::string& tool, const Json& args = Json::object()) {
  auto r = d.Call("exec", Json{{"tool", tool}, {"args", args}});
  if (!r) return "error: " + r.error().Text();
  return (*r)["content"][0].value("text", "");
}

// Why srv did not start through the IPC's "up" ("" when it started).
std::string startError(DaemonFixture& d) {
  auto r = d.Call("up", Json{{"servers", {kServer}}});
  if (!r) return r.error().Text();
  std::string out;
  for (const Json& e : r->value("errors", Json::array())) out += e.get<std::string>() + "\n";
  return out;
}

// The logins kept in $HOME/.zorvel/tokens.json.
Json storedLogins(const DaemonFixture& d) {
  const std::string text = ReadFile(d.Home() + "/.zorvel/tokens.json");
  if (text.empty()) return Json::object();
  Json doc = Json::parse(text, nullptr, false);
  return doc.is_object() && doc.contains("servers") ? doc["servers"] : Json();
}

enum class Decision { kApprove, kDeny };

// What a login did: the CLI's exit status and output, what the browser
// carried, and how the CLI's listener answered it.
struct LoginRun {
  std::optional<int> status;
  std::string out, err;
  std::string state;  // as the authorization page's form holds it
  std::string code;
  int wrong_state_status = 0;  // the listener's answer to a wrong state
  int callback_status = 0;     // its answer to the authorization server's redirect
  std::string callback_page;
};

// Plays the browser: opens the authorization page, presses the button by
// posting the page's form, and follows the redirect to the CLI's listener
// (with a wrong state first, when asked).
void browse(const std::string& url, Decision decision, bool wrong_state_first, LoginRun* run) {
  const auto at = splitURL(url);
  ASSERT_TRUE(at) << url;
  auto as = loopbackClient(at->port);
  const auto page = as->Get(at->target);
  ASSERT_TRUE(page && page->status == 200) << url;
  httplib::Params form;
  const std::string input = R"(<input type="hidden" name=")", value = R"(" value=")";
  for (size_t pos = page->body.find(input); pos != std::string::npos;
       pos = page->body.find(input, pos + 1)) {
    const size_t name = pos + input.size();
    const size_t mid = page->body.find(value, name);
    ASSERT_NE(mid, std::string::npos) << page->body;
    const size_t end = page->body.find('"', mid + value.size());
    ASSERT_NE(end, std::string::npos) << page->body;
    form.emplace(htmlUnescape(page->body.substr(name, mid - name)),
                 htmlUnescape(page->body.substr(mid + value.size(), end - mid - value.size())));
  }
  ASSERT_EQ(form.count("state"), 1u) << page->body;
  run->state = form.find("state")->second;
  form.emplace("decision", decision == Decision::kApprove ? "approve" : "deny");
  const auto decided = as->Post("/authorize/decide", form);
  ASSERT_TRUE(decided && decided->status == 302) << (decided ? decided->body : "no answer");
  const std::string location = decided->get_header_value("Location");
  run->code = queryParam(location, "code");
  const auto back = splitURL(location);
  ASSERT_TRUE(back) << location;
  auto listener = loopbackClient(back->port);
  if (wrong_state_first) {
    const size_t state_at = back->target.find("state=");
    ASSERT_NE(state_at, std::string::npos) << location;
    const auto wrong = listener->Get(back->target.substr(0, state_at) + "state=not-the-state");
    run->wrong_state_status = wrong ? wrong->status : -1;
  }
  const auto answer = listener->Get(back->target);
  run->callback_status = answer ? answer->status : -1;
  run->callback_page = answer ? answer->body : "";
}

// `zorvel auth login srv --no-browser`, with the browser's part played as
// asked. A CLI that fails before it prints the URL is only waited for.
LoginRun logIn(DaemonFixture& d, const std::string& tag, Decision decision = Decision::kApprove,
               bool wrong_state_first = false, const std::string& server = kServer) {
  auto exit = std::async(std::launch::async, [&d, tag, server] {
    return d.RunOnce({"auth", "login", server, "--no-browser"}, tag, 60s);
  });
  const std::string intro = "Open this URL in a browser to log in to " + server + ":\n  ";
  std::string url;
  WaitFor(
      [&] {
        const std::string out = d.Output(tag);
        const size_t at = out.find(intro);
        const size_t eol = at == std::string::npos ? at : out.find('\n', at + intro.size());
        if (eol != std::string::npos) url = out.substr(at + intro.size(), eol - at - intro.size());
        return !url.empty() || exit.wait_for(0s) == std::future_status::ready;
      },
      30s);
  LoginRun run;
  if (!url.empty()) browse(url, decision, wrong_state_first, &run);
  run.status = exit.get();
  run.out = d.Output(tag);
  run.err = d.ErrorOutput(tag);
  return run;
}

// A login that must succeed.
void mustLogIn(DaemonFixture& d, const std::string& tag) {
  const LoginRun run = logIn(d, tag);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.callback_status, 200);
  EXPECT_NE(run.callback_page.find("Logged in to srv"), std::string::npos) << run.callback_page;
  EXPECT_NE(run.out.find("Logged in to srv.\n"), std::string::npos) << run.out;
}

// The daemon with srv defined at the fake, logged in, and a first call.
void startAndLogIn(DaemonFixture& d, const FakeOAuth& fake) {
  ASSERT_TRUE(fake.Ready());
  ASSERT_GT(startDaemon(d, {{kServer, definition(fake)}}), 0) << d.Stderr();
  mustLogIn(d, "login");
  EXPECT_EQ(execText(d, "srv.whoami"), "client dyn-1");
}

// The status line of one server in the gateway's list.
Json restServer(int port, const std::string& name) {
  auto r = GatewayClient(port)->Get("/api/v1/servers");
  if (!r || r->status != 200) return nullptr;
  const Json doc = Json::parse(r->body);
  for (const Json& s : doc["servers"]) {
    if (s.value("name", "") == name) return s;
  }
  return nullptr;
}

std::string restCall(int port, const std::string& server, const std::string& tool) {
  auto r = GatewayClient(port)->Post("/api/v1/servers/" + server + "/tools/" + tool, "{}",
                                     "application/json");
  return r ? std::to_string(r->status) + " " + r->body : "no answer";
}

class OAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fakeOAuthBinary().empty()) GTEST_SKIP() << "fake_oauth_server is not built";
  }
};

TEST_F(OAuthTest, LoginRequiredUntilLoggedInThenEveryFaceCalls) {
  FakeOAuth fake;
  ASSERT_TRUE(fake.Ready());
  DaemonFixture d;
  const int gw = startDaemon(d, {{kServer, definition(fake)}});
  ASSERT_GT(gw, 0) << d.Stdout() << d.Stderr();

  // Before the login the server's start fails, and every face says what
  // to run.
  CliRun r = zorvel(d, {"up", kServer});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(kLoginRequired), std::string::npos) << r.err;
  r = zorvel(d, {"exec", "srv.whoami"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: " + kToolNeedsLogin + "\n")) << r.err;
  r = zorvel(d, {"ps"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(lineStarting(r.out, "srv ").find("login required"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nsrv: login required; run \"zorvel auth login srv\"\n"), std::string::npos)
      << r.out;
  Json s = restServer(gw, kServer);
  EXPECT_EQ(s.value("state", ""), "login required") << s;
  EXPECT_EQ(s["login"], Json({{"has_token", false}, {"command", "zorvel auth login srv"}})) << s;
  const Json refusal = {{"error",
                         "failed to start server: failed to connect to MCP server: failed to "
                         "initialize: " +
                             kLoginRequired}};
  EXPECT_EQ(restCall(gw, kServer, "whoami"), "500 " + refusal.dump() + "\n");

  mustLogIn(d, "login");
  const Json asked = fake.Stats()["last_authorize"];
  EXPECT_EQ(asked.value("resource", ""), fake.McpURL()) << asked;
  EXPECT_EQ(asked.value("code_challenge_method", ""), "S256") << asked;
  EXPECT_TRUE(asked.value("redirect_uri", "").starts_with("http://127.0.0.1:")) << asked;
  EXPECT_TRUE(asked.value("redirect_uri", "").ends_with("/callback")) << asked;
  EXPECT_EQ(fake.Stat("registrations"), 1);
  EXPECT_EQ(fake.Stat("code_grants"), 1);

  // The server started with the login and answers on every face.
  EXPECT_NE(d.StateOf(kServer), "login required");
  r = zorvel(d, {"exec", "srv.whoami"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("client dyn-1"), std::string::npos) << r.out;
  EXPECT_NE(d.CallOverMcp("srv__whoami", Json::object()).find(R"("text":"client dyn-1")"), std::string::npos)
      << ReadFile(d.WorkDir() + "/mcp.err");
  const std::string rest = restCall(gw, kServer, "whoami");
  EXPECT_TRUE(rest.starts_with("200 ")) << rest;
  EXPECT_NE(rest.find("client dyn-1"), std::string::npos) << rest;
  s = restServer(gw, kServer);
  EXPECT_EQ(s.value("state", ""), "available") << s;
  const Json login = s.value("login", Json::object());
  EXPECT_EQ(login.value("has_token", false), true) << s;
  EXPECT_TRUE(login.contains("expires_at")) << s;
  EXPECT_FALSE(login.contains("command")) << s;
  r = zorvel(d, {"ps"});
  EXPECT_EQ(r.out.find("login required"), std::string::npos) << r.out;
}

TEST_F(OAuthTest, DiscoveryAndClientVariantsLogIn) {
  const int port = freePort();
  ASSERT_GT(port, 0);
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    Json oauth;
    std::string client;          // whom the server sees
    int registrations;           // clients registered at the authorization server
    std::string form_client_id;  // client_id in the token request's form ("" none: Basic)
    std::string scope;           // the authorization request's scope
    std::string redirect_uri;    // "" any loopback port
  };
  const Case cases[] = {
      {"challenge without resource_metadata",
       {"--no-metadata-param"},
       nullptr,
       "client dyn-1",
       1,
       "dyn-1",
       "tools:read tools:call",
       ""},
      {"OpenID Connect discovery only",
       {"--oidc-only"},
       nullptr,
       "client dyn-1",
       1,
       "dyn-1",
       "tools:read tools:call",
       ""},
      {"configured public client on a fixed port",
       {"--client-id", "cfg", "--no-registration"},
       {{"client_id", "cfg"}, {"redirect_port", port}},
       "client cfg",
       0,
       "cfg",
       "tools:read tools:call",
       "http://127.0.0.1:" + std::to_string(port) + "/callback"},
      {"configured confidential client with scopes",
       {"--client-id", "cfg", "--client-secret", "s3cr3t", "--no-registration"},
       {{"client_id", "cfg"}, {"client_secret", "s3cr3t"}, {"scopes", {"tools:read"}}},
       "client cfg",
       0,
       "",
       "tools:read",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOAuth fake(c.flags);
    ASSERT_TRUE(fake.Ready());
    DaemonFixture d;
    ASSERT_GT(startDaemon(d, {{kServer, definition(fake, c.oauth)}}), 0) << d.Stderr();
    EXPECT_NE(startError(d).find(kLoginRequired), std::string::npos);
    EXPECT_EQ(execText(d, "srv.whoami"), "error: " + kToolNeedsLogin);
    mustLogIn(d, "login");
    EXPECT_EQ(execText(d, "srv.whoami"), c.client);
    const Json stats = fake.Stats();
    EXPECT_EQ(stats["registrations"], c.registrations);
    EXPECT_EQ(stats["last_token_request"].value("client_id", ""), c.form_client_id) << stats;
    EXPECT_FALSE(stats["last_token_request"].contains("client_secret")) << stats;
    EXPECT_EQ(stats["last_authorize"].value("scope", ""), c.scope) << stats;
    const Json status = d.MustCall("auth.status", R"({"server":"srv"})")["servers"][0];
    std::string scopes;
    for (const Json& w : status.value("scopes", Json::array())) {
      scopes += (scopes.empty() ? "" : " ") + w.get<std::string>();
    }
    EXPECT_EQ(scopes, c.scope) << status;
    if (!c.redirect_uri.empty()) {
      EXPECT_EQ(stats["last_authorize"].value("redirect_uri", ""), c.redirect_uri) << stats;
    }
  }
}

TEST_F(OAuthTest, LoginOutlivesTheDaemonAndStaysWithTheServersURL) {
  FakeOAuth fake;
  DaemonFixture d;
  ASSERT_NO_FATAL_FAILURE(startAndLogIn(d, fake));

  // A new daemon uses the kept tokens: no new login.
  d.Stop();
  ASSERT_TRUE(d.Start()) << d.Stderr();
  EXPECT_EQ(startError(d), "");
  EXPECT_EQ(execText(d, "srv.whoami"), "client dyn-1");
  EXPECT_EQ(fake.Stat("code_grants"), 1);

  // The same server at another URL is not sent them.
  d.MustCall("down", R"({"servers":["srv"]})");
  d.WriteServers({{kServer, {{"url", fake.McpURL() + "?moved=1"}}}});
  EXPECT_NE(startError(d).find(kLoginRequired), std::string::npos);
  EXPECT_EQ(d.MustCall("auth.status", R"({"server":"srv"})")["servers"][0]["logged_in"], false);
  int moved = 0;
  for (const Json& req : fake.Requests()) {
    if (req.value("query", "") != "moved=1") continue;
    ++moved;
    for (const Json& h : req["headers"]) {
      EXPECT_FALSE(base::EqualFold(h[0].get<std::string>(), "Authorization")) << req;
    }
  }
  EXPECT_GT(moved, 0);
}

TEST_F(OAuthTest, TokenIsRefreshedBeforeItExpires) {
  FakeOAuth fake({"--token-ttl", "3"});
  DaemonFixture d;
  ASSERT_NO_FATAL_FAILURE(startAndLogIn(d, fake));

  // Past the held token's expiry it would be refused; it is renewed first.
  const Json held = storedLogins(d)[kServer];
  ASSERT_TRUE(held.contains("expires_at")) << held;
  const auto expiry = std::chrono::system_clock::time_point(
      std::chrono::seconds(held["expires_at"].get<int64_t>()));
  std::this_thread::sleep_until(std::min(expiry + 300ms, std::chrono::system_clock::now() + 5s));
  const Json before = fake.Stats();
  EXPECT_EQ(execText(d, "srv.whoami"), "client dyn-1");
  const Json after = fake.Stats();
  EXPECT_GT(after["refresh_grants"], before["refresh_grants"]);
  EXPECT_EQ(after["mcp_unauthorized"], before["mcp_unauthorized"]) << "refreshed only when refused";
  EXPECT_NE(storedLogins(d)[kServer]["access_token"], held["access_token"]);
}

TEST_F(OAuthTest, RefusedTokenIsRefreshedOnceEvenForParallelCalls) {
  FakeOAuth fake;
  DaemonFixture d;
  ASSERT_NO_FATAL_FAILURE(startAndLogIn(d, fake));
  EXPECT_EQ(fake.Stat("refresh_grants"), 0);

  const int refused = fake.Stat("mcp_unauthorized");
  fake.Control("expire-access");
  EXPECT_EQ(execText(d, "srv.whoami"), "client dyn-1");
  EXPECT_EQ(fake.Stat("refresh_grants"), 1);
  EXPECT_EQ(fake.Stat("mcp_unauthorized"), refused + 1);

  // Refresh tokens rotate: a second refresh with the same one would fail
  // and leave the server logged out.
  fake.Control("expire-access");
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::async(std::launch::async, [&d] { return execText(d, "srv.whoami"); }));
  }
  for (auto& c : calls) EXPECT_EQ(c.get(), "client dyn-1");
  EXPECT_EQ(fake.Stat("refresh_grants"), 2);
  EXPECT_EQ(fake.Stat("refresh_failures"), 0);
  EXPECT_EQ(d.StateOf(kServer), "available");
}

TEST_F(OAuthTest, RefusedRefreshAsksForANewLogin) {
  FakeOAuth fake;
  DaemonFixture d;
  ASSERT_NO_FATAL_FAILURE(startAndLogIn(d, fake));
  const int gw = GatewayPort(d.Stdout());

  fake.Control("revoke-refresh");
  fake.Control("expire-access");
  CliRun r = zorvel(d, {"exec", "srv.whoami"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(firstLine(r.err), "Error: " + kCallNeedsLogin) << r.err;
  EXPECT_EQ(fake.Stat("refresh_failures"), 1);
  EXPECT_EQ(d.StateOf(kServer), "login required");
  r = zorvel(d, {"ps"});
  EXPECT_NE(r.out.find("\nsrv: login required; run \"zorvel auth login srv\"\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(restServer(gw, kServer)["login"],
            Json({{"has_token", false}, {"command", "zorvel auth login srv"}}));
  EXPECT_FALSE(storedLogins(d).contains(kServer)) << "refused tokens are forgotten";
  // Later calls do not try the dead refresh token again.
  EXPECT_EQ(execText(d, "srv.whoami"), "error: " + kCallNeedsLogin);
  EXPECT_EQ(fake.Stat("refresh_failures"), 1);

  mustLogIn(d, "login-again");
  EXPECT_EQ(execText(d, "srv.whoami"), "client dyn-2");
  EXPECT_NE(d.StateOf(kServer), "login required");
}

TEST_F(OAuthTest, StateIsCheckedAndUsedOnce) {
  FakeOAuth fake;
  ASSERT_TRUE(fake.Ready());
  DaemonFixture d;
  ASSERT_GT(startDaemon(d, {{kServer, definition(fake)}}), 0) << d.Stderr();
  const std::string refused = "the login's state is unknown or was already used; refused";

  // A denied login ends with the authorization server's error.
  const LoginRun denied = logIn(d, "denied", Decision::kDeny);
  EXPECT_EQ(denied.status, 1) << denied.out << denied.err;
  EXPECT_NE(firstLine(denied.err).find("access_denied"), std::string::npos) << denied.err;
  EXPECT_EQ(fake.Stat("code_grants"), 0);

  // A wrong state is answered 400 and the listener keeps waiting for the
  // right one.
  const LoginRun run = logIn(d, "login", Decision::kApprove, /*wrong_state_first=*/true);
  EXPECT_EQ(run.wrong_state_status, 400);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.callback_status, 200);
  EXPECT_EQ(execText(d, "srv.whoami"), "client dyn-2");

  // The daemon takes a state once, and only one it handed out.
  const struct {
    std::string state, code;
  } replays[] = {{run.state, run.code}, {run.state, "code-other"}, {"made-up", run.code}, {"", ""}};
  for (const auto& r : replays) {
    EXPECT_EQ(d.CallError("auth.finish", Json({{"state", r.state}, {"code", r.code}}).dump()),
              refused)
        << r.state << " " << r.code;
  }
  // A state is used up by a failed exchange too.
  const Json begun =
      d.MustCall("auth.begin", R"({"server":"srv","redirect_uri":"http://127.0.0.1:9/callback"})");
  const std::string params = Json({{"state", begun["state"]}, {"code", "code-bogus"}}).dump();
  EXPECT_NE(d.CallError("auth.finish", params).find("refused the login of srv"), std::string::npos);
  EXPECT_EQ(d.CallError("auth.finish", params), refused);
  EXPECT_EQ(fake.Stat("code_grants"), 1);
  EXPECT_EQ(execText(d, "srv.whoami"), "client dyn-2");
}

TEST_F(OAuthTest, LoginIsRefusedWhereItCannotHelp) {
  FakeOAuth fake({"--wrong-resource"});
  FixtureHTTPServer plain;
  ASSERT_TRUE(fake.Ready() && plain.Ready());
  DaemonFixture d;
  ASSERT_GT(startDaemon(d, {{kServer, definition(fake)},
                            {"plain", {{"url", plain.URL()}}},
                            {"local", DaemonFixture::TestServer()}}),
            0)
      << d.Stderr();
  const struct {
    std::string server, error;
  } cases[] = {
      {kServer,
       "failed to begin the login of srv: the protected resource metadata of srv names another "
       "resource (http://127.0.0.1:1/other) than the server's URL; refused"},
      {"plain",
       "failed to begin the login of plain: server plain answers without a login; it needs no "
       "OAuth login"},
      {"local", "server local is not an HTTP server; only remote servers log in"},
      {"nosuch", "server \"nosuch\" not found in config"},
  };
  for (const auto& c : cases) {
    const LoginRun run = logIn(d, "login-" + c.server, Decision::kApprove, false, c.server);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(firstLine(run.err), "Error: RPC error -32000: " + c.error) << run.err;
    EXPECT_EQ(run.callback_status, 0) << c.server << ": no authorization page was offered";
  }
  const Json stats = fake.Stats();
  EXPECT_EQ(stats["authorize_pages"], 0);
  EXPECT_EQ(stats["registrations"], 0);
  EXPECT_FALSE(storedLogins(d).contains(kServer));
}

TEST_F(OAuthTest, LogoutRevokesAndForgets) {
  for (const bool revocation : {true, false}) {
    SCOPED_TRACE(revocation ? "revocation offered" : "no revocation endpoint");
    FakeOAuth fake(revocation ? std::vector<std::string>{}
                              : std::vector<std::string>{"--no-revocation"});
    DaemonFixture d;
    ASSERT_NO_FATAL_FAILURE(startAndLogIn(d, fake));
    CliRun r = zorvel(d, {"auth", "status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("logged in"), std::string::npos) << r.out;
    const Json held = storedLogins(d)[kServer];

    r = zorvel(d, {"auth", "logout", kServer});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fake.Stat("revocations"), revocation ? 1 : 0);
    // Revoked at the authorization server, or only forgotten here.
    EXPECT_EQ(fake.Refresh("dyn-1", held.value("refresh_token", "")), revocation ? 400 : 200);
    EXPECT_FALSE(storedLogins(d).contains(kServer));
    // Without its tokens the server needs a login again.
    r = zorvel(d, {"auth", "status", kServer});
    EXPECT_NE(r.out.find("login required"), std::string::npos) << r.out;
    const Json status = d.MustCall("auth.status", R"({"server":"srv"})");
    EXPECT_EQ(status["servers"][0]["logged_in"], false) << status;
    // The server stopped with the login; it cannot start without one.
    EXPECT_NE(d.StateOf(kServer), "available");
    EXPECT_NE(startError(d).find(kLoginRequired), std::string::npos);
    EXPECT_EQ(execText(d, "srv.whoami"), "error: " + kToolNeedsLogin);
  }
}

// Every file under dir whose content holds one of the secrets.
std::vector<std::string> filesHolding(const std::string& dir, const std::set<std::string>& secrets,
                                      const std::string& except) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path() == except) continue;
    const std::string text = ReadFile(e.path());
    for (const auto& s : secrets) {
      if (text.find(s) != std::string::npos) out.push_back(e.path().string());
    }
  }
  return out;
}

TEST_F(OAuthTest, TokensNeverLeaveTheDaemon) {
  FakeOAuth fake;
  FixtureHTTPServer plain;
  ASSERT_TRUE(fake.Ready() && plain.Ready());
  DaemonFixture d;
  const int gw = startDaemon(d, {{kServer, definition(fake)}, {"plain", {{"url", plain.URL()}}}});
  ASSERT_GT(gw, 0) << d.Stderr();
  mustLogIn(d, "login");

  // Every face, a refresh on a refusal, and every view of the state.
  std::vector<std::string> answers;
  answers.push_back(zorvel(d, {"exec", "srv.whoami"}).out);
  answers.push_back(d.CallOverMcp("srv__whoami", Json::object()));
  answers.push_back(restCall(gw, kServer, "whoami"));
  d.MustCall("up", R"({"servers":["plain"]})");
  EXPECT_EQ(execText(d, "plain.echo", {{"n", 1}}), R"({"n":1})");
  const Json first = storedLogins(d)[kServer];
  fake.Control("expire-access");
  EXPECT_EQ(execText(d, "srv.whoami"), "client dyn-1");
  const Json second = storedLogins(d)[kServer];
  for (const char* path : {"/api/v1/servers", "/api/v1/servers/srv", "/api/v1/config"}) {
    auto r = GatewayClient(gw)->Get(path);
    answers.push_back(r ? r->body : "");
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"auth", "status", "-j"},
                                                                {"auth", "status"},
                                                                {"config", "show"},
                                                                {"ps", "-j"},
                                                                {"ps"}}) {
    const CliRun r = zorvel(d, args);
    EXPECT_EQ(r.status, 0) << r.err;
    answers.push_back(r.out + r.err);
  }
  answers.push_back(d.MustCall("auth.status", "{}").dump());
  answers.push_back(d.MustCall("config.show", "{}").dump());
  // Only whether there is a token, and until when.
  const Json shown = d.MustCall("config.show", "{}")["logins"];
  ASSERT_EQ(shown.size(), 1u) << shown;
  EXPECT_EQ(shown[kServer]["has_token"], true);
  EXPECT_EQ(shown[kServer].size(), 2u) << shown;
  const std::string store = d.Home() + "/.zorvel/tokens.json";
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(zorvel(d, {"auth", "logout", kServer}).status, 0);

  // The secrets: what the store held and what went over the wire.
  std::set<std::string> secrets;
  for (const Json& held : {first, second}) {
    secrets.insert(held.value("access_token", ""));
    secrets.insert(held.value("refresh_token", ""));
  }
  for (const Json& req : fake.Requests()) {
    for (const Json& h : req["headers"]) {
      const std::string name = h[0], value = h[1];
      if (!base::EqualFold(name, "Authorization") || !value.starts_with("Bearer ")) continue;
      secrets.insert(value.substr(7));
      // The access token goes in a header of MCP requests only.
      EXPECT_EQ(req["path"], "/mcp") << req;
      EXPECT_TRUE(req["method"] == "POST" || req["method"] == "DELETE") << req;
    }
    const std::string body = req.value("body", "");
    const size_t at = body.find("refresh_token=");
    if (req["path"] == "/token" && at != std::string::npos) {
      secrets.insert(body.substr(at + 14, body.find('&', at) - at - 14));
    }
  }
  secrets.erase("");
  EXPECT_GE(secrets.size(), 4u) << "two access and two refresh tokens at least";
  for (const Json& req : fake.Requests()) {
    for (const auto& s : secrets) EXPECT_EQ(req.value("query", "").find(s), std::string::npos);
  }
  EXPECT_EQ(filesHolding(d.Home(), secrets, store), std::vector<std::string>{});
  EXPECT_EQ(filesHolding(d.WorkDir(), secrets, store), std::vector<std::string>{});
  for (const auto& a : answers) {
    for (const auto& s : secrets) EXPECT_EQ(a.find(s), std::string::npos) << a;
  }
  // Another server never sees the login's token.
  EXPECT_EQ(base::ToLower(ReadFile(plain.HTTPRecordPath())).find("authorization"),
            std::string::npos);
}

}  // namespace
}  // namespace zorvel::testing
