#pragma once
// The terminal engine: bytes from the host in, screen state out.
//
// A Terminal is owned by one thread (the session's parse thread): feed(), resize() and every
// other member run there. The painter never reads the Terminal; the owning thread copies what
// changed into a Snapshot (update_snapshot(), only the rows whose content changed since that
// snapshot object was last updated) and hands the snapshot over, e.g. by swapping two of them
// under a mutex. What the host asks of the outside (answers to queries, title, working
// directory, clipboard, bell) queues up as events, drained with take_events() after a feed.
#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quarrin/terminal/cell.hpp"

namespace quarrin::term {

struct Palette {
  std::array<std::uint32_t, 256> colors{};  // 0xRRGGBB
  std::uint32_t foreground = 0xFFFFFF;
  std::uint32_t background = 0x000000;
  std::uint32_t cursor = 0xFFFFFF;
  friend bool operator==(const Palette&, const Palette&) = default;
};
// xterm's colours: the 16 ANSI colours, the 6x6x6 cube and the grey ramp.
Palette default_palette();

struct Settings {
  int rows = 24;
  int cols = 80;
  std::size_t scrollback_lines = 10000;
  // OSC 52: writes are refused unless enabled (per host, by the session's owner); reads always.
  bool clipboard_write = false;
  std::size_t clipboard_max_bytes = 1u << 20;  // decoded text
  // Characters that end a word for double-click selection, besides white space.
  std::string word_separators = "()[]{}<>'\"`,;|&!";
  Palette palette = default_palette();
};

enum class MouseTracking : std::uint8_t { Off, X10, Normal, ButtonEvent, AnyEvent };
enum class MouseEncoding : std::uint8_t { Default, Utf8, Sgr, Urxvt };
enum class CursorShape : std::uint8_t { Block, Underline, Bar };

// The modes the input encoders need.
struct InputModes {
  bool cursor_keys_application = false;  // DECCKM
  bool keypad_application = false;       // DECKPAM
  bool newline = false;                  // LNM: Return sends CR LF
  bool bracketed_paste = false;
  bool focus_events = false;
  bool alternate_scroll = false;  // wheel as arrow keys on the alternate screen
  bool alternate_screen = false;
  MouseTracking mouse = MouseTracking::Off;
  MouseEncoding mouse_encoding = MouseEncoding::Default;
  friend bool operator==(const InputModes&, const InputModes&) = default;
};

struct CursorState {
  int row = 0;  // in a snapshot: the viewport row, -1 when scrolled out of view
  int col = 0;
  bool visible = true;
  bool blink = false;
  CursorShape shape = CursorShape::Block;
  friend bool operator==(const CursorState&, const CursorState&) = default;
};

// Events for the session's owner.
struct ReplyEvent {  // an answer to a query (DA, DSR, CPR, ...): send these bytes to the host
  std::string bytes;
};
struct BellEvent {};
struct TitleEvent {
  std::string title;
};
struct WorkingDirectoryEvent {  // OSC 7 file://host/path, percent-decoded
  std::string host;
  std::string path;
};
struct ClipboardWriteEvent {  // OSC 52 write that passed the policy: show a notice
  std::string selection;      // the selection letters the host named ("c" when none)
  std::string text;
};
struct ClipboardRefusedEvent {
  enum class Reason : std::uint8_t { Disabled, TooLarge, Read, Malformed };
  Reason reason = Reason::Disabled;
  std::size_t bytes = 0;  // decoded size where known
};
using Event =
    std::variant<ReplyEvent, BellEvent, TitleEvent, WorkingDirectoryEvent, ClipboardWriteEvent, ClipboardRefusedEvent>;

// A place in the text: `line` counts every line that ever entered the scrollback, so a point
// stays on its text while output scrolls; Terminal::first_line() is the oldest still kept, and
// the screen's row r is line first_line() + history_size() + r.
struct Point {
  std::int64_t line = 0;
  int col = 0;
  friend auto operator<=>(const Point&, const Point&) = default;
};
// [start, end): end is the cell after the last one.
struct TextRange {
  Point start;
  Point end;
  friend bool operator==(const TextRange&, const TextRange&) = default;
};

enum class SelectionMode : std::uint8_t { Character, Word, Line, Block };

struct SearchOptions {
  bool case_sensitive = false;
  bool backward = false;
};

// A restyle of cells, e.g. by a highlight rule: colours replace the cells' own, bold is added.
struct Restyle {
  std::optional<std::uint32_t> fg;
  std::optional<std::uint32_t> bg;
  bool bold = false;
};

class Snapshot;

class Terminal {
 public:
  explicit Terminal(Settings settings = {});
  ~Terminal();
  Terminal(const Terminal& other);
  Terminal& operator=(const Terminal& other);
  Terminal(Terminal&&) noexcept;
  Terminal& operator=(Terminal&&) noexcept;

