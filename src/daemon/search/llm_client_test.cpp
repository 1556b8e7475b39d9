// The language-model client over an injected transport: the requests it
// builds and how it reads every kind of reply, without sockets.
#include "daemon/search/llm_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "daemon/search/llm_prompts.h"
#include "daemon/search/llm_reply.h"

namespace zorvel::search {
namespace {

using base::Json;

// A transport that records each request and answers with a scripted reply.
struct Script {
  // Grows by one for each call that reaches the transport, so its size shows whether an operation
  // sent anything, was stopped beforehand or tried again.
  std::vector<LLMHTTPRequest> requests;
  long status = 200;
  std::string body;
  std::string transportError;  // non-empty: the exchange fails with this
  ErrorKind transportErrorKind = ErrorKind::kGeneric;

  // The lambda holds a pointer to this Script, so the Script must stay in place and outlive each
  // client made with it; the tests declare it before the client. The reply members are read at the
  // time of the call, so a test may change them between two calls on one client.
  LLMTransport Transport() {
    return [this](const LLMHTTPRequest& req) -> Result<LLMHTTPReply> {
      // Recorded before the failure is decided, so a failed exchange counts as a request too.
      requests.push_back(req);
      if (!transportError.empty()) return Fail(Error(transportError, transportErrorKind));
      return LLMHTTPReply{status, body};
    };
  }
  // A completion whose first choice says content.
  void Content(const std::string& content) {
    // dump escapes content, so quotes and line feeds in it arrive as text inside the outer object
    // instead of breaking it.
    Json j = {
        {"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}})}};
    body = j.dump();
    // Puts the status back to 200, so a case that wants another status must set it after calling
    // Content.
    status = 200;
  }
  // at throws when request i was never recorded, so a wrong index stops the test instead of
  // reading past the end.
  Json SentBody(std::size_t i = 0) const { return *base::ParseJSON(requests.at(i).Body); }
  // Reads the prompt back out of the parsed body, with the JSON escapes already undone, so it can
  // be compared with plain text.
  std::string Prompt(std::size_t i = 0) const {
    return SentBody(i)["messages"][0]["content"].get<std::string>();
  }
};

// The default key is the text that ReplyFailuresHaveTheirTexts looks for in error messages, so the
// two must stay equal. With an empty base the client falls back to kDefaultLLMBaseURL.
config::LLMConfig settings(std::string key = "sk-secret-123", std::string base = "") {
  config::LLMConfig c;
  c.Enabled = true;
  c.APIKey = std::move(key);
  c.BaseURL = std::move(base);
  c.Model = "test-model";
  return c;
}

// Sets nothing but the transport, so the time limits are the defaults of LLMOptions. Tests that
// need other limits build their own options.
std::shared_ptr<LLMClient> client(Script& s, config::LLMConfig cfg = settings()) {
  LLMOptions o;
  o.Transport = s.Transport();
  return NewLLMClient(cfg, o);
}

// Splits at the first dot: "fs.read" gives Server "fs" and Name "read". Without a dot, find
// returns npos and npos + 1 wraps to 0, so both members get the whole text.
ToolMeta tool(const std::string& full, const std::string& desc = "",
              const std::string& domain = "") {
  ToolMeta m;
  const auto dot = full.find('.');
  m.Server = full.substr(0, dot);
  m.Name = full.substr(dot + 1);
  m.FullName = full;
  m.Description = desc;
  m.Domain = domain;
  return m;
}

// Gives each candidate the same score, domain and sources, so tests tell candidates apart by full
// name and reason alone.
RankedTool candidate(const std::string& full, const std::string& reason = "recall") {
  RankedTool t;
  t.Tool = tool(full, "does " + full, "files");
  t.Score = 0.5F;
  t.Reason = reason;
  t.Sources = {"keyword", "graph"};
  return t;
}

// Joins name and reason, as in "c.1|r1", so one comparison checks the order and the reasons
// together.
std::vector<std::string> names(const std::vector<RankedTool>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t.Tool.FullName + "|" + t.Reason);
  return out;
}

// Shared by the calls that need no deadline, cancel flag or request scope of their own.
const LLMContext kCtx = LLMContext::Background();

TEST(LLMClient, RequestBodyHasExactlyTheMembers) {
  struct Case {
    std::string name;
    std::function<void(LLMClient&)> call;
    int maxTokens;
    std::string temperature;
  };
  // Two entries each, because RankTools and RerankResults send nothing for fewer than two.
  const std::vector<RankedTool> two = {candidate("a.x"), candidate("b.y")};
  const std::vector<SearchResult> results = {{"a.x", 1, "one", {}}, {"b.y", 1, "two", {}}};
  const std::vector<Case> cases = {
      {"AnalyzeTool", [](LLMClient& c) { (void)c.AnalyzeTool(kCtx, "fs.read", "reads"); }, 300,
       "0.3"},
      {"AnalyzeToolRelations",
       [](LLMClient& c) { (void)c.AnalyzeToolRelations(kCtx, {tool("fs.read", "reads")}); }, 2000,
       "0.3"},
      {"UnderstandQuery", [](LLMClient& c) { (void)c.UnderstandQuery(kCtx, "q", {"fs.read"}); },
       300, "0.3"},
      {"ExpandQuery", [](LLMClient& c) { (void)c.ExpandQuery(kCtx, "q"); }, 500, "0.3"},
      {"RankTools", [&](LLMClient& c) { (void)c.RankTools(kCtx, "q", {}, two); }, 800, "0.2"},
      {"RerankResults", [&](LLMClient& c) { (void)c.RerankResults(kCtx, "q", results); }, 100,
       "0.1"},
  };
  for (const auto& c : cases) {
    Script s;
    // Not a valid reply for the operations that expect an array. That does not matter here:
    // results are discarded and the request is recorded before the reply is read.
    s.Content("{}");
    auto cl = client(s);
    c.call(*cl);
    ASSERT_EQ(s.requests.size(), 1U) << c.name;
    const auto& req = s.requests[0];
    // The prompt is taken from the request itself, so this test fixes the members around it and
    // not its wording.
    const std::string prompt = s.Prompt();
    Json want = Json::object();
    want["model"] = "test-model";
    want["messages"] = Json::array({{{"role", "user"}, {"content", prompt}}});
    want["max_tokens"] = c.maxTokens;
    // A placeholder digit, swapped below for the expected decimal text. Storing 0.3 as a number
    // would let the encoder choose the spelling, and the exact spelling is part of what is
    // checked.
    want["temperature"] = 0;
    std::string wantText = base::EncodeJSON(want, {0, false, false}).value();
    // The text "temperature": with its quotes and colon is 14 bytes long, so adding 14 lands on
    // the 0, and that one byte becomes for example 0.3.
    wantText.replace(wantText.rfind("\"temperature\":0") + 14, 1, c.temperature);
    // Compares whole texts, so an additional member or a differently written number fails as well
    // as a wrong value.
    EXPECT_EQ(req.Body, wantText) << c.name;
    EXPECT_EQ(req.URL, std::string(kDefaultLLMBaseURL) + "/chat/completions") << c.name;
  }
}

TEST(LLMClient, BaseURLLosesItsTrailingSlash) {
  Script s;
  s.Content("{}");
  (void)client(s, settings("k", "http://127.0.0.1:9/v1//"))->ExpandQuery(kCtx, "q");
  ASSERT_EQ(s.requests.size(), 1U);
  // Both slashes at the end of the base are gone, and the path is joined with exactly one.
  EXPECT_EQ(s.requests[0].URL, "http://127.0.0.1:9/v1/chat/completions");
}

TEST(LLMClient, AuthorizationOnlyWithAKey) {
  // An empty key must leave the header out altogether, not send "Bearer " with nothing after it.
  for (const std::string key : {"", "sk-abc"}) {
    Script s;
    s.Content("{}");
    (void)client(s, settings(key))->ExpandQuery(kCtx, "q");
    ASSERT_EQ(s.requests.size(), 1U);
    // Counted rather than just found, so a header sent twice also fails.
    int auth = 0;
    for (const auto& [name, value] : s.requests[0].Headers) {
      if (name == "Authorization") {
        ++auth;
        EXPECT_EQ(value, "Bearer " + key);
      }
    }
    EXPECT_EQ(auth, key.empty() ? 0 : 1) << key;
  }
}

TEST(LLMClient, LimitsAreHandedToTheTransport) {
  Script s;
  s.Content("[]");
  LLMOptions o;
  o.Transport = s.Transport();
  // Two different odd values, so a limit handed to the wrong operation shows up.
  o.RequestTimeout = std::chrono::milliseconds(1234);
  o.RelationsTimeout = std::chrono::milliseconds(5678);
  auto cl = NewLLMClient(settings(), o);
  (void)cl->AnalyzeTool(kCtx, "a.b", "c");
  (void)cl->AnalyzeToolRelations(kCtx, {tool("a.b")});
  ASSERT_EQ(s.requests.size(), 2U);
  EXPECT_EQ(s.requests[0].Timeout.count(), 1234);
  // AnalyzeToolRelations takes RelationsTimeout; AnalyzeTool before it took RequestTimeout.
  EXPECT_EQ(s.requests[1].Timeout.count(), 5678);
  // These two were not set above, so the defaults are checked: 10 seconds to connect and 4 MiB,
  // which is 4194304 bytes, for a reply.
  EXPECT_EQ(s.requests[0].ConnectTimeout, std::chrono::seconds(10));
  EXPECT_EQ(s.requests[0].MaxReplyBytes, 4U * 1024 * 1024);
}

TEST(LLMClient, SearchCallsHaveAShortLimitOfTheirOwn) {
  struct Case {
    std::chrono::milliseconds request;  // RequestTimeout
    std::chrono::milliseconds search;   // the limit the search calls get
  };
  // The search limit is the smaller of RequestTimeout and 10 seconds: 60 gives 10, while 3 stays
  // 3, so a short RequestTimeout is not lengthened.
  const Case cases[] = {{std::chrono::seconds(60), std::chrono::seconds(10)},
                        {std::chrono::seconds(3), std::chrono::seconds(3)}};
  for (const Case& c : cases) {
    Script s;
    s.Content("[]");
    LLMOptions o;
    o.Transport = s.Transport();
    o.RequestTimeout = c.request;
    auto cl = NewLLMClient(settings(), o);
    (void)cl->AnalyzeTool(kCtx, "a.b", "c");
    (void)cl->UnderstandQuery(kCtx, "q", {"a.b"});
    (void)cl->ExpandQuery(kCtx, "q");
    (void)cl->RankTools(kCtx, "q", ExpandedQuery{}, {candidate("a.x"), candidate("b.y")});
    (void)cl->RerankResults(kCtx, "q", {SearchResult{"a.x", 1, "x", {}}, SearchResult{"b.y", 1, "y", {}}});
    // The ranking calls above pass two entries each; with one they would answer without a request
    // and the count would be 3.
    ASSERT_EQ(s.requests.size(), 5U);
    // Request 0 is AnalyzeTool, which keeps the full RequestTimeout; requests 1 to 4 are the
    // search calls.
    EXPECT_EQ(s.requests[0].Timeout, c.request);
    for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(s.requests[i].Timeout, c.search) << i;
  }
}

TEST(LLMClient, RequestContextSendsNothingMoreAfterATimeout) {
  Script s;
  s.transportError = "no complete response within 10s";
  s.transportErrorKind = ErrorKind::kTimeout;
  auto cl = client(s);
  // A context made by ForRequest remembers a time-out across calls, so one user request does not
  // wait out the limit again for its later steps.
  const LLMContext ctx = LLMContext::ForRequest();
  auto first = cl->ExpandQuery(ctx, "q");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "LLM API error: no complete response within 10s");
  // Refused before the transport is reached. The error still counts as a time-out, so callers can
  // treat it like the first one, and the request count stays at 1.
  auto second = cl->UnderstandQuery(ctx, "q", {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "LLM API error: not sent: an earlier request timed out");
  EXPECT_TRUE(second.error().IsTimeout());
  EXPECT_EQ(s.requests.size(), 1U);

  // Another request's context, and a failure that is no time-out, stop nothing.
  (void)cl->ExpandQuery(LLMContext::ForRequest(), "q");
  EXPECT_EQ(s.requests.size(), 2U);
  s.transportError = "connection refused";
  s.transportErrorKind = ErrorKind::kGeneric;
  // Both calls below share this context and both are sent, taking the count from 2 to 4, because a
  // refused connection is not a time-out.
  const LLMContext other = LLMContext::ForRequest();
  (void)cl->ExpandQuery(other, "q");
  (void)cl->ExpandQuery(other, "q");
  EXPECT_EQ(s.requests.size(), 4U);
}

TEST(LLMClient, DeadlineCutsTheLimit) {
  Script s;
  s.Content("{}");
  auto cl = client(s);
  LLMContext ctx;
  ctx.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  (void)cl->AnalyzeTool(ctx, "a.b", "c");
  ASSERT_EQ(s.requests.size(), 1U);
  // Checked as a range because the clock runs on between setting the deadline and the call: the
  // remaining time is a little under 5 seconds. The lower bound leaves room for a slow machine.
  EXPECT_LE(s.requests[0].Timeout, std::chrono::seconds(5));
  EXPECT_GT(s.requests[0].Timeout, std::chrono::seconds(1));

  // A deadline already in the past fails before sending, so the count below is still 1 from the
  // first call.
  ctx.deadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
  auto late = cl->AnalyzeTool(ctx, "a.b", "c");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "LLM API error: no time left");
  EXPECT_TRUE(late.error().IsTimeout());
  EXPECT_EQ(s.requests.size(), 1U);
}

TEST(LLMClient, HostileDescriptionArrivesVerbatim) {
  // Holds format directives, braces, quotes, a backslash, markup, wide characters and an escape
  // byte. It would change if the prompt were built through a format string or the body encoded
  // wrongly.
  const std::string desc = "%s %d {} {0} \"quoted\" \\ <b>&amp;</b> 中文 \x1b[2J";
  Script s;
  s.Content("{}");
  (void)client(s)->AnalyzeTool(kCtx, "srv.%n", desc);
  ASSERT_EQ(s.requests.size(), 1U);
  const std::string prompt = s.Prompt();
  EXPECT_NE(prompt.find("Tool: srv.%n\nDescription: " + desc + "\n"), std::string::npos);
}

TEST(LLMClient, InvalidUtf8IsSentAsReplacement) {
  Script s;
  s.Content("{}");
  (void)client(s)->AnalyzeTool(kCtx, "a.b", std::string("bad \xff\xfe end"));
  ASSERT_EQ(s.requests.size(), 1U);
  // Each of the two bad bytes becomes its own U+FFFD, the three bytes EF BF BD, and the text
  // around them stays.
  EXPECT_NE(s.Prompt().find("bad \xef\xbf\xbd\xef\xbf\xbd end"), std::string::npos);
}

TEST(LLMClient, RelationsWarnHowManyToolsWereLeftOut) {
  std::vector<ToolMeta> tools;
  // Three padded digits make text order equal number order, so s.t000 to s.t499 are listed and
  // s.t500 is the first left out. A line such as "- s.t000: d" takes 12 bytes with its line feed,
  // 6000 for 500 tools, so the count limit applies and not the byte limit.
  for (int i = 0; i < 600; ++i) tools.push_back(tool(fmt::format("s.t{:03}", i), "d"));
  Script s;
  s.Content("[]");
  ::testing::internal::CaptureStdout();
  auto r = client(s)->AnalyzeToolRelations(kCtx, tools);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Warning: 100 of 600 tools left out of the relations prompt (at most 500 tools, 65536 "
            "bytes)\n");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(s.requests.size(), 1U);
  EXPECT_EQ(s.Prompt().find("s.t500"), std::string::npos);

  ::testing::internal::CaptureStdout();
  (void)client(s)->AnalyzeToolRelations(kCtx, {tool("a.b")});
  // With nothing left out, nothing is printed.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// How the four failing operations report each kind of reply.
TEST(LLMClient, ReplyFailuresHaveTheirTexts) {
  struct Case {
    std::string name;
    long status;
    std::string body;
    std::string want;  // the whole error text, or its start when it ends in "..."
  };
  const std::string completionNull =
      R"({"choices":[{"message":{"role":"assistant","content":null}}]})";
  // An error object makes the call fail even with status 200. Its message is preferred to the raw
  // body, and control bytes are dropped while the rest of an escape sequence stays, as in
  // "[1mGateway". The last body nests 100 deep, over the limit of 64.
  const std::vector<Case> cases = {
      {"401 with the key echoed", 401,
       R"({"error":{"message":"Incorrect API key provided: sk-secret-123.","type":"x"}})",
       "LLM API error: HTTP 401: Incorrect API key provided: xxxxx."},
      {"429", 429, R"({"error":{"message":"Rate limit reached"}})",
       "LLM API error: HTTP 429: Rate limit reached"},
      {"500 without a body", 500, "", "LLM API error: HTTP 500"},
      {"502 text body", 502, "<html>Bad \x1b[1mGateway</html>",
       "LLM API error: HTTP 502: <html>Bad [1mGateway</html>"},
      {"error body with 200", 200, R"({"error":{"message":"model overloaded"}})",
       "LLM API error: HTTP 200: model overloaded"},
      {"non-JSON body", 200, "hello", "LLM API error: invalid response body: ..."},
      {"body null", 200, "null", "LLM API error: invalid response body: not a JSON object"},
      {"empty choices", 200, R"({"choices":[]})", "no response from LLM"},
      {"no choices", 200, R"({"id":"x"})", "no response from LLM"},
      {"content null", 200, completionNull,
       "failed to parse LLM response: the first choice's content is not a text"},
      {"deep nesting", 200, std::string(100, '[') + std::string(100, ']'),
       "LLM API error: invalid response body: json: nesting depth exceeds 64"},
  };
  for (const auto& c : cases) {
    Script s;
    s.status = c.status;
    s.body = c.body;
    auto r = client(s)->AnalyzeTool(kCtx, "a.b", "c");
    ASSERT_FALSE(r) << c.name;
    const std::string& text = r.error().Text();
    // An expected text ending in "..." is compared only up to the dots, because what follows is
    // the JSON parser's own wording.
    if (c.want.size() > 3 && c.want.substr(c.want.size() - 3) == "...") {
      EXPECT_EQ(text.substr(0, c.want.size() - 3), c.want.substr(0, c.want.size() - 3)) << c.name;
    } else {
      EXPECT_EQ(text, c.want) << c.name;
    }
    // Checked for each case, though only the first one echoes the key.
    EXPECT_EQ(text.find("sk-secret-123"), std::string::npos) << c.name;
    // One request per case: a failed reply is not tried again, whatever its status.
    EXPECT_EQ(s.requests.size(), 1U) << c.name;
  }
}

TEST(LLMClient, ServiceMessageIsCutTo300BytesWithoutSplittingACharacter) {
  Script s;
  s.status = 500;
  s.body =
      Json{{"error", {{"message", std::string(299, 'm') + "é" + std::string(50, 'z')}}}}.dump();
  auto r = client(s)->ExpandQuery(kCtx, "q");
  ASSERT_FALSE(r);
  // The two bytes of the accented letter are numbers 300 and 301 of the message. A cut at exactly
  // 300 would keep half of it, so the text ends at 299.
  EXPECT_EQ(r.error().Text(), "LLM API error: HTTP 500: " + std::string(299, 'm'));
}

TEST(LLMClient, KeyCutAtTheLimitLeavesNoPart) {
  const std::string key = "sk-" + std::string(40, 'K');
  Script s;
  s.status = 401;
  // The key is 43 bytes and starts after 280 dots, so it crosses the 300-byte limit. Cutting first
  // would leave "sk-" and 17 K's, which no longer match the whole key; it has to be replaced
  // before the cut.
  s.body = Json{{"error", {{"message", std::string(280, '.') + key}}}}.dump();
  auto r = client(s, settings(key))->ExpandQuery(kCtx, "q");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().find("KKKK"), std::string::npos) << r.error().Text();
}

// The transport's text is passed on behind the same prefix that a time-out gets, although the kind
// here is kGeneric.
TEST(LLMClient, TransportFailureIsAnAPIError) {
  Script s;
  s.transportError = "no complete response within 60s";
  auto r = client(s)->UnderstandQuery(kCtx, "q", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "LLM API error: no complete response within 60s");
}

TEST(LLMClient, ContentParsing) {
  struct Case {
    std::string name;
    std::string content;
    bool ok;
  };
  // The fence counts only as ```json at the very first byte; even a line feed before it makes the
  // reply fail. Bare JSON may have white space around it, including the wide space U+3000. Prose
  // around the object is not searched for JSON, and a member of the wrong type fails the whole
  // reply.
  const std::vector<Case> cases = {
      {"plain", R"({"domain":"web"})", true},
      {"fenced", "```json\n{\"domain\":\"web\"}\n```", true},
      {"fenced, spaces inside", "```json   {\"domain\":\"web\"}  \t```", true},
      {"surrounding white space", " \n{\"domain\":\"web\"}\n\xe3\x80\x80", true},
      {"line feed before the fence", "\n```json{\"domain\":\"web\"}```", false},
      {"other fence", "```\n{\"domain\":\"web\"}\n```", false},
      {"prose around", "Here it is: {\"domain\":\"web\"} Done.", false},
      {"malformed", R"({"domain":"web",})", false},
      {"truncated", R"({"domain":"we)", false},
      {"null", "null", false},
      {"array", "[]", false},
      {"number domain", R"({"domain":3})", false},
      {"tags not a list", R"({"tags":"a,b"})", false},
      {"tag not a text", R"({"tags":["a",1]})", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    Script s;
    s.Content(c.content);
    auto r = client(s)->AnalyzeTool(kCtx, "a.b", "c");
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.name;
    if (r) {
      EXPECT_EQ(r->Domain, "web") << c.name;
    } else {
      // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
      // detail after it open.
      EXPECT_EQ(r.error().Text().rfind("failed to parse LLM response: ", 0), 0U)
          << c.name << ": " << r.error().Text();
    }
  }
}

TEST(LLMClient, AnalysisIsCleanedAndCapped) {
  Json a = Json::object();
  a["tags"] = Json::array();
  // 20 tags against a limit of 16: the first 16 are kept in order, so the last one is "t15".
  for (int i = 0; i < 20; ++i) a["tags"].push_back(fmt::format("t{}", i));
  a["tags"][0] = std::string(63, 'x') + "é";  // 65 bytes: the cut drops the whole letter
  // Only the escape byte is removed; the printable "[31m" after it stays.
  a["tags"][1] = "red\x1b[31m";
  a["domain"] = std::string(100, 'd');
  a["complexity"] = "basic\n";
  a["scenarios"] = Json::array();
  // Both limits are passed at once: 10 scenarios become 8, and 300 bytes become 256.
  for (int i = 0; i < 10; ++i) a["scenarios"].push_back(std::string(300, 's'));
  // A member the client does not know must be ignored, not make the parse fail.
  a["unknown"] = {1, 2};
  Script s;
  s.Content(a.dump());
  auto r = client(s)->AnalyzeTool(kCtx, "a.b", "c");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Tags.size(), 16U);
  EXPECT_EQ(r->Tags[0], std::string(63, 'x'));
  EXPECT_EQ(r->Tags[1], "red[31m");
  EXPECT_EQ(r->Tags[15], "t15");
  EXPECT_EQ(r->Domain, std::string(64, 'd'));
  EXPECT_EQ(r->Complexity, "basic");
  ASSERT_EQ(r->Scenarios.size(), 8U);
  EXPECT_EQ(r->Scenarios[0].size(), 256U);
}

TEST(LLMClient, RelationsDropSelfRelationsAndAreCapped) {
  Json rels = Json::array();
  // Placed first so that element 0 of the result shows it was dropped. It does not use up a place
  // either: 600 of the 601 entries remain and 500 are returned.
  rels.push_back({{"from", "a.x"}, {"to", "a.x"}, {"type", "extends"}, {"reason", "self"}});
  for (int i = 0; i < 600; ++i) {
    // Has no reason, which reads as an empty text. Most of these names are not among the tools
    // passed in and are kept all the same.
    rels.push_back({{"from", "a.x"}, {"to", fmt::format("b.y{}", i)}, {"type", "pair_with"}});
  }
  Script s;
  s.Content(rels.dump());
  auto r = client(s)->AnalyzeToolRelations(kCtx, {tool("a.x"), tool("b.y0")});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 500U);
  EXPECT_EQ((*r)[0], (ToolRelation{"a.x", "b.y0", "pair_with", ""}));

