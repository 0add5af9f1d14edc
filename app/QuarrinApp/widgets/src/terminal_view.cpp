/*
 * Shows the terminal's grid and turns Qt's key, mouse, wheel and input-method events into bytes
 * for the delegate or jobs for the engine. The Terminal itself is touched only inside jobs on the
 * parse queue; the main thread works from front_, the last frame taken, which can lag a little
 * behind. A new frame passes through on_frame_ready, which limits the rate, then show_frame and
 * refresh_now, which mark changed rows for paintEvent. Host events come by a separate path to
 * dispatch_events and on to the delegate.
 */
#include "quarrin/app/widgets/terminal_view.hpp"
#include "quarrin/app/support/language.hpp"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QPaintEvent>
#include <QPainter>
#include <QStyleHints>
#include <atomic>
#include <cmath>

#include "accessibility.hpp"
#include "key_input.hpp"
#include "quarrin/app/workspace/key_table.hpp"
#include "quarrin/app/widgets/nerd_font.hpp"
#include "quarrin/terminal/input.hpp"
#include "quarrin/rdp/wire.hpp"
#include "renderer.hpp"
#include "terminal_engine.hpp"

namespace quarrin::app {

// The view as the parse queue's jobs reach it: they hold this, never the view, and find it gone
// after the view's destruction (both read and cleared on the main thread only).
struct TerminalView::Link {
  TerminalView* view = nullptr;
  // Bytes of answers handed to the main thread and not dispatched yet (parse queue and main
  // thread), and those dropped for it.
  std::atomic<std::size_t> answers_waiting{0};
  std::atomic<std::uint64_t> answers_dropped{0};
};

namespace {

// The alpha channel is dropped. Code that turns such a value back into a QColor has to add
// 0xFF000000, as paintEvent does.
std::uint32_t rgb_of(const QColor& c) noexcept {
  return static_cast<std::uint32_t>(c.red()) << 16 | static_cast<std::uint32_t>(c.green()) << 8 |
         static_cast<std::uint32_t>(c.blue());
}

// The call is queued even when made on the main thread, so `fn` does not run inside its caller. It
// is bound to the application and not to a view, which is why the functions passed in check Link
// first. Without an application object the call is dropped.
void on_main_thread(std::function<void()> fn) {
  if (auto* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

std::string utf8(const QString& s) {
  const QByteArray b = s.toUtf8();
  return {b.constData(), static_cast<std::size_t>(b.size())};
}

}  // namespace

TerminalView::TerminalView(const QFont& font, TerminalViewOptions options, QWidget* parent)
    : QWidget(parent),
      renderer_(std::make_unique<TerminalRenderer>()),
      colors_(std::make_unique<TerminalColors>()),
      link_(std::make_shared<Link>()),
      palette_(term::default_palette()) {
  install_terminal_accessibility();
  link_->view = this;
  // Qt does not clear the background before painting, so paintEvent has to cover each exposed
  // pixel itself, the margin included.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_InputMethodEnabled);
  setFocusPolicy(Qt::StrongFocus);
  // Without tracking, Qt sends moves only while a button is down, and a host that asked for any
  // motion would miss the others.
  setMouseTracking(true);
  setCursor(Qt::IBeamCursor);
  setAccessibleName(QString::fromStdString(TL("Terminal", "终端")));
  {
    // The name follows the interface language, for as long as the view lives.
    struct Follower : QObject {
      using QObject::QObject;
      Subscription subscription;
    };
    // A child of the view, so Qt deletes it together with the view and the subscription ends with
    // it.
    auto* follower = new Follower(this);
    follower->subscription = LanguageStore::shared().language.observe(
        [this](const UiLanguage&) { setAccessibleName(QString::fromStdString(TL("Terminal", "终端"))); });
  }
  renderer_->set_font(font);

  term::Settings settings;
  settings.scrollback_lines = options.scrollback_lines;
  settings.palette = palette_;
  std::weak_ptr<Link> weak_link = link_;
  TerminalEngine::Listener listener;
  listener.frame_ready = [weak_link] {
    rdp::rdp_trace_input_stage("term_parsed");
    on_main_thread([weak_link] {
      if (auto l = weak_link.lock(); l && l->view) l->view->on_frame_ready();
    });
  };
  // A host that floods queries makes the engine answer faster than the main thread hands the
  // answers on: past kMaxAnswersWaiting on their way there, the next are dropped here.
  listener.events = [weak_link, link = link_](std::vector<term::Event> events) {
    std::size_t answers = 0;
    std::erase_if(events, [&](const term::Event& e) {
      const auto* reply = std::get_if<term::ReplyEvent>(&e);
      if (!reply) return false;
      // `answers` counts the replies already kept from this batch, which the shared counter does
      // not include yet. Replies are dropped whole, not cut. With a limit of 100, 60 bytes waiting
      // and replies of 30, 20 and 10, the first is kept (90), the second dropped (110) and the
      // third kept (100).
      if (link->answers_waiting.load(std::memory_order_relaxed) + answers + reply->bytes.size() > kMaxAnswersWaiting) {
        link->answers_dropped.fetch_add(1, std::memory_order_relaxed);
        return true;
      }
      answers += reply->bytes.size();
      return false;
    });
    if (events.empty()) return;
    // Added before the job is queued. If the main thread ran the job first, its subtraction would
    // wrap the unsigned counter, and later answers would be taken for a flood.
    link->answers_waiting.fetch_add(answers, std::memory_order_relaxed);
    on_main_thread([weak_link, answers, events = std::move(events)]() mutable {
      auto l = weak_link.lock();
      if (!l) return;
      // The count goes down before the view is looked up, so it stays right even when the view has
      // gone and the events are discarded.
      l->answers_waiting.fetch_sub(answers, std::memory_order_relaxed);
      if (l->view) l->view->dispatch_events(std::move(events));
    });
  };
  engine_ = TerminalEngine::create(settings, std::move(listener));
  // The grid the engine starts with. update_grid compares against these two and posts a resize
  // only when the widget's size asks for another grid.
  rows_ = settings.rows;
  cols_ = settings.cols;
  engine_->post([](term::Terminal&) {});  // a first frame, so the view paints a grid at once

  frame_timer_.setSingleShot(true);
  frame_timer_.setTimerType(Qt::PreciseTimer);
  connect(&frame_timer_, &QTimer::timeout, this, &TerminalView::show_frame);
  blink_timer_.setInterval(530);
  connect(&blink_timer_, &QTimer::timeout, this, [this] {
    cursor_phase_ = !cursor_phase_;
    update_cursor_row();
  });
}

std::uint64_t TerminalView::answers_dropped() const noexcept {
  return link_->answers_dropped.load(std::memory_order_relaxed);
}

TerminalView::~TerminalView() {
  // Main-thread jobs already queued find no view from here on. The engine is stopped next, while
  // the members its listener refers to still exist.
  link_->view = nullptr;
  engine_->shutdown();
}

// ---- appearance ----

void TerminalView::set_terminal_font(const QFont& font) {
  // The font decides the cell size, so the grid is worked out again. The full repaint is needed
  // even when rows and columns stay the same, because no row counts as changed in the engine.
  renderer_->set_font(font);
  update_grid();
  update();
}

const QFont& TerminalView::terminal_font() const { return renderer_->font(); }
QSizeF TerminalView::cell_size() const { return renderer_->cell_size(); }

// Sends a copy of the whole palette, so later setters can change palette_ on the main thread while
// the job waits. If several are queued, the last one holds all the changes.
void TerminalView::push_palette() {
  engine_->post([p = palette_](term::Terminal& t) { t.set_palette(p); });
}

void TerminalView::set_native_foreground_color(const QColor& color) {
  palette_.foreground = rgb_of(color);
  push_palette();
}

void TerminalView::set_native_background_color(const QColor& color) {
  palette_.background = rgb_of(color);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, color);
  setPalette(pal);
  push_palette();
}

QColor TerminalView::native_background_color() const { return QColor::fromRgb(0xFF000000u | palette_.background); }

void TerminalView::set_caret_color(const QColor& color) {
  palette_.cursor = rgb_of(color);
  push_palette();
}

// This colour is used only when painting and is not part of the terminal's palette, so no job is
// posted; repainting the cursor's row is enough. The selection colours work the same way but may
// touch any row, so their setters repaint the whole view.
void TerminalView::set_caret_text_color(const QColor& color) {
  colors_->cursor_text = color;
  update_cursor_row();
}

void TerminalView::set_selected_text_background_color(const QColor& color) {
  colors_->selection_background = color;
  update();
}

QColor TerminalView::selected_text_background_color() const { return colors_->selection_background; }

void TerminalView::set_selected_text_foreground_color(const QColor& color) {
  colors_->selection_foreground = color;
  update();
}

void TerminalView::install_ansi_palette(const std::array<QColor, 16>& colors) {
  for (std::size_t i = 0; i < colors.size(); ++i) palette_.colors[i] = rgb_of(colors[i]);
  push_palette();
}

void TerminalView::recolor_foregrounds(std::vector<std::pair<std::uint32_t, std::uint32_t>> foregrounds) {
  if (foregrounds.empty()) return;
  engine_->post([f = std::move(foregrounds)](term::Terminal& t) { t.recolor_foregrounds(f); });
}

void TerminalView::set_color_scheme(bool light, bool /*notify*/) {
  // Kept for the chrome around the view (the pane styles its header and overlays by it); the
  // engine has no colour-scheme reports for the host, so there is nothing to notify there.
  light_ = light;
}

void TerminalView::set_glyph_fallback_provider(std::shared_ptr<NerdFontGlyphFallbackProvider> provider) {
  renderer_->set_fallback(std::move(provider));
  update();
}

const std::shared_ptr<NerdFontGlyphFallbackProvider>& TerminalView::glyph_fallback_provider() const {
  return renderer_->fallback();
}

void TerminalView::set_clipboard_write_allowed(bool allowed) {
  engine_->post([allowed](term::Terminal& t) { t.set_clipboard_write(allowed); });
}

// ---- renderer and state ----

void TerminalView::configure_renderer() { renderer_warm_ = true; }

void TerminalView::release_renderer() {
  renderer_->release();
  renderer_warm_ = false;
}

std::size_t TerminalView::cached_glyph_count() const { return renderer_->cached_glyphs(); }

void TerminalView::clear_scrollback() {
  engine_->post([](term::Terminal& t) { t.clear_history(); });
}

void TerminalView::scroll_to_bottom() {
  // Tested on the shown frame, so typing at the bottom does not post a job for each key.
  if (front_.viewport_offset() != 0) engine_->post([](term::Terminal& t) { t.set_viewport_offset(0); });
}

// Stops the engine and both timers, and reports success at once, so a caller that retries needs
// one attempt. The destructor may stop the engine again, since that has no further effect.
bool TerminalView::close_ui() {
  engine_->shutdown();
  blink_timer_.stop();
  frame_timer_.stop();
  closed_ = true;
  return true;
}

bool TerminalView::refresh_now() {
  // The old size is read before take_frame swaps front_; afterwards only the new one is left to
  // see.
  const int rows = front_.rows(), cols = front_.cols();
  if (!engine_->take_frame(front_, dirty_)) return false;
  rdp::rdp_trace_input_stage("term_taken");
  // Rows cover only the grid: a frame with another background must repaint the margin as well.
  // (The palette change itself repaints early, while the shown frame still has the old colours.)
  const std::uint32_t background = front_.reverse_video() ? front_.palette().foreground : front_.palette().background;
  if (background != shown_background_) {
    shown_background_ = background;
    update();
  }
  // A grid of another size leaves its old cells outside the new rows (the partly visible row
  // below the last full one after a shrink): the margin is repainted with them.
  if (front_.rows() != rows || front_.cols() != cols) update();
  update_rows(dirty_);
  return true;
}

void TerminalView::on_frame_ready() {
  rdp::rdp_trace_input_stage("term_frame");
  // However fast the engine publishes, the screen is painted at most once per display frame.
  constexpr qint64 kFrameNs = 16'666'667;
  // The first frame counts as a full interval since the last and is shown at once. With 10 ms
  // gone, the wait is (6,666,667 + 999,999) / 1,000,000 = 7 ms; rounding down to 6 would show the
  // frame too early. Frames that arrive while the timer runs need no timer of their own, since
  // show_frame takes the newest.
  const qint64 since = last_frame_.isValid() ? last_frame_.nsecsElapsed() : kFrameNs;
  if (since < kFrameNs) {
    if (!frame_timer_.isActive()) frame_timer_.start(static_cast<int>((kFrameNs - since + 999'999) / 1'000'000));
    return;
  }
  show_frame();
}

void TerminalView::show_frame() {
  // Started before the frame is taken, so the time spent on taking it counts towards the interval.
  // frame_shown is emitted only if there was a new frame.
  last_frame_.start();
  if (refresh_now()) Q_EMIT frame_shown();
}

void TerminalView::update_rows(const std::vector<std::uint8_t>& dirty) {
  const QSizeF cell = renderer_->cell_size();
  QRegion region;
  bool any = false;
  for (std::size_t r = 0; r < dirty.size(); ++r) {
    if (!dirty[r]) continue;
    any = true;
    // Cell heights can be fractions, so the top is rounded down and the bottom up. At 17.5 pixels,
    // and leaving out the padding, row 1 covers 17.5 to 35 and is marked from 17 to 35; row 2 is
    // marked from 35 to 53. A pixel line shared by two rows is thus repainted with either.
    const int top = kPadding + static_cast<int>(std::floor(static_cast<double>(r) * cell.height()));
    const int bottom = kPadding + static_cast<int>(std::ceil(static_cast<double>(r + 1) * cell.height()));
    region += QRect(0, top, width(), bottom - top);
  }
  // `dirty` refers to this same member, and the loop above has to be done with it first.
  // take_frame ORs new rows into the mask, so rows not cleared here would be repainted with each
  // later frame.
  std::fill(dirty_.begin(), dirty_.end(), 0);
  if (any) {
    rdp::rdp_trace_input_stage("term_update");
    update(region);
    notify_accessibility();
  }
  restart_blink();
}

void TerminalView::update_cursor_row() {
  const int row = front_.cursor().row;
  // A negative row means the frame has no cursor to repaint.
  if (row < 0) return;
  const QSizeF cell = renderer_->cell_size();
  // The extra pixel covers what the rounding loses. At a height of 17.3, row 3 covers 51.9 to
  // 69.2; from 51, a height of 18 would end at 69 and miss its last line.
  update(QRect(0, kPadding + static_cast<int>(std::floor(row * cell.height())), width(),
               static_cast<int>(std::ceil(cell.height())) + 1));
}

// Brings the timer in line with the frame's cursor and the focus; it is called after each frame
// and focus change. When blinking stops, the phase goes back to true so that the cursor is not
// left in its hidden half.
void TerminalView::restart_blink() {
  const bool blink = front_.cursor().blink && hasFocus();
  if (blink && !blink_timer_.isActive()) {
    blink_timer_.start();
  } else if (!blink && blink_timer_.isActive()) {
    blink_timer_.stop();
    cursor_phase_ = true;
  }
}

void TerminalView::dispatch_events(std::vector<term::Event> events) {
  for (auto& event : events) {
    // Tested before each event and not once, because a handler called by this loop may clear the
    // delegate.
    if (!delegate_) return;
    if (auto* reply = std::get_if<term::ReplyEvent>(&event)) {
      // The engine joins the answers of one parse slice into one.
      delegate_->answer({reinterpret_cast<const std::uint8_t*>(reply->bytes.data()), reply->bytes.size()});
    } else if (std::holds_alternative<term::BellEvent>(event)) {
      delegate_->bell();
    } else if (auto* title = std::get_if<term::TitleEvent>(&event)) {
      delegate_->title_changed(title->title);
    } else if (auto* dir = std::get_if<term::WorkingDirectoryEvent>(&event)) {
      // An empty path is passed on as no directory, so the delegate does not have to know that
      // case.
      delegate_->current_directory_changed(dir->path.empty() ? std::nullopt : std::optional<std::string>(dir->path));
    } else if (auto* clip = std::get_if<term::ClipboardWriteEvent>(&event)) {
      delegate_->clipboard_copy({reinterpret_cast<const std::uint8_t*>(clip->text.data()), clip->text.size()});
    }
  }
}

// ---- geometry ----

QSize TerminalView::sizeHint() const {
  const QSizeF cell = renderer_->cell_size();
  return {static_cast<int>(std::ceil(80 * cell.width())) + 2 * kPadding,
          static_cast<int>(std::ceil(24 * cell.height())) + 2 * kPadding};
}

// Widened to whole pixels that contain the cell, so with fractional cell sizes the rectangles of
// neighbours can overlap by a pixel.
QRect TerminalView::cell_rect(int row, int col) const {
  const QSizeF cell = renderer_->cell_size();
  return QRectF(kPadding + col * cell.width(), kPadding + row * cell.height(), cell.width(), cell.height())
      .toAlignedRect();
}

// Returns the column as x and the row as y. A position in the margin, or outside the widget during
// a drag, gives the nearest edge cell. The sizes are at least 1, because std::clamp needs an upper
// bound that is not below the lower.
QPoint TerminalView::cell_at(QPointF pos) const {
  const QSizeF cell = renderer_->cell_size();
  const int cols = std::max(1, front_.cols()), rows = std::max(1, front_.rows());
  const int col = std::clamp(static_cast<int>(std::floor((pos.x() - kPadding) / cell.width())), 0, cols - 1);
  const int row = std::clamp(static_cast<int>(std::floor((pos.y() - kPadding) / cell.height())), 0, rows - 1);
  return {col, row};
}

void TerminalView::update_grid() {
  const QSizeF cell = renderer_->cell_size();
  // Only whole cells count: 100 free pixels at 8.4 per cell give 11 columns. A view smaller than
  // its padding still gets one row and one column.
  const int cols = std::max(1, static_cast<int>((width() - 2 * kPadding) / cell.width()));
  const int rows = std::max(1, static_cast<int>((height() - 2 * kPadding) / cell.height()));
  // Compared with the last grid asked for and not with front_, which keeps the old size until a
  // frame of the new one arrives. Comparing with front_ would post the same resize again in the
  // meantime.
  if (cols != cols_ || rows != rows_) {
    cols_ = cols;
    rows_ = rows;
    engine_->post([rows, cols](term::Terminal& t) { t.resize(rows, cols); });
  }
  // The delegate decides whether a size is worth sending (it ignores tiny and detached views).
  if (delegate_) delegate_->size_changed(cols_, rows_);
}

void TerminalView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  update_grid();
}

// ---- painting ----

void TerminalView::paintEvent(QPaintEvent* e) {
  rdp::rdp_trace_input_stage("term_paint");
  QPainter p(this);
  // Set at each paint, since the window may have moved to a screen with another scale.
  renderer_->set_device_pixel_ratio(devicePixelRatioF());
  const QSizeF cell = renderer_->cell_size();
  // Under reverse video the default colours change places, so the margin takes the foreground;
  // otherwise it would frame the grid in the wrong colour.
  const QColor background = QColor::fromRgb(
      0xFF000000u | (front_.reverse_video() ? front_.palette().foreground : front_.palette().background));
  const QRectF grid(kPadding, kPadding, front_.cols() * cell.width(), front_.rows() * cell.height());
  // The margin around the grid.
  QRegion margin = QRegion(e->rect()) - QRegion(grid.toAlignedRect());
  for (const QRect& r : margin) p.fillRect(r, background);

  const RowPaint paint{front_, *colors_, QPointF(kPadding, kPadding), hasFocus() || !caret_tracks_focus_,
                       cursor_phase_};
  // e->rect() is the box around the exposed region. If rows 2 and 20 changed, the loop runs over
  // the rows between them as well, and the clip region keeps those from being drawn. Both ends are
  // limited to rows the frame has.
  const int first = std::max(0, static_cast<int>(std::floor((e->rect().top() - kPadding) / cell.height())));
  const int last =
      std::min(front_.rows() - 1, static_cast<int>(std::floor((e->rect().bottom() - kPadding) / cell.height())));
  p.setClipRegion(e->region());
  for (int r = first; r <= last; ++r) renderer_->paint_row(p, paint, r);

  // The input method's composition, over the cursor.
  if (!preedit_.isEmpty() && front_.cursor().row >= 0) {
    // The text being composed is not in the grid and has not been sent to the host. It is drawn
    // over the cells from the cursor on, with a line below it, and inputMethodEvent repaints that
    // row when it changes.
    const QRect at = cell_rect(front_.cursor().row, front_.cursor().col);
    QFontMetrics fm(renderer_->font());
    const QRect box(at.left(), at.top(), fm.horizontalAdvance(preedit_) + 2, at.height());
    p.fillRect(box, background);
    p.setFont(renderer_->font());
    p.setPen(QColor::fromRgb(0xFF000000u | front_.palette().foreground));
    p.drawText(box, Qt::AlignLeft | Qt::AlignVCenter, preedit_);
    p.fillRect(QRect(box.left(), box.bottom() - 1, box.width(), 1), p.pen().color());
  }
  rdp::rdp_trace_input_stage("term_painted");
}

// ---- keys, input method, focus ----

bool TerminalView::is_window_key(const QKeyEvent& e) {
  static const std::vector<QKeySequence> keys = [] {
    std::vector<QKeySequence> out;
    for (std::string_view k : window_keys())
      out.emplace_back(QString::fromLatin1(k.data(), static_cast<int>(k.size())));
    return out;
  }();
  const QKeySequence pressed(e.keyCombination());
  return std::find(keys.begin(), keys.end(), pressed) != keys.end();
}

bool TerminalView::event(QEvent* e) {
  // Qt asks here before it triggers a shortcut; accepting makes the key arrive as an ordinary key
  // press. Ctrl+W alone thus goes to the terminal, while Ctrl+Shift+T is left to the window's
  // shortcuts.
  if (e->type() == QEvent::ShortcutOverride) {
    // Keys go to the host unless they carry Ctrl and Shift together, or are one of the window's
    // few other keys (tab numbers, tab stepping): those are the window's.
    auto* k = static_cast<QKeyEvent*>(e);
    const auto mods = k->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier);
    if (mods != (Qt::ControlModifier | Qt::ShiftModifier) && !is_window_key(*k)) {
      e->accept();
      return true;
    }
  }
  return QWidget::event(e);
}

void TerminalView::send_bytes(std::string_view bytes) {
  if (bytes.empty() || !delegate_) return;
  delegate_->send({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

void TerminalView::keyPressEvent(QKeyEvent* e) {
  rdp::rdp_trace_input_stage("term_press");
  // Other modifiers, such as the one Qt sets for the keypad, are masked out so that they do not
  // spoil the exact comparisons below.
  const auto mods = e->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
  if (mods == (Qt::ControlModifier | Qt::ShiftModifier)) {
    // Of the Ctrl+Shift keys only C and V end here; the others that reach this point go on to the
    // encoder like any key.
    if (e->key() == Qt::Key_C) return copy_selection(true);
    if (e->key() == Qt::Key_V) return paste_text(QGuiApplication::clipboard()->text(QClipboard::Clipboard));
  }
  if (mods == Qt::ShiftModifier && (e->key() == Qt::Key_PageUp || e->key() == Qt::Key_PageDown)) {
    // A page is one row less than the grid, so a line of the old page stays in sight: 24 rows
    // scroll by 23. Positive numbers go back into the history.
    const int page = std::max(1, front_.rows() - 1) * (e->key() == Qt::Key_PageUp ? 1 : -1);
    engine_->post([page](term::Terminal& t) { t.scroll_viewport(page); });
    return;
  }
  // This pastes the primary selection, whereas Ctrl+Shift+V pastes the clipboard.
  if (mods == Qt::ShiftModifier && e->key() == Qt::Key_Insert)
    return paste_text(QGuiApplication::clipboard()->text(QClipboard::Selection));
  const auto bytes = encode_key_event(*e, front_.input_modes());
  // A key with no encoding goes to the base class, which lets the event pass to the parent widget.
  // The view jumps back to the bottom only for keys that were encoded.
  if (!bytes) return QWidget::keyPressEvent(e);
  scroll_to_bottom();
  send_bytes(*bytes);
}

void TerminalView::inputMethodEvent(QInputMethodEvent* e) {
  // One event can end a composition and begin the next, so the committed text is sent before the
  // new preedit is stored. An empty preedit string ends the composition on screen.
  if (!e->commitString().isEmpty()) {
    scroll_to_bottom();
    send_bytes(term::encode_text(utf8(e->commitString()), 0));
  }
  preedit_ = e->preeditString();
  update_cursor_row();
  e->accept();
}

QVariant TerminalView::inputMethodQuery(Qt::InputMethodQuery query) const {
  switch (query) {
    case Qt::ImEnabled: return true;
    case Qt::ImCursorRectangle: {
      const auto& c = front_.cursor();
      // Input methods place their candidate window by this rectangle. A cursor without a row is
      // treated as being in the first one, so the rectangle stays inside the grid.
      return cell_rect(std::max(0, c.row), c.col);
    }
    case Qt::ImFont: return renderer_->font();
    case Qt::ImHints: return static_cast<int>(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    default: return QWidget::inputMethodQuery(query);
  }
}

void TerminalView::focusInEvent(QFocusEvent* e) {
  QWidget::focusInEvent(e);
  // Goes by the modes of the shown frame; when there is nothing to send, send_bytes drops the
  // empty result.
  send_bytes(term::encode_focus(true, front_.input_modes()));
  restart_blink();
  update_cursor_row();
}

void TerminalView::focusOutEvent(QFocusEvent* e) {
  QWidget::focusOutEvent(e);
  send_bytes(term::encode_focus(false, front_.input_modes()));
  restart_blink();
  update_cursor_row();
}

void TerminalView::paste_text(const QString& text) {
  if (text.isEmpty()) return;
  scroll_to_bottom();
  send_bytes(term::encode_paste(utf8(text), front_.input_modes()));
}

void TerminalView::copy_selection(bool to_clipboard) {
  std::weak_ptr<Link> weak = link_;
  // The selection lives in the terminal and is read on the parse queue, while the clipboard
  // belongs to the main thread, hence the two hops. An empty selection leaves the clipboard alone,
  // and a platform without a primary selection ignores a copy meant for it.
  engine_->post([weak, to_clipboard](term::Terminal& t) {
    std::string text = t.selected_text();
    if (text.empty()) return;
    on_main_thread([weak, to_clipboard, text = std::move(text)] {
      auto l = weak.lock();
      if (!l || !l->view) return;
      QClipboard* cb = QGuiApplication::clipboard();
      const QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
      if (to_clipboard)
        cb->setText(s, QClipboard::Clipboard);
      else if (cb->supportsSelection())
        cb->setText(s, QClipboard::Selection);
    });
  });
}

// ---- mouse ----

bool TerminalView::reports_mouse(Qt::KeyboardModifiers mods) const {
  // Shift keeps the mouse for selecting, as in other terminals.
  return mouse_reporting_ && front_.input_modes().mouse != term::MouseTracking::Off && !(mods & Qt::ShiftModifier);
}

// Returns true when the event belongs to the host, and the caller then does nothing more with it.
// `action` holds a term::MouseAction as an int.
bool TerminalView::report_mouse(QMouseEvent* e, int action) {
  if (!reports_mouse(e->modifiers())) return false;
  term::MouseEvent m;
  m.action = static_cast<term::MouseAction>(action);
  const QPoint cell = cell_at(e->position());
  m.col = cell.x();
  m.row = cell.y();
  m.mods = terminal_modifiers(e->modifiers());
  // Qt names no button for a move, so the one last pressed is reported. After a left press
  // reported_button_ holds Left, a drag reports Left, the release reports Left and then clears it
  // to -1, and the next move reports None.
  const Qt::MouseButton b = action == static_cast<int>(term::MouseAction::Move) ? Qt::NoButton : e->button();
  switch (b) {
    case Qt::LeftButton: m.button = term::MouseButton::Left; break;
    case Qt::MiddleButton: m.button = term::MouseButton::Middle; break;
    case Qt::RightButton: m.button = term::MouseButton::Right; break;
    default:
      m.button = reported_button_ >= 0 ? static_cast<term::MouseButton>(reported_button_) : term::MouseButton::None;
      break;
  }
  if (m.action == term::MouseAction::Press) reported_button_ = static_cast<int>(m.button);
  if (m.action == term::MouseAction::Release) reported_button_ = -1;
  send_bytes(term::encode_mouse(m, front_.input_modes()));
  return true;
}

// The cell is turned into a point of the terminal inside the job, against the viewport as it is
// when the job runs.
void TerminalView::select_at(QPointF pos, term::SelectionMode mode) {
  const QPoint cell = cell_at(pos);
  engine_->post([cell, mode](term::Terminal& t) { t.start_selection(t.viewport_point(cell.y(), cell.x()), mode); });
  selecting_ = true;
}

void TerminalView::mousePressEvent(QMouseEvent* e) {
  if (report_mouse(e, static_cast<int>(term::MouseAction::Press))) return;
  if (e->button() == Qt::LeftButton) {
    const QPoint cell = cell_at(e->position());
    // cell_at returns row 0 even for a frame without rows, so the row is checked before it is
    // read.
    if ((e->modifiers() & Qt::ControlModifier) && cell.y() < front_.rows()) {
      const term::Cell& c = front_.row(cell.y())[static_cast<std::size_t>(cell.x())];
      if (c.link != 0 && delegate_) {
        delegate_->open_link(front_.link_uri(c.link));
        return;
      }
    }
    // Qt sends the second press of a double click as its own event, so a press soon after that one
    // is the third click. It selects lines, even with Alt held.
    const bool triple = QDateTime::currentMSecsSinceEpoch() - last_double_click_ms_ <
                        QGuiApplication::styleHints()->mouseDoubleClickInterval();
    const auto mode =
        triple ? term::SelectionMode::Line
               : (e->modifiers() & Qt::AltModifier ? term::SelectionMode::Block : term::SelectionMode::Character);
    select_at(e->position(), mode);
  } else if (e->button() == Qt::MiddleButton) {
    paste_text(QGuiApplication::clipboard()->text(QClipboard::Selection));
  }
}

void TerminalView::mouseDoubleClickEvent(QMouseEvent* e) {
  if (report_mouse(e, static_cast<int>(term::MouseAction::Press))) return;
  if (e->button() != Qt::LeftButton) return;
  last_double_click_ms_ = QDateTime::currentMSecsSinceEpoch();
  select_at(e->position(), term::SelectionMode::Word);
}

void TerminalView::mouseMoveEvent(QMouseEvent* e) {
  const auto tracking = front_.input_modes().mouse;
  // While the host has the mouse, moves do not extend a selection. They are sent if it asked for
  // any motion, or for motion with a button down while one is held; otherwise they are dropped.
  if (reports_mouse(e->modifiers())) {
    if (tracking == term::MouseTracking::AnyEvent ||
        (tracking == term::MouseTracking::ButtonEvent && e->buttons() != Qt::NoButton))
      report_mouse(e, static_cast<int>(term::MouseAction::Move));
    return;
  }
  if (!selecting_ || !(e->buttons() & Qt::LeftButton)) return;
  const QPoint cell = cell_at(e->position());
  engine_->post([cell](term::Terminal& t) { t.extend_selection(t.viewport_point(cell.y(), cell.x())); });
}

void TerminalView::mouseReleaseEvent(QMouseEvent* e) {
  if (report_mouse(e, static_cast<int>(term::MouseAction::Release))) return;
  // The copy is posted after the jobs that extended the selection, so it reads the selection as it
  // stood at the release.
  if (e->button() == Qt::LeftButton && selecting_) {
    selecting_ = false;
    copy_selection(false);  // X11's primary selection
  }
}

void TerminalView::wheelEvent(QWheelEvent* e) {
  // Touchpads send parts of a notch, which add up here. Two events of 60 give 0.5 and then 1.0,
  // which is one notch with nothing left over; -150 gives one notch down and keeps -0.25.
  wheel_rest_ += e->angleDelta().y() / 120.0;
  const int notches = static_cast<int>(wheel_rest_);
  wheel_rest_ -= notches;
  if (notches == 0) return;
  const auto& modes = front_.input_modes();
  // On the alternate screen the wheel is offered to the host even when it did not ask for the
  // mouse. If the encoder returns nothing for the current modes, the code goes on and scrolls the
  // viewport.
  if (reports_mouse(e->modifiers()) || modes.alternate_screen) {
    term::MouseEvent m;
    m.button = notches > 0 ? term::MouseButton::WheelUp : term::MouseButton::WheelDown;
    const QPoint cell = cell_at(e->position());
    m.col = cell.x();
    m.row = cell.y();
    m.mods = terminal_modifiers(e->modifiers());
    const std::string one = mouse_reporting_ ? term::encode_mouse(m, modes) : std::string();
    if (!one.empty()) {
      std::string all;
      // Each notch is its own event for the host, but they are joined and sent in one call.
      for (int i = 0; i < std::abs(notches); ++i) all += one;
      send_bytes(all);
      return;
    }
  }
  const int lines = notches * 3;
  engine_->post([lines](term::Terminal& t) { t.scroll_viewport(lines); });
}

// ---- accessibility ----

QStringList TerminalView::visible_lines() const {
  QStringList lines;
  for (int r = 0; r < front_.rows(); ++r) {
    // Rows are as wide as the grid, so the spaces at their end are cut off; a screen reader would
    // otherwise get them as text.
    const std::string text = front_.row_text(r);
    QString line = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    while (line.endsWith(QLatin1Char(' '))) line.chop(1);
    lines << line;
  }
  return lines;
}

void TerminalView::notify_accessibility() {
  // Building the text of the whole screen for each frame is costly, so it is done only while an
  // accessibility client is active.
  if (!QAccessible::isActive()) return;
  const QString now = visible_lines().join(QLatin1Char('\n'));
  if (now == accessible_text_) return;
  // Only what changed is announced: the common start and end are left out.
  qsizetype start = 0;
  while (start < now.size() && start < accessible_text_.size() && now[start] == accessible_text_[start]) ++start;
  qsizetype end_old = accessible_text_.size(), end_new = now.size();
  // The end must not run back over the common start. From "ab1c" to "ab22c" the start is 2 and the
  // shared "c" moves the ends to 3 and 4, so "1" is replaced by "22". From "aa" to "aaa" the start
  // is already 2, the loop does not run, and one "a" is inserted.
  while (end_old > start && end_new > start && accessible_text_[end_old - 1] == now[end_new - 1]) {
    --end_old;
    --end_new;
  }
  QAccessibleTextUpdateEvent ev(this, static_cast<int>(start), accessible_text_.mid(start, end_old - start),
                                now.mid(start, end_new - start));
  // The event already has its own pieces of the old and new text, so the stored text can be
  // replaced before the event is sent.
  accessible_text_ = now;
  QAccessible::updateAccessibility(&ev);
}

}  // namespace quarrin::app
