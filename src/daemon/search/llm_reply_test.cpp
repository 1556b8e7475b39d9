// Reading the model's content: the code fence and control characters.
#include "daemon/search/llm_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvel::search {
namespace {

TEST(StripCodeFence, ByteForByte) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"```json{\"a\":1}```", "{\"a\":1}"},
      {"```json\n{\"a\":1}\n```", "\n{\"a\":1}\n"},
      {"\n```json{\"a\":1}```", "\n```json{\"a\":1}"},  // opening fence not at byte 0
      {"```JSON{}```", "```JSON{}"},                    // another fence keeps it
      {"```{}```", "```{}"},
      {"```json", ""},  // 7 bytes: longer than 6
      {"```jso", "```jso"},
      {"```json```", ""},
      {"{}```", "{}"},
      {"```", ""},
      {"``", "``"},
      {"{} ```  ", "{} ```  "},  // trailing white space hides the fence
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StripCodeFence(c.in), c.want) << c.in;
}

TEST(StripControlChars, RemovesC0C1AndEscKeepsText) {
  EXPECT_EQ(StripControlChars("a\x1b[31mred\x1b[0m\tb\nc\x7f"), "a[31mred[0mbc");
  EXPECT_EQ(StripControlChars("x\xc2\x9b"
                              "1y"),
            "x1y");                                              // C1 CSI
  EXPECT_EQ(StripControlChars("é中\xc2\xa0z"), "é中\xc2\xa0z");  // U+00A0 is text
  EXPECT_EQ(StripControlChars("a\xff"
                              "b"),
            "a\xef\xbf\xbd"
            "b");
}

}  // namespace
}  // namespace zorvel::search
