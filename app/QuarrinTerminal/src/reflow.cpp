// Resize. The primary screen and its scrollback are rewrapped at the new width, keeping the
// cursor on the same character; the alternate screen (whose program redraws it) is cut or
// padded.
#include "impl.hpp"

namespace quarrin::term {
namespace {

struct Logical {
  std::vector<Cell> cells;
};

void trim(std::vector<Cell>& cells) {
  while (!cells.empty() && cells.back().blank()) cells.pop_back();
}

// Copies the top left corner that both sizes share into a fresh grid. Rows and columns beyond it
// are gone, and wrap flags are not carried over.
void clip_grid(Grid& g, int rows, int cols) {
  Grid n;
  n.init(rows, cols);
  for (int r = 0; r < std::min(rows, g.rows); ++r) {
    const Cell* src = g.row(r);
    Cell* dst = n.row(r);
    const int w = std::min(cols, g.cols);
    std::copy(src, src + w, dst);
    // A double-width character cut in half leaves a blank.
    if (w > 0 && dst[w - 1].wide()) dst[w - 1] = Cell{};
  }
  g = std::move(n);
}

}  // namespace

// Joins history and primary rows into logical lines, cuts those at the new width, then deals the
// rows out to a rebuilt history and grid. The cursor travels as an offset into its logical line,
// which does not depend on the width.
void Terminal::Impl::resize(int rows, int cols) {
  rows = std::max(1, rows);
  cols = std::max(1, cols);
  if (rows == grid->rows && cols == grid->cols) return;
  // Rewrapping renumbers rows, so an old selection or scroll offset would point at other text.
  selecting = false;
  viewport_offset = 0;
  const bool alt = screen == &alternate;
  // While the alternate screen is active, x and y belong to it and the primary's cursor is the
  // saved one.
  int cx = alt ? primary.saved.x : x;
  int cy = alt ? primary.saved.y : y;
  Grid& g = primary.grid;
  cx = std::clamp(cx, 0, g.cols - 1);
  cy = std::clamp(cy, 0, g.rows - 1);

  // The primary's text as logical lines: the rows of each wrapped line joined.
  std::vector<Logical> lines;
  lines.reserve(history.size() + static_cast<std::size_t>(g.rows));
  bool joining = false;
  // joining holds the previous row's wrap flag, so it is set last. A padding cell is filler where
  // a wide character did not fit and must not end up inside the joined text.
  auto add_row = [&](const Cell* cells, int len, bool wrapped) {
    if (wrapped && len > 0 && (cells[len - 1].attrs & attr::kPadding)) --len;
    if (!joining) lines.emplace_back();
    auto& l = lines.back().cells;
    l.insert(l.end(), cells, cells + len);
    joining = wrapped;
  };
  for (std::size_t i = 0; i < history.size(); ++i) {
    const HistoryLine& h = history.at(i);
    add_row(h.cells.data(), static_cast<int>(h.cells.size()), h.wrapped);
  }
  // Blank rows below both the cursor and the last text are left out; as empty lines they would
  // push text into history.
  int last = cy;
  for (int r = g.rows - 1; r > cy; --r) {
    const Cell* row = g.row(r);
    if (std::any_of(row, row + g.cols, [](const Cell& c) { return !c.blank(); })) {
      last = r;
      break;
    }
  }
  std::size_t cursor_line = 0, cursor_offset = 0;
  for (int r = 0; r <= last; ++r) {
    if (r == cy) {
      // Taken before add_row appends the row. With 10 columns, column 4 of a line's third full row
      // gives offset 20 + 4 = 24.
      cursor_line = joining ? lines.size() - 1 : lines.size();
      cursor_offset = (joining ? lines.back().cells.size() : 0) + static_cast<std::size_t>(cx);
    }
    add_row(g.row(r), g.cols, r < last && g.row_wrapped(r));
  }

  // Rewrap at the new width.
  struct Row {
    std::size_t line, begin, end;
    bool wrapped;
  };
  std::vector<Row> out;
  std::size_t new_cy = 0, new_cx = 0;
  for (std::size_t li = 0; li < lines.size(); ++li) {
    auto& cells = lines[li].cells;
    // The cursor's cell must exist: 2 cells of text with the cursor at offset 4 are trimmed to 2,
    // then grown to 5.
    if (li != cursor_line || cells.size() > cursor_offset + 1) trim(cells);
    if (li == cursor_line && cells.size() < cursor_offset + 1) cells.resize(cursor_offset + 1);
    std::size_t pos = 0;
    // Runs at least once, so an empty line still takes a row. The n > 1 test keeps the loop
    // advancing when there is one column.
    do {
      std::size_t n = std::min(cells.size() - pos, static_cast<std::size_t>(cols));
      // A double-width character that would be cut goes to the next row whole.
      if (n == static_cast<std::size_t>(cols) && n > 1 && cells[pos + n - 1].wide()) --n;
      if (li == cursor_line && cursor_offset >= pos && (cursor_offset < pos + n || pos + n == cells.size())) {
        new_cy = out.size();
        new_cx = std::min(cursor_offset - pos, static_cast<std::size_t>(cols - 1));
      }
      out.push_back({li, pos, pos + n, pos + n < cells.size()});
      pos += n;
    } while (pos < cells.size());
  }

  Cell padding;
  padding.attrs = attr::kPadding;
  // The screen shows the last rows, the cursor's row among them; the rows above go to history.
  std::size_t top_row = out.size() > static_cast<std::size_t>(rows) ? out.size() - static_cast<std::size_t>(rows) : 0;
  // With 30 rows for a screen of 24, six go to history; with the cursor on row 2, just two do, so
  // new_cy - top_row cannot go negative.
  top_row = std::min(top_row, new_cy);
  const std::int64_t evicted = history.evicted();
  history = History(history.capacity());
  history.set_evicted(evicted);
  for (std::size_t i = 0; i < top_row; ++i) {
    const Row& r = out[i];
    if (HistoryLine* h = history.push()) {
      const auto& cells = lines[r.line].cells;
      h->cells.assign(cells.begin() + static_cast<std::ptrdiff_t>(r.begin),
                      cells.begin() + static_cast<std::ptrdiff_t>(r.end));
      // A wrapped row shorter than the width was cut before a wide character; add_row strips this
      // filler at the next resize.
      if (r.wrapped && static_cast<int>(h->cells.size()) < cols) h->cells.push_back(padding);
      if (!r.wrapped) trim(h->cells);
      h->wrapped = r.wrapped;
      h->version = ++version_counter;
    }
  }
  g.init(rows, cols);
  for (std::size_t i = top_row; i < out.size() && i < top_row + static_cast<std::size_t>(rows); ++i) {
    const Row& r = out[i];
    const int row = static_cast<int>(i - top_row);
    const auto& cells = lines[r.line].cells;
    std::copy(cells.begin() + static_cast<std::ptrdiff_t>(r.begin), cells.begin() + static_cast<std::ptrdiff_t>(r.end),
              g.row(row));
    if (r.wrapped && static_cast<int>(r.end - r.begin) < cols) g.row(row)[r.end - r.begin] = padding;
    g.row_wrapped(row) = r.wrapped;
  }
  cy = static_cast<int>(new_cy - top_row);
  cx = static_cast<int>(new_cx);

  clip_grid(alternate.grid, rows, cols);
  for (Grid* each : {&primary.grid, &alternate.grid})
    for (auto& v : each->version) v = ++version_counter;
  if (alt) {
    primary.saved.x = cx;
    primary.saved.y = cy;
    x = std::min(x, cols - 1);
    y = std::min(y, rows - 1);
  } else {
    x = cx;
    y = cy;
    alternate.saved.x = std::min(alternate.saved.x, cols - 1);
    alternate.saved.y = std::min(alternate.saved.y, rows - 1);
  }
  pending_wrap = false;
  top = 0;
  bottom = rows - 1;
  const std::size_t old_cols = tabs.size();
  tabs.resize(static_cast<std::size_t>(cols), 0);
  // Old stops stay; widening from 80 to 100 columns adds 80, 88 and 96.
  for (std::size_t i = old_cols; i < tabs.size(); ++i) tabs[i] = i % 8 == 0 && i > 0;
  settings.rows = rows;
  settings.cols = cols;
}

}  // namespace quarrin::term
