// The language-model client over libcurl against the fake chat-completions
// service on loopback: what goes over the wire and how each misbehaviour of
// the service ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "daemon/search/llm_client.h"
#include "fixtures/fake_llm.h"

namespace zorvel::search {
namespace {

using nlohmann::json;
using testing::FakeLLM;
using Clock = std::chrono::steady_clock;

const LLMContext kCtx = LLMContext::Background();

config::LLMConfig settings(const FakeLLM& fake, std::string key = "sk-wire-key") {
  config::LLMConfig c;
  c.Enabled = true;
  // The added slash checks how the client joins the URL: the first test still expects the path
  // /v1/chat/completions.
  c.BaseURL = fake.BaseURL() + "/";
  c.APIKey = std::move(key);
  c.Model = "fake-model";
  return c;
}

std::shared_ptr<LLMClient> client(const FakeLLM& fake, std::string key = "sk-wire-key",
                                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  LLMOptions o;
  // Both limits get the same value, so a test's timeout holds whichever of them an operation uses.
  o.RequestTimeout = timeout;
  o.RelationsTimeout = timeout;
  return NewLLMClient(settings(fake, std::move(key)), o);
}

// The headers of a recorded request, by lower-case name.
std::map<std::string, std::string> headersOf(const json& request) {
  std::map<std::string, std::string> out;
  for (const auto& h : request["headers"]) {
    std::string name = h[0].get<std::string>();
    // The cast matters: tolower is undefined for negative values, which a plain char can hold.
    // Header names ignore case, so lowering them makes lookups independent of how they were sent.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A header sent twice keeps its last value.
    out[name] = h[1].get<std::string>();
  }
  return out;
}

TEST(LLMWire, RoundTripWithTheDefaults) {
  FakeLLM fake;
  ASSERT_TRUE(fake.Ready());
  auto cl = client(fake);
  auto a = cl->AnalyzeTool(kCtx, "files.read_file", "Reads a file");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Domain, "files");
  EXPECT_EQ(a->Tags, (std::vector<std::string>{"read", "file"}));

  // The tools go in as b, then a, while the expected relation runs from a.x to b.y, in the sorted
  // order of the prompt.
  auto rels = cl->AnalyzeToolRelations(kCtx, {ToolMeta{"b", "y", "b.y", "second", {}, "", "", {}},
                                              ToolMeta{"a", "x", "a.x", "first", {}, "", "", {}}});
  ASSERT_TRUE(rels) << rels.error().Text();
  ASSERT_EQ(rels->size(), 1U);
  EXPECT_EQ((*rels)[0], (ToolRelation{"a.x", "b.y", "related_to", "listed together"}));

  const auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2U);
  EXPECT_EQ(reqs[0]["op"], "analyze");
  EXPECT_EQ(reqs[0]["path"], "/v1/chat/completions");
  const auto h = headersOf(reqs[0]);
  EXPECT_EQ(h.at("authorization"), "Bearer sk-wire-key");
  EXPECT_EQ(h.at("content-type"), "application/json");
  // Exactly four members, the temperature written as 0.3.
  const std::string body = reqs[0]["body"];
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(
      body.rfind("{\"model\":\"fake-model\",\"messages\":[{\"role\":\"user\",\"content\":", 0), 0U)
      << body;
  // Looks at the raw text, because parsing it would hide how the number was written.
  EXPECT_NE(body.find("}],\"max_tokens\":300,\"temperature\":0.3}"), std::string::npos) << body;
  EXPECT_EQ(json::parse(body).size(), 4U);
}

TEST(LLMWire, NoAuthorizationWithoutAKeyAndHostileTextVerbatim) {
  FakeLLM fake;
  ASSERT_TRUE(fake.Ready());
  // Format specifiers, braces, quotes, backslashes, an escape character, a line feed and non-ASCII
  // letters: each would change if the text were used as a format or were badly escaped.
  const std::string desc = "Use %s and %n, {} {0}, \"quotes\" \\back\\ <tag> & \x1b[1m 中文\n";
  // The empty key is what has to keep the Authorization header away.
  auto a = client(fake, "")->AnalyzeTool(kCtx, "x.y", desc);
  ASSERT_TRUE(a) << a.error().Text();
  const auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1U);
  EXPECT_EQ(headersOf(reqs[0]).count("authorization"), 0U);
  // Parsing undoes the JSON escaping, so the comparison is with the description as it was passed
  // in.
  const std::string prompt =
      json::parse(reqs[0]["body"].get<std::string>())["messages"][0]["content"];
  EXPECT_NE(prompt.find("Description: " + desc + "\n"), std::string::npos) << prompt;
}