  // Output of the host, in chunks split anywhere.
  void feed(std::span<const std::uint8_t> bytes);
  void feed(std::string_view bytes) {
    feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  std::vector<Event> take_events();
  bool has_events() const noexcept;

  // New grid size (each at least 1); the primary screen's wrapped lines are rewrapped.
  void resize(int rows, int cols);
  // Full reset (RIS), keeping the scrollback.
  void reset();
  // After bytes were lost in the middle of the stream: the parser goes back to its ground state
  // (a sequence or string cut short is dropped), then a soft reset (DECSTR) puts the modes a
  // lost sequence may have left on (insert, origin, cursor keys, margins, pen) back to their
  // defaults. The screens and the scrollback stay.
  void soft_reset();

  void set_clipboard_write(bool allowed);
  void set_clipboard_max_bytes(std::size_t bytes);
  void set_palette(const Palette& palette);  // the theme's colours; OSC 4/10/11/12 change them further
  const Settings& settings() const noexcept;

  int rows() const noexcept;
  int cols() const noexcept;
  // On the screen (not the viewport): row 0 is the top row of the screen.
  CursorState cursor() const noexcept;
  InputModes input_modes() const noexcept;
  bool alternate_screen() const noexcept;
  bool reverse_video() const noexcept;
  // While set (mode 2026) the host is drawing a frame: a view keeps showing the last snapshot,
  // for a bounded time.
  bool synchronized_output() const noexcept;
  const std::string& title() const noexcept;
  const Palette& palette() const noexcept;
  const Cell& cell(int row, int col) const;
  bool row_wrapped(int row) const;

  // The code points of a cell (empty for a blank cell or the tail of a wide character).
  std::u32string_view codepoints(const Cell& cell) const noexcept;
  void append_utf8(const Cell& cell, std::string& out) const;
  // An OSC 8 link's target; empty for id 0 or an unknown id.
  std::string_view link_uri(std::uint16_t id) const noexcept;

  // Scrollback, and the viewport over it (0: the screen; n: scrolled back n lines).
  std::size_t history_size() const noexcept;
  std::int64_t first_line() const noexcept;
  std::int64_t screen_top_line() const noexcept { return first_line() + static_cast<std::int64_t>(history_size()); }
  std::int64_t end_line() const noexcept { return screen_top_line() + rows(); }
  // The cells of a kept line (history or screen); empty when the line is gone.
  std::span<const Cell> line(std::int64_t line) const;
  bool line_wrapped(std::int64_t line) const;
  void clear_history();
  int viewport_offset() const noexcept;
  void scroll_viewport(int lines);  // positive: back into the history
  void set_viewport_offset(int offset);
  Point viewport_point(int row, int col) const noexcept;

  // A line's text as UTF-8, and for each byte of it the column it came from, so that a match in
  // the text maps back to cells (for restyle()).
  std::string line_text(std::int64_t line, std::vector<int>* byte_columns = nullptr) const;
  void restyle(std::int64_t line, int col_begin, int col_end, const Restyle& style);
  // Every kept cell (scrollback and both screens) whose own 24-bit foreground is a `first` of
  // `foregrounds` takes its `second`: colours picked for one background, made anew for another.
  void recolor_foregrounds(std::span<const std::pair<std::uint32_t, std::uint32_t>> foregrounds);

  // Selection. Word and line modes extend to whole words or lines, following wrapped lines.
  void start_selection(Point at, SelectionMode mode);
  void extend_selection(Point to);
  void clear_selection();
  std::optional<TextRange> selection() const;
  SelectionMode selection_mode() const noexcept;
  // Lines end in '\n' except where they wrapped; trailing blanks are dropped.
  std::string selected_text() const;
  std::string text(const TextRange& range, bool block = false) const;

  // The next match of `needle` after `from` (before it, backward), over the history and the
  // screen; text that wrapped matches across the line break. Wraps around once.
  std::optional<TextRange> find(std::string_view needle, Point from, const SearchOptions& options = {}) const;

  // Copies what changed since `snapshot` was last updated from this terminal.
  void update_snapshot(Snapshot& snapshot) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class ClusterTable;
class LinkTable;

// What the painter needs of one frame: the viewport's cells and what changed since the
// previous frame. Owned by the painter, filled by Terminal::update_snapshot().
class Snapshot {
 public:
  Snapshot();
  ~Snapshot();
  Snapshot(const Snapshot&);
  Snapshot& operator=(const Snapshot&);

  int rows() const noexcept { return rows_; }
  int cols() const noexcept { return cols_; }
  std::span<const Cell> row(int r) const {
    return {cells_.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(cols_),
            static_cast<std::size_t>(cols_)};
  }
  // The row changed (text, colours, selection or cursor) in the last update.
  bool row_dirty(int r) const { return dirty_[static_cast<std::size_t>(r)] != 0; }
  bool any_dirty() const noexcept { return any_dirty_; }
  bool row_wrapped(int r) const { return wrapped_[static_cast<std::size_t>(r)] != 0; }
  // Selected columns [first, second) of a row; equal when none.
  std::pair<int, int> selection(int r) const { return selection_[static_cast<std::size_t>(r)]; }
  std::u32string_view codepoints(const Cell& cell) const noexcept;
  void append_utf8(const Cell& cell, std::string& out) const;
  std::string row_text(int r) const;
  std::string link_uri(std::uint16_t id) const;

  const CursorState& cursor() const noexcept { return cursor_; }
  const InputModes& input_modes() const noexcept { return modes_; }
  const Palette& palette() const noexcept { return palette_; }
  bool palette_changed() const noexcept { return palette_changed_; }
  bool reverse_video() const noexcept { return reverse_video_; }
  bool synchronized_output() const noexcept { return synchronized_; }
  std::size_t history_size() const noexcept { return history_size_; }
  int viewport_offset() const noexcept { return viewport_offset_; }
  const std::string& title() const noexcept { return title_; }

 private:
  friend class Terminal;
  int rows_ = 0, cols_ = 0;
  std::vector<Cell> cells_;
  std::vector<std::uint64_t> versions_;
  std::vector<std::uint8_t> dirty_, wrapped_;
  std::vector<std::pair<int, int>> selection_;
  bool any_dirty_ = false;
  CursorState cursor_;
  InputModes modes_;
  Palette palette_;
  std::uint64_t palette_version_ = 0;
  bool palette_changed_ = false;
  bool reverse_video_ = false;
  bool synchronized_ = false;
  std::size_t history_size_ = 0;
  int viewport_offset_ = 0;
  std::string title_;
  const void* source_ = nullptr;
  std::shared_ptr<const ClusterTable> clusters_;
  std::shared_ptr<const LinkTable> links_;
};

}  // namespace quarrin::term
