/*
 * Exercises the reader of method parameters: Parse takes raw JSON and the type name used in error
 * texts, and Get fills one variable per key. The tests cover how keys are matched, what missing
 * and null values do, and which text bad input yields.
 */
#include "daemon/method_params.h"

#include <gtest/gtest.h>

namespace zorvel::daemon {
namespace {

TEST(ParamsObjectTest, MatchesKeysExactlyFirstThenIgnoringCase) {
  // Both spellings of server are present and the inexact one comes first, so taking the first
  // match regardless of case would give "b"; Verbose has no exact twin and is found by ignoring
  // case.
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
    // Preset to values other than the defaults, to prove that Get succeeds without writing when
    // the key is absent or null.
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
  // The first four reject the whole text, the rest one field. A wrong container is reported
  // against []string, a wrong element against string.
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
    Status st;
    auto p = ParamsObject::Parse(c.raw, "UpParams");
    if (!p) {
      st = Fail(p.error());
    } else {
      std::vector<std::string> servers;
      bool lazy = false;
      int64_t verbose = 0;
      // A later key is read only while st is good, so the first failure is the one compared.
      st = p->Get("servers", &servers);
      if (st) st = p->Get("lazy", &lazy);
      if (st) st = p->Get("verbose", &verbose);
    }
    ASSERT_FALSE(st) << c.raw;
    EXPECT_EQ(st.error().Text(), c.want) << c.raw;
  }
}

TEST(ParamsObjectTest, MalformedJsonFails) {
  auto p = ParamsObject::Parse("{\"a\":", "UpParams");
  ASSERT_FALSE(p);
  EXPECT_FALSE(p.error().Text().empty());
  EXPECT_EQ(InvalidParams(p.error()).Text(), "invalid params: " + p.error().Text());
}

}  // namespace
}  // namespace zorvel::daemon
