/*
 * Checks the OAuth text helpers with tables of inputs and expected results, without network or
 * files. Most tests loop over cases and put the input in a SCOPED_TRACE, so a failure names its
 * row. The rows come in near pairs, where one small change to a URL or header turns acceptance
 * into refusal, and these pin the exact boundary of each rule. The PKCE and base64 checks compare
 * against fixed values.
 */
#include "daemon/auth/oauth_text.h"

#include <gtest/gtest.h>

namespace zorvel::auth {
namespace {

TEST(OAuthTextTest, ParseURLTakesHTTPAndRefusesTheRest) {
  // origin and path are compared only for accepted URLs; refused rows leave them empty.
  struct Case {
    const char* url;
    bool ok;
    const char* origin;
    const char* path;
  } cases[] = {
      {"https://Mcp.Example.com/v1/mcp?x=1", true, "https://mcp.example.com", "/v1/mcp"},
      {"http://127.0.0.1:8080", true, "http://127.0.0.1:8080", "/"},
      {"https://example.com:443/a", true, "https://example.com", "/a"},
      {"http://[::1]:9000/mcp", true, "http://[::1]:9000", "/mcp"},
      {"ftp://example.com/", false, "", ""},
      {"https://user:pw@example.com/", false, "", ""},
      {"https://example.com:99999/", false, "", ""},
      {"https://example.com:8x/", false, "", ""},
      {"https:///path", false, "", ""},
      {"example.com/mcp", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseURL(c.url);
    ASSERT_EQ(static_cast<bool>(u), c.ok);
    if (!c.ok) continue;
    // Origin() covers scheme, host and port in one comparison: the first row shows the host
    // lower-cased, the third an explicit 443 left out.
    EXPECT_EQ(u->Origin(), c.origin);
    EXPECT_EQ(u->Path, c.path);
  }
}

TEST(OAuthTextTest, AuthorizationServerEndpointsMustBeHTTPSButOnLoopback) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://auth.example.com/token", true},
      {"http://127.0.0.1:4000/token", true},
      {"http://127.5.6.7/token", true},
      {"http://localhost:4000/token", true},
      {"http://[::1]:4000/token", true},
      {"http://auth.example.com/token", false},
      {"http://127.0.0.1.evil.example/token", false},
      {"http://10.0.0.1/token", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(static_cast<bool>(CheckEndpoint(c.url, "token endpoint")), c.ok);
  }
  // The second argument appears just in the message, where it tells which endpoint was refused.
  EXPECT_EQ(CheckEndpoint("http://auth.example.com/token", "token endpoint").error().Text(),
            "the authorization server's token endpoint is not HTTPS: http://auth.example.com/token");
}

TEST(OAuthTextTest, ResourceMetadataMustNameTheServerOrAParentOfIt) {
  // The server URL stays fixed while the resource varies. Coverage runs one way: a parent path
  // covers the server, a longer one does not.
  struct Case {
    const char* resource;
    bool covers;
  } cases[] = {
      {"https://mcp.example.com/v1/mcp", true},
      {"https://mcp.example.com/v1/mcp/", true},
      {"https://MCP.example.com/v1", true},
      {"https://mcp.example.com", true},
      {"https://mcp.example.com/v", false},          // not a path segment of the server's
      {"https://mcp.example.com/v1/mcp/more", false},  // narrower than the server
      {"http://mcp.example.com/v1/mcp", false},        // another scheme
      {"https://mcp.example.com:8443/v1/mcp", false},  // another port
      {"https://other.example.com/v1/mcp", false},
      {"https://mcp.example.com/v1/mcp?x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resource);
    EXPECT_EQ(ResourceCovers(c.resource, "https://mcp.example.com/v1/mcp"), c.covers);
  }
}

TEST(OAuthTextTest, WellKnownAddressesMostSpecificFirst) {
  // The trailing slash of the server's path is dropped, and the address with the path comes before
  // the one for the whole origin.
  EXPECT_EQ(ResourceMetadataURLs("https://h.example/v1/mcp/"),
            (std::vector<std::string>{"https://h.example/.well-known/oauth-protected-resource/v1/mcp",
                                      "https://h.example/.well-known/oauth-protected-resource"}));
  // Without a path the two forms coincide, so one address is expected rather than a duplicate.
  EXPECT_EQ(ResourceMetadataURLs("http://127.0.0.1:81"),
            (std::vector<std::string>{"http://127.0.0.1:81/.well-known/oauth-protected-resource"}));
  // The tenant path goes after the well-known part in the first two addresses and before it in the
  // third.
  EXPECT_EQ(AuthServerMetadataURLs("https://auth.example/tenant1"),
            (std::vector<std::string>{
                "https://auth.example/.well-known/oauth-authorization-server/tenant1",
                "https://auth.example/.well-known/openid-configuration/tenant1",
                "https://auth.example/tenant1/.well-known/openid-configuration"}));
  EXPECT_EQ(AuthServerMetadataURLs("https://auth.example"),
            (std::vector<std::string>{"https://auth.example/.well-known/oauth-authorization-server",
                                      "https://auth.example/.well-known/openid-configuration"}));
}

TEST(OAuthTextTest, BearerChallengeParameters) {
  using Params = std::map<std::string, std::string>;
  // Params{} and nullopt are different answers: a Bearer challenge without parameters, and no
  // Bearer challenge at all.
  struct Case {
    const char* header;
    std::optional<Params> want;
  } cases[] = {
      {R"(Bearer resource_metadata="https://h/.well-known/oauth-protected-resource", scope="a b")",
       Params{{"resource_metadata", "https://h/.well-known/oauth-protected-resource"},
              {"scope", "a b"}}},
      {"Bearer", Params{}},
      {R"(Basic realm="x, y", Bearer error="invalid_token", Error_Description="say \"no\"")",
       Params{{"error", "invalid_token"}, {"error_description", "say \"no\""}}},
      {R"(bearer realm=api)", Params{{"realm", "api"}}},
      {R"(Basic realm="api")", std::nullopt},
      {"", std::nullopt},
      {R"(Bearer scope="unterminated)", Params{{"scope", "unterminated"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(ParseBearerChallenge(c.header), c.want);
  }
}

TEST(OAuthTextTest, FormsAndQueries) {
  // The values hold the characters that would break a form if left bare: ":", "/", a space, "&",
  // "=" and "%".
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"redirect_uri", "http://127.0.0.1:5/callback"}, {"scope", "a b"}, {"x", "1&2=3%"}};
  const std::string encoded = FormEncode(fields);
  // A space is written as %20, while decoding takes "+" as well.
  EXPECT_EQ(encoded, "redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&scope=a%20b&x=1%262%3D3%25");
  auto decoded = FormDecode(encoded);
  EXPECT_EQ(decoded["redirect_uri"], "http://127.0.0.1:5/callback");
  EXPECT_EQ(decoded["scope"], "a b");
  EXPECT_EQ(decoded["x"], "1&2=3%");
  // "+" is a space; a bad escape stays; the first of a repeated field wins.
  EXPECT_EQ(FormDecode("a=x+y&b=%zz&a=2&c"),
            (std::map<std::string, std::string>{{"a", "x y"}, {"b", "%zz"}, {"c", ""}}));
  // The URL already has a query, so the field is joined with "&", and the fragment is gone from
  // the result.
  EXPECT_EQ(WithQuery("https://a.example/authorize?tenant=t#frag", {{"k", "v"}}),
            "https://a.example/authorize?tenant=t&k=v");
  EXPECT_EQ(WithQuery("https://a.example/authorize", {{"k", "v w"}}),
            "https://a.example/authorize?k=v%20w");
}

TEST(OAuthTextTest, PKCEChallengeAndRandomText) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(S256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Bytes 0xfb 0xff give the indexes 62, 63 and 60. The first two are where the alphabets differ:
  // "-" and "_" here, "+" and "/" below.
  EXPECT_EQ(Base64URL("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64("\xfb\xff"), "+/8=");
  auto a = RandomText(32);
  auto b = RandomText(32);
  // Both must hold before the dereferences below.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 43u);  // the verifier length PKCE asks for at least
  // Two draws of 32 random bytes match with a chance of 1 in 2^256, so equality would point to a
  // broken generator.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace zorvel::auth
