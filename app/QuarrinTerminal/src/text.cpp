// Text across the scrollback and the screen: line access, selection, copy, search, restyle.
#include <utf8proc.h>

#include "impl.hpp"

namespace quarrin::term {

// Valid lines run from first_line() in the scrollback to just before end_line() on the screen.
// Outside that the result is null and neither *len nor *wrapped is written, so callers set them
// beforehand. The cells are not copied, and a scrollback line reports its own length, which
// callers must use instead of the grid's column count.
const Cell* Terminal::Impl::line_cells(std::int64_t line, int* len, bool* wrapped) const noexcept {
  if (line < first_line() || line >= end_line()) return nullptr;
  if (line < screen_top()) {
    const HistoryLine& h = history.at(static_cast<std::size_t>(line - first_line()));
    *len = static_cast<int>(h.cells.size());
    if (wrapped) *wrapped = h.wrapped;
    return h.cells.data();
  }
  const int r = static_cast<int>(line - screen_top());
  *len = grid->cols;
  if (wrapped) *wrapped = grid->row_wrapped(r);
  return grid->row(r);
}

// Also gives the address of the version that belongs to these cells, one per scrollback line or
// screen row. Whoever changes a cell must store a new number from version_counter there, as
// restyle does.
Cell* Terminal::Impl::line_cells_mut(std::int64_t line, int* len, std::uint64_t** version) noexcept {
  if (line < first_line() || line >= end_line()) return nullptr;
  if (line < screen_top()) {
    HistoryLine& h = history.at(static_cast<std::size_t>(line - first_line()));
    *len = static_cast<int>(h.cells.size());
    *version = &h.version;
    return h.cells.data();
  }
  const int r = static_cast<int>(line - screen_top());
  *len = grid->cols;
  *version = &grid->version[static_cast<std::size_t>(r)];
  return grid->row(r);
}

// For a single code point the view points at c.cp itself, so it lasts no longer than the cell
// passed in. With kClusterBit set, the remaining bits of cp are the key into clusters.
std::u32string_view Terminal::Impl::cell_cps(const Cell& c) const noexcept {
  if (c.is_cluster()) return clusters->get(c.cp & ~Cell::kClusterBit);
  if (c.cp == 0) return {};
  return {&c.cp, 1};
}

void Terminal::Impl::append_cell_utf8(const Cell& c, std::string& out) const {
  if (c.attrs & (attr::kWideTail | attr::kPadding)) return;
  if (c.cp == 0) {
    out.push_back(' ');
    return;
  }
  for (char32_t cp : cell_cps(c)) put_utf8(cp, out);
}

namespace {

bool is_space(const Cell& c) noexcept { return c.cp == 0 || c.cp == ' ' || c.cp == '\t'; }

}  // namespace

std::string Terminal::line_text(std::int64_t line, std::vector<int>* byte_columns) const {
  std::string out;
  if (byte_columns) byte_columns->clear();
  int len = 0;
  const Cell* cells = impl_->line_cells(line, &len, nullptr);
  if (!cells) return out;
  while (len > 0 && is_space(cells[len - 1])) --len;
  for (int c = 0; c < len; ++c) {
    const std::size_t before = out.size();
    impl_->append_cell_utf8(cells[c], out);
    // One entry per byte of text, so a byte offset can be turned back into a column: "é" in column
    // 0 and "x" in column 1 give three bytes and {0, 0, 1}.
    if (byte_columns) byte_columns->insert(byte_columns->end(), out.size() - before, c);
  }
  return out;
}

void Terminal::restyle(std::int64_t line, int col_begin, int col_end, const Restyle& style) {
  int len = 0;
  std::uint64_t* version = nullptr;
  Cell* cells = impl_->line_cells_mut(line, &len, &version);
  if (!cells) return;
  col_begin = std::max(col_begin, 0);
  col_end = std::min(col_end, len);
  if (col_begin >= col_end) return;
  for (int c = col_begin; c < col_end; ++c) {
    if (style.fg) cells[c].fg = *style.fg;
    if (style.bg) cells[c].bg = *style.bg;
    // Bold can be added here but not removed: a false style.bold leaves the cell as it was.
    if (style.bold) cells[c].attrs |= attr::kBold;
  }
  *version = ++impl_->version_counter;
}

namespace {

bool recolor_cells(Cell* cells, std::size_t n, std::span<const std::pair<std::uint32_t, std::uint32_t>> foregrounds) {
  bool changed = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!Color::is_rgb(cells[i].fg)) continue;
    for (const auto& [from, to] : foregrounds) {
      if (cells[i].fg != from) continue;
      cells[i].fg = to;
      changed = true;
      // Stopping at the first matching pair changes a cell at most once. With the pairs A to B and
      // B to A, a cell in A becomes B and is not turned back.
      break;
    }
  }
  return changed;
}

}  // namespace

