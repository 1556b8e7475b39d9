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

TEST(DecodeServerMessage, PassesMessagesSkipsTextAndRefusesDeepResponses) {
  const std::string refused =
      R"({"code":-32700,"message":"response refused: json: nesting depth exceeds )" +
      std::to_string(base::kMaxJSONDepth) + R"("})";
  struct Case {
    std::string text;
    std::string want;  // compact form, or "<skipped>"
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"a":[1]}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"a":[1]}})"},
      {"starting up...", "<skipped>"},
      {R"({"jsonrpc":"2.0","id":"x","result":)" + deep() + "}",
       R"({"jsonrpc":"2.0","id":"x","error":)" + refused + "}"},
      {R"({"jsonrpc":"2.0","id":2,"error":{"data":)" + deep() + "}}",
       R"({"jsonrpc":"2.0","id":2,"error":)" + refused + "}"},
      // Requests and notifications have nobody waiting: dropped.
      {R"({"jsonrpc":"2.0","id":3,"method":"ping","params":)" + deep() + "}", "<skipped>"},
      {R"({"jsonrpc":"2.0","method":"note","params":)" + deep() + "}", "<skipped>"},
      {R"([{"jsonrpc":"2.0","id":4,"result":)" + deep() + R"(},{"jsonrpc":"2.0","method":"n"}])",
       R"([{"jsonrpc":"2.0","id":4,"error":)" + refused + "}]"},
      // Too deep and broken as well: nothing to recover.
      {R"({"jsonrpc":"2.0","id":5,"result":)" + deep() + ",}", "<skipped>"},
  };
  for (const auto& c : cases) {
    auto got = DecodeServerMessage(c.text);
    EXPECT_EQ(got ? base::CompactJSON(*got) : "<skipped>", c.want) << c.text.substr(0, 60);
  }
}

}  // namespace
}  // namespace zorvel::mcp
