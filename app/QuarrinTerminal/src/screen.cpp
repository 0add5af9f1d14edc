// Printing, cursor movement, scrolling and erasing on the active screen, as xterm does them.
#include <algorithm>
#include <cstring>

#include "impl.hpp"

namespace quarrin::term {
namespace {

// DEC Special Graphics for 0x5F-0x7E: line drawing and a few symbols.
constexpr char32_t kDecGraphics[32] = {
    0x00A0, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B,
    0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C,
    0x2524, 0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,
};

// Set '0' is line drawing: 'q' (0x71) is entry 18, U+2500, a horizontal line. Set 'A' differs from
// ASCII in '#', which becomes the pound sign.
char32_t map_charset(char set, char32_t c) noexcept {
  if (set == '0' && c >= 0x5F && c <= 0x7E) return kDecGraphics[c - 0x5F];
  if (set == 'A' && c == '#') return 0x00A3;
  return c;
}

}  // namespace

// history is built from the member settings, so settings has to be declared before it in the
// class. The grids come before reset_tabs, which reads the width from the grid.
Terminal::Impl::Impl(Settings s) : settings(std::move(s)), history(settings.scrollback_lines) {
  settings.rows = std::max(1, settings.rows);
  settings.cols = std::max(1, settings.cols);
  palette = settings.palette;
  primary.grid.init(settings.rows, settings.cols);
  alternate.grid.init(settings.rows, settings.cols);
  bottom = settings.rows - 1;
  reset_tabs();
}

void Terminal::Impl::reset_tabs() {
  tabs.assign(static_cast<std::size_t>(grid->cols), 0);
  for (int i = 8; i < grid->cols; i += 8) tabs[static_cast<std::size_t>(i)] = 1;
}

// Call before overwriting cells x0 to x1 - 1. A tail at x0 has its head outside the range, at x0 -
// 1; a tail at x1 loses its head inside the range. Printing one cell at column 5 over a character
// on 4 and 5 blanks column 4.
void Terminal::Impl::fix_wide(Cell* row, int x0, int x1) noexcept {
  // Overwriting either half of a double-width character erases the other half.
  if (x0 > 0 && x0 < grid->cols && row[x0].wide_tail()) row[x0 - 1] = Cell{};
  if (x1 > 0 && x1 < grid->cols && row[x1].wide_tail()) row[x1] = Cell{};
}

// The flag is set before index() moves y or scrolls the row into history, where push_history reads
// it. It is what lets resize join the two rows again.
void Terminal::Impl::wrap_line() {
  grid->row_wrapped(y) = 1;
  pending_wrap = false;
  x = 0;
  index();
}

// Fast path for a run of ASCII: fills as much of the row as fits in one go. Insert mode and other
// character sets need per-character work and go through print.
void Terminal::Impl::print_ascii(const std::uint8_t* p, std::size_t n) {
  if (insert || charsets.g[charsets.gl] != 'B') {
    for (std::size_t i = 0; i < n; ++i) print(p[i]);
    return;
  }
  const int cols = grid->cols;
  Cell c = pen;
  while (n > 0) {
    if (pending_wrap) wrap_line();
    Cell* row = grid->row(y);
    // With 80 columns, x at 70 and 25 bytes left, this writes 10; the next round wraps and writes
    // 15. x stays below cols, so k is at least 1.
    const int k = static_cast<int>(std::min<std::size_t>(n, static_cast<std::size_t>(cols - x)));
    fix_wide(row, x, x + k);
    for (int i = 0; i < k; ++i) {
      c.cp = p[i];
      row[x + i] = c;
    }
    touch(y);
    p += k;
    n -= static_cast<std::size_t>(k);
    x += k;
    last_printed = p[-1];
    // The cursor rests on the last column and the wrap waits for the next character, so a line
    // that exactly fills the row followed by a newline leaves no empty row.
    if (x == cols) {
      x = cols - 1;
      if (autowrap) {
        pending_wrap = true;
      } else if (n > 0) {
        // Without wrapping, the rest lands on the last column in turn: the last one stays.
        row[x].cp = p[n - 1];
        last_printed = p[n - 1];
        n = 0;
      }
    }
  }
}

// Below U+0300 there are no combining marks or wide characters, so the width lookup is skipped.
// Zero width means a mark for the character already printed.
void Terminal::Impl::print(char32_t cp) {
  if (cp < 0x80) cp = map_charset(charsets.g[charsets.gl], cp);
  const int w = cp < 0x300 ? 1 : char_width(cp);
  if (w == 0) {
    combine(cp);
    return;
  }
  put_char(cp, w);
}

void Terminal::Impl::put_char(char32_t cp, int w) {
  const int cols = grid->cols;
  if (w > cols) return;
  if (pending_wrap && autowrap) wrap_line();
  if (w == 2 && x == cols - 1) {
    // A wide character does not fit in the last column: it goes to the next line, or nowhere.
    if (!autowrap) return;
    Cell* row = grid->row(y);
    fix_wide(row, x, x + 1);
    row[x] = blank();
    // Marks the cell as filler, so that resize does not take it for a typed space.
    row[x].attrs |= attr::kPadding;
    touch(y);
    wrap_line();
  }
  Cell* row = grid->row(y);
  if (insert) {
    // At column 10 of 80 with w = 2, 68 cells move from 10 to 12. The character straddling column
    // cols - w is blanked first, or its head would land alone in the last column.
    const int keep = cols - x - w;
    if (keep > 0) {
      fix_wide(row, cols - w, cols);
      std::memmove(row + x + w, row + x, static_cast<std::size_t>(keep) * sizeof(Cell));
    }
  }
  // Runs after the shift: if the insertion split a wide character, its head is still at x - 1 and
  // its tail now sits at x + w, and both are blanked.
  fix_wide(row, x, x + w);
  Cell c = pen;
  c.cp = static_cast<std::uint32_t>(cp);
  // The head holds the code point and the tail holds 0, both in the pen's style. Readers skip the
  // tail, so the character counts once.
  if (w == 2) {
    c.attrs |= attr::kWide;
    row[x] = c;
    c.cp = 0;
    c.attrs = static_cast<std::uint16_t>((c.attrs & ~attr::kWide) | attr::kWideTail);
    row[x + 1] = c;
  } else {
    row[x] = c;
  }
  touch(y);
  last_printed = cp;
  x += w;
  if (x >= cols) {
    x = cols - 1;
    pending_wrap = autowrap;
  }
}

// Adds a mark to the character before the cursor. With a wrap pending the cursor still stands on
// that character, so its column is x and not x - 1. At column 0 the mark is dropped.
void Terminal::Impl::combine(char32_t mark) {
  int cx;
  if (pending_wrap) {
    cx = x;
  } else if (x > 0) {
    cx = x - 1;
  } else {
    return;
  }
  Cell* row = grid->row(y);
  if (row[cx].wide_tail() && cx > 0) --cx;
  Cell& c = row[cx];
  if (c.cp == 0) return;
  std::u32string cps(cell_cps(c));
  if (cps.size() >= ClusterTable::kMaxLength) return;
  cps.push_back(mark);
  // The longer sequence gets its own table entry, since other cells may use the old one. If the
  // table is full the cell keeps what it had.
  if (auto id = clusters->intern(cps)) {
    c.cp = Cell::kClusterBit | *id;
    touch(y);
  }
}

void Terminal::Impl::execute(std::uint8_t c) {
  switch (c) {
    case 0x07: events.emplace_back(BellEvent{}); break;
    case 0x08:
      // With a wrap pending, x has not moved past the last character, so backspace cancels the
      // wrap and stays.
      if (pending_wrap) {
        pending_wrap = false;
      } else if (x > 0) {
        --x;
      }
      break;
    case 0x09: tab_forward(1); break;
    case 0x0A:
    case 0x0B:
    case 0x0C:
      linefeed();
      if (modes.newline) carriage_return();
      break;
    case 0x0D: carriage_return(); break;
    case 0x0E: charsets.gl = 1; break;
    case 0x0F: charsets.gl = 0; break;
    default: break;
  }
}

void Terminal::Impl::linefeed() { index(); }

// Scrolls at the bottom margin alone. A cursor below the margin moves down to the last row and
// stops there.
void Terminal::Impl::index() {
  pending_wrap = false;
  if (y == bottom) {
    scroll_up(top, bottom, 1);
  } else if (y < grid->rows - 1) {
    ++y;
  }
}

void Terminal::Impl::reverse_index() {
  pending_wrap = false;
  if (y == top) {
    scroll_down(top, bottom, 1);
  } else if (y > 0) {
    --y;
  }
}

// Has to run before scroll_up rotates the rows, while r still names the departing text. push may
// give no line, in which case the text is not kept.
void Terminal::Impl::push_history(int r) {
  HistoryLine* line = history.push();
  if (line) {
    const Cell* row = grid->row(r);
    int len = grid->cols;
    // A wrapped row keeps its trailing blanks: they are part of the text that goes on below.
    if (!grid->row_wrapped(r))
      while (len > 0 && row[len - 1].blank()) --len;
    line->cells.assign(row, row + len);
    line->wrapped = grid->row_wrapped(r);
    line->version = ++version_counter;
  }
  // A viewport scrolled back stays on the text it shows.
  if (viewport_offset > 0) viewport_offset = std::min<int>(viewport_offset + 1, static_cast<int>(history.size()));
  // The selection's line numbers follow the text; a selection whose text left is dropped.
  if (selecting && std::min(sel_anchor.line, sel_head.line) < first_line()) selecting = false;
}

// Moves rows by rotating the row map, so cells are not copied; the n rows that left the top come
// back at the bottom and are cleared for reuse. With t = 2, b = 5, n = 1, rows 3 to 5 become 2 to
// 4 and row 5 is blank.
void Terminal::Impl::scroll_up(int t, int b, int n) {
  const int height = b - t + 1;
  n = std::clamp(n, 0, height);
  if (n == 0) return;
  // Lines go to history when the whole primary screen scrolls. Otherwise text moves under fixed
  // line numbers, so a selection cannot follow it and is dropped.
  const bool to_history = grid == &primary.grid && t == 0 && b == grid->rows - 1;
  if (to_history) {
    for (int i = 0; i < n; ++i) push_history(i);
  } else if (selecting) {
    selecting = false;
  }
  auto first = grid->map.begin() + t;
  std::rotate(first, first + n, first + height);
  for (int r = b - n + 1; r <= b; ++r) {
    clear_row(r, 0, grid->cols);
    grid->row_wrapped(r) = 0;
  }
  touch_range(t, b);
}

// Mirror of scroll_up: the bottom n rows are lost and their storage returns blank at the top.
// Nothing is fetched from or added to history.
void Terminal::Impl::scroll_down(int t, int b, int n) {
  const int height = b - t + 1;
  n = std::clamp(n, 0, height);
  if (n == 0) return;
  if (selecting) selecting = false;
  auto first = grid->map.begin() + t;
  std::rotate(first, first + (height - n), first + height);
  for (int r = t; r < t + n; ++r) {
    clear_row(r, 0, grid->cols);
    grid->row_wrapped(r) = 0;
  }
  touch_range(t, b);
}

// Clears columns x0 to x1 - 1 after clamping them. The wrap flag is left to the caller, since a
// partial erase may leave the row's end in place.
void Terminal::Impl::clear_row(int r, int x0, int x1) {
  x0 = std::max(x0, 0);
  x1 = std::min(x1, grid->cols);
  if (x0 >= x1) return;
  Cell* row = grid->row(r);
  fix_wide(row, x0, x1);
  std::fill(row + x0, row + x1, blank());
  touch(r);
}

void Terminal::Impl::erase_display(int mode) {
  pending_wrap = false;
  switch (mode) {
    case 0:
      erase_line(0);
      for (int r = y + 1; r < grid->rows; ++r) {
        clear_row(r, 0, grid->cols);
        grid->row_wrapped(r) = 0;
      }
      break;
    case 1:
      for (int r = 0; r < y; ++r) {
        clear_row(r, 0, grid->cols);
        grid->row_wrapped(r) = 0;
      }
      erase_line(1);
      break;
    case 2:
      for (int r = 0; r < grid->rows; ++r) {
        clear_row(r, 0, grid->cols);
        grid->row_wrapped(r) = 0;
      }
      break;
    // Drops the scrollback and leaves the screen's text as it is; Terminal::clear_history relies
    // on this.
    case 3:
      history.clear();
      viewport_offset = 0;
      selecting = false;
      break;
    default: break;
  }
}

void Terminal::Impl::erase_line(int mode) {
  pending_wrap = false;
  switch (mode) {
    case 0:
      clear_row(y, x, grid->cols);
      grid->row_wrapped(y) = 0;
      break;
    // The row's end survives, so its wrap flag does too; the other two modes erase the end and
    // clear the flag.
    case 1: clear_row(y, 0, x + 1); break;
    case 2:
      clear_row(y, 0, grid->cols);
      grid->row_wrapped(y) = 0;
      break;
    default: break;
  }
}

// With 10 columns, x = 3 and n = 2, cells 3 to 7 move to 5 to 9 and the last two fall off. The
// empty ranges given to fix_wide blank both halves of a character split at the cursor or at the
// right-hand cut.
void Terminal::Impl::insert_chars(int n) {
  pending_wrap = false;
  const int cols = grid->cols;
  n = std::clamp(n, 1, cols - x);
  Cell* row = grid->row(y);
  fix_wide(row, x, x);
  fix_wide(row, cols - n, cols - n);
  std::memmove(row + x + n, row + x, static_cast<std::size_t>(cols - x - n) * sizeof(Cell));
  std::fill(row + x, row + x + n, blank());
  grid->row_wrapped(y) = 0;
  touch(y);
}

// With 10 columns, x = 3 and n = 2, cells 5 to 9 move to 3 to 7 and 8 and 9 turn blank.
void Terminal::Impl::delete_chars(int n) {
  pending_wrap = false;
  const int cols = grid->cols;
  n = std::clamp(n, 1, cols - x);
  Cell* row = grid->row(y);
  fix_wide(row, x, x + n);
  std::memmove(row + x, row + x + n, static_cast<std::size_t>(cols - x - n) * sizeof(Cell));
  std::fill(row + cols - n, row + cols, blank());
  grid->row_wrapped(y) = 0;
  touch(y);
}

// Uses the cursor's row as a temporary top margin, so rows above it stay put. Outside the margins
// nothing happens, not even the carriage return.
void Terminal::Impl::insert_lines(int n) {
  if (y < top || y > bottom) return;
  scroll_down(y, bottom, n);
  carriage_return();
}

void Terminal::Impl::delete_lines(int n) {
  if (y < top || y > bottom) return;
  scroll_up(y, bottom, n);
  carriage_return();
}

void Terminal::Impl::set_cursor(int col, int row) noexcept {
  x = std::clamp(col, 0, grid->cols - 1);
  y = std::clamp(row, 0, grid->rows - 1);
  pending_wrap = false;
}

// In origin mode rows count from the top margin and stay inside the region: with margins 5 and 15,
// row 2 becomes 7 and row 20 becomes 15.
void Terminal::Impl::move_to(int col, int row) {
  if (origin) {
    set_cursor(col, std::clamp(row + top, top, bottom));
  } else {
    set_cursor(col, row);
  }
}

// Without a further stop it ends at the last column. From column 3 with default stops, n = 2 goes
// to 8 and then 16.
void Terminal::Impl::tab_forward(int n) {
  pending_wrap = false;
  while (n-- > 0 && x < grid->cols - 1) {
    ++x;
    while (x < grid->cols - 1 && !tabs[static_cast<std::size_t>(x)]) ++x;
  }
}

void Terminal::Impl::tab_backward(int n) {
  pending_wrap = false;
  while (n-- > 0 && x > 0) {
    --x;
    while (x > 0 && !tabs[static_cast<std::size_t>(x)]) --x;
  }
}

void Terminal::Impl::save_cursor() { screen->saved = SavedCursor{x, y, pending_wrap, origin, pen, charsets}; }

// set_cursor clears pending_wrap, so the saved flag is put back last, and just if the cursor is
// still in the last column after a possible resize.
void Terminal::Impl::restore_cursor() {
  const SavedCursor& s = screen->saved;
  pen = s.pen;
  charsets = s.charsets;
  origin = s.origin;
  set_cursor(s.x, s.y);
  pending_wrap = s.pending_wrap && autowrap && x == grid->cols - 1;
}

// Leaves x and y alone: saving and restoring the cursor is up to the caller. screen and grid must
// change together, and the rows are touched because they now show another grid's text.
void Terminal::Impl::switch_screen(bool alt, bool clear_alt) {
  if (alt == (screen == &alternate)) {
    if (alt && clear_alt) erase_display(2);
    return;
  }
  screen = alt ? &alternate : &primary;
  grid = &screen->grid;
  modes.alternate_screen = alt;
  selecting = false;
  viewport_offset = 0;
  touch_range(0, grid->rows - 1);
  if (alt && clear_alt) {
    // erase_display cancels a pending wrap, but here the cursor has not moved, so the flag is
    // kept.
    const bool keep = pending_wrap;
    erase_display(2);
    pending_wrap = keep;
  }
}

void Terminal::Impl::soft_reset() {
  insert = false;
  origin = false;
  autowrap = true;
  cursor_visible = true;
  modes.cursor_keys_application = false;
  modes.keypad_application = false;
  top = 0;
  bottom = grid->rows - 1;
  pen = Cell{};
  sgr_stack.clear();
  charsets = Charsets{};
  pending_wrap = false;
  screen->saved = SavedCursor{};
}

// Returns to the primary screen first, so that soft_reset and reset_tabs work on it. The
// scrollback is kept.
void Terminal::Impl::full_reset() {
  if (screen == &alternate) switch_screen(false, false);
  soft_reset();
  modes = InputModes{};
  reverse_video = false;
  cursor_blink = false;
  cursor_shape = CursorShape::Block;
  synchronized = false;
  primary.saved = alternate.saved = SavedCursor{};
  for (Grid* g : {&primary.grid, &alternate.grid}) {
    // clear_row works on the active grid, so grid is pointed at each screen in turn and then put
    // back.
    Grid* active = grid;
    grid = g;
    for (int r = 0; r < g->rows; ++r) {
      clear_row(r, 0, g->cols);
      g->row_wrapped(r) = 0;
    }
    grid = active;
  }
  x = y = 0;
  reset_tabs();
  last_printed = 0;
  title_stack.clear();
  selecting = false;
  viewport_offset = 0;
  if (palette != settings.palette) {
    palette = settings.palette;
    ++palette_version;
  }
}

void Terminal::Impl::screen_alignment() {
  top = 0;
  bottom = grid->rows - 1;
  origin = false;
  Cell e;
  e.cp = 'E';
  for (int r = 0; r < grid->rows; ++r) {
    std::fill(grid->row(r), grid->row(r) + grid->cols, e);
    grid->row_wrapped(r) = 0;
    touch(r);
  }
  set_cursor(0, 0);
}

}  // namespace quarrin::term
