/*
 * Carries a session's output into a terminal view, and the view's input, answers and grid sizes
 * back out through callbacks. Chunks enter a coalescing buffer through append_output or a sink;
 * its batches run on the engine's parse queue through TerminalParsePipeline, which rejoins split
 * sequences and adds highlight colours, and then into the engine, which publishes once per slice.
 * The buffer sits in a box shared with the sinks and guarded by a mutex, so emptying the box cuts
 * off output even from sinks that outlive the surface. Grid sizes are compared with the last ones
 * sent and limited in rate before on_resize sees them. After shutdown the surface cannot be used
 * again.
 */
#include "quarrin/app/widgets/terminal_surface.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QStringDecoder>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "quarrin/app/widgets/nerd_font.hpp"
#include "quarrin/terminal/input.hpp"
#include "terminal_engine.hpp"
#include "quarrin/rdp/wire.hpp"

namespace quarrin::app {

namespace {

// A colour text as the theme means it; what does not parse shows as the brand's deep navy.
QColor color_from_hex(const std::string& hex, QColor fallback = QColor(0x0E, 0x2D, 0x3B)) {
  const auto rgb = TerminalTheme::rgb_components(hex);
  if (!rgb) return fallback;
  return QColor::fromRgbF(static_cast<float>(rgb->red), static_cast<float>(rgb->green), static_cast<float>(rgb->blue));
}

// NaN has to be caught before std::clamp: it compares false with both bounds and would come
// through unchanged. Infinities also take the default size here, not the nearest limit.
double clamp_font_size(double size) {
  if (!std::isfinite(size)) return TerminalTheme::kDefaultFontSize;
  return std::clamp(size, TerminalTheme::kMinFontSize, TerminalTheme::kMaxFontSize);
}

// A font name that does not resolve is no error: the system's monospace font is used at the same
// size.
QFont terminal_font_for(const std::string& name, double size) {
  if (auto font = nerd_font::resolve_primary_font(QString::fromStdString(name), size)) return *font;
  return nerd_font::system_monospace_font(size);
}

// The steady clock does not jump when the system time is set. Its start is arbitrary, so only the
// difference of two readings means something.
std::uint64_t elapsed_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

// ---- pipeline ----

std::optional<ByteVector> TerminalParsePipeline::process(std::span<const std::uint8_t> chunk) {
  if (chunk.empty()) return std::nullopt;
  // Filled under the lock and used after it. The list is immutable and shared, so set_rules can
  // put a new one in place while this call still matches against the old one.
  std::shared_ptr<const std::vector<CompiledHighlightRule>> rules;
  ByteVector bytes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return std::nullopt;
    // Without rules, or with a chunk above kMaxHighlightChunk, the bytes pass through uncoloured.
    if (!rules_->empty() && chunk.size() <= kMaxHighlightChunk) {
      bytes = reassembler_.process(chunk, true);
      // The reassembler may keep back the whole chunk while a sequence is incomplete. The rules
      // then stay null and the matching below is skipped.
      if (!bytes.empty()) rules = rules_;
    } else {
      // What an earlier call held back goes in front of this chunk. Otherwise the end of a
      // sequence would reach the engine without its beginning, or the two in the wrong order.
      bytes = reassembler_.flush_pending();
      bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    }
  }
  if (rules) {
    // An empty result from inject is not a failure; the bytes then go on as they are.
    if (auto coloured = highlight::inject(*rules, bytes)) return coloured;
  }
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

// The shared list is built before the lock is taken, so process waits at most for a pointer to
// change hands, not for the list to be allocated.
void TerminalParsePipeline::set_rules(std::vector<CompiledHighlightRule> rules) {
  auto shared = std::make_shared<const std::vector<CompiledHighlightRule>>(std::move(rules));
  std::lock_guard<std::mutex> lock(mu_);
  rules_ = std::move(shared);
}

void TerminalParsePipeline::reset_reassembler() {
  std::lock_guard<std::mutex> lock(mu_);
  reassembler_.reset();
}

// The flag and the held bytes change under the lock that process takes, so a process call that
// starts afterwards returns nothing. One that has already left its locked block may still return
// its bytes.
void TerminalParsePipeline::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  reassembler_.reset();
}

bool TerminalParsePipeline::stopped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopped_;
}

