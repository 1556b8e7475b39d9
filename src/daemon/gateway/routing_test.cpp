/*
 * Pins the gateway's request rules with tables of inputs and expected answers, fed row by row to
 * the function under test. Most loops put the input in a trace, so a failure names its row. The
 * last test covers the content security policy built for the console page instead of routing. No
 * test opens a socket or keeps state for another.
 */
#include "daemon/gateway/routing.h"

#include <gtest/gtest.h>

#include "daemon/gateway/gateway.h"

namespace zorvel::daemon::gateway {
namespace {

// Covers both readings of an empty host, then hosts written out, then malformed text. The same
// address appears with and without a token to show that only NeedsToken changes when the host is
// explicit.
TEST(RoutingTest, ListenPlans) {
  struct Case {
    const char* bind;
    bool token;
    const char* host;  // nullptr: invalid
    int port;
    bool needsToken;
  };
  // The invalid rows fail at different steps: "8080" has no colon, ":99999" and ":-1" are out of
  // range, ":" has no port, "::1:9000" lacks brackets and "[::1:9000" never closes its bracket.
  const Case cases[] = {
      {"", false, "127.0.0.1", 8080, false},
      {"", true, "0.0.0.0", 8080, false},
      {":18423", false, "127.0.0.1", 18423, false},
      {":0", false, "127.0.0.1", 0, false},
      {":18423", true, "0.0.0.0", 18423, false},
      {"127.0.0.1:9000", false, "127.0.0.1", 9000, false},
      {"localhost:9000", false, "localhost", 9000, false},
      {"[::1]:9000", false, "::1", 9000, false},
      {"0.0.0.0:9000", false, "0.0.0.0", 9000, true},
      {"192.168.1.5:9000", false, "192.168.1.5", 9000, true},
      {"192.168.1.5:9000", true, "192.168.1.5", 9000, false},
      {"myhost:9000", false, "myhost", 9000, true},
      {"8080", false, nullptr, 0, false},
      {":99999", false, nullptr, 0, false},
      {":-1", false, nullptr, 0, false},
      {":", false, nullptr, 0, false},
      {"::1:9000", false, nullptr, 0, false},
      {"[::1:9000", false, nullptr, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    auto plan = PlanListen(c.bind, c.token);
    if (c.host == nullptr) {
      // Asserted rather than expected, because error() is read next and needs a failed result. A
      // failed assertion ends the test, so later rows do not run.
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().Text(), std::string("invalid bind address \"") + c.bind + "\"");
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().Text();
    EXPECT_EQ(plan->Host, c.host);
    EXPECT_EQ(plan->Port, c.port);
    EXPECT_EQ(plan->NeedsToken, c.needsToken);
  }
}

TEST(RoutingTest, HostHeaderTable) {
  struct Case {
    const char* host;
    const char* bindHost;
    bool allowed;
  };
  // "127.0.0.1.nip.io" begins like an address but is a DNS name, so the whole text must parse as
  // an address. In the last row an empty bind host matches no name.
  const Case cases[] = {
      {"localhost:8080", "127.0.0.1", true},
      {"LOCALHOST:8080", "127.0.0.1", true},
      {"localhost", "127.0.0.1", true},
      {"127.0.0.1:8080", "127.0.0.1", true},
      {"10.1.2.3:8080", "0.0.0.0", true},
      {"[::1]:8080", "127.0.0.1", true},
      {"myhost:8080", "myhost", true},
      {"MyHost", "myhost", true},
      // A rebinding name, a name that only starts like localhost, junk.
      {"evil.example:8080", "127.0.0.1", false},
      {"localhost.evil.example", "127.0.0.1", false},
      {"127.0.0.1.nip.io:8080", "127.0.0.1", false},
      {"", "127.0.0.1", false},
      {"[::1", "127.0.0.1", false},
      {"[::1]x", "127.0.0.1", false},
      {"myhost:8080", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(HostAllowed(c.host, c.bindHost), c.allowed);
  }
}

TEST(RoutingTest, OriginTable) {
  struct Case {
    const char* origin;
    const char* fetchSite;
    bool cross;
  };
  // The "same-site" row is refused for its port, 9999 against 8080, not for the header value. The
  // last row has a matching Origin and is still refused, because "cross-site" outranks it.
  const Case cases[] = {
      {"", "", false},                                  // curl
      {"http://127.0.0.1:8080", "same-origin", false},  // the console
      {"HTTP://127.0.0.1:8080", "", false},
      {"", "same-origin", false},
      {"http://evil.example", "", true},
      {"http://127.0.0.1:9999", "same-site", true},  // another port is another origin
      {"https://127.0.0.1:8080", "", true},
      {"null", "", true},  // a sandboxed frame or a file
      {"", "cross-site", true},
      {"http://127.0.0.1:8080", "cross-site", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " / " + c.fetchSite);
    EXPECT_EQ(CrossOrigin(c.origin, c.fetchSite, "127.0.0.1:8080"), c.cross);
  }
}

// The configured token is "s3cret" throughout. Near misses in case, spacing and length must fail
// as surely as a wrong scheme.
TEST(RoutingTest, BearerTable) {
  struct Case {
    const char* header;
    bool ok;
  };
  // "Bearer  s3cret" leaves " s3cret" as the token after the scheme's single space, and "Bearer"
  // without a space does not match the scheme at all.
  const Case cases[] = {
      {"Bearer s3cret", true},   {"", false},
      {"bearer s3cret", false},  {"Bearer s3cret ", false},
      {"Bearer  s3cret", false}, {"Bearer S3CRET", false},
      {"Bearer s3cre", false},   {"Basic s3cret", false},
      {"Bearer", false},         {"s3cret", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(BearerMatches(c.header, "s3cret"), c.ok);
  }
}

TEST(RoutingTest, PathCleanUp) {
  // In "/api/v1/.." the last segment removes "v1" and names a directory, hence "/api/" with a
  // slash. "/../../etc/passwd" loses both leading ".." segments because there is nothing above the
  // root.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"", "/"},
      {"/api/v1/servers", "/api/v1/servers"},
      {"/api/v1/servers/", "/api/v1/servers/"},
      {"//api//v1/", "/api/v1/"},
      {"/api/v1/../../health", "/health"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/api/./v1/x", "/api/v1/x"},
      {"/api/v1/..", "/api/"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanURLPath(in), want);
  }
}

TEST(RoutingTest, RouterMatchesLikeAServeMux) {
  // Expected indexes are positions in these lists, so reordering or inserting a pattern changes
  // the table below.
  const Router root({"/", "/health", "/api/v1/"});
  // Has no "/" pattern, so a path that fits nothing gives -1 rather than falling back to the root.
  const Router api({"/api/v1/servers", "/api/v1/servers/", "/api/v1/graph", "/api/v1/graph/"});
  struct Case {
    const Router* r;
    const char* path;
    int index;
    const char* redirect;
  };
  // "/health/" goes to "/" because "/health" has no subtree. "/api/v1/servers" matches its own
  // pattern and is not redirected although the slash form exists too. "/api/v1/serversx" misses
  // because a subtree pattern includes its slash.
  const Case cases[] = {
      {&root, "/", 0, ""},
      {&root, "/index.html", 0, ""},
      {&root, "/health", 1, ""},
      {&root, "/health/", 0, ""},
      {&root, "/api/v1/", 2, ""},
      {&root, "/api/v1/anything/deep", 2, ""},
      {&root, "/api/v1", -1, "/api/v1/"},
      {&root, "/api/v2/", 0, ""},
      {&api, "/api/v1/servers", 0, ""},
      {&api, "/api/v1/servers/", 1, ""},
      {&api, "/api/v1/servers/fs/tools", 1, ""},
      {&api, "/api/v1/graph", 2, ""},
      {&api, "/api/v1/graph/build", 3, ""},
      {&api, "/api/v1/", -1, ""},
      {&api, "/api/v1/serversx", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto m = c.r->Find(c.path);
    EXPECT_EQ(m.Index, c.index);
    // Checked for every row, so an ordinary match or a plain miss must leave it empty.
    EXPECT_EQ(m.Redirect, c.redirect);
  }
}

// The split keeps empty segments, so "fs/" and "fs" stay distinguishable to a handler.
TEST(RoutingTest, SegmentsAndNames) {
  EXPECT_EQ(SplitSegments(""), (std::vector<std::string>{""}));
  EXPECT_EQ(SplitSegments("fs"), (std::vector<std::string>{"fs"}));
  EXPECT_EQ(SplitSegments("fs/"), (std::vector<std::string>{"fs", ""}));
  EXPECT_EQ(SplitSegments("fs/tools/"), (std::vector<std::string>{"fs", "tools", ""}));
  EXPECT_EQ(SplitSegments("a//b"), (std::vector<std::string>{"a", "", "b"}));

  // 64 characters is the longest accepted name; the list below has 65.
  for (const std::string& ok :
       std::vector<std::string>{"fs", "my-server_2", "A", std::string(64, 'x')}) {
    EXPECT_TRUE(ValidServerName(ok)) << ok;
  }
  // The explicit length 3 keeps the NUL inside the string; without it the name would end at "a"
  // and be valid.
  for (const std::string& bad :
       std::vector<std::string>{"", "../x", "a b", "a.b", "a/b", "é", std::string(65, 'x'),
                                std::string("a\0b", 3), std::string("a\nb")}) {
    EXPECT_FALSE(ValidServerName(bad)) << bad;
  }
}

// The style comes before the script and their contents differ, so hashes put under the wrong
// directive would fail.
TEST(RoutingTest, ConsolePolicyHashesTheInlineElements) {
  // Digests of "x" and "y" (sha256, base64), as a browser computes them.
  const std::string policy = ConsolePolicy("<style>y</style><script>x</script>");
  EXPECT_NE(policy.find("script-src 'sha256-LXEWQrcmsEQBYnyp+6wy9chTD7GQPMTbAiWHF5IaSIE='"),
            std::string::npos)
      << policy;
  EXPECT_NE(policy.find("style-src 'sha256-ofzkNjhU/4iM/0uOeHXWAMJoI5BBKoz3mzfQsRFIsPo='"),
            std::string::npos)
      << policy;
  EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos);
  EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
  // Searching for the bare word catches both 'unsafe-inline' and 'unsafe-eval', either of which
  // would loosen the hash rule.
  EXPECT_EQ(policy.find("unsafe"), std::string::npos);
}

}  // namespace
}  // namespace zorvel::daemon::gateway
