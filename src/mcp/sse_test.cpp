/*
 * Checks that the reader gives the same events however the bytes are cut, and that a blank line
 * gives an event only once a data field has come.
 */
#include "mcp/sse.h"

#include <gtest/gtest.h>

namespace zorvel::mcp {
namespace {

// One reader takes all the chunks, so a line or event cut between two of them is completed from
// what it held.
std::vector<SSEEvent> FeedAll(const std::vector<std::string>& chunks) {
  SSEReader r;
  std::vector<SSEEvent> out;
  for (const auto& c : chunks) {
    for (auto& e : r.Feed(c)) out.push_back(std::move(e));
  }
  return out;
}

TEST(SSEReader, EventsSurviveAnySplitOfTheStream) {
  const std::string stream =
      ": keep-alive\r\n"
      "event: message\r\nid: 7\r\ndata: {\"a\":1}\r\n\r\n"
      "data: line one\ndata:line two\n\n"
      "event: other\ndata: x\n\n";
  // Every split point, including one between "\r" and "\n".
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    auto events = FeedAll({stream.substr(0, cut), stream.substr(cut)});
    ASSERT_EQ(events.size(), 3u) << "cut at " << cut;
    EXPECT_EQ(events[0].Event, "message");
    EXPECT_EQ(events[0].ID, "7");
    EXPECT_EQ(events[0].Data, "{\"a\":1}");
    // Empty because the blank line that ended the first event also reset its fields.
    EXPECT_EQ(events[1].Event, "");
    EXPECT_EQ(events[1].Data, "line one\nline two");
    EXPECT_EQ(events[2].Event, "other");
  }
}

TEST(SSEReader, IncompleteOrEmptyEventsAreNotGiven) {
  struct Case {
    const char* name;
    std::string stream;
    size_t events;
  };
  // In the last case the second "\r" is the blank line; ":c" must follow, since a final "\r" is
  // held back as a possible half of "\r\n".
  const Case cases[] = {
      {"no blank line yet", "data: x\n", 0},
      {"blank lines alone", "\n\n\r\n", 0},
      {"id without data", "id: 3\n\n", 0},
      {"lone CR ends lines", "data: x\r\r:c\n", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FeedAll({c.stream}).size(), c.events) << c.name;
  }
}

}  // namespace
}  // namespace zorvel::mcp