// ---- surface ----

TerminalEmulatorSurface::TerminalEmulatorSurface(const TerminalTheme& theme, std::span<const HighlightRule> highlights,
                                                 Dependencies deps)
    : main_queue_(deps.main_queue ? std::move(deps.main_queue) : QtMainQueue::shared()),
      glyph_fallback_(deps.glyph_fallback ? std::move(deps.glyph_fallback) : NerdFontGlyphFallbackProvider::shared()),
      active_theme_(theme) {
  // The clamped size is both used and remembered, so the later comparison in apply_theme works
  // with the size in effect and not with the raw number of the theme.
  const double size = clamp_font_size(theme.font_size);
  view_ = new TovanTerminalView(terminal_font_for(theme.font_name, size), {}, main_queue_);
  view_->resize(800, 500);
  // A second handle to the view, kept for closing it. shutdown and the destructor each exchange it
  // for null, so whichever runs first closes the view and the other finds nothing to do.
  teardown_view_ = view_;
  // Recorded now so that the apply_theme call at the end of this constructor does not set the same
  // font a second time.
  applied_font_name_ = QString::fromStdString(theme.font_name);
  applied_font_size_ = size;

  // The view gets a plain pointer to this object, which is why the destructor has to take it back
  // before the surface's memory goes.
  view_->set_delegate(this);
  view_->set_mouse_reporting_allowed(true);
  view_->set_caret_tracks_focus(true);
  // The host's clipboard writes (OSC 52 copy, as `tmux` and editors do over SSH) reach
  // clipboard_copy, which writes only what the session's owner allows; reads are never served,
  // so nothing on the clipboard leaks to a host.
  view_->set_clipboard_write_allowed(true);
  view_->set_glyph_fallback_provider(glyph_fallback_);
  // The view can outlive the surface while it waits for deletion, so its callbacks check this
  // guarded pointer and do not capture `this`.
  QPointer<TerminalEmulatorSurface> self(this);
  view_->on_mouse_down_focus = [self] {
    if (self && self->on_focus) self->on_focus();
  };
  view_->on_visibility_changed = [self](bool visible) {
    if (self) self->handle_visibility_change(visible);
  };
  connect(glyph_fallback_->notifier(), &GlyphFallbackNotifier::changed, this,
          &TerminalEmulatorSurface::handle_glyph_fallback_change);

  // The flush step holds the pipeline and the engine weakly: a surface that is gone feeds nothing.
  std::weak_ptr<TerminalParsePipeline> weak_pipeline = pipeline_;
  std::weak_ptr<TerminalEngine> weak_engine = view_->feed_handle();
  PtyCoalescingOptions options;
  options.flush_interval = kVisibleFlushInterval;
  options.max_bytes_per_flush = PtyCoalescingBuffer::kDefaultMaxBytesPerFlush;
  options.max_buffered_bytes = deps.max_buffered_bytes.value_or(kMaxBufferedBytes);
  options.feed_budget = kFeedBudget;
  // The screen is published once per slice of parsing, not per batch.
  options.on_delivered = [weak_engine] {
    if (auto e = weak_engine.lock()) e->publish();
  };
  // Output was dropped: the batch after the cut may start inside a sequence whose start is gone.
  options.on_cut = [weak_pipeline, weak_engine] {
    if (auto p = weak_pipeline.lock()) p->reset_reassembler();
    if (auto e = weak_engine.lock()) e->soft_reset();
  };
  // Batches arrive on the engine's own queue, the one place where feed may be called. They are fed
  // with publish off because on_delivered publishes after the slice; publishing here too would
  // make a frame for each batch.
  auto buffer = PtyCoalescingBuffer::create(
      view_->feed_handle()->queue(),
      [weak_pipeline, weak_engine](ByteVector batch) {
        if (batch.empty()) return;
        auto pipeline = weak_pipeline.lock();
        auto engine = weak_engine.lock();
        if (!pipeline || !engine) return;
        if (auto bytes = pipeline->process(batch)) engine->feed(*bytes, false);
      },
      std::move(options));
  {
    std::lock_guard<std::mutex> lock(coalescing_->mu);
    coalescing_->buffer = std::move(buffer);
  }
  // applied_theme_ is still empty, so this call counts as the first and sets each colour without
  // comparing. The highlights come after it because their colours are adapted to the background of
  // active_theme_.
  apply_theme(theme);
  apply_highlights(highlights);
}

