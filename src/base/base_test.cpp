/*
 * Pins the exact text that the duration, JSON, string and time helpers produce, so a changed
 * digit, escape or error message fails a test. Formatters and parsers are checked against tables
 * first and then against each other, by feeding one's output to the other. The JSON parser is also
 * compared with nlohmann's own, and the depth tests share one generator of nested input. The tests
 * hold no common state except the process time zone, which the time test sets and leaves at UTC.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace zorvel::base {
namespace {

using std::chrono::nanoseconds;

TEST(DurationTest, FormatTable) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {30'000'000'000, "30s"},
      {300'000'000'000, "5m0s"},
      {3600'000'000'000, "1h0m0s"},
      {90'500'000'000, "1m30.5s"},
      {500'000'000, "500ms"},
      {1500, "1.5µs"},
      {999, "999ns"},
      {1'000'000, "1ms"},
      {86400'000'000'000, "24h0m0s"},
      {-90'000'000'000, "-1m30s"},
      {3661'000'000'001, "1h1m1.000000001s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  // The INT64_MIN row matters because its magnitude does not fit in int64_t, so a formatter that
  // simply negated the count would overflow.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
  }
}

// A bare "0" is accepted without a unit, while "45" is not. The error text quotes the whole input,
// and an unknown unit is named as well. "9999999999h" is well-formed but comes to about 3.6e22 ns,
// beyond the int64_t limit of about 9.2e18, and is reported as invalid.
TEST(DurationTest, ParseTable) {
  struct Case {
    const char* text;
    int64_t ns;
  } good[] = {
      {"0", 0},
      {"30s", 30'000'000'000},
      {"1.5h", 5400'000'000'000},
      {"2h45m", 9900'000'000'000},
      {"500ms", 500'000'000},
      {"2us", 2000},
      {"1.5µs", 1500},
      {"-1m", -60'000'000'000},
      {"+5s", 5'000'000'000},
      {".5s", 500'000'000},
      {"1m30.5s", 90'500'000'000},
      {"10ns", 10},
  };
  for (const auto& c : good) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().Text();
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
  struct Bad {
    const char* text;
    const char* err;
  } bad[] = {
      {"45", "missing unit in duration \"45\""},
      {"", "invalid duration \"\""},
      {"5x", "unknown unit \"x\" in duration \"5x\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {"9999999999h", "invalid duration \"9999999999h\""},
  };
  for (const auto& c : bad) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().Text(), c.err);
  }
}

// The last value formats with a sign and a nine-digit fraction, "-7.000000001s", so a parser that
// went through a double carelessly or lost the sign would miss by a nanosecond or more.
TEST(DurationTest, RoundTripsItsOwnText) {
  for (int64_t ns :
       {int64_t{1}, int64_t{1234567}, int64_t{90'500'000'000}, int64_t{-7'000'000'001}}) {
    auto d = ParseDuration(FormatDuration(nanoseconds(ns)));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->count(), ns);
  }
}

TEST(JsonTest, EncodingRules) {
  Json record;
  record["z"] = "<b>&</b>";
  record["a"] = 3.0;
  // Widening 0.8f to double gives 0.800000011920929, so the shorter "0.8" expected below depends
  // on Float32Value.
  record["score"] = Float32Value(0.8f);
  record["tiny"] = 1e-7;
  record["big"] = 1e21;
  record["n"] = -12;
  // U+2028 is valid UTF-8 yet is written as an escape, whereas the lone byte 0xff is not valid and
  // turns into U+FFFD.
  record["ctl"] = std::string("a\x01\n\"\\") + "\xe2\x80\xa8" + "\xff";
  record["empty_obj"] = Json::object();
  record["empty_arr"] = Json::array();
  EXPECT_EQ(CompactJSON(record),
            R"({"z":"\u003cb\u003e\u0026\u003c/b\u003e","a":3,"score":0.8,"tiny":1e-7,"big":1e+21,)"
            R"("n":-12,"ctl":"a\u0001\n\"\\\u2028\ufffd","empty_obj":{},"empty_arr":[]})");
}

// By default members keep insertion order, "b" before "a". With sort_keys the order changes inside
// nested objects too, so "x" moves ahead of "y".
TEST(JsonTest, IndentAndSortedKeys) {
  Json v;
  v["b"] = Json::array({1, 2.5});
  v["a"] = {{"y", true}, {"x", nullptr}};
  EXPECT_EQ(IndentJSON(v),
            "{\n  \"b\": [\n    1,\n    2.5\n  ],\n  \"a\": {\n    \"y\": true,\n    \"x\": null\n "
            " }\n}");
  EXPECT_EQ(IndentJSON(v, /*sort_keys=*/true),
            "{\n  \"a\": {\n    \"x\": null,\n    \"y\": true\n  },\n  \"b\": [\n    1,\n    2.5\n "
            " ]\n}");
}

