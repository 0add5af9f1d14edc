#include "quarrin/app/window/rdp/rdp_canvas.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QAbstractNativeEventFilter>
#include <QAccessibleWidget>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMimeData>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>
#include <QWindow>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "quarrin/app/rdp/render_router.hpp"
#include "quarrin/app/rdp/rdp_pane_rules.hpp"
#include "quarrin/rdp/wire.hpp"
#include "quarrin/app/window/rdp/rdp_clipboard_files.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "rdp_direct_keys.hpp"
#include "rdp_gl_renderer.hpp"

namespace quarrin::app {

// What the reader thread may reach of a canvas: a pointer cleared, under the lock, before the
// canvas goes, so a late notice posts nothing.
struct RdpCanvasView::Target {
  std::mutex mu;
  RdpCanvasView* canvas = nullptr;

  void post(std::function<void(RdpCanvasView&)> fn) {
    std::lock_guard lock(mu);
    if (!canvas) return;
    QPointer<RdpCanvasView> guard(canvas);
    QMetaObject::invokeMethod(
        canvas,
        [guard, fn = std::move(fn)] {
          if (guard && !guard->shut_down_) fn(*guard);
        },
        Qt::QueuedConnection);
  }
};

namespace {

// Only the last size asked within the debounce is sent.
constexpr int kResizeDebounceMs = 300;
// The waits before each ask again of a size the server answered with its own.
constexpr std::array<int, 3> kResizeReaskWaitsMs{300, 1000, 2000};

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The key's position: the X server's key code less 8; keys from elsewhere (the offscreen platform,
// synthesized events) by their US position.
std::uint32_t evdev_of(const QKeyEvent& e) {
  const quint32 native = e.nativeScanCode();
  if (native > 8) return native - 8;
  return rdp_evdev_for_qt_key(e.key()).value_or(0);
}

bool is_super(std::uint32_t code) { return code == rdp_evdev::kLeftMeta || code == rdp_evdev::kRightMeta; }

// One of the window's keys. With Shift held a key reports its shifted character ("<" for the comma
// key, "|" for the backslash) while the window's keys name the key itself: asked again by the
// key's position.
bool is_window_key(const QKeyEvent& k, bool external_window) {
  const QString chord = QKeySequence(k.keyCombination()).toString(QKeySequence::PortableText);
  if (rdp_is_reserved_chord(chord.toStdString(), external_window)) return true;
  const std::string base = rdp_shortcut_key_name(evdev_of(k), 0);
  if (base.size() != 1) return false;
  const int qt_key = base[0] >= 'a' && base[0] <= 'z' ? base[0] - 'a' + 'A' : base[0];
  const QKeyCombination by_position(k.modifiers() & ~Qt::KeypadModifier, Qt::Key(qt_key));
  return rdp_is_reserved_chord(QKeySequence(by_position).toString(QKeySequence::PortableText).toStdString(),
                               external_window);
}

// Caps, Num and Scroll Lock from the X server's keyboard indicators, through the X library the
// platform already loaded (none when the display is not X11).
std::optional<std::array<bool, 3>> x11_lock_states() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->display()) return std::nullopt;
  using GetIndicatorState = int (*)(void*, unsigned int, unsigned int*);
  static GetIndicatorState fn = [] {
    void* lib = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (!lib) lib = dlopen("libX11.so.6", RTLD_LAZY);
    return lib ? reinterpret_cast<GetIndicatorState>(dlsym(lib, "XkbGetIndicatorState")) : nullptr;
  }();
  if (!fn) return std::nullopt;
  unsigned int state = 0;
  constexpr unsigned int kUseCoreKeyboard = 0x0100;
  if (fn(x11->display(), kUseCoreKeyboard, &state) != 0) return std::nullopt;
  return std::array<bool, 3>{(state & 1) != 0, (state & 2) != 0, (state & 4) != 0};
}

std::uint16_t button_flag(Qt::MouseButton b) {
  switch (b) {
    case Qt::LeftButton: return rdp_mouse_flags::kLeft;
    case Qt::RightButton: return rdp_mouse_flags::kRight;
    case Qt::MiddleButton: return rdp_mouse_flags::kMiddle;
    case Qt::BackButton: return rdp_mouse_flags::kExtra1;
    case Qt::ForwardButton: return rdp_mouse_flags::kExtra2;
    default: return 0;
  }
}

// Frames drawn, for the view benchmark: a counter in the file QUARRIN_BENCH_FRAME_COUNTER names
// (mapped shared, eight bytes), bumped once per draw that brought a new frame up. None unset.
std::atomic<std::uint64_t>* bench_frame_counter() {
  static std::atomic<std::uint64_t>* counter = []() -> std::atomic<std::uint64_t>* {
    const QByteArray path = qgetenv("QUARRIN_BENCH_FRAME_COUNTER");
    if (path.isEmpty()) return nullptr;
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    void* m = ::ftruncate(fd, 8) == 0 ? ::mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    ::close(fd);
    return m == MAP_FAILED ? nullptr : static_cast<std::atomic<std::uint64_t>*>(m);
  }();
  return counter;
}

// Where a key spends its time, for the input benchmark: with QUARRIN_RDP_INPUT_TRACE naming a
// file, "<stage> <monotonic ns>" lines go into it (the helper adds its own).
void trace_input(const char* stage) { rdp::rdp_trace_input_stage(stage); }

// For the same trace: the moment the main thread takes a key press off the X connection, before
// Qt makes a key event of it. From there to "app_event" is Qt's own delivery; before it, the X
// server, Qt's reader thread and the main thread's wake-up.
class XKeyTrace : public QAbstractNativeEventFilter {
 public:
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    // An xcb event starts with its type; 2 is a key press, the top bit marks a sent event.
    if (message && type == "xcb_generic_event_t" && (*static_cast<const std::uint8_t*>(message) & 0x7f) == 2)
      trace_input("app_x_key");
    return false;
  }
};

void trace_x_keys_once() {
  static const bool installed = [] {
    if (qEnvironmentVariableIsEmpty("QUARRIN_RDP_INPUT_TRACE") || !QCoreApplication::instance()) return false;
    static XKeyTrace* filter = new XKeyTrace;
    QCoreApplication::instance()->installNativeEventFilter(filter);
    return true;
  }();
  (void)installed;
}