// Moves the buffer out of the shared box under the lock and stops it after the lock is released,
// so a sink on another thread is not held up by stop(). A second call finds the box empty, which
// lets both shutdown and the destructor run this.
void TerminalEmulatorSurface::stop_output() {
  std::shared_ptr<PtyCoalescingBuffer> buffer;
  {
    std::lock_guard<std::mutex> lock(coalescing_->mu);
    buffer = std::move(coalescing_->buffer);
  }
  if (buffer) buffer->stop();
  pipeline_->stop();
  resize_debounce_.cancel();
}

TerminalEmulatorSurface::~TerminalEmulatorSurface() {
  stop_output();
  if (view_) view_->set_delegate(nullptr);
  if (QPointer<TovanTerminalView> view = std::exchange(teardown_view_, nullptr)) {
    view->teardown_key_monitor();
    // The count is of retries after the first attempt: 2 allows three attempts in all, with a 50
    // ms delay before each retry.
    retry_close_terminal_ui(view, 2, main_queue_);
  }
  // A view no pane holds any more goes with its surface.
  if (view_ && !view_->parent()) view_->deleteLater();
}

// Returns a strong reference, so the caller can go on using the buffer after the lock is released,
// even if stop_output empties the box meanwhile. Null means output has been stopped.
std::shared_ptr<PtyCoalescingBuffer> TerminalEmulatorSurface::coalescing_buffer() const {
  std::lock_guard<std::mutex> lock(coalescing_->mu);
  return coalescing_->buffer;
}

void TerminalEmulatorSurface::append_output(std::span<const std::uint8_t> chunk) {
  std::shared_ptr<PtyCoalescingBuffer> buffer;
  {
    std::lock_guard<std::mutex> lock(coalescing_->mu);
    buffer = coalescing_->buffer;
  }
  if (buffer) buffer->append(chunk);
}

// The closure owns the box and not the surface, so it can be kept and called after the surface is
// gone; it then finds no buffer and drops the chunk. The buffer is copied out under the lock and
// appended to outside it.
std::function<void(std::span<const std::uint8_t>)> TerminalEmulatorSurface::output_sink() {
  return [box = coalescing_](std::span<const std::uint8_t> chunk) {
    rdp::rdp_trace_input_stage("term_output");
    std::shared_ptr<PtyCoalescingBuffer> buffer;
    {
      std::lock_guard<std::mutex> lock(box->mu);
      buffer = box->buffer;
    }
    if (buffer) buffer->append(chunk);
  };
}

// Like output_sink, but it may hold its caller after the append until there is room or
// kFlowPatience runs out. It belongs on the thread that produces output: on the parse queue it
// would wait for the very thread that drains the buffer. The box's lock is not held during the
// wait, so stop_output can still get in.
std::function<void(std::span<const std::uint8_t>)> TerminalEmulatorSurface::flow_controlled_output_sink() {
  return [box = coalescing_](std::span<const std::uint8_t> chunk) {
    std::shared_ptr<PtyCoalescingBuffer> buffer;
    {
      std::lock_guard<std::mutex> lock(box->mu);
      buffer = box->buffer;
    }
    if (!buffer) return;
    buffer->append(chunk);
    buffer->wait_for_room(kFlowLimitBytes, kFlowPatience);
  };
}

// ---- theme and highlights ----

