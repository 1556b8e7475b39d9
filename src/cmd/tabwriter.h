// The column writer of every table: elastic tabstops. Text is split into
// cells at tabs; the tab-terminated cells of consecutive lines form a
// column as wide as its widest cell (in code points) plus the padding;
// cells are left-aligned and padded with spaces; the last cell of a line is
// not padded. Nothing reaches the stream before Flush.
// Thread-safety: one writer per thread.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace zorvel::cmd {

class TabWriter {
 public:
  explicit TabWriter(std::ostream& out, int padding = 2) : out_(out), padding_(padding) {}

  TabWriter& Write(std::string_view text);
  TabWriter& operator<<(std::string_view text) { return Write(text); }
  // Formats everything written so far and writes it to the stream.
  void Flush();

 private:
  struct Cell {
    std::string text;
    std::size_t width = 0;  // code points
  };
  using Line = std::vector<Cell>;

  void format(std::size_t line0, std::size_t line1);
  void writeLines(std::size_t line0, std::size_t line1);

  std::ostream& out_;
  const int padding_;
  std::string pending_;  // text of the line not yet ended by '\n'
  std::vector<Line> lines_;
  std::vector<bool> ends_with_newline_;
  std::vector<std::size_t> widths_;
};

}  // namespace zorvel::cmd
