// The public face of the engine, and the snapshot the painter reads.
#include "impl.hpp"

namespace quarrin::term {

// Entries 0 to 15 are the ANSI colors, 16 to 231 a 6 x 6 x 6 color cube and 232 to 255 a gray
// ramp.
Palette default_palette() {
  Palette p;
  static constexpr std::uint32_t kAnsi[16] = {0x000000, 0xcd0000, 0x00cd00, 0xcdcd00, 0x0000ee, 0xcd00cd,
                                              0x00cdcd, 0xe5e5e5, 0x7f7f7f, 0xff0000, 0x00ff00, 0xffff00,
                                              0x5c5cff, 0xff00ff, 0x00ffff, 0xffffff};
  for (int i = 0; i < 16; ++i) p.colors[static_cast<std::size_t>(i)] = kAnsi[i];
  static constexpr std::uint32_t kLevels[6] = {0, 95, 135, 175, 215, 255};
  // Red changes slowest and blue fastest. Entry 208 has i = 192, so levels 5, 2 and 0, which gives
  // 0xff8700.
  for (int i = 0; i < 216; ++i)
    p.colors[static_cast<std::size_t>(16 + i)] = kLevels[i / 36] << 16 | kLevels[i / 6 % 6] << 8 | kLevels[i % 6];
  // Grays run from 8 to 238 in steps of 10, leaving out black and white, which the cube has.
  for (int i = 0; i < 24; ++i) {
    const std::uint32_t v = static_cast<std::uint32_t>(8 + 10 * i);
    p.colors[static_cast<std::size_t>(232 + i)] = v << 16 | v << 8 | v;
  }
  p.foreground = 0xe5e5e5;
  p.background = 0x000000;
  p.cursor = 0xe5e5e5;
  return p;
}

Terminal::Terminal(Settings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}
// Defaulted here, where Impl is a complete type, because unique_ptr needs that to destroy it.
Terminal::~Terminal() = default;
Terminal::Terminal(Terminal&&) noexcept = default;
Terminal& Terminal::operator=(Terminal&&) noexcept = default;

// Copying Impl also copies screen and grid, which still point into the other terminal, so they are
// set to this one's own screens. The tables are shared pointers and are cloned, so that later
// additions stay separate; the ids in copied cells remain valid.
Terminal::Terminal(const Terminal& other) : impl_(std::make_unique<Impl>(*other.impl_)) {
  Impl& m = *impl_;
  m.screen = other.impl_->screen == &other.impl_->alternate ? &m.alternate : &m.primary;
  m.grid = &m.screen->grid;
  m.clusters = std::make_shared<ClusterTable>(*other.impl_->clusters);
  m.links = std::make_shared<LinkTable>(*other.impl_->links);
}

// The copy is complete before it is moved in, so if copying throws, this terminal is unchanged.
Terminal& Terminal::operator=(const Terminal& other) {
  if (this != &other) *this = Terminal(other);
  return *this;
}

void Terminal::feed(std::span<const std::uint8_t> bytes) { impl_->feed(bytes.data(), bytes.data() + bytes.size()); }

// Hands over the queued events in order and leaves the queue empty, so an event is delivered once.
std::vector<Event> Terminal::take_events() {
  std::vector<Event> out;
  out.swap(impl_->events);
  return out;
}
bool Terminal::has_events() const noexcept { return !impl_->events.empty(); }

void Terminal::resize(int rows, int cols) { impl_->resize(rows, cols); }
void Terminal::reset() { impl_->full_reset(); }
// Impl::soft_reset leaves the parser's state alone, so it is reset separately.
void Terminal::soft_reset() {
  impl_->reset_parser();
  impl_->soft_reset();
}

void Terminal::set_clipboard_write(bool allowed) { impl_->settings.clipboard_write = allowed; }
void Terminal::set_clipboard_max_bytes(std::size_t bytes) { impl_->settings.clipboard_max_bytes = bytes; }
// Also stored in the settings, because full_reset goes back to the palette kept there. The new
// version tells snapshots to copy the colors.
void Terminal::set_palette(const Palette& palette) {
  impl_->settings.palette = palette;
  impl_->palette = palette;
  ++impl_->palette_version;
}
const Settings& Terminal::settings() const noexcept { return impl_->settings; }

int Terminal::rows() const noexcept { return impl_->grid->rows; }
int Terminal::cols() const noexcept { return impl_->grid->cols; }
CursorState Terminal::cursor() const noexcept {
  const auto& m = *impl_;
  return {m.y, m.x, m.cursor_visible, m.cursor_blink, m.cursor_shape};
}
InputModes Terminal::input_modes() const noexcept { return impl_->modes; }
bool Terminal::alternate_screen() const noexcept { return impl_->screen == &impl_->alternate; }
bool Terminal::reverse_video() const noexcept { return impl_->reverse_video; }
bool Terminal::synchronized_output() const noexcept { return impl_->synchronized; }
const std::string& Terminal::title() const noexcept { return impl_->title; }
const Palette& Terminal::palette() const noexcept { return impl_->palette; }
// Row and column refer to the active screen, not the viewport, and the caller must keep them in
// range.
const Cell& Terminal::cell(int row, int col) const { return impl_->grid->row(row)[col]; }
bool Terminal::row_wrapped(int row) const { return impl_->grid->row_wrapped(row); }

std::u32string_view Terminal::codepoints(const Cell& cell) const noexcept {
  return cell.wide_tail() ? std::u32string_view{} : impl_->cell_cps(cell);
}
void Terminal::append_utf8(const Cell& cell, std::string& out) const { impl_->append_cell_utf8(cell, out); }
std::string_view Terminal::link_uri(std::uint16_t id) const noexcept { return impl_->links->uri(id); }

std::size_t Terminal::history_size() const noexcept { return impl_->history.size(); }
std::int64_t Terminal::first_line() const noexcept { return impl_->first_line(); }
// An empty span means either no such line or a line without cells. The span does not own its
// cells.
std::span<const Cell> Terminal::line(std::int64_t line) const {
  int len = 0;
  const Cell* cells = impl_->line_cells(line, &len, nullptr);
  return cells ? std::span<const Cell>(cells, static_cast<std::size_t>(len)) : std::span<const Cell>{};
}
bool Terminal::line_wrapped(std::int64_t line) const {
  int len = 0;
  bool wrapped = false;
  return impl_->line_cells(line, &len, &wrapped) && wrapped;
}
void Terminal::clear_history() { impl_->erase_display(3); }
int Terminal::viewport_offset() const noexcept { return impl_->viewport_offset; }
void Terminal::scroll_viewport(int lines) { set_viewport_offset(impl_->viewport_offset + lines); }
// The offset counts lines back from the live screen, up to the size of the history. The alternate
// screen has no scrollback, so there it is held at 0.
void Terminal::set_viewport_offset(int offset) {
  impl_->viewport_offset = std::clamp(offset, 0, alternate_screen() ? 0 : static_cast<int>(impl_->history.size()));
}
Point Terminal::viewport_point(int row, int col) const noexcept {
  return {screen_top_line() - impl_->viewport_offset + row, col};
}

// Brings a snapshot up to date by copying just the rows whose version differs from the one it last
// saw. Reuse the same snapshot between calls to gain from this. Dirty flags describe the change
// since the previous call and are overwritten here.
void Terminal::update_snapshot(Snapshot& s) const {
  const Impl& m = *impl_;
  const int rows = m.grid->rows, cols = m.grid->cols;
  // Another source or size makes the stored versions meaningless. They are set to the largest
  // value, which no row is expected to have, so the whole window is copied.
  const bool full = s.source_ != &m || s.rows_ != rows || s.cols_ != cols;
  if (full) {
    s.source_ = &m;
    s.rows_ = rows;
    s.cols_ = cols;
    s.cells_.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), Cell{});
    s.versions_.assign(static_cast<std::size_t>(rows), ~std::uint64_t{0});
    s.dirty_.assign(static_cast<std::size_t>(rows), 1);
    s.wrapped_.assign(static_cast<std::size_t>(rows), 0);
    s.selection_.assign(static_cast<std::size_t>(rows), {0, 0});
    s.palette_version_ = 0;
  }
  // Shared ownership keeps the tables alive for as long as the snapshot's cells refer to them.
  s.clusters_ = m.clusters;
  s.links_ = m.links;

  CursorState cur = cursor();
  // Scrolling back pushes the cursor down the window: row 20 at offset 2 shows on 22, while at
  // offset 5 in 24 rows it is out of view and becomes -1.
  cur.row = m.y + m.viewport_offset < rows ? m.y + m.viewport_offset : -1;
  const bool cursor_moved = full || cur != s.cursor_;
  // Read before s.cursor_ is replaced below, since the row the cursor left has to be repainted
  // too.
  const int old_cursor_row = s.cursor_.row;

  const auto sel = selection();
  const bool block = m.sel_mode == SelectionMode::Block;
  s.any_dirty_ = false;
  const std::int64_t top_line = m.screen_top() - m.viewport_offset;
  for (int r = 0; r < rows; ++r) {
    const std::int64_t line = top_line + r;
    const Cell* cells;
    int len;
    bool wrapped;
    std::uint64_t version;
    // Lines above the screen's top come from history, indexed from its first kept line; the rest
    // are rows of the active grid.
    if (line < m.screen_top()) {
      const HistoryLine& h = m.history.at(static_cast<std::size_t>(line - m.first_line()));
      cells = h.cells.data();
      len = std::min(static_cast<int>(h.cells.size()), cols);
      wrapped = h.wrapped;
      version = h.version;
    } else {
      const int sr = static_cast<int>(line - m.screen_top());
      cells = m.grid->row(sr);
      len = cols;
      wrapped = m.grid->row_wrapped(sr);
      version = m.grid->version[static_cast<std::size_t>(sr)];
    }
    std::pair<int, int> span{0, 0};
    if (sel && line >= sel->start.line && line <= sel->end.line) {
      span.first = (block || line == sel->start.line) ? sel->start.col : 0;
      span.second = std::min((block || line == sel->end.line) ? sel->end.col : cols, cols);
      // Empty spans share one form, so that the comparison below sees no change between them.
      if (span.second <= span.first) span = {0, 0};
    }
    const auto i = static_cast<std::size_t>(r);
    bool dirty = full;
    // Scrolling the viewport puts a line with another version at this row, so it is copied as
    // well. History lines may be short, and the rest of the row is filled with empty cells.
    if (version != s.versions_[i]) {
      Cell* dst = s.cells_.data() + i * static_cast<std::size_t>(cols);
      std::copy(cells, cells + len, dst);
      std::fill(dst + len, dst + cols, Cell{});
      s.versions_[i] = version;
      s.wrapped_[i] = wrapped;
      dirty = true;
    }
    if (span != s.selection_[i]) {
      s.selection_[i] = span;
      dirty = true;
    }
    if (cursor_moved && (r == cur.row || r == old_cursor_row)) dirty = true;
    s.dirty_[i] = dirty;
    s.any_dirty_ |= dirty;
  }
  s.cursor_ = cur;
  s.any_dirty_ |= cursor_moved;
  // True for one update; the colors are copied just then.
  s.palette_changed_ = s.palette_version_ != m.palette_version;
  if (s.palette_changed_) {
    s.palette_ = m.palette;
    s.palette_version_ = m.palette_version;
    s.any_dirty_ = true;
  }
  s.modes_ = m.modes;
  s.reverse_video_ = m.reverse_video;
  s.synchronized_ = m.synchronized;
  s.history_size_ = m.history.size();
  s.viewport_offset_ = m.viewport_offset;
  if (s.title_ != m.title) s.title_ = m.title;
}