void TerminalEmulatorSurface::apply_theme(const TerminalTheme& theme) {
  // Compares each part of the theme with the one applied before and touches only what differs; on
  // the first call `first` makes the comparisons count as changed. An equal theme returns at once,
  // so calling this repeatedly costs little.
  if (applied_theme_ && *applied_theme_ == theme) return;
  const std::optional<TerminalTheme> old = applied_theme_;
  const bool first = !old;
  // Set before anything below runs, because compile_highlights and recolor_highlights read the new
  // background from active_theme_, while the old one is passed in from `old`.
  active_theme_ = theme;
  applied_theme_ = theme;
  if (!view_) return;

  const double size = clamp_font_size(theme.font_size);
  const QString name = QString::fromStdString(theme.font_name);
  // Sizes are compared after clamping. Two themes that both ask for more than the maximum
  // therefore leave the font, and the glyphs drawn with it, alone.
  if (name != applied_font_name_ || std::abs(size - applied_font_size_) > 0.01) {
    applied_font_name_ = name;
    applied_font_size_ = size;
    view_->set_terminal_font(terminal_font_for(theme.font_name, size));
  }
  if (first || theme.is_light() != old->is_light()) view_->set_color_scheme(theme.is_light(), !first);

  bool colours_set = false;
  if (first || theme.background_hex != old->background_hex) {
    if (!first) {
      // The new rules go in before the old cells are recoloured. Output parsed between the two
      // steps is then already in the new colours; the other way round it would be written in the
      // old ones after the recolouring had passed and would keep them.
      compile_highlights();
      recolor_highlights(old->background_hex);
    }
    view_->set_native_background_color(color_from_hex(theme.background_hex));
    colours_set = true;
  }
  if (first || theme.foreground_hex != old->foreground_hex) {
    view_->set_native_foreground_color(color_from_hex(theme.foreground_hex));
    colours_set = true;
  }
  bool caret_touched = false;
  if (first || theme.cursor_hex != old->cursor_hex) {
    view_->set_caret_color(color_from_hex(theme.cursor_hex));
    caret_touched = true;
  }
  // The resolved colour is compared, not the raw field, so a change in whatever it is resolved
  // from is noticed as well.
  if (first || theme.resolved_cursor_text_hex() != old->resolved_cursor_text_hex()) {
    view_->set_caret_text_color(color_from_hex(theme.resolved_cursor_text_hex()));
    caret_touched = true;
  }
  if (first || theme.selection_hex != old->selection_hex) {
    view_->set_selected_text_background_color(color_from_hex(theme.selection_hex));
    colours_set = true;
  }
  if (first || theme.resolved_selection_foreground_hex() != old->resolved_selection_foreground_hex()) {
    view_->set_selected_text_foreground_color(color_from_hex(theme.resolved_selection_foreground_hex()));
    colours_set = true;
  }
  bool palette_installed = false;
  // A palette that does not have exactly 16 entries is left out, and the view keeps the one it
  // has.
  if (theme.ansi_palette_hex.size() == 16 && (first || theme.ansi_palette_hex != old->ansi_palette_hex)) {
    std::array<QColor, 16> colors;
    for (std::size_t i = 0; i < 16; ++i)
      colors[i] = color_from_hex(theme.ansi_palette_hex[i], QColor(0x26, 0xB8, 0xAB));
    view_->install_ansi_palette(colors);
    palette_installed = true;
  }
  // A caret change alone repaints the caret's row at the next frame; ask for one now.
  if (!palette_installed && caret_touched && !colours_set)
    view_->set_selected_text_background_color(view_->selected_text_background_color());
}

// raw_rules_ keeps the rules as they were given, before any adaptation to a background. They serve
// to detect an unchanged list here and to derive the colours anew when the theme changes.
void TerminalEmulatorSurface::apply_highlights(std::span<const HighlightRule> rules) {
  if (std::equal(rules.begin(), rules.end(), raw_rules_.begin(), raw_rules_.end())) return;
  raw_rules_.assign(rules.begin(), rules.end());
  compile_highlights();
}