void Terminal::recolor_foregrounds(std::span<const std::pair<std::uint32_t, std::uint32_t>> foregrounds) {
  if (foregrounds.empty()) return;
  Impl& t = *impl_;
  for (std::size_t i = 0; i < t.history.size(); ++i) {
    HistoryLine& h = t.history.at(i);
    if (recolor_cells(h.cells.data(), h.cells.size(), foregrounds)) h.version = ++t.version_counter;
  }
  for (Screen* screen : {&t.primary, &t.alternate}) {
    Grid& g = screen->grid;
    for (int r = 0; r < g.rows; ++r)
      if (recolor_cells(g.row(r), static_cast<std::size_t>(g.cols), foregrounds))
        g.version[static_cast<std::size_t>(r)] = ++t.version_counter;
  }
}

// --- selection

namespace {

// 0: blank, 1: a separator, 2: a word character.
int word_class(const Cell& c, const std::string& separators) noexcept {
  if (is_space(c)) return 0;
  // The test against 0x80 keeps the cast from cutting a larger code point down to an unrelated
  // ASCII byte. Clusters and non-ASCII characters therefore count as word characters.
  if (!c.is_cluster() && c.cp < 0x80 && separators.find(static_cast<char>(c.cp)) != std::string::npos) return 1;
  return 2;
}

}  // namespace

void Terminal::start_selection(Point at, SelectionMode mode) {
  auto& m = *impl_;
  at.line = std::clamp(at.line, m.first_line(), m.end_line() - 1);
  at.col = std::clamp(at.col, 0, m.grid->cols - 1);
  m.selecting = true;
  m.sel_mode = mode;
  m.sel_anchor = m.sel_head = at;
}

void Terminal::extend_selection(Point to) {
  auto& m = *impl_;
  if (!m.selecting) return;
  to.line = std::clamp(to.line, m.first_line(), m.end_line() - 1);
  to.col = std::clamp(to.col, 0, m.grid->cols - 1);
  m.sel_head = to;
}

// The anchor, head and mode stay as they were, so selection_mode() still reports the last mode
// used.
void Terminal::clear_selection() { impl_->selecting = false; }

SelectionMode Terminal::selection_mode() const noexcept { return impl_->sel_mode; }

std::optional<TextRange> Terminal::selection() const {
  const auto& m = *impl_;
  if (!m.selecting) return std::nullopt;
  // The user may drag either way, so the ends are put in order first. In the returned range
  // end.line is included and end.col is not: a last cell in column 7 gives end.col 8.
  Point a = std::min(m.sel_anchor, m.sel_head), b = std::max(m.sel_anchor, m.sel_head);
  const int cols = m.grid->cols;
  auto cell_at = [&](Point p) -> Cell {
    int len = 0;
    const Cell* cells = m.line_cells(p.line, &len, nullptr);
    return cells && p.col < len ? cells[p.col] : Cell{};
  };
  auto wrapped = [&](std::int64_t line) {
    int len = 0;
    bool w = false;
    return m.line_cells(line, &len, &w) && w;
  };
  switch (m.sel_mode) {
    case SelectionMode::Character: {
      // An end on half of a wide character grows to cover both halves. With a wide character in
      // columns 4 and 5, a click on column 4 gives end.col 6, and a start on column 5 moves back
      // to 4.
      Point end{b.line, b.col + 1};
      if (cell_at(b).wide()) ++end.col;
      if (cell_at(a).wide_tail() && a.col > 0) --a.col;
      return TextRange{a, end};
    }
    case SelectionMode::Word: {
      auto step_back = [&](Point p) -> std::optional<Point> {
        if (p.col > 0) return Point{p.line, p.col - 1};
        // A word goes on across a soft wrap, so the step from column 0 leads to the last column of
        // the line above, but not across a real line end.
        if (p.line > m.first_line() && wrapped(p.line - 1)) return Point{p.line - 1, cols - 1};
        return std::nullopt;
      };
      auto step_fwd = [&](Point p) -> std::optional<Point> {
        if (p.col < cols - 1) return Point{p.line, p.col + 1};
        if (wrapped(p.line) && p.line + 1 < m.end_line()) return Point{p.line + 1, 0};
        return std::nullopt;
      };
      auto cls = [&](Point p) {
        Cell c = cell_at(p);
        // The tail takes the class of its head, or a walk would stop in the middle of a wide
        // character.
        if (c.wide_tail() && p.col > 0) c = cell_at({p.line, p.col - 1});
        return word_class(c, m.settings.word_separators);
      };
      // Each end grows by its own class, so a drag from a word to a separator takes the whole word
      // and the whole run of separators.
      const int ca = cls(a);
      while (auto p = step_back(a)) {
        if (cls(*p) != ca) break;
        a = *p;
      }
      const int cb = cls(b);
      while (auto p = step_fwd(b)) {
        if (cls(*p) != cb) break;
        b = *p;
      }
      return TextRange{a, {b.line, b.col + 1}};
    }
    case SelectionMode::Line: {
      while (a.line > m.first_line() && wrapped(a.line - 1)) --a.line;
      while (wrapped(b.line) && b.line + 1 < m.end_line()) ++b.line;
      return TextRange{{a.line, 0}, {b.line, cols}};
    }
    case SelectionMode::Block: {
      const int c0 = std::min(m.sel_anchor.col, m.sel_head.col), c1 = std::max(m.sel_anchor.col, m.sel_head.col);
      return TextRange{{a.line, c0}, {b.line, c1 + 1}};
    }
  }
  return std::nullopt;
}