// Every misbehaviour ends the call with its error, one request each.
TEST(LLMWire, MisbehavingService) {
  FakeLLM fake;
  ASSERT_TRUE(fake.Ready());
  // Only the start of the error is compared, since the rest can be the wording of curl or of the
  // JSON library.
  struct Case {
    std::string name;
    json reply;
    std::string want;  // the error text's start
  };
  // 4194304 is 4 * 1024 * 1024. Both 10 MB cases must end in this text although they take
  // different ways: a stated length is refused up front, while a chunked body is stopped by the
  // count in appendBody.
  const std::string big = "LLM API error: response body is larger than 4194304 bytes";
  // The prefixes tell where a call failed: "LLM API error" for the transport, the status or the
  // envelope, "no response from LLM" for missing choices, and "failed to parse LLM response" for
  // the content.
  const std::vector<Case> cases = {
      {"401",
       {{"status", 401}, {"error", "Incorrect API key provided: sk-wire-key"}},
       "LLM API error: HTTP 401: Incorrect API key provided: xxxxx"},
      {"429",
       {{"status", 429}, {"error", "Rate limit reached"}},
       "LLM API error: HTTP 429: Rate limit reached"},
      {"500",
       {{"status", 500}, {"body", "upstream failed"}},
       "LLM API error: HTTP 500: upstream failed"},
      {"error body, 200", {{"error", "overloaded"}}, "LLM API error: HTTP 200: overloaded"},
      {"non-JSON body", {{"body", "<html>hi</html>"}}, "LLM API error: invalid response body: "},
      {"null body", {{"json", nullptr}}, "LLM API error: invalid response body: not a JSON object"},
      {"empty choices", {{"json", {{"choices", json::array()}}}}, "no response from LLM"},
      {"content null",
       {{"content", nullptr}},
       "failed to parse LLM response: the first choice's content is not a text"},
      {"truncated JSON", {{"content", "{\"tags\": [\"a\""}}, "failed to parse LLM response: "},
      {"prose around JSON",
       {{"content", "Sure! {\"domain\": \"x\"}"}},
       "failed to parse LLM response: "},
      {"wrong types",
       {{"content", "{\"tags\": {\"a\": 1}}"}},
       "failed to parse LLM response: \"tags\" is not a list of texts"},
      {"closed connection", {{"close", true}}, "LLM API error: Empty reply from server"},
      {"closed mid-body", {{"close_mid_body", true}}, "LLM API error: transfer closed with "},
      {"10 MB body", {{"size", 10 * 1024 * 1024}}, big},
      {"10 MB body without a length", {{"size", 10 * 1024 * 1024}, {"chunked", true}}, big},
  };
  auto cl = client(fake);
  std::size_t sent = 0;
  for (const auto& c : cases) {
    fake.Script({{"analyze", c.reply}});
    auto r = cl->AnalyzeTool(kCtx, "a.b", "c");
    ++sent;
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text().substr(0, c.want.size()), c.want)
        << c.name << ": " << r.error().Text();
    // Checked for every case, though only the 401 reply repeats the key.
    EXPECT_EQ(r.error().Text().find("sk-wire-key"), std::string::npos) << c.name;
    // The recorded requests add up over the loop, so a retry anywhere would put the count ahead of
    // sent.
    EXPECT_EQ(fake.Requests().size(), sent) << c.name;
  }
  // Fenced and unfenced JSON both parse.
  for (const std::string content :
       {"```json\n{\"domain\": \"web\"}\n```", "{\"domain\": \"web\"}"}) {
    // Removing the fence leaves line feeds around the object, which JSON accepts as white space.
    fake.Script({{"analyze", {{"content", content}}}});
    auto r = cl->AnalyzeTool(kCtx, "a.b", "c");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Domain, "web");
  }
}

TEST(LLMWire, OneRequestPerOperationAfterErrors) {
  FakeLLM fake;
  ASSERT_TRUE(fake.Ready());
  auto cl = client(fake);
  // Two entries, because a ranking with fewer is answered without a prompt and would send no
  // request.
  const std::vector<RankedTool> two = {
      RankedTool{ToolMeta{"a", "x", "a.x", "d", {}, "", "", {}}, 1, "", {}},
      RankedTool{ToolMeta{"b", "y", "b.y", "d", {}, "", "", {}}, 1, "", {}}};
  const std::vector<SearchResult> results = {{"a.x", 1, "d", {}}, {"b.y", 1, "d", {}}};
  for (int status : {429, 500}) {
    fake.Script({{"any", {{"status", status}, {"error", "try later"}}}});
    // Requests from the first status are still on record in the second round, so counting starts
    // from here.
    const std::size_t before = fake.Requests().size();
    EXPECT_FALSE(cl->AnalyzeTool(kCtx, "a.x", "d"));
    EXPECT_FALSE(cl->AnalyzeToolRelations(kCtx, {two[0].Tool, two[1].Tool}));
    EXPECT_FALSE(cl->UnderstandQuery(kCtx, "q", {"a.x"}));
    EXPECT_FALSE(cl->ExpandQuery(kCtx, "q"));
    // Ranking and reranking report no error: on failure they return their input, which the caller
    // can still show.
    EXPECT_EQ(cl->RankTools(kCtx, "q", {}, two), two);
    EXPECT_EQ(cl->RerankResults(kCtx, "q", results), results);
    const auto reqs = fake.Requests();
    // Six calls, six requests: neither 429 nor 500 leads to a second try, and one failed call does
    // not keep the next from being sent.
    ASSERT_EQ(reqs.size(), before + 6) << status;
    std::vector<std::string> ops;
    for (std::size_t i = before; i < reqs.size(); ++i)
      ops.push_back(reqs[i]["op"].get<std::string>());
    EXPECT_EQ(ops, (std::vector<std::string>{"analyze", "relations", "understand", "expand", "rank",
                                             "rerank"}));
  }
}