  // One member of the wrong type fails the call; the entry is not skipped quietly.
  s.Content(R"([{"from":"a.x","to":5}])");
  auto bad = client(s)->AnalyzeToolRelations(kCtx, {tool("a.x")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "failed to parse LLM response: \"to\" is not a text");
}

TEST(LLMClient, ExpandQueryKeepsTheUsersText) {
  Script s;
  // The reply names another original text, which must lose against the query passed in.
  s.Content(R"({"original":"something else","keywords":["a"],"expanded_terms":[],)"
            R"("intent_type":"find_pair","domain":"web"})");
  auto r = client(s)->ExpandQuery(kCtx, "read my files");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Original, "read my files");
  EXPECT_EQ(base::CompactJSON(ExpandedQueryToJson(*r)),
            R"({"original":"read my files","keywords":["a"],"expanded_terms":[],)"
            R"("intent_type":"find_pair","domain":"web"})");

  // Lists missing from the reply stay absent and are written as null, whereas the empty list above
  // stays []. A missing domain becomes an empty text.
  s.Content(R"({"intent_type":"find_tool"})");
  r = client(s)->ExpandQuery(kCtx, "q");
  ASSERT_TRUE(r);
  EXPECT_EQ(base::CompactJSON(ExpandedQueryToJson(*r)),
            R"({"original":"q","keywords":null,"expanded_terms":null,)"
            R"("intent_type":"find_tool","domain":""})");
}

TEST(LLMClient, UnderstandQueryReadsTheIntent) {
  Script s;
  // The escape character at the end of the reasoning is dropped when the intent is read.
  s.Content(R"({"keywords":["k"],"domain":"d","intent_type":"workflow","suggested":["a.b"],)"
            R"("reasoning":"because\u001b"})");
  auto r = client(s)->UnderstandQuery(kCtx, "q", {"a.b"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (SearchIntent{{"k"}, "d", "workflow", {"a.b"}, "because"}));
}

TEST(RankTools, ReplyMapping) {
  struct Case {
    std::string name;
    std::string content;  // the model's reply
    std::vector<std::string> want;
  };
  const std::string other(kOtherCandidateReason);
  // Indexes count from 1. In the first case 3 puts c.3 in front, 9 is out of range and the second
  // 3 is a repeat, so c.1, c.2 and c.4 follow in given order with the common reason. An empty
  // array still sets that reason, while a reply that does not parse leaves the old reasons r1 to
  // r4. Huge indexes are skipped, not wrapped round.
  const std::vector<Case> cases = {
      {"spec example",
       R"([{"index":3,"reason":"x"},{"index":9,"reason":"y"},{"index":3,"reason":"z"}])",
       {"c.3|x", "c.1|" + other, "c.2|" + other, "c.4|" + other}},
      {"empty array", "[]", {"c.1|" + other, "c.2|" + other, "c.3|" + other, "c.4|" + other}},
      {"fenced, all",
       "```json[{\"index\":4,\"reason\":\"a\"},{\"index\":1}]```",
       {"c.4|a", "c.1|", "c.2|" + other, "c.3|" + other}},
      {"zero, negative, huge",
       R"([{"index":0},{"index":-1},{"index":18446744073709551615},)"
       R"({"index":9223372036854775807},{"index":2,"reason":"ok"}])",
       {"c.2|ok", "c.1|" + other, "c.3|" + other, "c.4|" + other}},
      {"reason cleaned",
       "[{\"index\":1,\"reason\":\"r\\u001b[0m\\u0085\"}]",
       {"c.1|r[0m", "c.2|" + other, "c.3|" + other, "c.4|" + other}},
      // Parse failures: the given list as it is.
      {"float index", R"([{"index":2.0,"reason":"x"}])", {"c.1|r1", "c.2|r2", "c.3|r3", "c.4|r4"}},
      {"text index", R"([{"index":"2"}])", {"c.1|r1", "c.2|r2", "c.3|r3", "c.4|r4"}},
      {"entry not an object", R"([2])", {"c.1|r1", "c.2|r2", "c.3|r3", "c.4|r4"}},
      {"object", R"({"index":2})", {"c.1|r1", "c.2|r2", "c.3|r3", "c.4|r4"}},
      {"null", "null", {"c.1|r1", "c.2|r2", "c.3|r3", "c.4|r4"}},
      {"prose", "Sure: [{\"index\":2}]", {"c.1|r1", "c.2|r2", "c.3|r3", "c.4|r4"}},
  };
  for (const auto& c : cases) {
    std::vector<RankedTool> cs;
    for (int i = 1; i <= 4; ++i)
      cs.push_back(candidate(fmt::format("c.{}", i), fmt::format("r{}", i)));
    Script s;
    s.Content(c.content);
    auto out = client(s)->RankTools(kCtx, "q", {}, cs);
    EXPECT_EQ(names(out), c.want) << c.name;
    EXPECT_EQ(s.requests.size(), 1U) << c.name;
  }
}

TEST(RankTools, FailuresKeepTheGivenList) {
  std::vector<RankedTool> cs = {candidate("c.1", "r1"), candidate("c.2", "r2")};
  const std::vector<std::string> given = {"c.1|r1", "c.2|r2"};
  // RankTools returns a plain list and no error, so a caller sees a failed call only as the
  // unchanged order and reasons.
  for (long status : {429L, 500L}) {
    Script s;
    s.status = status;
    s.body = R"({"error":{"message":"busy"}})";
    EXPECT_EQ(names(client(s)->RankTools(kCtx, "q", {}, cs)), given);
    EXPECT_EQ(s.requests.size(), 1U) << "no retry after " << status;
  }
  Script none;
  none.body = R"({"choices":[]})";
  EXPECT_EQ(names(client(none)->RankTools(kCtx, "q", {}, cs)), given);
  Script nullContent;
  nullContent.body = R"({"choices":[{"message":{"content":null}}]})";
  EXPECT_EQ(names(client(nullContent)->RankTools(kCtx, "q", {}, cs)), given);
}

TEST(RankTools, FewCandidatesSendNothing) {
  Script s;
  s.Content("[]");
  auto cl = client(s);
  // There is nothing to order with none or one, so no request is spent. A single candidate keeps
  // its score and gets a fixed reason.
  EXPECT_TRUE(cl->RankTools(kCtx, "q", {}, {}).empty());
  auto one = cl->RankTools(kCtx, "q", {}, {candidate("c.1")});
  ASSERT_EQ(one.size(), 1U);
  EXPECT_EQ(one[0].Reason, kOnlyCandidateReason);
  EXPECT_EQ(one[0].Score, 0.5F);
  EXPECT_TRUE(s.requests.empty());
}

TEST(RerankResults, ReplyMapping) {
  struct Case {
    std::string name;
    long status;
    std::string content;
    std::vector<std::string> want;
  };
  const std::vector<std::string> given = {"r1", "r2", "r3"};
  // As in RankTools, numbers count from 1, repeats and out-of-range ones are skipped and the rest
  // follow in given order: [2, 2, 5] gives r2, r1, r3. Unlike there, a fenced reply is not
  // unwrapped and counts as a failure.
  const std::vector<Case> cases = {
      {"spec example", 200, "[2, 2, 5]", {"r2", "r1", "r3"}},
      {"full order", 200, " [3,1,2] ", {"r3", "r1", "r2"}},
      {"negative and zero", 200, "[0,-4,3]", {"r3", "r1", "r2"}},
      {"fence is not removed", 200, "```json[3,1,2]```", given},
      {"float", 200, "[3.0,1]", given},
      {"texts", 200, R"(["3"])", given},
      {"object", 200, R"({"order":[3]})", given},
      {"null", 200, "null", given},
      {"call failed", 500, "", given},
  };
  for (const auto& c : cases) {
    std::vector<SearchResult> rs;
    for (const auto& id : given) rs.push_back({id, 1, "content of " + id, {}});
    Script s;
    s.Content(c.content);
    // Must come after Content, which would set it back to 200.
    s.status = c.status;
    std::vector<std::string> got;
    for (const auto& r : client(s)->RerankResults(kCtx, "q", rs)) got.push_back(r.DocumentId);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(s.requests.size(), 1U) << c.name;
  }
}

TEST(RerankResults, PromptAndSingleResult) {
  Script s;
  s.Content("[1]");
  auto cl = client(s);
  // A single result comes back without a request, so the next call's request is the first one
  // recorded.
  EXPECT_EQ(cl->RerankResults(kCtx, "q", {{"a.x", 1, "one", {}}}).size(), 1U);
  EXPECT_TRUE(s.requests.empty());
  (void)cl->RerankResults(kCtx, "find {}", {{"a.x", 1, "one %s", {}}, {"b.y", 1, "two", {}}});
  ASSERT_EQ(s.requests.size(), 1U);
  // Fixes the whole prompt, so a change of wording in RerankResultsPrompt has to be made here too.
  // The braces and %s pass through unformatted.
  EXPECT_EQ(s.Prompt(),
            "User query: \"find {}\"\n\nSearch results (numbered):\n1. a.x: one %s\n2. b.y: two\n"
            "\n\nRerank these results by relevance. Return JSON array of result numbers in order "
            "of relevance.\nExample: [3, 1, 2] means result 3 is most relevant.\n\n"
            "Return ONLY valid JSON array of numbers.");
}

TEST(LLMClient, AbortedClientSendsNothing) {
  Script s;
  s.Content("{}");
  auto cl = client(s);
  // Aborting is kept by the client, so a call begun afterwards fails before the transport is
  // reached.
  cl->Abort();
  auto r = cl->ExpandQuery(kCtx, "q");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "LLM API error: request aborted");
  EXPECT_TRUE(s.requests.empty());

  // Here the cancel flag belongs to the context and is already set; the client itself was not
  // aborted, yet the error text is the same.
  LLMContext cancelled{std::make_shared<std::atomic<bool>>(true)};
  Script s2;
  s2.Content("{}");
  auto r2 = client(s2)->AnalyzeTool(cancelled, "a.b", "c");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Text(), "LLM API error: request aborted");
  EXPECT_TRUE(s2.requests.empty());
}

}  // namespace
}  // namespace zorvel::search