namespace {

// A rule's colour is picked on one theme and shown on all: where it draws on the terminal's own
// background (no background of its own), it is made readable on this theme's.
std::vector<HighlightRule> shown_on(const std::vector<HighlightRule>& rules, const std::string& background_hex) {
  std::vector<HighlightRule> shown = rules;
  for (auto& rule : shown)
    if (rule.fg && !rule.bg)
      rule.fg = TerminalTheme::readable_on(*rule.fg, background_hex, TerminalTheme::kReadableTextContrast);
  return shown;
}

std::uint32_t cell_color(const std::string& hex) {
  const QColor c = color_from_hex(hex);
  return term::Color::rgb(static_cast<std::uint8_t>(c.red()), static_cast<std::uint8_t>(c.green()),
                          static_cast<std::uint8_t>(c.blue()));
}

}  // namespace

// Starts from the raw rules and not from the last adapted ones, so adjustments do not pile up over
// several theme changes. It has to run after raw_rules_ or the active background changes.
void TerminalEmulatorSurface::compile_highlights() {
  pipeline_->set_rules(compile_highlight_rules(shown_on(raw_rules_, active_theme_.background_hex)));
}

// The highlights already on screen and in the scrollback were written in the colours made for the
// old background: they take the new one's, as the lines highlighted from now on do.
void TerminalEmulatorSurface::recolor_highlights(const std::string& old_background_hex) {
  // Both lists come from raw_rules_ in the same order, so index i is the same rule in each.
  const std::vector<HighlightRule> before = shown_on(raw_rules_, old_background_hex);
  const std::vector<HighlightRule> after = shown_on(raw_rules_, active_theme_.background_hex);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> foregrounds;
  for (std::size_t i = 0; i < before.size(); ++i) {
    // Left out are rules that are disabled, have no text colour, bring their own background and so
    // were not adapted, or look the same on both backgrounds.
    if (!before[i].enabled || !before[i].fg || before[i].bg || *before[i].fg == *after[i].fg) continue;
    const std::uint32_t from = cell_color(*before[i].fg);
    // A cell holds a colour and not the rule it came from, so one old colour can have only one new
    // one. Where two rules share the old colour, the first in the list decides.
    if (std::none_of(foregrounds.begin(), foregrounds.end(), [from](const auto& f) { return f.first == from; }))
      foregrounds.emplace_back(from, cell_color(*after[i].fg));
  }
  if (view_) view_->recolor_foregrounds(std::move(foregrounds));
}

// ---- sizes ----

bool TerminalEmulatorSurface::view_can_report_size() const {
  // A view in a hidden window, or below kMinViewExtent in either direction, has a grid that says
  // nothing about what the user will see, so it is not reported.
  return view_ && view_->window()->isVisible() && view_->width() >= kMinViewExtent && view_->height() >= kMinViewExtent;
}

// The checks come before last_reported_size_ is stored. A size refused while the view was hidden
// or too small is therefore not remembered and passes when it is reported again later.
void TerminalEmulatorSurface::size_changed(int cols, int rows) {
  if (cols <= 0 || rows <= 0 || !view_can_report_size()) return;
  if (last_reported_size_ == std::make_pair(cols, rows)) return;
  last_reported_size_ = {cols, rows};
  schedule_debounced_resize(cols, rows);
}

