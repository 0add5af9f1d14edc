// A unified diff split into rated lines.
#include "quarrin/app/oversight/diff_document.hpp"

#include <algorithm>
#include <cstdio>

#include "quarrin/app/oversight/visible_text.hpp"
#include "quarrin/base/text.hpp"

namespace quarrin::app::oversight {

namespace {

// The display form of one raw line; with `out` none, only its width in characters.
std::size_t display(std::string_view raw, std::string* out) {
  // Counts display columns as the text is walked, whether or not it is written out, so the width
  // measured by the constructor agrees with what display_line returns.
  std::size_t columns = 0;
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t start = at;
    std::size_t length = 0;
    const char32_t c = quarrin::text::decode_utf8_at(raw, at, length);
    at += length;
    if (c == '\t') {
      // Fills up to the next tab stop and not by a fixed amount: with a tab width of 4, a tab at
      // column 5 adds 3 spaces and ends at column 8.
      const std::size_t spaces = DiffDocument::kTabWidth - columns % DiffDocument::kTabWidth;
      if (out) out->append(spaces, ' ');
      columns += spaces;
    } else if (is_hidden_code_point(c)) {
      const std::string code = reveal_hidden(raw.substr(start, at - start));
      if (out) *out += code;
      columns += code.size();
    } else if (c == 0xFFFD && at - start == 1) {
      // U+FFFD decoded from a single byte marks invalid UTF-8, and the replacement character is
      // written in its place. A U+FFFD really present in the text takes three bytes and is copied
      // below.
      if (out) quarrin::text::append_utf8(*out, 0xFFFD);
      ++columns;
    } else {
      if (out) out->append(raw.substr(start, at - start));
      ++columns;
    }
  }
  // An empty line becomes one space, so each row has a width of at least 1.
  if (columns == 0) {
    if (out) *out = " ";
    columns = 1;
  }
  return columns;
}

}  // namespace

DiffDocument::DiffDocument(std::string text) : text_(std::move(text)) {
  // The view is taken of the member, not of the moved-from parameter. Lines keep offsets into
  // text_ rather than views, so raw_line can cut them out afresh.
  const std::string_view all = text_;
  bool in_hunks = false;
  auto add = [&](std::size_t begin, std::size_t end) {
    const std::string_view line = all.substr(begin, end - begin);
    DiffLineKind kind = DiffLineKind::Context;
    if (line.starts_with("@@")) {
      kind = DiffLineKind::HunkHeader;
      // Once a hunk has begun, "--- x" is a removed line whose text is "-- x", not a file header.
      in_hunks = true;
    } else if (!in_hunks && (line.starts_with("+++") || line.starts_with("---"))) {
      kind = DiffLineKind::FileHeader;
    } else if (line.starts_with('+')) {
      kind = DiffLineKind::Added;
    } else if (line.starts_with('-')) {
      kind = DiffLineKind::Removed;
    }
    lines_.push_back(Line{begin, static_cast<std::uint32_t>(line.size()), kind});
    max_columns_ = std::max(max_columns_, display(line, nullptr));
  };
  std::size_t begin = 0;
  for (std::size_t at = 0; at < all.size();) {
    // The result is the byte length of the break at this position, or 0 for none, so breaks of
    // more than one byte are skipped whole.
    if (const std::size_t n = text::line_break_at(all, at)) {
      add(begin, at);
      at += n;
      begin = at;
    } else {
      ++at;
    }
  }
  // Adds the rest after the last break, even if empty: "a\n" gives two lines and an empty text
  // gives one.
  add(begin, all.size());
}

std::string_view DiffDocument::raw_line(std::size_t row) const {
  // at() throws std::out_of_range for a row past the end.
  const Line& line = lines_.at(row);
  return std::string_view(text_).substr(line.begin, line.length);
}

std::string DiffDocument::display_line(std::size_t row) const {
  std::string out;
  display(raw_line(row), &out);
  return out;
}

std::string DiffDocument::line_number(std::size_t row_index) {
  char text[32];
  // Rows count from 0 and numbers from 1, padded to four places: row 0 gives "   1", and row 9999
  // gives "10000", one character wider.
  std::snprintf(text, sizeof text, "%4zu", row_index + 1);
  return text;
}

}  // namespace quarrin::app::oversight