Snapshot::Snapshot() = default;
Snapshot::~Snapshot() = default;
Snapshot::Snapshot(const Snapshot&) = default;
Snapshot& Snapshot::operator=(const Snapshot&) = default;

// For a single code point the view points into the cell itself, so the cell has to outlive it. A
// cluster's view points into the table the snapshot holds.
std::u32string_view Snapshot::codepoints(const Cell& cell) const noexcept {
  if (cell.wide_tail() || cell.cp == 0) return {};
  if (cell.is_cluster()) return clusters_ ? clusters_->get(cell.cp & ~Cell::kClusterBit) : std::u32string_view{};
  return {&cell.cp, 1};
}

// An empty cell gives a space to keep later text in its column; a tail gives nothing, as its head
// has already written the character.
void Snapshot::append_utf8(const Cell& cell, std::string& out) const {
  if (cell.wide_tail()) return;
  if (cell.cp == 0) {
    out.push_back(' ');
    return;
  }
  for (char32_t cp : codepoints(cell)) put_utf8(cp, out);
}

// Trailing spaces are removed whether they were printed or come from empty cells.
std::string Snapshot::row_text(int r) const {
  std::string out;
  for (const Cell& c : row(r)) append_utf8(c, out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Returns a copy, so the text does not depend on the snapshot's hold on the table.
std::string Snapshot::link_uri(std::uint16_t id) const { return links_ ? std::string(links_->uri(id)) : std::string(); }

}  // namespace quarrin::term