RdpCanvasRenderer& preference() {
  static RdpCanvasRenderer p = [] {
    const QByteArray asked = qgetenv("QUARRIN_RDP_RENDERER");
    return asked == "raster" ? RdpCanvasRenderer::Raster
           : asked == "gl"   ? RdpCanvasRenderer::OpenGl
                             : RdpCanvasRenderer::Auto;
  }();
  return p;
}

// The canvas as assistive technology sees it: its name, and "Connected"/"Disconnected" as its
// value (also its description: Qt's AT-SPI bridge publishes no text value).
class CanvasAccessible : public QAccessibleWidget {
 public:
  explicit CanvasAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Canvas) {}
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return widget()->accessibleDescription();
    return QAccessibleWidget::text(t);
  }
};

QAccessibleInterface* canvas_accessible_factory(const QString& class_name, QObject* object) {
  // The canvas has no meta-object of its own: it answers to QWidget's name.
  if (class_name != QLatin1String("QWidget") || !object) return nullptr;
  if (auto* canvas = dynamic_cast<RdpCanvasView*>(object)) return new CanvasAccessible(canvas);
  return nullptr;
}

}  // namespace

// ---- keys the helper sends itself ---------------------------------------------------------------

// The canvas's half of the keys its helper reads from the X display (rdp_direct_keys.hpp): it says
// when the next plain key is the canvas's and would go out as the scancode learned for it, learns
// those scancodes from the keys it sends itself, and notes the keys the helper sent for it.
class RdpCanvasDirectKeys : public RdpDirectKeyCanvas {
 public:
  RdpCanvasDirectKeys(RdpCanvasView* canvas, RdpDirectKeyHub* hub) : canvas_(canvas), hub_(hub) { hub_->add(this); }
  ~RdpCanvasDirectKeys() override {
    disarm();
    hub_->remove(this);
  }

  RdpKeyGateMapping* direct_key_gate() noexcept override { return gate_.get(); }

  void key_sent_by_helper(const RdpXKey& key) override {
    handled_ = key;
    RdpCanvasView& c = *canvas_;
    const std::uint32_t code = key.code > 8 ? key.code - 8u : 0u;
    const auto s = rdp_scancode_for_evdev(code);
    if (!s) return;
    if (key.release) {
      c.pressed_keys_.erase(code);
      return;
    }
    c.pressed_keys_[code] = *s;
    // The focus went elsewhere while the key was on its way: it is not left down there.
    if (!c.input_active() || !c.hasFocus()) {
      c.pressed_keys_.erase(code);
      c.send_key(*s, false);
    }
  }

  void publish_key_gate() override {
    RdpCanvasView& c = *canvas_;
    auto gate = c.input_ ? c.input_->key_gate(c.session_id_) : nullptr;
    if (gate != gate_) {
      disarm();
      gate_ = std::move(gate);
    }
    if (!gate_) return;
    const bool armed = would_take_plain_key();
    rdp::RdpKeyGate& g = gate_->gate();
    if (armed) {
      const auto window = static_cast<std::uint32_t>(c.window()->winId());
      if (window != gate_->told_window) {
        c.input_->send_key_window(c.session_id_, window);
        gate_->told_window = window;
      }
    }
    bool shift = false;
    for (const auto& [code, s] : c.active_modifiers_)
      shift |= code == rdp_evdev::kLeftShift || code == rdp_evdev::kRightShift;
    rdp::rdp_gate_store(g.shift_held, shift ? 1u : 0u);
    rdp::rdp_gate_store(g.handled_seq, hub_->key_count());
    rdp::rdp_gate_store(g.handled_time, hub_->last_time());
    rdp::rdp_gate_store(g.armed, armed ? 1u : 0u);
  }

  void disarm() noexcept {
    if (gate_) rdp::rdp_gate_store(gate_->gate().armed, 0u);
  }

  // A key event that reached the canvas's own handlers.
  void handled(const QKeyEvent& e) {
    handled_ = RdpXKey{static_cast<std::uint32_t>(e.timestamp()), static_cast<std::uint8_t>(e.nativeScanCode()),
                       e.type() == QEvent::KeyRelease};
  }

  // The canvas sent this plain press as its scancode: so will the helper, for the same key at the
  // same modifier level.
  void learn(const QKeyEvent& e, RdpScancode s) {
    if (!gate_ || e.nativeScanCode() == 0 || e.nativeScanCode() > 255 || s.scancode > 0xFF) return;
    const int level = rdp::rdp_key_gate_level(static_cast<std::uint16_t>(e.nativeModifiers()));
    if (level < 0) return;
    const auto entry =
        static_cast<std::uint16_t>(rdp::kKeyGateLearned | (s.extended ? rdp::kKeyGateExtended : 0) | s.scancode);
    rdp::rdp_gate_store(gate_->gate().scancodes[level][e.nativeScanCode()], entry);
  }

  void forget_learned() {
    if (gate_) gate_->forget_learned();
  }

 private:
  // The next plain key would reach keyPressEvent here and go out as its scancode at once.
  bool would_take_plain_key() const {
    const RdpCanvasView& c = *canvas_;
    if (!c.input_active() || c.obstructed_ || !c.hasFocus() || !c.isActiveWindow()) return false;
    if (QApplication::activePopupWidget() != nullptr || !c.marked_text_.isEmpty()) return false;
    // A move waits to go out first; a Super chord or a held Control or Alt changes what keys do.
    if (c.move_timer_->isActive() || c.super_.is_held()) return false;
    for (const auto& [code, s] : c.active_modifiers_)
      if (code != rdp_evdev::kLeftShift && code != rdp_evdev::kRightShift) return false;
    // The last key of the window went somewhere else (a window key, an input method): until one
    // reaches the canvas again, every key goes the application's way.
    return !hub_->last_key() || handled_ == hub_->last_key();
  }

  RdpCanvasView* canvas_;
  RdpDirectKeyHub* hub_;
  std::shared_ptr<RdpKeyGateMapping> gate_;
  std::optional<RdpXKey> handled_;
};

