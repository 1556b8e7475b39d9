/*
 * Checks how parameter text is decoded: key matching, null and absent values, number ranges and
 * the exact error texts. Failures can arise at two stages, in Parse for text that is not an object
 * and in a getter for a field of the wrong type, and the tables cover both. Error texts are
 * compared whole because callers see them after "invalid params: ".
 */
#include "daemon/methods/method_params.h"

#include <gtest/gtest.h>

namespace zorvel::daemon {
namespace {

TEST(ParamsObjectTest, MatchesKeysExactlyFirstThenIgnoringCase) {
  // "SERVER" stands first in the text, yet the exact key "server" must win. "Verbose" is reached
  // through the fallback that ignores case, and "other" is not asked for and causes no error.
  auto p = ParamsObject::Parse(R"({"SERVER":"b","server":"a","Verbose":2,"other":1})", "PsParams");
  ASSERT_TRUE(p) << p.error().Text();
  std::string server;
  int64_t verbose = 0;
  ASSERT_TRUE(p->Get("server", &server));
  ASSERT_TRUE(p->Get("verbose", &verbose));
  EXPECT_EQ(server, "a");
  EXPECT_EQ(verbose, 2);
}

TEST(ParamsObjectTest, AbsentAndNullLeaveZeroValues) {
  for (const char* raw : {"null", "{}", R"({"servers":null,"lazy":null})"}) {
    auto p = ParamsObject::Parse(raw, "UpParams");
    ASSERT_TRUE(p) << raw;
    // The starting values differ from an empty list and false, so a getter that wrote a default
    // for an absent or null key would be caught.
    std::vector<std::string> servers{"keep"};
    bool lazy = true;
    ASSERT_TRUE(p->Get("servers", &servers));
    ASSERT_TRUE(p->Get("lazy", &lazy));
    EXPECT_EQ(servers, std::vector<std::string>{"keep"}) << raw;
    EXPECT_TRUE(lazy) << raw;
  }
}

TEST(ParamsObjectTest, RejectsWhatDoesNotDecode) {
  struct Case {
    const char* raw;
    const char* want;  // error text, or prefix when ending in '*'
  };
  // The first four rows fail in Parse and the rest in a getter. In the array row the text names
  // "string", because the element is at fault rather than the list.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"[1]", "cannot unmarshal array into value of type UpParams"},
      {R"("x")", "cannot unmarshal string into value of type UpParams"},
      {R"({"servers":"a"})", "cannot unmarshal string into field UpParams.servers of type []string"},
      {R"({"servers":[1]})", "cannot unmarshal number into field UpParams.servers of type string"},
      {R"({"lazy":"yes"})", "cannot unmarshal string into field UpParams.lazy of type bool"},
      {R"({"verbose":1.5})", "cannot unmarshal number into field UpParams.verbose of type int"},
  };
  for (const auto& c : cases) {
    // Gathers the failure of either stage, so one comparison serves all rows.
    Status st;
    auto p = ParamsObject::Parse(c.raw, "UpParams");
    if (!p) {
      st = Fail(p.error());
    } else {
      std::vector<std::string> servers;
      bool lazy = false;
      int64_t verbose = 0;
      st = p->Get("servers", &servers);
      if (st) st = p->Get("lazy", &lazy);
      if (st) st = p->Get("verbose", &verbose);
    }
    ASSERT_FALSE(st) << c.raw;
    EXPECT_EQ(st.error().Text(), c.want) << c.raw;
  }
}

// Numbers outside a field's range are refused rather than converted: a
// wrapped or undefined conversion would reach the search as some other
// number.
TEST(ParamsObjectTest, NumbersOutsideTheFieldRangeAreRefused) {
  struct Case {
    const char* raw;
    const char* want;  // error text, "" when it decodes
    int topK;
    float ratio;
  };
  // The two int errors come from different checks. 1e10 fits 64 bits and fails the 32-bit range,
  // so its text gives the number; 1e19 and 2.5 fail the 64-bit read before it, and the text says
  // "int" without a number. For the float, 3.4e38 lies just inside the range and -3.5e38 just
  // outside.
  const Case cases[] = {
      {R"({"top_k":3,"semantic_ratio":0.5})", "", 3, 0.5f},
      {R"({"top_k":1e2,"semantic_ratio":-1})", "", 100, -1.0f},
      {R"({"top_k":2147483647,"semantic_ratio":3.4e38})", "", 2147483647, 3.4e38f},
      {R"({"top_k":3000000000})",
       "cannot unmarshal number 3000000000 into field SearchParams.top_k of type int32", 0, 0},
      {R"({"top_k":1e10})",
       "cannot unmarshal number 10000000000 into field SearchParams.top_k of type int32", 0, 0},
      {R"({"top_k":-1e10})",
       "cannot unmarshal number -10000000000 into field SearchParams.top_k of type int32", 0, 0},
      {R"({"top_k":1e19})", "cannot unmarshal number into field SearchParams.top_k of type int", 0,
       0},
      {R"({"top_k":2.5})", "cannot unmarshal number into field SearchParams.top_k of type int", 0,
       0},
      {R"({"semantic_ratio":1e300})",
       "cannot unmarshal number 1e+300 into field SearchParams.semantic_ratio of type float32", 0,
       0},
      {R"({"semantic_ratio":-3.5e38})",
       "cannot unmarshal number -3.5e+38 into field SearchParams.semantic_ratio of type float32", 0,
       0},
  };
  for (const auto& c : cases) {
    auto p = ParamsObject::Parse(c.raw, "SearchParams");
    // Out-of-range numbers are still valid JSON, so Parse must succeed and the refusal has to come
    // from the getters.
    ASSERT_TRUE(p) << c.raw;
    int topK = 0;
    float ratio = 0;
    Status st = p->GetInt32("top_k", &topK);
    if (st) st = p->GetFloat32("semantic_ratio", &ratio);
    EXPECT_EQ(st ? "" : st.error().Text(), c.want) << c.raw;
    // Refused rows are judged by their text alone; the numbers in the table count for rows that
    // decode.
    if (!st) continue;
    EXPECT_EQ(topK, c.topK) << c.raw;
    EXPECT_EQ(ratio, c.ratio) << c.raw;
  }
}

TEST(ParamsObjectTest, MalformedJsonFails) {
  // The text breaks off after the colon. The wording belongs to the JSON parser, so the test asks
  // for some text without pinning it, then checks that InvalidParams puts its prefix in front and
  // leaves the rest unchanged.
  auto p = ParamsObject::Parse("{\"a\":", "UpParams");
  ASSERT_FALSE(p);
  EXPECT_FALSE(p.error().Text().empty());
  EXPECT_EQ(InvalidParams(p.error()).Text(), "invalid params: " + p.error().Text());
}

}  // namespace
}  // namespace zorvel::daemon
