// OAuth logins of remote servers: auth login, auth status, auth logout.
// The daemon does every exchange with the authorization server and keeps
// the tokens; this command only brings the browser's answer back to it.
#include <fmt/format.h>

#include <ostream>

#include "base/hidden_text.h"
#include "cmd/callback_listener.h"
#include "cmd/commands.h"
#include "cmd/daemon_control.h"
#include "cmd/render.h"
#include "cmd/tabwriter.h"
#include "cmd/values.h"

namespace zorvel::cmd {
namespace {

// As long as the daemon keeps a begun login.
constexpr auto kLoginWait = std::chrono::minutes(10);

// Elements that are not strings are skipped, so ["read", 7, "write"] gives "read write". Anything
// but an array gives an empty text, which the callers take to mean that there are no scopes to
// show.
std::string joinedScopes(const base::Json& scopes) {
  std::string out;
  if (!scopes.is_array()) return out;
  for (const auto& s : scopes) {
    if (!s.is_string()) continue;
    if (!out.empty()) out += ' ';
    out += base::VisibleText(s.get<std::string>());
  }
  return out;
}

// The order matters: a server marked both login_required and logged_in is shown as needing a
// login.
std::string loginState(const base::Json& s) {
  if (MemberOf(s, "login_required") == true) return "login required";
  if (MemberOf(s, "logged_in") == true) return "logged in";
  return "not logged in";
}

void printStatus(const base::Json& result, std::ostream& out) {
  const base::Json& servers = MemberOf(result, "servers");
  if (!servers.is_array() || servers.empty()) {
    out << "No HTTP servers are defined.\n";
    return;
  }
  TabWriter w(out);
  w << "SERVER\tLOGIN\tEXPIRES\tSCOPES\n";
  for (const auto& s : servers) {
    const std::string expires = TextOf(s, "expires_at");
    const std::string scopes = joinedScopes(MemberOf(s, "scopes"));
    w << fmt::format("{}\t{}\t{}\t{}\n", base::VisibleText(TextOf(s, "name")), loginState(s),
                     expires.empty() ? "-" : ShownTime(expires), scopes.empty() ? "-" : scopes);
  }
  w.Flush();
}

// Text of the authorization server, as a terminal or a page may show it.
std::string outsideText(const std::string& s) { return base::VisibleText(s.substr(0, 200)); }

// Runs one login from start to end. The listener must be open before auth.begin, because the
// redirect address sent there holds the port it got. The daemon answers with the page to visit and
// a state, and Wait uses that state to recognise the browser's return. The handler then calls
// auth.finish while the browser is still waiting, so the page can show the real result. Each early
// return closes the listener through its destructor.
Status login(Invocation& inv, const std::string& server) {
  // The server's own check first, and the port its definition may fix.
  ZV_ASSIGN_OR_RETURN(auto status,
                      callDaemon(inv.out, "auth.status", ToParams({{"server", server}})));
  const base::Json& servers = MemberOf(status, "servers");
  // Stays 0 when the daemon lists no server, and Open then takes a free port that the system
  // picks.
  int64_t port = 0;
  if (servers.is_array() && !servers.empty()) port = CountOf(servers.front(), "redirect_port");

  CallbackListener listener;
  ZV_TRY(listener.Open(static_cast<int>(port)));
  ZV_ASSIGN_OR_RETURN(
      auto begun, callDaemon(inv.out, "auth.begin",
                             ToParams({{"server", server}, {"redirect_uri", listener.RedirectURI()}})));
  const std::string url = TextOf(begun, "authorization_url");
  const std::string state = TextOf(begun, "state");
  // Both are needed: without the URL there is no page to visit, and without the state Wait could
  // not tell this login's callback from another request.
  if (url.empty() || state.empty()) return Failf("the daemon began no login");

  if (inv.cmd.Bool("no-browser")) {
    inv.out << fmt::format("Open this URL in a browser to log in to {}:\n  {}\n", server, url);
  } else {
    openBrowser(url);
    inv.out << fmt::format("Opening the browser to log in to {}...\n", server)
            << "If the browser does not open, visit:\n  " << url << "\n";
  }
  // endl flushes, so the URL and this line are on the screen before Wait blocks.
  inv.out << "Waiting for the login to finish..." << std::endl;

  // Filled by the handler, which Wait calls before it returns, so capturing locals by reference is
  // sound. It is read only after Wait succeeds, and that happens only when the handler got through
  // auth.finish and stored the result here.
  base::Json finished;
  const auto deadline = std::chrono::steady_clock::now() + kLoginWait;
  ZV_TRY(listener.Wait(
      state, deadline,
      [&](const std::map<std::string, std::string>& fields, Status* outcome) -> CallbackPage {
        // A refusal arrives as "error" with an optional description, shown as "access_denied (some
        // reason)". Each way out of this handler that fails sets *outcome for the terminal and
        // returns a page for the browser, so both tell the same story.
        if (auto e = fields.find("error"); e != fields.end()) {
          std::string why = outsideText(e->second);
          if (auto d = fields.find("error_description"); d != fields.end()) {
            why += " (" + outsideText(d->second) + ")";
          }
          *outcome = Failf("the authorization server refused the login: {}", why);
          return {400, "Login refused", "The authorization server refused the login: " + why};
        }
        auto code = fields.find("code");
        // A callback without a code is passed on with an empty one, which leaves the verdict to
        // the daemon.
        auto done = callDaemon(inv.out, "auth.finish",
                               ToParams({{"state", state},
                                         {"code", code == fields.end() ? "" : code->second}}));
        if (!done) {
          *outcome = Fail(done.error());
          return {400, "Login failed", done.error().Text()};
        }
        finished = std::move(*done);
        return {200, "Logged in to " + server, "You can close this window and go back to zorvel."};
      }));

  inv.out << fmt::format("Logged in to {}.\n", server);
  const std::string expires = TextOf(finished, "expires_at");
  const std::string scopes = joinedScopes(MemberOf(finished, "scopes"));
  if (!expires.empty()) inv.out << fmt::format("The access token expires at {} and is refreshed by the daemon.\n", ShownTime(expires));
  if (!scopes.empty()) inv.out << fmt::format("Scopes: {}\n", scopes);
  // The login is complete by now, so a server that did not start is reported but does not make the
  // command fail.
  if (MemberOf(finished, "started") == true) {
    const int64_t tools = CountOf(finished, "tool_count");
    inv.out << fmt::format("Server {} started with {} tool{}.\n", server, tools,
                           tools == 1 ? "" : "s");
  } else {
    inv.out << fmt::format("Server {} did not start: {}\n", server,
                           TextOf(finished, "start_error"));
  }
  return {};
}

void addLogin(Command& auth) {
  auto c = std::make_unique<Command>("login <server>", "Log in to a remote server with OAuth");
  c->long_ =
      "Log in to an HTTP server that asks for OAuth: the daemon finds the server's\n"
      "authorization server, registers zorvel as a client unless the definition\n"
      "names one (\"oauth\": {\"client_id\": ...}), and this command opens the\n"
      "authorization page in the browser. Once you approve, the browser comes back\n"
      "to this command on 127.0.0.1; the daemon keeps the tokens in\n"
      "~/.zorvel/tokens.json, refreshes them, and starts the server.";
  c->example_ = "  zorvel auth login tracker\n  zorvel auth login tracker --no-browser";
  // Exactly one argument is what lets run_ read args[0] without a check of its own.
  c->args_ = ArgRule::Exact(1);
  // login reads this flag by the same name. Command::Bool gives false for a name it cannot find,
  // so a mismatch would open the browser without any error.
  c->AddBool("no-browser", 0, "print the URL instead of opening the browser");
  c->run_ = [](Invocation& inv) -> Status { return login(inv, inv.args[0]); };
  auth.Add(std::move(c));
}

void addStatus(Command& auth) {
  auto c = std::make_unique<Command>("status [server]", "Show the OAuth logins of HTTP servers");
  c->long_ = "Show, for each HTTP server (or one), whether zorvel holds a login, when its\n"
             "access token expires, and its scopes. Tokens are never shown.";
  c->example_ = "  zorvel auth status\n  zorvel auth status tracker";
  c->args_ = ArgRule::Max(1);
  c->AddBool("json", 'j', "output as JSON");
  c->run_ = [](Invocation& inv) -> Status {
    // With no argument the table stays empty and the request names no server, which asks for the
    // whole list.
    ParamTable p;
    if (!inv.args.empty()) p["server"] = inv.args[0];
    ZV_ASSIGN_OR_RETURN(auto result, callDaemon(inv.out, "auth.status", ToParams(p)));
    if (inv.cmd.Bool("json")) {
      printJSON(result, inv.out);
    } else {
      printStatus(result, inv.out);
    }
    return {};
  };
  auth.Add(std::move(c));
}

void addLogout(Command& auth) {
  auto c = std::make_unique<Command>("logout <server>", "Revoke and forget a server's login");
  c->long_ = "Revoke the server's tokens at its authorization server, when it offers\n"
             "revocation, and forget them. The server stops; it needs a new login.";
  c->example_ = "  zorvel auth logout tracker";
  c->args_ = ArgRule::Exact(1);
  c->run_ = [](Invocation& inv) -> Status {
    const std::string& server = inv.args[0];
    ZV_ASSIGN_OR_RETURN(auto result,
                        callDaemon(inv.out, "auth.logout", ToParams({{"server", server}})));
    // Having nothing to forget counts as success, so logging out twice is not an error.
    if (MemberOf(result, "had_login") != true) {
      inv.out << fmt::format("No login is kept for {}.\n", server);
      return {};
    }
    // Three results share the success exit: revoked, revocation tried but failed with a reason,
    // and no revocation on offer. An empty revoke_error is what separates the last from the
    // second.
    if (MemberOf(result, "revoked") == true) {
      inv.out << fmt::format("Logged out of {}; its authorization server revoked the tokens.\n",
                             server);
    } else if (const std::string why = TextOf(result, "revoke_error"); !why.empty()) {
      inv.out << fmt::format("Logged out of {}; revoking the tokens failed: {}\n", server, why);
    } else {
      inv.out << fmt::format(
          "Logged out of {}; its authorization server offers no revocation.\n", server);
    }
    return {};
  };
  auth.Add(std::move(c));
}

}  // namespace

void AddAuthCommands(Command& root) {
  auto auth = std::make_unique<Command>("auth", "Log in to remote servers that ask for OAuth");
  auth->long_ = "Log in to HTTP servers that accept only OAuth access tokens, and see or\n"
                "end those logins. The daemon keeps the tokens and refreshes them.";
  // The subcommands keep a plain pointer to their parent. Moving the unique_ptr into root
  // afterwards leaves the Command at the same address, so those pointers stay valid.
  addLogin(*auth);
  addStatus(*auth);
  addLogout(*auth);
  root.Add(std::move(auth));
}

}  // namespace zorvel::cmd