// The first change goes out at once; later ones inside the window replace each other, and the
// latest goes out when the window ends. The wait is rounded up so that it does not end early: with
// 0.4 ms left, (400,000 + 999,999) / 1,000,000 gives 1 ms and not 0.
void TerminalEmulatorSurface::schedule_debounced_resize(int cols, int rows) {
  resize_debounce_.cancel();
  const std::uint64_t now = main_queue_->uptime_ns();
  const std::uint64_t last = last_resize_emit_ns_;
  // Zero means nothing was sent yet. The test for `now < last` keeps the unsigned subtraction
  // after it from wrapping to a huge value.
  if (last == 0 || now < last || now - last >= kResizeDebounceNs) {
    emit_resize_if_needed(cols, rows);
    return;
  }
  // The rest of the window, rounded up to whole milliseconds.
  const std::uint64_t wait_ms = (kResizeDebounceNs + 999'999 - (now - last)) / 1'000'000;
  QPointer<TerminalEmulatorSurface> self(this);
  resize_debounce_.schedule(std::chrono::milliseconds(wait_ms), *main_queue_, [self, cols, rows] {
    if (!self || self->shut_down_) return;
    self->emit_resize_if_needed(cols, rows);
  });
}

void TerminalEmulatorSurface::emit_resize_if_needed(int cols, int rows) {
  if (shut_down_) return;
  if (wired_identity) {
    // The session id is part of the comparison, so the same columns and rows still go out when the
    // surface is wired to another session. Without a wired identity there is no such comparison.
    const SyncedSize size{wired_identity->session_id, cols, rows};
    if (last_synced_ == size) return;
    // Recorded before on_resize is called, so a callback that leads back here with the same size
    // stops at the check above. It also cancels a waiting resize that would otherwise follow with
    // an older size.
    mark_size_synced(size.session_id, cols, rows);
  }
  last_resize_emit_ns_ = main_queue_->uptime_ns();
  if (on_resize) on_resize(cols, rows);
}

void TerminalEmulatorSurface::mark_size_synced(std::uint32_t session_id, int cols, int rows) {
  resize_debounce_.cancel();
  last_synced_ = SyncedSize{session_id, cols, rows};
}

// Lets the next emit go out even if the grid has not changed. last_reported_size_ stays as it is,
// so a repeat of the same grid through size_changed is still held back there; the visibility path
// does not look at it.
void TerminalEmulatorSurface::reset_synced_size() {
  resize_debounce_.cancel();
  last_synced_.reset();
}

// A hidden view goes on parsing, only at a longer flush interval. When it is shown again, what has
// gathered is flushed at once and the size is checked against the last one synced.
void TerminalEmulatorSurface::handle_visibility_change(bool visible) {
  if (shut_down_) return;
  const auto buffer = coalescing_buffer();
  if (!visible) {
    if (buffer) buffer->set_flush_interval(kHiddenFlushInterval);
    return;
  }
  if (buffer) {
    buffer->set_flush_interval(kVisibleFlushInterval);
    buffer->flush_now();
  }
  QPointer<TerminalEmulatorSurface> self(this);
  // Runs as a separate job on the main queue and not inside the view's callback, so each condition
  // is tested again: by then the surface may be gone, shut down, hidden or no longer wired. It
  // skips the debounce; last_synced_ keeps an unchanged size from being sent.
  main_queue_->schedule(std::chrono::nanoseconds(0), [self] {
    if (!self || self->shut_down_ || !self->view_can_report_size() || !self->wired_identity) return;
    self->emit_resize_if_needed(std::max(1, self->view_->columns()), std::max(1, self->view_->rows()));
  });
}

void TerminalEmulatorSurface::did_remap_session_id(std::uint32_t from, std::uint32_t to) {
  if (from == to) return;
  if (wired_identity && wired_identity->session_id == from) wired_identity->session_id = to;
  // The size was synced under the old id. Forgetting it makes the next emit send the size for the
  // new one.
  if (last_synced_ && last_synced_->session_id == from) last_synced_.reset();
  resize_debounce_.cancel();
}

// ---- the rest of the delegate ----

void TerminalEmulatorSurface::title_changed(const std::string& title) {
  if (on_title_change) on_title_change(title);
}

void TerminalEmulatorSurface::current_directory_changed(const std::optional<std::string>& directory) {
  if (on_cwd_change) on_cwd_change(directory);
}

// Input with no on_input set is dropped, not kept for later. The copy gives the callback a vector
// in place of a view into the caller's memory.
void TerminalEmulatorSurface::send(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || !on_input) return;
  const ByteVector copy(bytes.begin(), bytes.end());
  on_input(copy);
}

// Replies of the emulator to the host's queries are kept apart from typed input when on_answer is
// set; without it they take the same way as keys.
void TerminalEmulatorSurface::answer(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (!on_answer) return send(bytes);
  const ByteVector copy(bytes.begin(), bytes.end());
  on_answer(copy);
}

void TerminalEmulatorSurface::bell() { QApplication::beep(); }

