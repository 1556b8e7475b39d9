#include "mcp/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvel::mcp {
namespace {

std::string deep() {
  const int n = base::kMaxJSONDepth;  // one more than fits inside a message
  return std::string(n, '[') + std::string(n, ']');
}

// A decoded message as compact JSON, or what is known of invalid text:
// "<invalid id=ID>" for a possible response, "<dropped>" for none.
std::string decoded(std::string_view text) {
  auto got = DecodeServerMessage(text);
  if (got) return base::CompactJSON(*got);
  if (!got.error().MaybeResponse) return "<dropped>";
  return "<invalid id=" + base::CompactJSON(got.error().ID) + ">";
}

TEST(DecodeServerMessage, PassesMessagesAndRefusesDeepResponses) {
  const std::string refused =
      R"({"code":-32700,"message":"response refused: json: nesting depth exceeds )" +
      std::to_string(base::kMaxJSONDepth) + R"("})";
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"a":[1]}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"a":[1]}})"},
      {R"({"jsonrpc":"2.0","id":"x","result":)" + deep() + "}",
       R"({"jsonrpc":"2.0","id":"x","error":)" + refused + "}"},
      {R"({"jsonrpc":"2.0","id":2,"error":{"data":)" + deep() + "}}",
       R"({"jsonrpc":"2.0","id":2,"error":)" + refused + "}"},
      // Requests and notifications have nobody waiting: dropped.
      {R"({"jsonrpc":"2.0","id":3,"method":"ping","params":)" + deep() + "}", "<dropped>"},
      {R"({"jsonrpc":"2.0","method":"note","params":)" + deep() + "}", "<dropped>"},
      {R"([{"jsonrpc":"2.0","id":4,"result":)" + deep() + R"(},{"jsonrpc":"2.0","method":"n"}])",
       R"([{"jsonrpc":"2.0","id":4,"error":)" + refused + "}]"},
      // Too deep and broken as well: only the id is left to go by.
      {R"({"jsonrpc":"2.0","id":5,"result":)" + deep() + ",}", "<invalid id=5>"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.text), c.want) << c.text.substr(0, 60);
}

// What the JSON parser refuses in a string is taken as U+FFFD: bytes that
// are not UTF-8 (a Latin-1 file name) and escaped surrogates without their
// other half. Everything else stays as it was sent.
TEST(DecodeServerMessage, BrokenTextInStringsBecomesReplacementCharacters) {
  struct Case {
    std::string text;  // the "text" member of a result
    std::string want;  // its value after decoding, as UTF-8
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const std::vector<Case> cases = {
      {"caf\xe9 na\xefve.txt", "caf" + r + " na" + r + "ve.txt"},
      {"\xc3\xa9 stays", "\xc3\xa9 stays"},
      {"cut \xc3", "cut " + r},
      {"overlong \xc0\xaf", "overlong " + r + r},
      {"surrogate in UTF-8 \xed\xa0\x80", "surrogate in UTF-8 " + r + r + r},
      {"past U+10FFFF \xf4\x90\x80\x80", "past U+10FFFF " + r + r + r + r},
      {R"(lone high \ud800 here)", "lone high " + r + " here"},
      {R"(lone low \uDC00)", "lone low " + r},
      {R"(high then letter \ud800\u0041)", "high then letter " + r + "A"},
      {R"(two highs \ud800\ud800\udc00)", "two highs " + r + "\xF0\x90\x80\x80"},
      {R"(a pair \ud83d\ude00)", "a pair \xF0\x9F\x98\x80"},
      {R"(escaped backslash \\ud800)", R"(escaped backslash \ud800)"},
      {R"(quote \" then \ud800)", "quote \" then " + r},
  };
  for (const auto& c : cases) {
    const std::string text =
        R"({"jsonrpc":"2.0","id":1,"result":{"text":")" + c.text + R"("},"k\u00e9\ud800":1})";
    auto got = DecodeServerMessage(text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Why;
    EXPECT_EQ((*got)["result"]["text"], c.want) << c.text;
    EXPECT_TRUE(got->contains("k\xC3\xA9" + r)) << c.text;
  }
}

// Text that is no JSON: the id of the request it may answer, read as far
// as it goes, and the parser's reason without its tag.
TEST(DecodeServerMessage, InvalidTextGivesTheIdItCanStillShow) {
  struct Case {
    std::string text;
    std::string want;
    std::string why;  // empty: not checked
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"cut)",
       "<invalid id=7>",
       "parse error at line 1, column 72: syntax error while parsing value - invalid string: "
       "missing closing quote; last read: '\"cut'"},
      {R"({"jsonrpc":"2.0","id":8,"result":{"n":1e400}})", "<invalid id=8>",
       "number overflow parsing '1e400'"},
      {R"({"jsonrpc":"2.0","result":{"n":-1e400},"id":"s-9"})", R"(<invalid id="s-9">)", ""},
      {R"({"result":{"a":[{"id":1},"]}"]} , "id" : 10 , "x":garbage})", "<invalid id=10>", ""},
      {R"({"id":11 garbage)", "<invalid id=11>", ""},
      // No id to go by: it may answer any request.
      {"garbage", "<invalid id=null>",
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal; "
       "last read: 'g'"},
      {"starting up...", "<invalid id=null>", ""},
      {R"({"jsonrpc":"2.0","result":{}, oops)", "<invalid id=null>", ""},
      {R"({"jsonrpc":"2.0","id":null,"result":)", "<invalid id=null>", ""},
      {R"({"jsonrpc":"2.0","id":{"a":1},"result":)", "<invalid id=null>", ""},
      {R"({"jsonrpc":"2.0","id":1e400,"result":{}})", "<invalid id=null>", ""},
      {R"([{"jsonrpc":"2.0","id":12,"result":{}},)", "<invalid id=null>", ""},
      {R"({"jsonrpc":"2.0","id)", "<invalid id=null>", ""},
      // The server's own requests and notifications answer nothing of ours.
      {R"({"jsonrpc":"2.0","id":13,"method":"roots/list","params":{)", "<dropped>", ""},
      {R"({"method":"notifications/progress","params":{"n":1e999}})", "<dropped>", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decoded(c.text), c.want) << c.text;
    auto got = DecodeServerMessage(c.text);
    if (!got && !c.why.empty()) {
      EXPECT_EQ(got.error().Why, c.why) << c.text;
    }
  }
  // The reason stays short however long the text.
  auto long_cut = DecodeServerMessage(R"({"id":1,"result":")" + std::string(1 << 20, 'x'));
  ASSERT_FALSE(long_cut);
  EXPECT_LE(long_cut.error().Why.size(), 303u);
  EXPECT_EQ(long_cut.error().ID, 1);
}

TEST(BlankMessage, OnlyWhiteSpaceIsBlank) {
  EXPECT_TRUE(BlankMessage(""));
  EXPECT_TRUE(BlankMessage(" \t\r\n"));
  EXPECT_FALSE(BlankMessage(" x "));
}

}  // namespace
}  // namespace zorvel::mcp