void RdpCanvasView::set_renderer_preference(RdpCanvasRenderer p) { preference() = p; }
RdpCanvasRenderer RdpCanvasView::renderer_preference() { return preference(); }

RdpCanvasView::RdpCanvasView(std::uint32_t session_id, std::shared_ptr<RdpRenderRouter> router)
    : session_id_(session_id), router_(std::move(router)), target_(std::make_shared<Target>()) {
  move_timer_ = new QTimer(this);
  resize_timer_ = new QTimer(this);
  target_->canvas = this;
  trace_x_keys_once();
  if (auto* hub = RdpDirectKeyHub::instance()) direct_keys_ = std::make_unique<RdpCanvasDirectKeys>(this, hub);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_InputMethodEnabled);
  setMouseTracking(true);
  move_timer_->setSingleShot(true);
  connect(move_timer_, &QTimer::timeout, this, [this] { flush_pending_move(); });
  resize_timer_->setSingleShot(true);
  connect(resize_timer_, &QTimer::timeout, this, [this] {
    const auto target = std::exchange(pending_resize_, std::nullopt);
    const bool forced = std::exchange(pending_resize_forced_, false);
    if (!target || shut_down_ || !tab_visible_ || !connected_ || scale_mode_ != RdpCanvasScaleMode::DynamicFit) return;
    const auto [fw, fh] = transfer_->framebuffer_size();
    if (last_sent_resize_ != target) reasks_ = 0;
    last_sent_resize_ = target;
    if (!forced && std::uint32_t(fw) == target->width && std::uint32_t(fh) == target->height) return;
    if (input_) input_->send_resize(session_id_, target->width, target->height, target->scale_percent);
  });
  setFocusPolicy(Qt::StrongFocus);
  setObjectName(QStringLiteral("rdpCanvas"));
  static const bool factory = [] {
    QAccessible::installFactory(canvas_accessible_factory);
    return true;
  }();
  (void)factory;
  // A local copy reaches the remote clipboard at once, from a canvas on screen. Text the pool just
  // wrote from the remote side comes back here too; the manager's loop window drops that echo.
  // Each change is counted first, so a later click or focus sends only what is new.
  if (auto* board = QGuiApplication::clipboard()) {
    connect(board, &QClipboard::dataChanged, this, [this] {
      note_local_clipboard_changed();
      if (isVisible()) push_local_clipboard(false);
    });
  }
  refresh_accessibility();
  register_sink();
  if (RdpGlSharedContext::gl_allowed()) {
    // Drawn with QPainter until the shared program is built (normally it already is).
    QPointer<RdpCanvasView> self(this);
    RdpGlSharedContext::instance().when_ready([self](const RdpGlBundle* bundle) {
      if (!self || !bundle || self->shut_down_) return;
      if (bundle->software && renderer_preference() == RdpCanvasRenderer::Auto) return;
      self->use_gl(true);
    });
  }
}

RdpCanvasView::~RdpCanvasView() {
  shutdown();
  direct_keys_.reset();
}

void RdpCanvasView::set_external_window(bool external) noexcept {
  if (external == external_window_) return;
  external_window_ = external;
  // The window's own keys differ between a pane and an external window (F11).
  if (direct_keys_) direct_keys_->forget_learned();
}

void RdpCanvasView::use_gl(bool on) {
  if (on == (gl_ != nullptr)) return;
  if (on) {
    gl_ = new RdpGlView(this);
    gl_->setGeometry(rect());
    QPointer<RdpCanvasView> self(this);
    // A context that cannot be had: back to QPainter, for good.
    gl_->on_failed = [self] {
      if (self) self->use_gl(false);
    };
    gl_->show();
    image_ = QImage();
    image_generation_ = 0;
  } else {
    RdpGlView* view = std::exchange(gl_, nullptr);
    view->on_failed = nullptr;
    view->release_texture();
    view->hide();
    view->deleteLater();
  }
  transfer_->mark_full_dirty_for_texture_rebuild();
  request_redraw();
}

bool RdpCanvasView::holds_image() const noexcept { return !image_.isNull() || (gl_ && gl_->holds_texture()); }

void RdpCanvasView::request_redraw() {
  if (gl_)
    gl_->update();
  else
    update();
}

void RdpCanvasView::register_sink() {
  if (!router_) return;
  std::weak_ptr<Target> weak = target_;
  std::weak_ptr<RdpFrameTransferState> transfer = transfer_;
  RdpRenderSink sink;
  sink.on_surface_ready = [weak, transfer](const std::shared_ptr<RdpSharedFramebuffer>& fb, std::uint32_t gen) {
    auto t = transfer.lock();
    auto target = weak.lock();
    if (t && target && t->set_surface(fb, gen)) {
      target->post([](RdpCanvasView& c) {
        c.request_redraw();
        c.surface_arrived();
      });
    }
  };
  sink.on_frame_ready = [weak, transfer](const RdpFrameReadyPayload& frame) {
    auto t = transfer.lock();
    auto target = weak.lock();
    if (t && target && t->record_frame_ready(frame)) target->post([](RdpCanvasView& c) { c.request_redraw(); });
  };
  sink.on_cursor_update = [weak](const RdpCursorUpdate& cursor) {
    if (auto target = weak.lock()) target->post([cursor](RdpCanvasView& c) { c.apply_cursor_update(cursor); });
  };
  sink.on_reset = [weak, transfer] {
    auto t = transfer.lock();
    auto target = weak.lock();
    if (!t || !target) return;
    const std::uint64_t epoch = t->clear();
    target->post([epoch](RdpCanvasView& c) { c.handle_reset(epoch); });
  };
  router_->register_sink(session_id_, std::move(sink));
}

void RdpCanvasView::set_session_id(std::uint32_t id) {
  if (id == session_id_ || shut_down_) return;
  if (router_) router_->unregister_sink(session_id_);
  session_id_ = id;
  register_sink();
}