TEST(JsonTest, NonFiniteFailsStrictEncoding) {
  Json v = {{"x", std::nan("")}};
  EXPECT_FALSE(EncodeJSON(v));
  EXPECT_EQ(CompactJSON(v), R"({"x":null})");
  EXPECT_FALSE(ParseJSON("{\"a\":"));
  EXPECT_EQ(ParseJSON(" [1, 2] ")->size(), 2u);
}

// The parser reads values as nlohmann's own parser does, kind of number
// included, and refuses what it refuses.
TEST(JsonTest, ParsingAgreesWithTheReferenceParser) {
  // The two strings with an embedded NUL are given explicit lengths; built from a plain literal,
  // the first would end at the NUL and become the valid text "1".
  const std::vector<std::string> cases = {
      "0", "-0", "-1", "7", "18446744073709551615", "18446744073709551616",
      "-9223372036854775808", "123456789012345678901234567890", "1.5", "1.0", "1E2", "-1.0e-5",
      "0.1", "5e-324", "2.2250738585072014e-308", "1.7976931348623157e308", "true", "null", R"("a\/b\u00e9\ud83d\ude00")",
      R"({"a":1,"a":2,"b":[{},[]]})", R"( {"x" : [1, "two", null]} )", "\"\xc3\xa9\"",
      // Refused: cut off, trailing text, a lone surrogate, bad UTF-8, empty.
      "[1,2", "1 2", R"("\ud800")", R"("\udc00")", R"(["\ud800x"])", "\"\xff\"",
      "\"\xed\xa0\x80\"", "", "tru", "1e400",
      // UTF-8 after runs of ASCII: well-formed, cut short, overlong, past U+10FFFF.
      "\"abcdefghij\xf0\x9f\x98\x80\xc3\xa9xyz\"", "\"abcdefghij\xc3\"", "\"abcdefghi\xe2\x82\"",
      "\"abcdefghij\xc0\xaf\"", "\"abcdefghij\xe0\x80\x80\"", "\"abcdefghij\xf4\x90\x80\x80\"", std::string("1\0 2", 4), std::string("\"a\0b\"", 5)};
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    // Stays empty when the reference parser throws, which is how a refusal is recorded and then
    // compared with ParseJSON's.
    std::optional<Json> want;
    try {
      want = Json::parse(text);
    } catch (const std::exception&) {
    }
    auto got = ParseJSON(text);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) continue;
    EXPECT_EQ(*got, *want);
    // Equality alone is too weak here, since nlohmann compares numbers across kinds and 1 equals
    // 1.0.
    EXPECT_EQ(got->type(), want->type());
  }
}

// Long plain runs with every escape at their edges come back as they went.
TEST(JsonTest, StringsRoundTrip) {
  const std::string run(5000, 'x');
  const std::vector<std::string> pieces = {"\"", "\\", "\n", "\x01", "<", "&", "\xc3\xa9",
                                           "\xe2\x80\xa8", "\xf0\x9f\x98\x80", ""};
  for (const auto& p : pieces) {
    // Puts the piece at the start, at the end and twice in a row between the runs, so switching
    // between plain copying and escaping is exercised in both directions. The empty piece leaves
    // 10000 plain characters.
    const std::string s = p + run + p + p + run + p;
    auto back = ParseJSON(CompactJSON(Json(s)));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get<std::string>(), s) << "piece " << Json(p).dump();
  }
  // Invalid UTF-8 amid plain bytes becomes U+FFFD, the rest unchanged.
  EXPECT_EQ(CompactJSON(Json("ab\xff" + run)), "\"ab\\ufffd" + run + "\"");
}

// Arrays, objects and a mix, each as deep as allowed and one level deeper.
std::string nested(int depth, int kind) {
  // Kind 0 gives arrays, 1 objects, and 2 alternates them starting with an array.
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    const bool obj = kind == 1 || (kind == 2 && i % 2 == 1);
    open += obj ? "{\"k\":" : "[";
    close += obj ? "}" : "]";
  }
  // Closers were collected outermost first, so they are reversed; this works because each is a
  // single character. For example, nested(2, 2) collects "]}" and returns [{"k":7}]. The scalar 7
  // adds no level to the depth.
  return open + "7" + std::string(close.rbegin(), close.rend());
}

TEST(JsonTest, ParsingRefusesNestingBeyondTheLimit) {
  const std::string too_deep = "json: nesting depth exceeds " + std::to_string(kMaxJSONDepth);
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    auto ok = ParseJSON(nested(kMaxJSONDepth, kind));
    ASSERT_TRUE(ok) << ok.error().Text();
    // The deepest value round-trips through the encoder unchanged.
    EXPECT_EQ(CompactJSON(*ok), nested(kMaxJSONDepth, kind));
    for (int depth : {kMaxJSONDepth + 1, 100000}) {
      auto bad = ParseJSON(nested(depth, kind));
      ASSERT_FALSE(bad) << depth;
      EXPECT_EQ(bad.error().Text(), too_deep);
    }
  }
  // Syntax errors keep the parser's own text; a smaller bound is honoured.
  EXPECT_NE(ParseJSON("[[1,]]").error().Text().find("syntax error"), std::string::npos);
  // Two arrays fit a bound of 2 exactly; the third one in the next check exceeds it.
  EXPECT_TRUE(ParseJSON("[[1]]", 2));
  EXPECT_EQ(ParseJSON("[[[1]]]", 2).error().Text(), "json: nesting depth exceeds 2");
}