void TerminalEmulatorSurface::clipboard_copy(std::span<const std::uint8_t> text) {
  // Without a callback that grants it, nothing is written. The permission is asked for at each
  // write, so a changed setting takes effect with the next one.
  if (!may_write_clipboard || !may_write_clipboard()) return;
  QStringDecoder decode(QStringDecoder::Utf8);
  const QString s = decode(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
  // Text that is not valid UTF-8 is refused whole. The check stands before clear(), so a refused
  // write leaves the clipboard as it was.
  if (decode.hasError()) return;
  QGuiApplication::clipboard()->clear();
  QGuiApplication::clipboard()->setText(s);
  if (on_clipboard_write) on_clipboard_write();
}

void TerminalEmulatorSurface::open_link(const std::string& uri) {
  // The URI comes from the terminal's content, so link_openable decides first; a refused link does
  // nothing and reports nothing.
  if (term::link_openable(uri)) QDesktopServices::openUrl(QUrl(QString::fromStdString(uri)));
}

void TerminalEmulatorSurface::handle_glyph_fallback_change() {
  // The same provider again: the view drops glyphs drawn with the previous fallback font.
  if (view_) view_->set_glyph_fallback_provider(glyph_fallback_);
}

// ---- lifecycle ----

void TerminalEmulatorSurface::reset() {
  if (shut_down_) return;
  // Drops output that waits in the buffer, so that it is not parsed after the reset and drawn on
  // the cleared screen.
  if (const auto buffer = coalescing_buffer()) buffer->clear();
  if (!view_) return;
  std::weak_ptr<TerminalParsePipeline> weak_pipeline = pipeline_;
  std::weak_ptr<TerminalEngine> weak_engine = view_->feed_handle();
  // Scheduled on the parse queue because feed may only run there. The job holds weak references,
  // so it does nothing once the surface has gone.
  view_->feed_handle()->queue()->schedule(std::chrono::nanoseconds(0), [weak_pipeline, weak_engine] {
    auto pipeline = weak_pipeline.lock();
    auto engine = weak_engine.lock();
    if (!pipeline || !engine) return;
    // The reset goes straight to the engine, past the pipeline. Bytes still held in the
    // reassembler would otherwise be put in front of the first output after it.
    pipeline->reset_reassembler();
    if (pipeline->stopped()) return;
    // ESC c is the terminal's full reset (RIS). It is fed with publishing on, so the empty screen
    // appears without waiting for more output.
    static constexpr std::uint8_t kFullReset[] = {0x1B, 'c'};
    engine->feed(kFullReset);
  });
}

void TerminalEmulatorSurface::shutdown() {
  if (shut_down_) return;
  // Set before anything is taken down, so delayed resize and visibility jobs that run later see it
  // and return.
  shut_down_ = true;
  disconnect(glyph_fallback_->notifier(), nullptr, this, nullptr);
  stop_output();
  if (view_) view_->teardown_key_monitor();
  // With these cleared, keys and answers are dropped, and whatever the functions captured is
  // released now and not when the last owner of the surface lets go.
  on_input = nullptr;
  on_answer = nullptr;
  on_resize = nullptr;
  on_title_change = nullptr;
  on_cwd_change = nullptr;
  on_focus = nullptr;
  wired_identity.reset();
  if (QPointer<TovanTerminalView> view = std::exchange(teardown_view_, nullptr))
    retry_close_terminal_ui(view, 2, main_queue_);
}

// Tries to close the view and comes back for it later if that fails. It gives up when the view is
// gone, when the retries are used up, or when one attempt took more than 500 ms, since each
// attempt blocks the thread it runs on. Starting with 2, attempts run with 2, 1 and 0 remaining.
// It needs no surface, so it can go on after the surface is destroyed.
void TerminalEmulatorSurface::retry_close_terminal_ui(QPointer<TovanTerminalView> view, int remaining,
                                                      std::shared_ptr<DeliveryQueue> main_queue) {
  if (!view) return;
  const std::uint64_t started = elapsed_ms();
  const bool closed = view->close_ui();
  if (closed || elapsed_ms() - started > 500 || remaining < 1) return;
  main_queue->schedule(std::chrono::milliseconds(50),
                       [view, remaining, main_queue] { retry_close_terminal_ui(view, remaining - 1, main_queue); });
}

}  // namespace quarrin::app