void RdpCanvasView::handle_reset(std::uint64_t expected_epoch) {
  if (transfer_->surface_epoch() != expected_epoch) {
    // A new surface came in after the reset: it is drawn whole.
    if (transfer_->framebuffer_size().first > 0) transfer_->mark_full_dirty_for_texture_rebuild();
    if (tab_visible_) request_redraw();
    return;
  }
  image_ = QImage();
  image_generation_ = 0;
  if (gl_) gl_->release_texture();
  // A new helper: its desktop size and cursor are asked for and shown afresh.
  last_sent_resize_.reset();
  reasks_ = 0;
  last_cursor_.reset();
  active_cursor_ = QCursor(Qt::ArrowCursor);
  unsetCursor();
  if (tab_visible_) request_redraw();
}

void RdpCanvasView::set_tab_visible(bool visible) {
  if (shut_down_) return;
  const bool was = tab_visible_;
  tab_visible_ = visible;
  const bool redraw = transfer_->set_visible(visible);
  if (visible && (!was || redraw)) request_redraw();
  if (!visible && was) release_all_held_input();
  if (visible && !was) schedule_dynamic_resize(false);
  if (!visible && was && on_did_hide) on_did_hide(session_id_);
}

void RdpCanvasView::set_scale_mode(RdpCanvasScaleMode mode) {
  if (mode == scale_mode_) return;
  scale_mode_ = mode;
  request_redraw();
  refresh_cursor_scale();
  if (mode == RdpCanvasScaleMode::DynamicFit) schedule_dynamic_resize(true);
}

void RdpCanvasView::set_resolution(bool native, std::int64_t percent) {
  if (native == native_resolution_ && percent == configured_percent_) return;
  native_resolution_ = native;
  configured_percent_ = percent;
  schedule_dynamic_resize(true);
}

void RdpCanvasView::set_keyboard_mapping(RdpKeyboardMapping mapping) {
  if (mapping == mapping_) return;
  mapping_ = mapping;
  // No modifier stays down on the remote side across the change.
  release_modifiers();
  super_.reset();
}

void RdpCanvasView::set_session_connected(bool connected) {
  if (connected == connected_) return;
  if (!connected) release_all_held_input();
  connected_ = connected;
  refresh_accessibility();
  if (connected) {
    moves_.reset();
    if (hasFocus()) sync_locks();
    push_local_clipboard(true);
    schedule_dynamic_resize(true);
    if (!obstructed_) setCursor(active_cursor_);
  } else {
    unsetCursor();
  }
}

void RdpCanvasView::set_overlay_obstructed(bool obstructed) {
  if (obstructed == obstructed_) return;
  obstructed_ = obstructed;
  if (obstructed) {
    move_timer_->stop();
    moves_.reset();
    unsetCursor();
  } else if (tab_visible_ && connected_ && !shut_down_) {
    setCursor(active_cursor_);
  }
}

void RdpCanvasView::set_accessibility_host_name(const std::string& name) {
  if (name == host_name_) return;
  host_name_ = name;
  refresh_accessibility();
}

void RdpCanvasView::refresh_accessibility() {
  setAccessibleName(QString::fromStdString(rdp_pane::canvas_accessible_name(host_name_)));
  setAccessibleDescription(QString::fromStdString(rdp_pane::canvas_accessible_value(connected_)));
  if (QAccessible::isActive()) {
    QAccessibleValueChangeEvent changed(this, accessibleDescription());
    QAccessible::updateAccessibility(&changed);
  }
}

void RdpCanvasView::strip() {
  if (shut_down_) return;
  image_ = QImage();
  image_generation_ = 0;
  if (gl_) gl_->release_texture();
  transfer_->mark_full_dirty_for_texture_rebuild();
}

void RdpCanvasView::shutdown() {
  if (shut_down_) return;
  release_all_held_input();
  move_timer_->stop();
  resize_timer_->stop();
  shut_down_ = true;
  tab_visible_ = false;
  {
    std::lock_guard lock(target_->mu);
    target_->canvas = nullptr;
  }
  if (router_) router_->remove_sink(session_id_);
  transfer_->clear();
  image_ = QImage();
  if (gl_) {
    gl_->on_failed = nullptr;
    gl_->release_texture();
    delete std::exchange(gl_, nullptr);
  }
  on_did_hide = nullptr;
}

bool RdpCanvasView::draw_pending_upload(UploadTarget& target) {
  if (shut_down_ || !tab_visible_) {
    transfer_->clear_display_scheduled();
    return false;
  }
  auto up = transfer_->take_pending_upload();
  if (!up) return true;
  const int w = up->framebuffer->width(), h = up->framebuffer->height();
  if (w <= 0 || h <= 0) return true;
  bool whole = up->full_upload || up->dirty_rects.empty();
  if (target.renew(w, h, up->generation, up->needs_texture_rebuild)) whole = true;
  const bool read = up->framebuffer->with_latest_front_buffer(
      up->front_index, [&](const std::uint8_t* px, int fw, int fh, int stride, std::uint32_t, std::uint64_t seq) {
        if (fw != w || fh != h) return;
        std::vector<RdpDirtyRect> rects = up->dirty_rects;
        const RdpDirtyRect all{0, 0, fw, fh};
        // The frame itself changed whole (not a target made anew or a frame asked for whole), or a
        // frame published since the notice may have changed anything.
        const bool changed_whole = !whole && (seq != up->frame_seq || (rects.size() == 1 && rects[0] == all));
        if (changed_whole && target.show_whole(px, stride, fw, fh)) {
          ++full_uploads_;
          return;
        }
        if (whole || seq != up->frame_seq) rects.assign(1, all);
        std::size_t copied = 0;
        for (const auto& r : rects) {
          const auto c = r.clamped(fw, fh);
          if (!c) continue;
          const std::int64_t start = c->y * stride + c->x * 4;
          const std::int64_t end = (c->y + c->height - 1) * stride + (c->x + c->width) * 4;
          if (start < 0 || end > std::int64_t(fh) * stride) continue;
          target.copy(px, stride, *c);
          ++copied;
        }
        if (rects.size() == 1 && rects[0] == RdpDirtyRect{0, 0, fw, fh})
          ++full_uploads_;
        else
          rect_uploads_ += copied;
      });
  if (read) {
    if (auto* counter = bench_frame_counter()) counter->fetch_add(1, std::memory_order_relaxed);
  }
  if (!read && !up->framebuffer->is_closed()) {
    // The slot could not be pinned: the whole frame is tried again on the next turn.
    transfer_->mark_full_dirty_for_texture_rebuild();
    QPointer<RdpCanvasView> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
          if (self && self->tab_visible_) self->request_redraw();
        },
        Qt::QueuedConnection);
  }
  return true;
}

