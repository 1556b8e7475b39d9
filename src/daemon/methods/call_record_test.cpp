#include "daemon/methods/call_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace zorvel::daemon {
namespace {

using base::Json;

Json parsed(const std::string& line) {
  EXPECT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  auto j = base::ParseJSON(line);
  EXPECT_TRUE(j) << line;
  return j ? *j : Json();
}

CallRecord record(CallCaller caller, CallRecord::OutcomeKind outcome, std::string error = "") {
  CallRecord r;
  r.At = std::chrono::system_clock::now();
  r.Took = std::chrono::microseconds(12345);
  r.Caller = std::move(caller);
  r.Tool = "fs.read_file";
  r.Outcome = outcome;
  r.ErrorText = std::move(error);
  return r;
}

TEST(CallRecordTest, LineNamesCallerToolAndOutcome) {
  struct Case {
    CallRecord r;
    Json want;  // every member but "time"
  };
  const Case cases[] = {
      {record(CallCaller::Cli(), CallRecord::kOk),
       {{"caller", "cli"}, {"tool", "fs.read_file"}, {"duration_ms", 12.345}, {"outcome", "ok"}}},
      {record(CallCaller::Rest(), CallRecord::kIsError),
       {{"caller", "rest"},
        {"tool", "fs.read_file"},
        {"duration_ms", 12.345},
        {"outcome", "isError"}}},
      // An "mcp" caller always names its profile ("" for none) and session.
      {record(CallCaller::Mcp("", "0123456789abcdef"), CallRecord::kError, "tool execution failed"),
       {{"caller", "mcp"},
        {"profile", ""},
        {"session", "01234567"},
        {"tool", "fs.read_file"},
        {"duration_ms", 12.345},
        {"outcome", "error"},
        {"error", "tool execution failed"}}},
      {record(CallCaller::Mcp("coding", "ab"), CallRecord::kOk),
       {{"caller", "mcp"},
        {"profile", "coding"},
        {"session", "ab"},
        {"tool", "fs.read_file"},
        {"duration_ms", 12.345},
        {"outcome", "ok"}}},
  };
  for (const auto& c : cases) {
    Json got = parsed(CallRecordLine(c.r, false));
    ASSERT_TRUE(got.is_object());
    auto at = base::ParseRFC3339(got.value("time", ""));
    ASSERT_TRUE(at) << got;
    EXPECT_LT(std::chrono::abs(*at - c.r.At), std::chrono::microseconds(1)) << got;
    got.erase("time");
    EXPECT_EQ(got, c.want);
  }
}

// Arguments and result appear only when asked for, and a payload past the
// bound is left out with its size.
TEST(CallRecordTest, PayloadOnlyWhenAsked) {
  const Json args = {{"path", "/etc/hosts"}};
  const Json result = {{"content", Json::array({{{"type", "text"}, {"text", "secret"}}})}};
  CallRecord r = record(CallCaller::Cli(), CallRecord::kOk);
  r.Arguments = &args;
  r.Result = &result;

  const std::string plain = CallRecordLine(r, false);
  EXPECT_EQ(plain.find("hosts"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("secret"), std::string::npos) << plain;

  Json with = parsed(CallRecordLine(r, true));
  EXPECT_EQ(with["arguments"], args);
  EXPECT_EQ(with["result"], result);

  const Json big = {{"text", std::string(kCallPayloadBytes, 'x')}};
  r.Arguments = &big;
  Json cut = parsed(CallRecordLine(r, true));
  EXPECT_FALSE(cut.contains("arguments")) << cut.dump().substr(0, 200);
  EXPECT_EQ(cut["arguments_omitted_bytes"], base::CompactJSON(big).size());
  EXPECT_EQ(cut["result"], result);
}

// Text a terminal would act on (escapes, controls, bidirectional
// overrides, zero-width characters) never appears raw: the line is
// printable ASCII and still reads back to the same text. The error text is
// cut to 200 bytes without splitting a character.
TEST(CallRecordTest, LineIsPrintableAsciiAndErrorIsCut) {
  const std::string hostile =
      "\x1b[31mred\x1b[0m \x07 \x7f \u202Eevil\u202C zero\u200Bwidth \u00e9 \U0001F600 ";
  std::string error = hostile;
  while (error.size() < 400) error += "\u00e9";  // two bytes each
  Json args = {{"note", hostile}};
  CallRecord r = record(CallCaller::Mcp(hostile, hostile), CallRecord::kError, error);
  r.Arguments = &args;

  const std::string line = CallRecordLine(r, true);
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    ASSERT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << int(c) << " at " << i << ": " << line;
  }
  Json got = parsed(line);
  const std::string text = got["error"].get<std::string>();
  EXPECT_LE(text.size(), kCallErrorBytes);
  EXPECT_GE(text.size(), kCallErrorBytes - 3);
  EXPECT_EQ(error.compare(0, text.size(), text), 0);
  EXPECT_EQ(got["arguments"]["note"], hostile);
  EXPECT_EQ(got["profile"], hostile);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Rotation: a line that would take a file past the limit goes to a new
// file; the old ones shift (.1 newest) and only Keep of them stay.
TEST(CallLogTest, RotatesKeepingTheNewestFiles) {
  testing::TempDir tmp;
  const std::string dir = tmp.Join("logs");  // made by the first append
  CallLog log({/*MaxBytes=*/100, /*Keep=*/2});
  const std::string path = dir + "/calls.jsonl";
  for (int i = 0; i < 10; ++i) {
    // 40 bytes a line: two to a file.
    const std::string line = fmt::format("{{\"n\":{},\"pad\":\"{}\"}}\n", i, std::string(23, 'x'));
    ASSERT_EQ(line.size(), 40u);
    ASSERT_TRUE(log.Append(dir, line));
  }
  auto lines = [&](const std::string& p) {
    std::vector<int> ns;
    std::istringstream in(slurp(p));
    for (std::string l; std::getline(in, l);) ns.push_back(parsed(l + "\n")["n"].get<int>());
    return ns;
  };
  EXPECT_EQ(lines(path), (std::vector<int>{8, 9}));
  EXPECT_EQ(lines(path + ".1"), (std::vector<int>{6, 7}));
  EXPECT_EQ(lines(path + ".2"), (std::vector<int>{4, 5}));
  EXPECT_NE(::access((path + ".3").c_str(), F_OK), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A file removed or replaced by someone else is not written blindly: the
// next line goes to the file now at the path.
TEST(CallLogTest, FollowsTheFileAtThePath) {
  testing::TempDir tmp;
  // Looked at before every line (by default, every quarter second).
  CallLog log({/*MaxBytes=*/10 << 20, /*Keep=*/3, /*Recheck=*/std::chrono::milliseconds(0)});
  const std::string path = tmp.Join("calls.jsonl");
  ASSERT_TRUE(log.Append(tmp.path(), "{\"n\":1}\n"));
  ASSERT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0);
  ASSERT_TRUE(log.Append(tmp.path(), "{\"n\":2}\n"));
  EXPECT_EQ(slurp(path), "{\"n\":2}\n");
  EXPECT_EQ(slurp(path + ".moved"), "{\"n\":1}\n");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_TRUE(log.Append(tmp.path(), "{\"n\":3}\n"));
  EXPECT_EQ(slurp(path), "{\"n\":3}\n");
}

// Calls end on many threads at once: every line lands whole, in exactly
// one file, while the files rotate under the writers.
TEST(CallLogConcurrency, LinesStayWholeAcrossRotations) {
  testing::TempDir tmp;
  CallLog log({/*MaxBytes=*/2000, /*Keep=*/50});
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string line =
            fmt::format("{{\"n\":{},\"pad\":\"{}\"}}\n", t * kLines + i, std::string(20, 'x'));
        EXPECT_TRUE(log.Append(tmp.path(), line));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int> seen;
  for (int k = 0; k <= 50; ++k) {
    const std::string p = tmp.Join(k == 0 ? "calls.jsonl" : fmt::format("calls.jsonl.{}", k));
    if (::access(p.c_str(), F_OK) != 0) continue;
    const std::string text = slurp(p);
    EXPECT_LE(text.size(), 2000u) << p;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      EXPECT_TRUE(seen.insert(parsed(l + "\n")["n"].get<int>()).second) << l;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace zorvel::daemon
