#pragma once
// The engine's state: the screens, the scrollback, the parser and the modes. Internal.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quarrin/terminal/terminal.hpp"
#include "tables.hpp"

namespace quarrin::term {

// Display width of a code point: 0 (combines with the cell before), 1 or 2.
int char_width(char32_t cp) noexcept;

// A screen's cells. Rows are slots in one flat array reached through `map`, so scrolling moves
// row numbers, not cells.
struct Grid {
  int rows = 0;
  int cols = 0;
  std::vector<Cell> cells;
  std::vector<int> map;                // row -> slot
  std::vector<std::uint8_t> wrapped;   // by slot: the row's text goes on in the next row
  std::vector<std::uint64_t> version;  // by row: changes whenever the row's content does

  void init(int r, int c) {
    rows = r;
    cols = c;
    cells.assign(static_cast<std::size_t>(r) * static_cast<std::size_t>(c), Cell{});
    map.resize(static_cast<std::size_t>(r));
    for (int i = 0; i < r; ++i) map[static_cast<std::size_t>(i)] = i;
    wrapped.assign(static_cast<std::size_t>(r), 0);
    version.assign(static_cast<std::size_t>(r), 0);
  }
  Cell* row(int r) noexcept {
    return cells.data() + static_cast<std::size_t>(map[static_cast<std::size_t>(r)]) * static_cast<std::size_t>(cols);
  }
  const Cell* row(int r) const noexcept {
    return cells.data() + static_cast<std::size_t>(map[static_cast<std::size_t>(r)]) * static_cast<std::size_t>(cols);
  }
  std::uint8_t& row_wrapped(int r) noexcept {
    return wrapped[static_cast<std::size_t>(map[static_cast<std::size_t>(r)])];
  }
  bool row_wrapped(int r) const noexcept {
    return wrapped[static_cast<std::size_t>(map[static_cast<std::size_t>(r)])] != 0;
  }
};

struct HistoryLine {
  std::vector<Cell> cells;  // without trailing blank cells
  bool wrapped = false;
  std::uint64_t version = 0;
};

// The scrollback as a ring: once full, the oldest line's storage takes the newest line.
class History {
 public:
  explicit History(std::size_t capacity = 0) : cap_(capacity) {}
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return cap_; }
  // Line number of the oldest kept line: how many lines ever left the scrollback.
  std::int64_t evicted() const noexcept { return evicted_; }
  HistoryLine& at(std::size_t i) noexcept { return ring_[(head_ + i) % ring_.size()]; }
  const HistoryLine& at(std::size_t i) const noexcept { return ring_[(head_ + i) % ring_.size()]; }
  // The slot for a new newest line (its old content is the caller's to overwrite), or null with
  // no capacity.
  HistoryLine* push() {
    if (cap_ == 0) {
      ++evicted_;
      return nullptr;
    }
    if (size_ < cap_) {
      if (ring_.size() < cap_ && head_ == 0 && size_ == ring_.size()) ring_.emplace_back();
      return &ring_[(head_ + size_++) % ring_.size()];
    }
    HistoryLine* line = &ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    ++evicted_;
    return line;
  }
  void clear() noexcept {
    evicted_ += static_cast<std::int64_t>(size_);
    head_ = 0;
    size_ = 0;
  }
  void set_evicted(std::int64_t n) noexcept { evicted_ = n; }

 private:
  std::vector<HistoryLine> ring_;
  std::size_t cap_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::int64_t evicted_ = 0;
};

enum class State : std::uint8_t {
  Ground,
  Escape,
  EscapeIntermediate,
  CsiEntry,
  CsiParam,
  CsiIntermediate,
  CsiIgnore,
  DcsEntry,
  DcsParam,
  DcsIntermediate,
  DcsPassthrough,
  DcsIgnore,
  OscString,
  SosPmApcString,
};

struct Charsets {
  std::array<char, 4> g{'B', 'B', 'B', 'B'};
  std::uint8_t gl = 0;
  friend bool operator==(const Charsets&, const Charsets&) = default;
};

struct SavedCursor {
  int x = 0, y = 0;
  bool pending_wrap = false;
  bool origin = false;
  Cell pen;
  Charsets charsets;
};

struct Screen {
  Grid grid;
  SavedCursor saved;
};

struct Terminal::Impl {
  explicit Impl(Settings s);

  Settings settings;
  Screen primary, alternate;
  Screen* screen = &primary;
  Grid* grid = &primary.grid;
  History history;
  std::uint64_t version_counter = 0;

  // Cursor and pen.
  int x = 0, y = 0;
  bool pending_wrap = false;
  Cell pen;
  Charsets charsets;
  // XTPUSHSGR/XTPOPSGR: pens saved by the host (and around highlighted matches, which the
  // application injects into the stream).
  static constexpr std::size_t kMaxSgrStack = 10;
  std::vector<Cell> sgr_stack;
  int top = 0, bottom = 0;  // scroll region, inclusive
  std::vector<std::uint8_t> tabs;
  char32_t last_printed = 0;

  // Modes.
  InputModes modes;
  bool insert = false, autowrap = true, origin = false, reverse_video = false;
  bool cursor_visible = true, cursor_blink = false, synchronized = false;
  CursorShape cursor_shape = CursorShape::Block;