void RdpCanvasView::paintEvent(QPaintEvent*) {
  // The GL view covers the canvas while it draws.
  if (gl_) return;
  QPainter p(this);
  struct ImageTarget : UploadTarget {
    RdpCanvasView& c;
    QPainter& p;
    ImageTarget(RdpCanvasView& canvas, QPainter& painter) : c(canvas), p(painter) {}
    bool drew = false;
    bool renew(int w, int h, std::uint32_t generation, bool rebuild) override {
      // An image of the size and surface kept: whatever is due is drawn or copied over it whole.
      if (!c.image_.isNull() && c.image_generation_ == generation && c.image_.width() == w && c.image_.height() == h)
        return rebuild || c.image_stale_;
      // RGB32 keeps the helper's byte order (B, G, R, unused) in memory: rows are copied as they are.
      // The image of the size no longer shown goes first: never two frames at once.
      c.image_ = QImage();
      c.image_ = QImage(w, h, QImage::Format_RGB32);
      c.image_.fill(brand::kDeepNavy);
      c.image_generation_ = generation;
      c.image_stale_ = false;
      return true;
    }
    void copy(const std::uint8_t* px, int stride, const RdpDirtyRect& r) override {
      for (std::int64_t row = r.y; row < r.y + r.height; ++row)
        std::memcpy(c.image_.scanLine(int(row)) + r.x * 4, px + row * stride + r.x * 4, std::size_t(r.width) * 4);
      c.image_stale_ = false;
    }
    // A frame that changed whole (a video, a scroll) is drawn from the slot while it is pinned:
    // copying it into the image first would be one more pass over every pixel of every frame.
    bool show_whole(const std::uint8_t* px, int stride, int w, int h) override {
      c.draw_frame(p, QImage(px, w, h, stride, QImage::Format_RGB32));
      c.image_stale_ = true;
      drew = true;
      return true;
    }
  };
  ImageTarget target(*this, p);
  if (!draw_pending_upload(target) || image_.isNull()) {
    p.fillRect(rect(), brand::kDeepNavy);
    return;
  }
  if (target.drew) return;
  if (image_stale_) {
    // Drawn again with no new frame (an expose, a resize) after frames drawn from the slot: the
    // image takes the whole frame once, and later changes go into it again.
    transfer_->mark_full_dirty_for_texture_rebuild();
    draw_pending_upload(target);
  }
  if (image_stale_ || target.drew) {
    if (!target.drew) p.fillRect(rect(), brand::kDeepNavy);
    return;
  }
  draw_frame(p, image_);
}

void RdpCanvasView::draw_frame(QPainter& p, const QImage& frame) {
  const double k = std::max(1.0, devicePixelRatioF());
  const auto v = compute_rdp_viewport_rect(width(), height(), frame.width(), frame.height(), scale_mode_, k);
  const QRectF dest(v.x, v.y, v.width, v.height);
  // Only the bands the frame leaves free are filled: a fill under the whole frame is one more pass
  // over every pixel each frame. The pixels the frame covers only in part are filled too.
  const QRect covered(QPoint(int(std::ceil(v.x)), int(std::ceil(v.y))),
                      QPoint(int(std::floor(v.x + v.width)) - 1, int(std::floor(v.y + v.height)) - 1));
  for (const QRect& band : QRegion(rect()).subtracted(QRegion(covered))) p.fillRect(band, brand::kDeepNavy);
  // Smooth unless the frame lands pixel for pixel.
  const bool exact = rdp_viewport_is_pixel_exact(v, frame.width() / k, frame.height() / k);
  p.setRenderHint(QPainter::SmoothPixmapTransform, !exact);
  p.drawImage(dest, frame);
}

void RdpCanvasView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  if (gl_) gl_->setGeometry(rect());
  request_redraw();
  refresh_cursor_scale();
  schedule_dynamic_resize(false);
}

void RdpCanvasView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  backing_scale_ = devicePixelRatioF();
  // A move to another screen, and a scale change of the screen itself, reach the canvas here as
  // well as through the screen-change event (the window may be a new one after a pop-out).
  if (QWindow* handle = window()->windowHandle()) {
    connect(handle, &QWindow::screenChanged, this, &RdpCanvasView::backing_changed, Qt::UniqueConnection);
    if (QScreen* screen = handle->screen()) {
      connect(screen, &QScreen::logicalDotsPerInchChanged, this, &RdpCanvasView::backing_changed, Qt::UniqueConnection);
    }
  }
  schedule_dynamic_resize(false);
}

void RdpCanvasView::backing_changed() {
  if (shut_down_) return;
  if (QWindow* handle = window()->windowHandle(); handle && handle->screen()) {
    connect(handle->screen(), &QScreen::logicalDotsPerInchChanged, this, &RdpCanvasView::backing_changed,
            Qt::UniqueConnection);
  }
  const double scale = devicePixelRatioF();
  if (scale == backing_scale_) return;
  backing_scale_ = scale;
  if (gl_) gl_->setGeometry(rect());
  request_redraw();
  refresh_cursor_scale();
  schedule_dynamic_resize(false);
}

// ---- size ---------------------------------------------------------------------------------------

void RdpCanvasView::schedule_dynamic_resize(bool force) {
  if (shut_down_ || !tab_visible_ || !connected_ || scale_mode_ != RdpCanvasScaleMode::DynamicFit) return;
  const auto target =
      rdp_resize_target(width(), height(), devicePixelRatioF(), native_resolution_, configured_percent_);
  if (!target) return;
  if (!force && last_sent_resize_ == target) return;
  // Only the last request within the debounce is sent.
  pending_resize_ = target;
  pending_resize_forced_ = force;
  resize_timer_->start(kResizeDebounceMs);
}

