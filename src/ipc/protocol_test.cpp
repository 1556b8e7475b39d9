/*
 * Checks the JSON-RPC encoder and decoder on their own, with no socket involved. Encoded records
 * are compared as exact text, so key order, omitted members and escaping all count. Decoding
 * starts from parsed JSON, and the cases cover both what is accepted and what is refused.
 */
#include "ipc/protocol.h"

#include <gtest/gtest.h>

namespace zorvel::ipc {
namespace {

// Dereferences the parse result unchecked, so the text given must be valid JSON.
base::Json parse(const std::string& text) { return *base::ParseJSON(text); }

TEST(Protocol, EncodesRecordsInKeyOrder) {
  Request req{"2.0", "exec", std::nullopt, 1};
  EXPECT_EQ(EncodeRequest(req), R"({"jsonrpc":"2.0","method":"exec","id":1})");
  // Params are JSON text already and go out as they stand, while the error message below is a
  // plain string that the encoder quotes and escapes.
  req.params = R"({"tool":"a\u003cb"})";
  EXPECT_EQ(EncodeRequest(req),
            R"({"jsonrpc":"2.0","method":"exec","params":{"tool":"a\u003cb"},"id":1})");

  Response resp;
  resp.id = "x";
  EXPECT_EQ(EncodeResponse(resp), R"({"jsonrpc":"2.0","id":"x"})");
  resp.result = "[1]";
  resp.error = RPCError{-32000, "bad <thing>", std::nullopt};
  EXPECT_EQ(EncodeResponse(resp),
            R"({"jsonrpc":"2.0","result":[1],"error":{"code":-32000,)"
            R"("message":"bad \u003cthing\u003e"},"id":"x"})");
}

TEST(Protocol, DecodesRequestsOrRefusesWhatDoesNotFit) {
  struct Case {
    std::string msg;
    bool ok;
    std::string method;
    std::optional<std::string> params;
    std::string id;  // compact
  };
  // Absent params decode to nullopt but null params to the text "null", whereas a null method
  // reads as empty. Version "1.0" passes; a version of the wrong type does not.
  const std::vector<Case> cases = {
      {"null", true, "", std::nullopt, "null"},
      {R"({"method":"ps"})", true, "ps", std::nullopt, "null"},
      {R"({"method":"ps","params":{},"id":"7"})", true, "ps", "{}", "\"7\""},
      {R"({"method":null,"params":null,"id":[1]})", true, "", "null", "[1]"},
      {R"({"jsonrpc":"1.0","method":"up","params":[1,2],"id":3})", true, "up", "[1,2]", "3"},
      {R"({"method":5})", false, "", std::nullopt, ""},
      {R"({"jsonrpc":true,"method":"ps"})", false, "", std::nullopt, ""},
      {"[1,2]", false, "", std::nullopt, ""},
      {R"("ps")", false, "", std::nullopt, ""},
      {"42", false, "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto req = DecodeRequest(parse(c.msg));
    ASSERT_EQ(req.has_value(), c.ok) << c.msg;
    if (!c.ok) continue;
    EXPECT_EQ(req->method, c.method) << c.msg;
    EXPECT_EQ(req->params, c.params) << c.msg;
    EXPECT_EQ(base::CompactJSON(req->id), c.id) << c.msg;
  }
}

TEST(Protocol, DecodesResponses) {
  auto both = DecodeResponse(parse(
      R"({"jsonrpc":"2.0","result":{"a":1},"error":{"code":-32601,"message":"Method not found"},"id":9})"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->result, R"({"a":1})");
  ASSERT_TRUE(both->error);
  EXPECT_EQ(both->error->code, -32601);
  EXPECT_EQ(both->error->message, "Method not found");

  // A null error counts as no error, but a null result is kept as the text "null".
  auto null_error = DecodeResponse(parse(R"({"result":null,"error":null})"));
  ASSERT_TRUE(null_error);
  EXPECT_FALSE(null_error->error);
  EXPECT_EQ(null_error->result, "null");

  for (const char* bad : {R"({"error":"boom"})", R"({"error":{"code":"1"}})",
                          R"({"error":{"code":1.5}})", "[]"}) {
    EXPECT_FALSE(DecodeResponse(parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace zorvel::ipc
