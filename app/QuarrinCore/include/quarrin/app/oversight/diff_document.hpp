#pragma once
// A unified diff as the diff approval card shows it: split into lines, each line rated (hunk
// header, file header, added, removed, context) and drawn with its hidden characters written out.
// Lines are kept as places in the one text, so a 1 MiB preview costs one pass and no copies; the
// view asks for the display text of the rows it paints.
//
// Lines end at each of U+000A..U+000D, U+0085, U+2028 and U+2029: "\r\n" gives an empty line
// between, a text ending in a line break a last empty line, an empty text one empty line.
// "+++" and "---" are file headers only before the first "@@" line: inside a hunk "--x" is a
// removed line "-x" and "++y" an added "+y".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarrin::app::oversight {

enum class DiffLineKind : std::uint8_t { HunkHeader, FileHeader, Added, Removed, Context };

class DiffDocument {
 public:
  static constexpr std::size_t kTabWidth = 8;

  DiffDocument() : DiffDocument(std::string()) {}
  explicit DiffDocument(std::string text);

  const std::string& text() const noexcept { return text_; }
  std::size_t line_count() const noexcept { return lines_.size(); }
  std::string_view raw_line(std::size_t row) const;
  DiffLineKind kind(std::size_t row) const { return lines_.at(row).kind; }
  // The line as drawn: hidden characters written out, tabs expanded; an empty line is one space
  // so that its row keeps a line's height.
  std::string display_line(std::size_t row) const;
  // The widest display line, in characters.
  std::size_t max_columns() const noexcept { return max_columns_; }

  // The row's number as drawn: right-aligned in four places ("   7"), wider when it needs to be.
  static std::string line_number(std::size_t row_index);

 private:
  struct Line {
    std::size_t begin;
    std::uint32_t length;
    DiffLineKind kind;
  };
  std::string text_;
  std::vector<Line> lines_;
  std::size_t max_columns_ = 1;
};

}  // namespace quarrin::app::oversight