// A server may answer a size with a desktop of its own size: xrdp does so with a size that comes
// before its Xvnc session is ready ("VNC server does not support resizing", then the client is
// resized to the server's). On a loaded machine the first ask again can come too early as well,
// so the size is asked again a few times, each after a longer wait; only a few, so that a server
// that keeps its own size is not asked over and over.
void RdpCanvasView::surface_arrived() {
  if (shut_down_ || !connected_ || scale_mode_ != RdpCanvasScaleMode::DynamicFit || !last_sent_resize_ ||
      reasks_ >= kResizeReaskWaitsMs.size())
    return;
  const auto [fw, fh] = transfer_->framebuffer_size();
  if (fw <= 0 || fh <= 0) return;
  if (std::uint32_t(fw) == last_sent_resize_->width && std::uint32_t(fh) == last_sent_resize_->height) return;
  pending_resize_ = last_sent_resize_;
  pending_resize_forced_ = true;
  resize_timer_->start(kResizeReaskWaitsMs[reasks_++]);
}

// ---- cursor -------------------------------------------------------------------------------------

void RdpCanvasView::apply_cursor_update(const RdpCursorUpdate& update) {
  if (shut_down_) return;
  last_cursor_ = update;
  const auto [fw, fh] = transfer_->framebuffer_size();
  applied_cursor_scale_ = rdp_cursor_scale(width(), height(), fw, fh, scale_mode_, std::max(1.0, devicePixelRatioF()));
  const auto decoded = rdp_decode_cursor(update, applied_cursor_scale_.first, applied_cursor_scale_.second);
  switch (decoded.kind) {
    case RdpDecodedCursor::Kind::Hidden: active_cursor_ = QCursor(Qt::BlankCursor); break;
    case RdpDecodedCursor::Kind::Arrow: active_cursor_ = QCursor(Qt::ArrowCursor); break;
    case RdpDecodedCursor::Kind::Custom: {
      // Little-endian ARGB32 is the notice's byte order: blue, green, red, alpha.
      QImage image(decoded.bgra.data(), decoded.width, decoded.height, decoded.width * 4, QImage::Format_ARGB32);
      const int w = std::max(1, int(std::lround(decoded.shown_width)));
      const int h = std::max(1, int(std::lround(decoded.shown_height)));
      QImage shown = (w == decoded.width && h == decoded.height)
                         ? image.copy()
                         : image.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
      active_cursor_ = QCursor(QPixmap::fromImage(shown), int(decoded.hotspot_x), int(decoded.hotspot_y));
      break;
    }
  }
  if (tab_visible_ && connected_ && !obstructed_) setCursor(active_cursor_);
}

void RdpCanvasView::refresh_cursor_scale() {
  if (!last_cursor_ || last_cursor_->kind.size() != 6) return;
  const auto [fw, fh] = transfer_->framebuffer_size();
  const auto scale = rdp_cursor_scale(width(), height(), fw, fh, scale_mode_, std::max(1.0, devicePixelRatioF()));
  if (std::abs(scale.first - applied_cursor_scale_.first) > 0.02 ||
      std::abs(scale.second - applied_cursor_scale_.second) > 0.02)
    apply_cursor_update(*last_cursor_);
}

// ---- keys ---------------------------------------------------------------------------------------

void RdpCanvasView::send_key(RdpScancode s, bool down) {
  if (input_) input_->send_key_event(session_id_, rdp_key_payload(s, down));
}

void RdpCanvasView::send_strokes(const std::vector<RdpSuperKeyStateMachine::Stroke>& strokes) {
  if (!input_active()) return;
  for (const auto& stroke : strokes) send_key(stroke.scancode, stroke.down);
}

void RdpCanvasView::ensure_modifier(std::uint32_t evdev, RdpScancode s) {
  const bool is_ctrl = evdev == rdp_evdev::kLeftCtrl;
  const std::uint32_t other = is_ctrl ? rdp_evdev::kRightCtrl : rdp_evdev::kRightShift;
  if (active_modifiers_.contains(evdev) || active_modifiers_.contains(other)) return;
  active_modifiers_[evdev] = s;
  send_key(s, true);
}

// A modifier released while the canvas did not see it (another window had the keyboard) is
// released on the remote side before the next key.
void RdpCanvasView::reconcile_modifiers(Qt::KeyboardModifiers mods) {
  for (auto it = active_modifiers_.begin(); it != active_modifiers_.end();) {
    bool held = true;
    switch (it->first) {
      case rdp_evdev::kLeftShift:
      case rdp_evdev::kRightShift: held = mods.testFlag(Qt::ShiftModifier); break;
      case rdp_evdev::kLeftCtrl:
      case rdp_evdev::kRightCtrl: held = mods.testFlag(Qt::ControlModifier); break;
      case rdp_evdev::kLeftAlt: held = mods.testFlag(Qt::AltModifier); break;
      default: break;  // AltGr reads as a group switch, not as Alt
    }
    if (held) {
      ++it;
      continue;
    }
    if (input_active()) send_key(it->second, false);
    it = active_modifiers_.erase(it);
  }
}

void RdpCanvasView::release_modifiers() {
  for (const auto& [code, s] : active_modifiers_)
    if (input_ && connected_) send_key(s, false);
  active_modifiers_.clear();
}

void RdpCanvasView::release_all_held_input() {
  if (direct_keys_) direct_keys_->disarm();
  const bool send = input_ && connected_ && !shut_down_;
  for (const auto& [code, s] : pressed_keys_)
    if (send) send_key(s, false);
  pressed_keys_.clear();
  release_modifiers();
  // Buttons too: a button left down on the remote side would drag whatever it holds.
  const RdpDesktopPoint at = last_button_point_.value_or(RdpDesktopPoint{});
  for (std::uint16_t flag : pressed_buttons_)
    if (send) input_->send_mouse_event(session_id_, {flag, at.x, at.y, 0, 0});
  pressed_buttons_.clear();
  super_.reset();
  set_marked_text(QString());
}

void RdpCanvasView::sync_locks() {
  if (!input_active()) return;
  const auto states = local_lock_states ? local_lock_states() : x11_lock_states();
  if (states) input_->send_key_event(session_id_, rdp_sync_locks_payload((*states)[0], (*states)[1], (*states)[2]));
}