TEST(JsonTest, TruncatedParseKeepsTheShallowPart) {
  // Starts as true so that the check below proves the parser clears the flag when nothing was cut.
  bool truncated = true;
  auto whole = ParseJSONTruncated(R"({"id":3,"result":[[1]]})", &truncated, 3);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(truncated);
  EXPECT_EQ(CompactJSON(*whole), R"({"id":3,"result":[[1]]})");
  // With a bound of 2, the outer object is level 1 and the "result" array level 2. The inner array
  // would be level 3, so it is dropped from its parent and only 2 remains. A member that is too
  // deep, such as "y", keeps its key and becomes null instead. Parsing carries on after a cut, so
  // "after" survives.
  auto cut = ParseJSONTruncated(R"({"id":3,"result":[[1,{"a":[]}],2],"x":{"y":[]},"after":[true]})",
                                &truncated, 2);
  ASSERT_TRUE(cut) << cut.error().Text();
  EXPECT_TRUE(truncated);
  EXPECT_EQ(CompactJSON(*cut), R"({"id":3,"result":[2],"x":{"y":null},"after":[true]})");
  auto deep = ParseJSONTruncated(R"({"id":4,"result":)" + nested(100000, 2) + "}", &truncated);
  ASSERT_TRUE(deep);
  EXPECT_TRUE(truncated);
  EXPECT_EQ((*deep)["id"], 4);
  // Text below the bound is still checked for syntax: the stray comma sits at level 3 and fails
  // the parse even though that part would be cut.
  EXPECT_FALSE(ParseJSONTruncated("[[[1,]]]", &truncated, 1));
}

TEST(JsonTest, EncodingRefusesValuesBuiltFarTooDeep) {
  // Built in code, not parsed: the encoder has its own, larger bound.
  Json ok = 1;
  // Wraps the number in exactly twice kMaxJSONDepth arrays, the deepest value the encoder accepts;
  // one more array below tips it over.
  for (int i = 0; i < 2 * kMaxJSONDepth; ++i) ok = Json::array({std::move(ok)});
  EXPECT_TRUE(EncodeJSON(ok));
  Json bad = Json::array({std::move(ok)});
  EXPECT_FALSE(EncodeJSON(bad));
  // Unlike EncodeJSON, this call does not fail but writes null in place of the part that is too
  // deep, so the innermost 1 must be gone.
  const std::string compact = CompactJSON(bad);
  EXPECT_NE(compact.find("[null]"), std::string::npos);
  EXPECT_EQ(compact.find('1'), std::string::npos);
}

TEST(TextTest, QuoteAndUtf8Cut) {
  EXPECT_EQ(Quote("a\"b\\c\n\t\x01"), R"("a\"b\\c\n\t\x01")");
  EXPECT_EQ(Quote("héllo"), "\"héllo\"");
  EXPECT_EQ(Quote("\xff"), R"("\xff")");
  // The literal is split because a hex escape takes as many hex digits as follow, and "\xa9cd"
  // would be read as one oversized character.
  const std::string s =
      "ab\xc3\xa9"
      "cd";  // "abécd"
  // The é occupies bytes 2 and 3, so a cut at 3 would halve it and backs up to 2, while a cut at 4
  // falls just after it.
  EXPECT_EQ(Utf8PrefixLen(s, 3), 2u);
  EXPECT_EQ(Utf8PrefixLen(s, 4), 4u);
  EXPECT_EQ(CodePointCount(s), 5u);
  EXPECT_TRUE(EqualFold("Command", "COMMAND"));
}

TEST(TimeTest, RFC3339RoundTripAndZero) {
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  auto t = ParseRFC3339("2026-12-15T05:11:23.120000000Z");
  ASSERT_TRUE(t);
  // Output is in the local zone: 05:11:23 plus 5:30 gives 10:41:23, and the trailing zeros of the
  // fraction are dropped.
  EXPECT_EQ(FormatRFC3339Nano(*t), "2026-12-15T10:41:23.12+05:30");
  auto back = ParseRFC3339(FormatRFC3339Nano(*t));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *t);
  // The zero time is written in UTC even though the local zone is still +05:30 at this point.
  EXPECT_EQ(FormatRFC3339Nano(kZeroTime), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(IsZeroTime(*ParseRFC3339("0001-01-01T00:00:00Z")));
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The same instant now prints with "Z", so the formatter follows the zone change made after the
  // value was parsed.
  EXPECT_EQ(FormatRFC3339Nano(*t), "2026-12-15T05:11:23.12Z");
  EXPECT_FALSE(ParseRFC3339("2026-12-15 05:11:23"));
}

}  // namespace
}  // namespace zorvel::base