std::string Terminal::text(const TextRange& range, bool block) const {
  const auto& m = *impl_;
  std::string out;
  for (std::int64_t line = std::max(range.start.line, m.first_line()); line <= range.end.line && line < m.end_line();
       ++line) {
    int len = 0;
    bool wrapped = false;
    const Cell* cells = m.line_cells(line, &len, &wrapped);
    const int c0 = (block || line == range.start.line) ? range.start.col : 0;
    // The limit of len prevents reading past the end of a line that is shorter than the grid.
    const int c1 = std::min((block || line == range.end.line) ? range.end.col : m.grid->cols, len);
    const std::size_t line_start = out.size();
    for (int c = std::max(c0, 0); c < c1; ++c) m.append_cell_utf8(cells[c], out);
    const bool last = line == range.end.line;
    // A wrapped line goes on in the next one, so its trailing blanks are real text and no newline
    // follows. Trimming stops at line_start and so never reaches into the line before.
    if (block || !wrapped || last) {
      std::size_t keep = out.size();
      while (keep > line_start && out[keep - 1] == ' ') --keep;
      out.resize(keep);
      if (!last) out.push_back('\n');
    }
  }
  return out;
}

std::string Terminal::selected_text() const {
  auto r = selection();
  if (!r) return {};
  std::string out = text(*r, impl_->sel_mode == SelectionMode::Block);
  // Whole lines are copied with their line ends.
  if (impl_->sel_mode == SelectionMode::Line) out.push_back('\n');
  return out;
}

// --- search

std::optional<TextRange> Terminal::find(std::string_view needle, Point from, const SearchOptions& options) const {
  // Each logical line is gathered as folded code points, with the cell of each one beside it, so
  // that a match can be turned back into cells. Folding maps one code point to one, which keeps
  // the three arrays in step.
  const auto& m = *impl_;
  auto fold = [&](char32_t cp) -> char32_t {
    return options.case_sensitive ? cp : static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
  };
  std::u32string pattern;
  {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(needle.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(needle.size());
    while (left > 0) {
      utf8proc_int32_t cp;
      const auto n = utf8proc_iterate(p, left, &cp);
      // A needle that is not valid UTF-8 finds nothing.
      if (n <= 0) return std::nullopt;
      pattern.push_back(fold(static_cast<char32_t>(cp)));
      p += n;
      left -= n;
    }
  }
  if (pattern.empty()) return std::nullopt;

  std::optional<TextRange> first, last, after, before;
  std::u32string text;
  std::vector<Point> where;  // the cell of each code point in `text`
  std::vector<int> widths;
  auto scan = [&] {
    for (std::size_t i = 0; i + pattern.size() <= text.size();) {
      if (std::equal(pattern.begin(), pattern.end(), text.begin() + static_cast<std::ptrdiff_t>(i))) {
        const std::size_t e = i + pattern.size() - 1;
        TextRange r{where[i], {where[e].line, where[e].col + widths[e]}};
        if (!first) first = r;
        last = r;
        // Both comparisons are strict, so passing the start of the last match as `from` moves on
        // to the next one instead of finding it again.
        if (!after && r.start > from) after = r;
        if (r.start < from) before = r;
        // Matches do not overlap: "aa" in "aaaa" is found at 0 and 2.
        i += pattern.size();
      } else {
        ++i;
      }
    }
    text.clear();
    where.clear();
    widths.clear();
  };
  for (std::int64_t line = m.first_line(); line < m.end_line(); ++line) {
    int len = 0;
    bool wrapped = false;
    const Cell* cells = m.line_cells(line, &len, &wrapped);
    for (int c = 0; c < len; ++c) {
      if (cells[c].attrs & (attr::kWideTail | attr::kPadding)) continue;
      const int w = cells[c].wide() ? 2 : 1;
      // An empty cell counts as a space, so a needle with spaces also matches gaps that were never
      // written.
      if (cells[c].cp == 0) {
        text.push_back(' ');
        where.push_back({line, c});
        widths.push_back(w);
        continue;
      }
      for (char32_t cp : m.cell_cps(cells[c])) {
        text.push_back(fold(cp));
        where.push_back({line, c});
        widths.push_back(w);
      }
    }
    // Wrapped lines pile up in `text` until the logical line ends, which lets a match run across
    // the wrap.
    if (!wrapped) scan();
  }
  // Needed when the last line is itself marked as wrapped; otherwise `text` is already empty and
  // nothing happens.
  scan();
  // With no match on the wanted side of `from`, the search goes round to the other end.
  if (options.backward) return before ? before : last;
  return after ? after : first;
}

}  // namespace quarrin::term
