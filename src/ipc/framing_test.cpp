#include "ipc/framing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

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

// Each input is fed one byte at a time: the scanner must ask for more up to
// the byte that proves the value can never be valid, and refuse exactly
// there, naming the reason.
TEST(JsonScanner, RefusesAHopelessValueAtTheFirstByteThatProvesIt) {
  struct Case {
    std::string input;
    std::size_t bad_at;  // index of the byte that must be refused
    std::string error;   // part of the error text
    int max_depth = base::kMaxJSONDepth;
  };
  const std::vector<Case> cases = {
      {"{oops\n", 1, "\"o\" looking for beginning of object key string"},
      {"[1,,", 3, "\",\" looking for beginning of value"},
      {"{\"a\" 1", 5, "\"1\" after object key"},
      {"tru_", 3, "in literal true"},
      {"}", 0, "looking for beginning of value"},
      {"  ]", 2, "looking for beginning of value"},
      {":", 0, "looking for beginning of value"},
      {"'a'", 0, "looking for beginning of value"},
      {"NaN", 0, "looking for beginning of value"},
      {"[1 2]", 3, "after array element"},
      {"[1}", 2, "after array element"},
      {"{\"a\":1]", 6, "after object key:value pair"},
      {"{\"a\":1 \"b\"", 7, "after object key:value pair"},
      {"{,", 1, "object key"},
      {"{1:2}", 1, "object key"},
      {"{\"a\":1,}", 7, "object key"},
      {"{\"a\":}", 5, "beginning of value"},
      {"[,", 1, "beginning of value"},
      {"[1,]", 3, "beginning of value"},
      {"[01]", 2, "after array element"},  // no leading zeros
      {"[+1]", 1, "beginning of value"},
      {"[.5]", 1, "beginning of value"},
      {"-a", 1, "in numeric literal"},
      {"1.e", 2, "after decimal point"},
      {"[1e+]", 4, "in exponent"},
      {"[nul1", 4, "in literal null"},
      {"[fals", 5, "<need more>"},
      {"\"a\x01", 2, "in string literal"},
      {"\"\\x", 2, "in string escape code"},
      {"\"\\u12G", 5, "hexadecimal character escape"},
      {"\"\\udc00", 6, "unpaired surrogate"},
      {"\"\\ud800x", 7, "unpaired surrogate"},
      {"\"\\ud800\\u0041", 12, "unpaired surrogate"},
      {"\"\\ud800\\ud800", 12, "unpaired surrogate"},
      {"\"\xC0\x80\"", 1, "invalid UTF-8"},          // overlong
      {"\"\xED\xA0\x80\"", 2, "invalid UTF-8"},      // a surrogate in UTF-8
      {"\"\xF4\x90\x80\x80\"", 2, "invalid UTF-8"},  // above U+10FFFF
      {"\"\xE2\x82\"", 3, "invalid UTF-8"},          // cut short
      {"\"\xFF", 1, "invalid UTF-8"},
      {"[[[[", 3, "json: nesting depth exceeds 3", 3},
      {"[{\"a\":[{", 7, "json: nesting depth exceeds 3", 3},
      {std::string(base::kMaxJSONDepth + 1, '['), base::kMaxJSONDepth,
       "nesting depth exceeds " + std::to_string(base::kMaxJSONDepth)},
  };
  for (const auto& c : cases) {
    JsonScanner scanner(c.max_depth);
    std::string seen;
    std::string got = "<need more>";
    std::size_t at = 0;
    for (; at < c.input.size(); ++at) {
      seen.push_back(c.input[at]);
      const auto outcome = scanner.Scan(seen);
      if (outcome == JsonScanner::Outcome::kComplete) {
        got = "<complete>";
        break;
      }
      if (outcome == JsonScanner::Outcome::kInvalid) {
        got = scanner.Error();
        break;
      }
    }
    EXPECT_THAT(got, ::testing::HasSubstr(c.error)) << c.input;
    if (c.error != "<need more>") {
      EXPECT_EQ(at, c.bad_at) << c.input;
    }
  }
}

// Every valid value, cut at every byte: the first part asks for more, the
// whole gives exactly the value, and the JSON parser agrees it is valid.
TEST(JsonScanner, ReadsValidValuesSplitAtEveryByte) {
  const std::vector<std::string> values = {
      R"({"a":[1,-2.5e+3,0.5E-7,true,false,null,{}],"b":{"c":"q\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00"}})",
      "\"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\"",
      "[[],[[]],{},[{}],{\"\":{\"\":[]}}]",
      "{ \"k\" : [ 1 , 2 ] , \"l\" :\n\"v\" }",
      "\"\"",
      "true",
      "null",
      std::string(base::kMaxJSONDepth, '[') + std::string(base::kMaxJSONDepth, ']'),
  };
  // Top-level numbers need the byte after them (or the end of the stream).
  const std::vector<std::string> numbers = {"0", "-0.0e-0", "12345", "1E+2", "-7"};
  struct Case {
    std::string stream;
    std::string value;
  };
  std::vector<Case> cases;
  for (const auto& v : values) cases.push_back({" \n" + v, v});
  for (const auto& n : numbers) cases.push_back({n + " ", n});
  for (const auto& c : cases) {
    for (std::size_t cut = 0; cut < c.stream.size(); ++cut) {
      JsonScanner scanner;
      ASSERT_EQ(scanner.Scan(std::string_view(c.stream).substr(0, cut)),
                JsonScanner::Outcome::kNeedMore)
          << c.stream << " cut at " << cut;
      ASSERT_EQ(scanner.Scan(c.stream), JsonScanner::Outcome::kComplete)
          << c.stream << " cut at " << cut << ": " << scanner.Error();
      ASSERT_EQ(c.stream.substr(scanner.Start(), scanner.End() - scanner.Start()), c.value);
    }
    EXPECT_TRUE(base::ParseJSON(c.value)) << c.value;
  }
  // A number alone in the stream ends with it.
  JsonScanner scanner;
  EXPECT_EQ(scanner.Scan("-1.5"), JsonScanner::Outcome::kNeedMore);
  EXPECT_TRUE(scanner.Finish(4));
  EXPECT_EQ(scanner.End(), 4u);
  for (const std::string cut : {"-", "1.", "1e", "1e+", "tru", "[1"}) {
    JsonScanner s;
    EXPECT_EQ(s.Scan(cut), JsonScanner::Outcome::kNeedMore) << cut;
    EXPECT_FALSE(s.Finish(cut.size())) << cut;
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

TEST(Connection, HopelessValueFailsWithoutWaitingForMoreBytes) {
  // The writer keeps its end open: a reader that waited for more would run
  // into the 10 s read time-out instead.
  for (const std::string bad : {"{oops\n", "[1,,", "{\"a\" 1", "tru_", "}"}) {
    StreamPair p;
    ASSERT_TRUE(p.writer->Write("{\"a\":1}" + bad));
    auto good = p.reader->ReadValue();
    ASSERT_TRUE(good) << bad << ": " << good.error().Text();
    auto end = p.reader->ReadValue();
    ASSERT_FALSE(end) << bad;
    EXPECT_THAT(end.error().Text(), ::testing::StartsWith("invalid character")) << bad;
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