bool RdpCanvasView::push_local_clipboard(bool force) {
  if (!input_active() || !clipboard_sync_) return false;
  // Unchanged since the last push: the remote side has it already (a click sends nothing again).
  if (!force && clipboard_changes_ == pushed_changes_) return false;
  pushed_changes_ = clipboard_changes_;
  std::string text;
  if (read_clipboard_text) {
    text = read_clipboard_text();
  } else if (auto* board = QGuiApplication::clipboard()) {
    const QMimeData* data = board->mimeData(QClipboard::Clipboard);
    // The remote side's own files, promised by the pool, never go back to it.
    if (data != nullptr && data->hasFormat(QLatin1String(kRdpRemoteFilesMimeType))) return false;
    // Files win over text; unreadable ones are left out.
    if (data != nullptr && data->hasUrls()) {
      std::vector<std::string> paths;
      for (const QUrl& url : data->urls()) {
        if (!url.isLocalFile()) continue;
        const std::string path = url.toLocalFile().toStdString();
        if (!path.empty() && ::access(path.c_str(), R_OK) == 0) paths.push_back(path);
      }
      if (!paths.empty()) return input_->send_clipboard_files(session_id_, paths);
    }
    text = board->text(QClipboard::Clipboard).toStdString();
  }
  if (text.empty()) return false;
  return input_->send_clipboard_text(session_id_, text, force, 2.0);
}

void RdpCanvasView::withdraw_clipboard_offer() {
  if (input_ && connected_ && !shut_down_) {
    input_->send_clipboard_text(session_id_, std::string(), true, 2.0);
    input_->send_clipboard_files(session_id_, {});
  }
}

// Ctrl+Shift+C and Ctrl+Shift+V, the terminal's copy and paste keys, are the remote side's Ctrl+C
// and Ctrl+V: Shift is lifted around the key.
void RdpCanvasView::send_chord_keeping(std::uint32_t evdev, RdpScancode s, Qt::KeyboardModifiers mods) {
  std::vector<RdpScancode> shifts;
  for (std::uint32_t code : {rdp_evdev::kLeftShift, rdp_evdev::kRightShift})
    if (auto it = active_modifiers_.find(code); it != active_modifiers_.end()) shifts.push_back(it->second);
  ensure_modifier(rdp_evdev::kLeftCtrl, RdpScancode::left_control());
  for (const auto& shift : shifts) send_key(shift, false);
  send_key(s, true);
  send_key(s, false);
  for (const auto& shift : shifts) send_key(shift, true);
}

bool RdpCanvasView::event(QEvent* e) {
  if (e->type() == QEvent::ScreenChangeInternal) {
    const bool handled = QWidget::event(e);
    backing_changed();
    return handled;
  }
  if (e->type() == QEvent::ShortcutOverride && input_active()) {
    trace_input("app_event");
    // Every key goes to the remote desktop except the window's own keys.
    auto* k = static_cast<QKeyEvent*>(e);
    const bool reserved = is_window_key(*k, external_window_);
    if (!reserved) {
      e->accept();
      return true;
    }
    // The window handles it: nothing stays held on the remote side meanwhile.
    super_.mark_consumed();
    release_modifiers();
  }
  return QWidget::event(e);
}

void RdpCanvasView::keyPressEvent(QKeyEvent* e) {
  if (!input_active()) return QWidget::keyPressEvent(e);
  trace_input("app_press");
  if (direct_keys_) direct_keys_->handled(*e);
  // A window key whose command does nothing here (the file panel's on an RDP tab) still never
  // reaches the desktop.
  if (is_window_key(*e, external_window_)) return;
  const std::uint32_t code = evdev_of(*e);
  const Qt::KeyboardModifiers mods = e->modifiers();
  const auto s = rdp_scancode_for_evdev(code);
  if (rdp_is_modifier_key(code)) {
    super_.mark_consumed();
    if (s && !active_modifiers_.contains(code)) {
      active_modifiers_[code] = *s;
      send_key(*s, true);
    }
    return;
  }
  if (is_super(code)) {
    if (e->isAutoRepeat()) return;
    const bool others =
        !active_modifiers_.empty() || (mods & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier));
    send_strokes(super_.handle_super(code, true, others));
    return;
  }
  if (code == rdp_evdev::kCapsLock) {
    // Sent on its press: each local toggle toggles the remote lock once.
    if (e->isAutoRepeat()) return;
    super_.mark_consumed();
    send_key(RdpScancode::caps_lock(), true);
    send_key(RdpScancode::caps_lock(), false);
    return;
  }
  reconcile_modifiers(mods);
  flush_pending_move();
  const bool shift = mods.testFlag(Qt::ShiftModifier), ctrl = mods.testFlag(Qt::ControlModifier),
             alt = mods.testFlag(Qt::AltModifier);
  const std::string name = rdp_shortcut_key_name(code, e->key());

  if (super_.is_held()) {
    const bool ctrl_held =
        ctrl || active_modifiers_.contains(rdp_evdev::kLeftCtrl) || active_modifiers_.contains(rdp_evdev::kRightCtrl);
    const auto chord = super_.handle_chord(code, name, shift, ctrl, alt, mapping_, ctrl_held);
    if (chord.pass_through) return;
    if (ctrl) ensure_modifier(rdp_evdev::kLeftCtrl, RdpScancode::left_control());
    if (shift) ensure_modifier(rdp_evdev::kLeftShift, RdpScancode::left_shift());
    // The clipboard frame is queued before the keys, so the paste finds it.
    if (chord.sync_clipboard_before) push_local_clipboard(false);
    send_strokes(chord.strokes);
    return;
  }
  if (ctrl && shift && !alt && s && (name == "c" || name == "v")) {
    if (name == "v") push_local_clipboard(false);
    send_chord_keeping(code, *s, mods);
    return;
  }
  if (ctrl && !alt && name == "v") push_local_clipboard(false);

  const QString text = e->text();
  if (!s) {
    if (!text.isEmpty() && text.at(0).unicode() >= 0x20) input_->send_unicode_text(session_id_, text.toStdU16String());
    return;
  }
  const bool bypass = ctrl || alt;
  if (!bypass && !rdp_is_non_character_key(code) && !text.isEmpty()) {
    const bool ascii = text.size() == 1 && text.at(0).unicode() >= 0x20 && text.at(0).unicode() <= 0x7E;
    if (!ascii && text.at(0).unicode() >= 0x20) {
      // A character the key's position cannot say (an accented letter of the local layout).
      input_->send_unicode_text(session_id_, text.toStdU16String());
      return;
    }
  }
  send_key(*s, true);
  trace_input("app_written");
  pressed_keys_[code] = *s;
  if (direct_keys_ && !bypass) direct_keys_->learn(*e, *s);
}