// A silent service cannot hold a call past its limit.
TEST(LLMWire, HungServiceIsBounded) {
  FakeLLM fake;
  ASSERT_TRUE(fake.Ready());
  // The 500 ms limit is far below the service's 30 s, and the 10 s checked below lies between
  // them, so a slow machine passes while a call that waits for the service does not.
  auto cl = client(fake, "k", std::chrono::milliseconds(500));
  for (const json& reply : {json{{"delay_ms", 30000}}, json{{"stall_ms", 30000}}}) {
    fake.Script({{"expand", reply}});
    const auto start = Clock::now();
    auto r = cl->ExpandQuery(kCtx, "q");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << reply.dump();
    ASSERT_FALSE(r);
    // The connection itself succeeds, so the message has to name the limit for the whole response
    // and not the one for connecting.
    EXPECT_EQ(r.error().Text(), "LLM API error: no complete response within 500ms") << reply.dump();
    EXPECT_TRUE(r.error().IsTimeout());
  }
  // RankTools falls back to the given order.
  fake.Script({{"rank", {{"delay_ms", 30000}}}});
  // The same two tools in the same order must come back, since a timeout leaves no ranking to
  // apply.
  const std::vector<RankedTool> two = {
      RankedTool{ToolMeta{"a", "x", "a.x", "", {}, "", "", {}}, 1, "r", {}},
      RankedTool{ToolMeta{"b", "y", "b.y", "", {}, "", "", {}}, 1, "s", {}}};
  EXPECT_EQ(cl->RankTools(kCtx, "q", {}, two), two);
}

// A daemon shutdown (the shared abort flag) and a caller's cancellation end
// calls in flight.
TEST(LLMWire, AbortEndsCallsInFlight) {
  FakeLLM fake;
  ASSERT_TRUE(fake.Ready());
  fake.Script({{"any", {{"delay_ms", 30000}}}});
  // Both clients below hold this one flag, so Abort on the second has to end the first one's call
  // as well.
  auto shared = std::make_shared<std::atomic<bool>>(false);
  LLMOptions o;
  o.Abort = shared;
  auto first = NewLLMClient(settings(fake), o);
  auto second = NewLLMClient(settings(fake), o);  // a later client sharing the flag
  // A flag of its own, so that cancelling this context touches only the call that was given it.
  LLMContext ctx{std::make_shared<std::atomic<bool>>(false)};

  // The futures are declared after the clients and the context that their lambdas use by
  // reference. A future from std::async waits in its destructor, so even an early return leaves no
  // call running on destroyed objects.
  auto a = std::async(std::launch::async, [&] { return first->ExpandQuery(kCtx, "q"); });
  auto b = std::async(std::launch::async, [&] { return second->AnalyzeTool(kCtx, "a.b", "c"); });
  // This client gets default options and so does not share the abort flag; only the context can
  // end its call early.
  auto c = std::async(std::launch::async,
                      [&] { return NewLLMClient(settings(fake))->UnderstandQuery(ctx, "q", {}); });
  // Without this wait the flags could be set before anything was sent, and the test would no
  // longer cover calls in flight.
  ASSERT_TRUE(testing::WaitFor([&] { return fake.Requests().size() == 3; }));
  const auto start = Clock::now();
  ctx.cancelled->store(true);
  second->Abort();
  auto ra = a.get();
  auto rb = b.get();
  auto rc = c.get();
  // curl runs the progress callback about once a second while no data moves, so the calls notice
  // the flags long before the service's 30 s are over.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(ra);
  ASSERT_FALSE(rb);
  ASSERT_FALSE(rc);
  EXPECT_EQ(ra.error().Text(), "LLM API error: request aborted");
  EXPECT_EQ(rb.error().Text(), "LLM API error: request aborted");
  EXPECT_EQ(rc.error().Text(), "LLM API error: request aborted");
}

TEST(LLMWire, RefusedConnectionIsAnAPIError) {
  config::LLMConfig c;
  // A loopback port where no service is expected to listen, so connecting fails at once and no
  // fake is needed.
  c.BaseURL = "http://127.0.0.1:1/v1";
  auto r = NewLLMClient(c)->ExpandQuery(kCtx, "q");
  ASSERT_FALSE(r);
  // Only the prefix is fixed; the text after it comes from curl.
  EXPECT_EQ(r.error().Text().rfind("LLM API error: ", 0), 0U) << r.error().Text();
}

}  // namespace
}  // namespace zorvel::search
