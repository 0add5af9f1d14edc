#pragma once
// The terminal emulator's view: a widget that paints the engine's frames and turns keys, the
// mouse, the input method and pastes into bytes for the host.
//
// Threads: the view and everything it owns live on the Qt main thread, except its engine (the
// emulator, quarrin/terminal/terminal.hpp), which runs on a parse queue of its own. Output goes to
// the engine through `feed_handle()` on that queue; the view's own requests (resize, selection,
// scrolling, palette) are posted there. After each piece of work the queue hands a frame over
// (snapshot.hpp's double buffering) and the view repaints only the rows that changed.
//
// What the host asks of the outside (answers, title, directory, bell, clipboard) and what the
// user does (typed bytes, grid size) reach the delegate on the main thread.
#include <QColor>
#include <QFont>
#include <QStringList>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quarrin/terminal/terminal.hpp"

namespace quarrin::app {

class TerminalEngine;
class TerminalRenderer;
class NerdFontGlyphFallbackProvider;
struct TerminalColors;

class TerminalViewDelegate {
 public:
  virtual ~TerminalViewDelegate() = default;
  virtual void size_changed(int cols, int rows) = 0;
  virtual void title_changed(const std::string& title) = 0;
  virtual void current_directory_changed(const std::optional<std::string>& directory) = 0;
  // Typed input, for the host.
  virtual void send(std::span<const std::uint8_t> bytes) = 0;
  // The emulator's answers to the host's queries.
  virtual void answer(std::span<const std::uint8_t> bytes) { send(bytes); }
  virtual void bell() = 0;
  // A clipboard write of the host that the terminal's policy allowed.
  virtual void clipboard_copy(std::span<const std::uint8_t> text) = 0;
  // The user asked to open a link (Ctrl+click on an OSC 8 link).
  virtual void open_link(const std::string& uri) = 0;
};

struct TerminalViewOptions {
  std::size_t scrollback_lines = 10000;
};

class TerminalView : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kPadding = 4;  // pixels around the grid
  // The most the terminal's answers to a host's queries may hold on their way to the main thread.
  static constexpr std::size_t kMaxAnswersWaiting = 1024 * 1024;

  explicit TerminalView(const QFont& font, TerminalViewOptions options = {}, QWidget* parent = nullptr);
  ~TerminalView() override;

  // Not owned; the delegate clears it before it goes.
  void set_delegate(TerminalViewDelegate* delegate) noexcept { delegate_ = delegate; }
  // The engine, for feeding output on its parse queue.
  std::shared_ptr<TerminalEngine> feed_handle() const noexcept { return engine_; }
  // Answers dropped for kMaxAnswersWaiting so far (any thread).
  std::uint64_t answers_dropped() const noexcept;

  // Appearance.
  void set_terminal_font(const QFont& font);
  const QFont& terminal_font() const;
  QSizeF cell_size() const;
  void set_native_foreground_color(const QColor& color);
  void set_native_background_color(const QColor& color);
  QColor native_background_color() const;
  void set_caret_color(const QColor& color);
  void set_caret_text_color(const QColor& color);
  void set_selected_text_background_color(const QColor& color);
  QColor selected_text_background_color() const;
  void set_selected_text_foreground_color(const QColor& color);
  void install_ansi_palette(const std::array<QColor, 16>& colors);
  // Cells already written in one of the `first` colours take its `second` (term::Color words).
  void recolor_foregrounds(std::vector<std::pair<std::uint32_t, std::uint32_t>> foregrounds);
  const term::Palette& palette_requested() const noexcept { return palette_; }
  // Light or dark, for the chrome around the view; `notify` would tell the host, but the engine
  // has no colour-scheme reports yet.
  void set_color_scheme(bool light, bool notify);
  bool light_color_scheme() const noexcept { return light_; }
  void set_mouse_reporting_allowed(bool allowed) noexcept { mouse_reporting_ = allowed; }
  void set_caret_tracks_focus(bool tracks) noexcept { caret_tracks_focus_ = tracks; }
  void set_glyph_fallback_provider(std::shared_ptr<NerdFontGlyphFallbackProvider> provider);
  const std::shared_ptr<NerdFontGlyphFallbackProvider>& glyph_fallback_provider() const;
  // OSC 52 writes from the host (off unless the session's owner allows them).
  void set_clipboard_write_allowed(bool allowed);

  // The renderer's resources (the glyph cache): kept while shown, given back some time after.
  void configure_renderer();
  void release_renderer();
  bool renderer_configured() const noexcept { return renderer_warm_; }
  std::size_t cached_glyph_count() const;

  int columns() const noexcept { return cols_; }
  int rows() const noexcept { return rows_; }
  // An input-method composition is in progress.
  bool has_marked_text() const noexcept { return !preedit_.isEmpty(); }
  void clear_scrollback();
  void scroll_to_bottom();
  // Stops the engine (its queue and output); true when the UI is fully closed.
  bool close_ui();
  bool ui_closed() const noexcept { return closed_; }

  // Takes the newest frame now instead of at the next turn of the event loop.
  bool refresh_now();
  const term::Snapshot& snapshot() const noexcept { return front_; }
  // The shown rows' text, trailing blanks dropped (what assistive technology reads).
  QStringList visible_lines() const;
  QRect cell_rect(int row, int col) const;
  QPoint cell_at(QPointF pos) const;  // (col, row), clamped to the grid

  QSize sizeHint() const override;

  // A key of the window (key_table.hpp) that is not Ctrl+Shift: the terminal lets it pass.
  static bool is_window_key(const QKeyEvent& e);

 Q_SIGNALS:
  void frame_shown();

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void inputMethodEvent(QInputMethodEvent* e) override;
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  bool focusNextPrevChild(bool) override { return false; }  // Tab belongs to the host

  void send_bytes(std::string_view bytes);
  void paste_text(const QString& text);
  void copy_selection(bool to_clipboard);

 private:
  struct Link;
  void on_frame_ready();
  void show_frame();
  void dispatch_events(std::vector<term::Event> events);
  void update_grid();
  void update_rows(const std::vector<std::uint8_t>& dirty);
  void update_cursor_row();
  void push_palette();
  bool reports_mouse(Qt::KeyboardModifiers mods) const;
  bool report_mouse(QMouseEvent* e, int action);
  void select_at(QPointF pos, term::SelectionMode mode);
  void notify_accessibility();
  void restart_blink();

  std::unique_ptr<TerminalRenderer> renderer_;
  std::unique_ptr<TerminalColors> colors_;
  std::shared_ptr<Link> link_;
  std::shared_ptr<TerminalEngine> engine_;
  term::Snapshot front_;
  std::vector<std::uint8_t> dirty_;
  std::uint32_t shown_background_ = 0;  // the margin's colour as last asked to be painted
  TerminalViewDelegate* delegate_ = nullptr;
  term::Palette palette_;
  int cols_ = 0, rows_ = 0;
  bool light_ = false;
  bool mouse_reporting_ = true;
  bool caret_tracks_focus_ = true;
  bool renderer_warm_ = false;
  bool closed_ = false;
  QString preedit_;
  QTimer blink_timer_;
  // Frames are taken at most once per display frame; one that comes sooner waits for the timer.
  QTimer frame_timer_;
  QElapsedTimer last_frame_;
  bool cursor_phase_ = true;
  // Mouse: a selection in progress, the button a report is held for, and triple-click timing.
  bool selecting_ = false;
  int reported_button_ = -1;
  qint64 last_double_click_ms_ = 0;
  double wheel_rest_ = 0;
  QString accessible_text_;
};

}  // namespace quarrin::app