void RdpCanvasView::keyReleaseEvent(QKeyEvent* e) {
  if (direct_keys_ && input_active()) direct_keys_->handled(*e);
  // Auto-repeat comes as release and press pairs: the key stays down on the remote side.
  if (e->isAutoRepeat()) return;
  const std::uint32_t code = evdev_of(*e);
  if (rdp_is_modifier_key(code)) {
    if (auto it = active_modifiers_.find(code); it != active_modifiers_.end()) {
      const RdpScancode s = it->second;
      active_modifiers_.erase(it);
      if (input_active()) send_key(s, false);
    }
    return;
  }
  if (is_super(code)) {
    const bool others =
        !active_modifiers_.empty() || (e->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier));
    send_strokes(super_.handle_super(code, false, others));
    return;
  }
  auto it = pressed_keys_.find(code);
  if (it == pressed_keys_.end()) return QWidget::keyReleaseEvent(e);
  const RdpScancode s = it->second;
  pressed_keys_.erase(it);
  if (input_active()) send_key(s, false);
}

void RdpCanvasView::set_marked_text(const QString& text) {
  if (text == marked_text_) return;
  marked_text_ = text;
  if (on_marked_text_changed) on_marked_text_changed(text);
}

void RdpCanvasView::inputMethodEvent(QInputMethodEvent* e) {
  // The composition is shown locally and never sent; only committed text goes out.
  if (!e->commitString().isEmpty() && input_active())
    input_->send_unicode_text(session_id_, e->commitString().toStdU16String());
  set_marked_text(e->preeditString());
  e->accept();
}

QVariant RdpCanvasView::inputMethodQuery(Qt::InputMethodQuery query) const {
  switch (query) {
    case Qt::ImEnabled: return input_active();
    case Qt::ImCursorRectangle: return QRect(width() / 2, 32, 1, 18);
    case Qt::ImSurroundingText: return QString();
    case Qt::ImCursorPosition: return 0;
    default: return QWidget::inputMethodQuery(query);
  }
}

void RdpCanvasView::focusInEvent(QFocusEvent* e) {
  QWidget::focusInEvent(e);
  sync_locks();
  push_local_clipboard(false);
}

void RdpCanvasView::focusOutEvent(QFocusEvent* e) {
  QWidget::focusOutEvent(e);
  release_all_held_input();
}

// ---- mouse --------------------------------------------------------------------------------------

std::optional<RdpDesktopPoint> RdpCanvasView::map_point(const QPointF& p) const {
  const auto [fw, fh] = transfer_->framebuffer_size();
  return rdp_map_point(p.x(), p.y(), width(), height(), fw, fh, scale_mode_, std::max(1.0, devicePixelRatioF()));
}

void RdpCanvasView::send_mouse(std::uint16_t flags, RdpDesktopPoint p, std::int16_t wheel) {
  if (!input_) return;
  input_->send_mouse_event(session_id_, {flags, p.x, p.y, wheel, 0});
  if (flags != rdp_mouse_flags::kMove) {
    moves_.note_sent(p);
    last_button_point_ = p;
  }
}

void RdpCanvasView::flush_pending_move() {
  move_timer_->stop();
  const auto p = moves_.flush(now_ns());
  if (p && input_active()) send_mouse(rdp_mouse_flags::kMove, *p);
}

void RdpCanvasView::press_button(QMouseEvent* e) {
  if (!input_active() || obstructed_) return;
  const std::uint16_t flag = button_flag(e->button());
  if (flag == 0) return;
  super_.mark_consumed();
  if (on_request_focus) on_request_focus();
  setFocus(Qt::MouseFocusReason);
  if (flag == rdp_mouse_flags::kLeft || flag == rdp_mouse_flags::kRight) push_local_clipboard(false);
  flush_pending_move();
  const auto p = map_point(e->position());
  if (!p) return;
  pressed_buttons_.insert(flag);
  send_mouse(rdp_mouse_flags::kDown | flag, *p);
}

void RdpCanvasView::mousePressEvent(QMouseEvent* e) { press_button(e); }

void RdpCanvasView::mouseDoubleClickEvent(QMouseEvent* e) {
  // Qt turns the second press into a double click; the remote side counts the clicks itself.
  press_button(e);
}

void RdpCanvasView::mouseReleaseEvent(QMouseEvent* e) {
  const std::uint16_t flag = button_flag(e->button());
  if (flag == 0 || pressed_buttons_.erase(flag) == 0 || !input_active()) return;
  flush_pending_move();
  const auto p = map_point(e->position());
  send_mouse(flag, p.value_or(last_button_point_.value_or(RdpDesktopPoint{})));
}

void RdpCanvasView::mouseMoveEvent(QMouseEvent* e) {
  if (!input_active() || obstructed_) return;
  const auto p = map_point(e->position());
  if (!p) return;
  const auto step = moves_.offer(*p, now_ns());
  if (step.send_now) send_mouse(rdp_mouse_flags::kMove, *step.send_now);
  if (step.flush_after_ms) move_timer_->start(*step.flush_after_ms);
}

void RdpCanvasView::wheelEvent(QWheelEvent* e) {
  if (!input_active() || obstructed_) return;
  super_.mark_consumed();
  flush_pending_move();
  if (e->phase() == Qt::ScrollBegin || e->phase() == Qt::ScrollEnd) scroll_.reset();
  const auto steps = !e->pixelDelta().isNull()
                         ? scroll_.precise(e->pixelDelta().x(), e->pixelDelta().y())
                         : RdpScrollAccumulator::notches(e->angleDelta().x(), e->angleDelta().y());
  const auto p = map_point(e->position());
  if (!p) return;
  for (const auto& step : steps) send_mouse(step.flags, *p, step.delta);
  e->accept();
}

}  // namespace quarrin::app
