#include "ipc/framing.h"

#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/test_env.h"

namespace zorvel::ipc {
namespace {

// Splits a stream into its values with the scanner, the bytes arriving one
// at a time (chunk 1) or all at once (chunk 0); each value is the exact
// slice the scanner delimited.
std::vector<std::string> scanValues(const std::string& stream, std::size_t chunk) {
  std::vector<std::string> out;
  JsonScanner scanner;
  std::string seen;
  std::size_t fed = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    const auto outcome = scanner.Scan(seen);
    if (outcome == JsonScanner::Outcome::kInvalid) {
      out.push_back("<invalid>");
      return out;
    }
    if (outcome == JsonScanner::Outcome::kComplete) {
      out.push_back(seen.substr(scanner.Start(), scanner.End() - scanner.Start()));
      scanner.Reset(scanner.End());
      continue;
    }
    if (fed == stream.size()) {
      if (scanner.Finish(seen.size())) {
        out.push_back(seen.substr(scanner.Start()));
      } else if (scanner.Started()) {
        out.push_back("<cut>");
      }
      return out;
    }
    const std::size_t n = chunk == 0 ? stream.size() : std::min(chunk, stream.size() - fed);
    seen += stream.substr(fed, n);
    fed += n;
  }
  ADD_FAILURE() << "scanner did not finish";
  return out;
}

TEST(JsonScanner, FindsValueBoundariesHoweverTheBytesArrive) {
  struct Case {
    std::string stream;
    std::vector<std::string> values;
  };
  const std::vector<Case> cases = {
      {R"({"a":1}{"b":2})", {R"({"a":1})", R"({"b":2})"}},
      {" \n\t{\"a\":[1,{\"b\":[]}]}\r\n  [2] ", {R"({"a":[1,{"b":[]}]})", "[2]"}},
      // Brackets and quotes inside strings do not count; escapes do.
      {R"({"s":"}]\"{["}{"t":"\\"})", {R"({"s":"}]\"{["})", R"({"t":"\\"})"}},
      {R"("top \" level"[])", {R"("top \" level")", "[]"}},
      {"null{\"m\":1}", {"null", "{\"m\":1}"}},
      {"nulltruefalse", {"null", "true", "false"}},
      {"12 -3.5e2\n7", {"12", "-3.5e2", "7"}},  // the last number ends with the stream
      {"1[2]", {"1", "[2]"}},
      {"{\"a\":", {"<cut>"}},
      {"\"open", {"<cut>"}},
      {"   \n", {}},
      {"{}}", {"{}", "<invalid>"}},
      {",", {"<invalid>"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scanValues(c.stream, 1), c.values) << "byte by byte: " << c.stream;
    EXPECT_EQ(scanValues(c.stream, 0), c.values) << "at once: " << c.stream;
  }
}

// A pair of connected streams: the test writes raw bytes on one end and
// reads messages on the other.
struct StreamPair {
  StreamPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    testenv::SetReadTimeout(fds[0], 10);
    reader = std::make_unique<Connection>(std::make_unique<platform::LocalConnection>(fds[0]));
    writer = std::make_unique<platform::LocalConnection>(fds[1]);
  }
  std::unique_ptr<Connection> reader;
  std::unique_ptr<platform::LocalConnection> writer;
};

TEST(Connection, ReadsValuesUntilTheEndOfStream) {
  struct Case {
    std::string stream;
    std::vector<std::string> values;  // compact forms
    std::string end_error;
  };
  const std::vector<Case> cases = {
      {"{\"a\":1}\n{\"b\":[true,null]}", {R"({"a":1})", R"({"b":[true,null]})"}, "EOF"},
      {"null 42", {"null", "42"}, "EOF"},
      {"{\"a\":1} {\"b\":", {R"({"a":1})"}, "unexpected EOF"},
      {"[1] ]", {"[1]"}, "invalid character \"]\" looking for beginning of value"},
  };
  for (const auto& c : cases) {
    StreamPair p;
    ASSERT_TRUE(p.writer->Write(c.stream));
    p.writer->Shutdown();
    for (const auto& want : c.values) {
      auto v = p.reader->ReadValue();
      ASSERT_TRUE(v) << c.stream << ": " << v.error().Text();
      EXPECT_EQ(base::CompactJSON(*v), want);
    }
    auto end = p.reader->ReadValue();
    ASSERT_FALSE(end) << c.stream;
    EXPECT_EQ(end.error().Text(), c.end_error) << c.stream;
  }
}

TEST(Connection, ReadsAValueLargerThanManyReads) {
  StreamPair p;
  const std::string big(3 * 1024 * 1024, 'x');
  std::thread writer([&] {
    // Two values, the first much larger than any socket buffer.
    EXPECT_TRUE(p.writer->Write("[\"" + big + "\"]{\"after\":true}"));
  });
  auto first = p.reader->ReadValue();
  auto second = p.reader->ReadValue();
  writer.join();
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(first->is_array());
  EXPECT_EQ((*first)[0].get<std::string>().size(), big.size());
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(base::CompactJSON(*second), R"({"after":true})");
}

TEST(Connection, WritesOneLinePerMessage) {
  StreamPair p;
  ASSERT_TRUE(p.reader->WriteMessage(R"({"a":1})"));
  char buf[64];
  auto n = p.writer->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "{\"a\":1}\n");
}

}  // namespace
}  // namespace zorvel::ipc