  // Parser.
  static constexpr int kMaxParams = 32;
  static constexpr std::uint32_t kMaxParam = 65535;
  State state = State::Ground;
  std::uint32_t utf8_cp = 0;
  std::uint8_t utf8_need = 0;
  std::uint8_t utf8_lo = 0x80, utf8_hi = 0xBF;
  std::array<std::uint32_t, kMaxParams> params{};
  std::uint32_t sub_mask = 0;  // bit i: param i followed a ':'
  int nparams = 0;
  char prefix = 0;  // private marker: < = > ?
  std::array<char, 2> inter{};
  int ninter = 0;
  bool inter_overflow = false;
  std::string osc;
  bool osc_overflow = false;
  char dcs_final = 0;
  bool dcs_collect = false;
  std::string dcs_data;

  // Tables and outside effects.
  std::shared_ptr<ClusterTable> clusters = std::make_shared<ClusterTable>();
  std::shared_ptr<LinkTable> links = std::make_shared<LinkTable>();
  std::vector<Event> events;
  std::string title;
  std::vector<std::string> title_stack;
  Palette palette;
  std::uint64_t palette_version = 1;
  int viewport_offset = 0;

  // Selection.
  bool selecting = false;
  SelectionMode sel_mode = SelectionMode::Character;
  Point sel_anchor, sel_head;

  // --- parser (parser.cpp)
  void feed(const std::uint8_t* p, const std::uint8_t* end);
  void dispatch_cp(char32_t cp);
  void byte(std::uint8_t c);
  void enter(State s);
  void leave_string_state(bool dispatch, bool bel);
  // Longest OSC kept: room for the largest clipboard write allowed, in base64.
  std::size_t osc_limit() const noexcept { return settings.clipboard_max_bytes / 3 * 4 + 4096; }
  void clear_params() noexcept {
    params.fill(0);
    sub_mask = 0;
    nparams = 0;
    prefix = 0;
    ninter = 0;
    inter_overflow = false;
  }
  void param_byte(std::uint8_t c) noexcept;
  void collect(std::uint8_t c) noexcept;
  std::uint32_t param(int i, std::uint32_t def) const noexcept {
    return i < nparams && params[static_cast<std::size_t>(i)] != 0 ? params[static_cast<std::size_t>(i)] : def;
  }
  std::uint32_t raw_param(int i) const noexcept { return i < nparams ? params[static_cast<std::size_t>(i)] : 0; }
  bool is_sub(int i) const noexcept { return i < 32 && (sub_mask >> i & 1u) != 0; }

  // --- screen (screen.cpp)
  void touch(int r) noexcept { grid->version[static_cast<std::size_t>(r)] = ++version_counter; }
  void touch_range(int r0, int r1) noexcept {
    for (int r = r0; r <= r1; ++r) touch(r);
  }
  Cell blank() const noexcept {
    Cell c;
    c.bg = pen.bg;
    return c;
  }
  void print_ascii(const std::uint8_t* p, std::size_t n);
  void print(char32_t cp);
  void put_char(char32_t cp, int width);
  void combine(char32_t mark);
  void fix_wide(Cell* row, int x0, int x1) noexcept;
  void wrap_line();
  void execute(std::uint8_t c);
  void linefeed();
  void index();
  void reverse_index();
  void carriage_return() noexcept {
    x = 0;
    pending_wrap = false;
  }
  void scroll_up(int top_row, int bottom_row, int n);
  void scroll_down(int top_row, int bottom_row, int n);
  void push_history(int r);
  void clear_row(int r, int x0, int x1);
  void erase_display(int mode);
  void erase_line(int mode);
  void insert_chars(int n);
  void delete_chars(int n);
  void insert_lines(int n);
  void delete_lines(int n);
  void move_to(int col, int row);  // honours origin mode
  void set_cursor(int col, int row) noexcept;
  void tab_forward(int n);
  void tab_backward(int n);
  void save_cursor();
  void restore_cursor();
  void switch_screen(bool alt, bool clear_alt);
  void full_reset();
  void soft_reset();
  void reset_parser();
  void push_sgr();
  void pop_sgr();
  void screen_alignment();
  void reset_tabs();
  int row_top() const noexcept { return origin ? top : 0; }

  // --- control sequences (csi.cpp)
  void esc_dispatch(std::uint8_t final);
  void csi_dispatch(std::uint8_t final);
  void set_mode(bool priv, std::uint32_t mode, bool on);
  int mode_state(bool priv, std::uint32_t mode) const;
  void sgr();
  std::string sgr_string() const;
  void reply(std::string bytes);
  void report_cursor(bool dec);
  void report_mode(bool priv);
  void dcs_hook(std::uint8_t final);
  void dcs_unhook();

  // --- operating-system commands (osc.cpp)
  void osc_dispatch(bool bel);
  void osc_clipboard(std::string_view body);
  void osc_colors(int number, std::string_view body, bool bel);

  // --- resize and reflow (reflow.cpp)
  void resize(int rows, int cols);

  // --- lines across history and screen (text.cpp)
  const Cell* line_cells(std::int64_t line, int* len, bool* wrapped) const noexcept;
  Cell* line_cells_mut(std::int64_t line, int* len, std::uint64_t** version) noexcept;
  std::int64_t first_line() const noexcept { return history.evicted(); }
  std::int64_t screen_top() const noexcept { return history.evicted() + static_cast<std::int64_t>(history.size()); }
  std::int64_t end_line() const noexcept { return screen_top() + grid->rows; }
  void append_cell_utf8(const Cell& c, std::string& out) const;
  std::u32string_view cell_cps(const Cell& c) const noexcept;
};

void put_utf8(char32_t cp, std::string& out);

}  // namespace quarrin::term
