#include "cmd/tabwriter.h"

#include "base/text.h"

namespace zorvel::cmd {

TabWriter& TabWriter::Write(std::string_view text) {
  for (char c : text) {
    if (c != '\n') {
      pending_.push_back(c);
      continue;
    }
    Line line;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= pending_.size(); ++i) {
      if (i == pending_.size() || pending_[i] == '\t') {
        std::string cell = pending_.substr(start, i - start);
        const std::size_t w = base::CodePointCount(cell);
        line.push_back(Cell{std::move(cell), w});
        start = i + 1;
      }
    }
    lines_.push_back(std::move(line));
    ends_with_newline_.push_back(true);
    pending_.clear();
  }
  return *this;
}

// Lays out lines [line0, line1) for the columns right of widths_: a column
// block is a run of lines that all have a tab-terminated cell in the
// column; each block is formatted recursively for the next column.
void TabWriter::format(std::size_t line0, std::size_t line1) {
  const std::size_t column = widths_.size();
  for (std::size_t i = line0; i < line1; ++i) {
    if (column + 1 >= lines_[i].size()) continue;
    writeLines(line0, i);
    line0 = i;
    std::size_t width = 0;
    for (; i < line1 && column + 1 < lines_[i].size(); ++i) {
      width = std::max(width, lines_[i][column].width + static_cast<std::size_t>(padding_));
    }
    widths_.push_back(width);
    format(line0, i);
    widths_.pop_back();
    line0 = i;
    --i;  // the loop's ++i must look at the line that ended the block
  }
  writeLines(line0, line1);
}

void TabWriter::writeLines(std::size_t line0, std::size_t line1) {
  for (std::size_t i = line0; i < line1; ++i) {
    const Line& line = lines_[i];
    for (std::size_t j = 0; j < line.size(); ++j) {
      out_ << line[j].text;
      if (j < widths_.size() && j + 1 < line.size()) {
        out_ << std::string(widths_[j] - line[j].width, ' ');
      }
    }
    if (ends_with_newline_[i]) out_ << '\n';
  }
}

void TabWriter::Flush() {
  if (!pending_.empty()) {
    Write("\n");
    ends_with_newline_.back() = false;
  }
  format(0, lines_.size());
  lines_.clear();
  ends_with_newline_.clear();
  out_.flush();
}

}  // namespace zorvel::cmd
