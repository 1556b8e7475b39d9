/*
 * Checks the column layout by comparing the exact text a TabWriter puts into a string stream,
 * spaces included, and checks that the stream stays empty until Flush.
 */
#include "cmd/tabwriter.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zorvel::cmd {
namespace {

TEST(TabWriterTest, ElasticColumns) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  // In the first case "aaa" makes column one 3 + 2 = 5 wide, so "a" is followed by four spaces;
  // "bb" makes column two 4 wide.
  const Case cases[] = {
      {"widest cell plus two", "a\tb\tc\naaa\tbb\tc\n", "a    b   c\naaa  bb  c\n"},
      {"width in code points", "é\tx\nab\ty\n", "é   x\nab  y\n"},
      {"line without tab ends the block", "a\tb\nlonger-line\nccc\td\n", "a  b\nlonger-line\nccc  d\n"},
      {"fewer cells end only the deeper column", "a\tb\tc\naa\tb\nx\tyyyy\tz\n",
       "a   b  c\naa  b\nx   yyyy  z\n"},
      {"empty cell is padded", "\tx\nab\ty\n", "    x\nab  y\n"},
      {"unterminated last line", "a\tb", "a  b"},
      {"last cell never padded", "k:\tv\nlonger:\tw\n", "k:       v\nlonger:  w\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    TabWriter w(out);
    w << c.in;
    EXPECT_EQ(out.str(), "") << c.name << ": nothing before Flush";
    w.Flush();
    EXPECT_EQ(out.str(), c.want) << c.name;
  }
}

TEST(TabWriterTest, WritesMayComeInPieces) {
  std::ostringstream out;
  TabWriter w(out);
  // Only tabs and newlines end a cell, not the borders between writes. "a-long-name" has 11
  // characters, so the column is 13 wide and "NAME" gets nine spaces.
  w << "NAME\t" << "STATE\n" << "a-long-name\t" << "running\n";
  w.Flush();
  EXPECT_EQ(out.str(), "NAME         STATE\na-long-name  running\n");
}

}  // namespace
}  // namespace zorvel::cmd
