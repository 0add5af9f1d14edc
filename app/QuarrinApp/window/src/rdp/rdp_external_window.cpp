/*
 * Gives a popped-out RDP session its own top-level window. QtRdpExternalWindowPlatform makes the
 * widget together with a face; the holder of the face commands the window through it, and the
 * widget reports focus, minimizing, full screen and close requests to a weakly held delegate.
 * build_content swaps the pane and sheets inside the window, which itself stays. Canvases go back
 * to the pool: they must be detached before the widget dies, or Qt would delete them as its
 * children. A dynamic property on the window ties it to its session, so that session_of can find
 * it from a widget inside.
 */
#include "quarrin/app/window/rdp/rdp_external_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QMainWindow>
#include <QScreen>
#include <QShortcut>
#include <QWindowStateChangeEvent>

#include "quarrin/app/application/menu_commands.hpp"
#include "quarrin/app/rdp/rdp_external_chrome.hpp"
#include "quarrin/app/workspace/toast_presenter.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/workspace/toast_overlay.hpp"
#include "quarrin/app/window/workspace/platform.hpp"
#include "quarrin/app/window/rdp/rdp_canvas.hpp"
#include "quarrin/app/window/rdp/rdp_pane.hpp"
#include "quarrin/app/window/rdp/rdp_surface_pool.hpp"

namespace quarrin::app {

namespace {

// Written by the window's constructor and build_content, read by session_of; both sides use
// quint32.
constexpr const char* kSessionProperty = "quarrinRdpExternalSession";

// Gives a canvas back to the pool: no keyboard, hidden, no parent, no longer external.
void detach_canvas(RdpCanvasView* canvas) {
  if (!canvas) return;
  // isAncestorOf is false for the widget itself, so the canvas and its children are tested
  // separately.
  if (QWidget* focus = QApplication::focusWidget(); focus && (focus == canvas || canvas->isAncestorOf(focus)))
    focus->clearFocus();
  canvas->set_external_window(false);
  canvas->set_tab_visible(false);
  canvas->hide();
  // Ends the parent's ownership: destroying the old window no longer destroys the canvas.
  canvas->setParent(nullptr);
}

// The manager's face of one window; the widget goes on the next turn once this goes (it may be
// what is handling the event that closed it).
class QtExternalWindow final : public RdpExternalWindow {
 public:
  explicit QtExternalWindow(RdpExternalWindowView* view) : view_(view) {}
  ~QtExternalWindow() override {
    if (view_) view_->deleteLater();
  }
  std::uint64_t presenter_id() const override { return QtPresenterWindows::id_of(view_); }
  std::string title() const override { return view_ ? view_->windowTitle().toStdString() : std::string(); }
  void set_title(const std::string& t) override {
    if (view_) view_->setWindowTitle(QString::fromStdString(t));
  }
  void set_identifier(const std::string& i) override {
    if (view_) view_->setObjectName(QString::fromStdString(i));
  }
  void set_delegate(std::weak_ptr<ExternalWindowDelegate> d) override {
    if (view_) view_->set_delegate(std::move(d));
  }
  bool is_active() const override { return view_ && view_->isActiveWindow(); }
  bool is_minimized() const override { return view_ && view_->isMinimized(); }
  bool is_full_screen() const override { return view_ && view_->isFullScreen(); }
  void toggle_full_screen() override {
    if (view_) view_->toggle_full_screen();
  }
  void show_and_activate() override {
    if (!view_) return;
    view_->show();
    view_->raise();
    view_->activateWindow();
  }
  void bring_to_front() override {
    if (!view_) return;
    // Clears only the minimized bit, so a maximized or full-screen state held beside it survives.
    if (view_->isMinimized()) view_->setWindowState(view_->windowState() & ~Qt::WindowMinimized);
    view_->show();
    view_->raise();
    view_->activateWindow();
  }
  int end_attached_sheets() override { return view_ ? view_->end_sheets() : 0; }
  void clear_focus() override {
    if (!view_) return;
    // Focus in another window, including a dialog of this one, is left alone: isAncestorOf stops
    // at the window's edge.
    if (QWidget* focus = QApplication::focusWidget(); focus && view_->isAncestorOf(focus)) focus->clearFocus();
  }
  void release_canvases() override {
    if (view_) view_->release_canvases();
  }
  void show_closing_content() override {
    if (view_) view_->build_content(std::nullopt);
  }
  void clear_content() override {
    if (view_) view_->build_content(std::nullopt);
  }
  void rebuild_content(std::uint32_t session_id) override {
    if (view_) view_->build_content(session_id);
  }
  void order_out() override {
    if (view_) view_->hide();
  }
  // A plain close() would be refused by closeEvent, which lets the window go only after
  // close_for_good.
  void close() override {
    if (view_) view_->close_for_good();
  }

 private:
  // Becomes null once Qt has destroyed the widget. A face that outlives it then answers with an
  // empty title, false or 0 and ignores commands.
  QPointer<RdpExternalWindowView> view_;
};

}  // namespace

// ---- the window ------------------------------------------------------------------------------------

RdpExternalWindowView::RdpExternalWindowView(ViewContext& context, const RdpExternalWindowSpec& spec,
                                             RdpWindowSheetsFactory make_sheets)
    : QWidget(nullptr, Qt::Window),
      context_(context),
      session_id_(spec.session_id),
      tab_id_(spec.tab_id),
      pane_id_(spec.pane_id),
      make_sheets_(std::move(make_sheets)) {
  setObjectName(QString::fromStdString(spec.identifier));
  setWindowTitle(QString::fromStdString(spec.title));
  setAccessibleName(windowTitle());
  setProperty(kSessionProperty, QVariant::fromValue<quint32>(spec.session_id));
  // Also bounds the geometry set below: a frame of 600 by 400 opens as 640 by 420.
  setMinimumSize(640, 420);
  brand::fill_background(this, brand::kDeepNavyDark);
  setGeometry(int(spec.content_frame.x), int(spec.content_frame.y), int(spec.content_frame.width),
              int(spec.content_frame.height));
  // The window's own keys; the canvas leaves them to the window here.
  auto bind = [this](const char* keys, std::function<void()> fn) {
    auto* s = new QShortcut(QKeySequence(QString::fromLatin1(keys)), this);
    // The keys work wherever the focus is inside this window, and only while this window is the
    // active one.
    s->setContext(Qt::WindowShortcut);
    connect(s, &QShortcut::activated, this, std::move(fn));
  };
  bind("Ctrl+Shift+W", [this] { context_.menu.perform(WindowCommand::CloseActivePane); });
  bind("Ctrl+Shift+Q", [this] { context_.menu.perform(WindowCommand::Quit); });
  bind("F11", [this] { toggle_full_screen(); });
  // Made before the content, so that build_content can raise it above the new pane.
  toast_ = new ToastOverlay(context_.ui.toast_presenter(), this, [this] {
    return rdp_external::shows_toast(*context_.ui.toast_presenter().toast_message, true, isActiveWindow());
  });
  build_content(session_id_);
}

// Runs while the children still exist; the QWidget destructor that follows deletes whatever is
// still parented here.
RdpExternalWindowView::~RdpExternalWindowView() { release_canvases(); }

// Replaces the whole content. Without an id the window is left bare, but session_id_ and the
// property keep the last session, so session_of still answers for it.
void RdpExternalWindowView::build_content(std::optional<std::uint32_t> id) {
  if (pane_) {
    // Retiring and hiding take effect now, the deletion waits for the event loop. Until then the
    // old pane is still a child, and release_canvases still searches it for canvases.
    pane_->retire();
    pane_->hide();
    pane_->deleteLater();
    pane_ = nullptr;
  }
  if (sheets_) {
    sheets_->deleteLater();
    sheets_ = nullptr;
  }
  if (!id) return;  // the window's own dark background is the plain view
  session_id_ = *id;
  setProperty(kSessionProperty, QVariant::fromValue<quint32>(*id));
  PaneInputs inputs{tab_id_, pane_id_, *id, true, false, true, true};
  pane_ = new RdpPaneView(context_, inputs, this);
  // No layout manages the pane: its size is set here and then in resizeEvent. A child added to a
  // window already on screen also needs its own show().
  pane_->setGeometry(rect());
  pane_->show();
  if (make_sheets_) sheets_ = make_sheets_(this, *id);
  // The new pane is the topmost child and would cover the toasts.
  if (toast_) toast_->raise();
}

void RdpExternalWindowView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  if (pane_) pane_->setGeometry(rect());
  if (toast_) toast_->setGeometry(rect());
}

// The delegate hears of the change before it happens; the notice that it is done comes from
// changeEvent. Without a delegate the window switches all the same.
void RdpExternalWindowView::toggle_full_screen() {
  auto d = delegate_.lock();
  if (isFullScreen()) {
    if (d) d->window_will_exit_full_screen();
    showNormal();
  } else {
    if (d) d->window_will_enter_full_screen();
    showFullScreen();
  }
}

// Rejects the visible dialogs under this window and returns how many there were.
int RdpExternalWindowView::end_sheets() {
  int n = 0;
  // Innermost first: a sheet's own dialogs before the sheet.
  const auto dialogs = findChildren<QDialog*>();
  // findChildren lists a parent before its children, so walking backwards meets the inner dialog
  // first: for a sheet with one dialog of its own, the dialog is rejected, then the sheet, and the
  // result is 2. A sheet that hides when its dialog goes is not counted.
  for (auto it = dialogs.rbegin(); it != dialogs.rend(); ++it) {
    if (!(*it)->isVisible()) continue;
    ++n;
    (*it)->reject();
  }
  return n;
}

// The child list is taken before the loop, so detaching a canvas does not disturb the walk.
// Calling this again finds no canvas left.
void RdpExternalWindowView::release_canvases() {
  // The canvas class has no meta-object of its own: found by its C++ type.
  for (QWidget* w : findChildren<QWidget*>())
    if (auto* canvas = dynamic_cast<RdpCanvasView*>(w)) detach_canvas(canvas);
  // pane_ stays set, so the same pane can be retired again by build_content or the destructor.
  if (pane_) pane_->retire();
}

void RdpExternalWindowView::close_for_good() {
  // Set first, because close() delivers closeEvent before it returns. Nothing sets it back.
  closing_ = true;
  close();
}

void RdpExternalWindowView::closeEvent(QCloseEvent* e) {
  if (closing_) {
    QWidget::closeEvent(e);
    return;
  }
  // The close button never closes the window: it embeds the session back, on the next turn.
  e->ignore();
  // The answer is dropped because the event has been refused already.
  if (auto d = delegate_.lock()) (void)d->window_should_close();
}

void RdpExternalWindowView::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  // Locked once, so the delegate lives until the end of this method whatever a notice sets off.
  auto d = delegate_.lock();
  if (!d) return;
  if (e->type() == QEvent::ActivationChange) {
    if (isActiveWindow())
      d->window_gained_focus();
    else
      d->window_lost_focus();
    return;
  }
  if (e->type() != QEvent::WindowStateChange) return;
  // A state event also comes for changes such as maximizing, so each flag is compared with its
  // last known value: maximizing a normal window changes neither and sends nothing.
  const bool minimized = isMinimized();
  if (minimized != was_minimized_) {
    was_minimized_ = minimized;
    if (minimized)
      d->window_minimized();
    else
      d->window_restored();
  }
  const bool full = isFullScreen();
  if (full == was_full_screen_) return;
  was_full_screen_ = full;
  // The notices the window manager gives after the fact; the will-notice when nothing announced
  // the change (the window manager's own key, say).
  auto face = face_.lock();
  if (full) {
    if (!d->is_entering_full_screen) d->window_will_enter_full_screen();
    // Entering passes the face on even if it is null, while leaving passes a reference and so
    // needs a live one.
    d->window_entered_full_screen(face);
  } else {
    if (!d->is_exiting_full_screen) d->window_will_exit_full_screen();
    if (face) d->window_left_full_screen(*face);
  }
}

// ---- the platform ----------------------------------------------------------------------------------

std::shared_ptr<RdpExternalWindow> QtRdpExternalWindowPlatform::make_window(const RdpExternalWindowSpec& spec) {
  // The widget has no parent; its life hangs on the face, whose destructor deletes it. The window
  // is not shown yet.
  auto* view = new RdpExternalWindowView(context_, spec, make_sheets_);
  auto face = std::make_shared<QtExternalWindow>(view);
  // Held weakly by the view: a strong hold would keep the face alive, and with it the widget.
  view->set_face(face);
  return face;
}

// Tries the active window's screen, then the primary, then the first listed; empty if there is no
// screen. The available geometry leaves out the space that panels and docks reserve.
std::optional<ScreenRect> QtRdpExternalWindowPlatform::preferred_screen_area() {
  QScreen* screen = nullptr;
  if (QWidget* active = QApplication::activeWindow()) screen = active->screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen && !QGuiApplication::screens().isEmpty()) screen = QGuiApplication::screens().first();
  if (!screen) return std::nullopt;
  const QRect r = screen->availableGeometry();
  return ScreenRect{double(r.x()), double(r.y()), double(r.width()), double(r.height())};
}

// Takes the canvas out of its present parent and marks it external, the counterpart of
// detach_canvas. Does nothing when the pool has no canvas for the session.
void QtRdpExternalWindowPlatform::take_canvas_for_pop_out(std::uint32_t id) {
  RdpSurfacePool* pool = context_.rdp_surfaces;
  RdpCanvasView* canvas = pool ? pool->existing_canvas(id) : nullptr;
  if (!canvas) return;
  if (QWidget* focus = QApplication::focusWidget(); focus && (focus == canvas || canvas->isAncestorOf(focus)))
    focus->clearFocus();
  canvas->hide();
  canvas->setParent(nullptr);
  canvas->set_external_window(true);
}

double QtRdpExternalWindowPlatform::device_pixel_ratio() {
  if (QWidget* active = QApplication::activeWindow(); active && active->screen())
    return active->screen()->devicePixelRatio();
  if (QScreen* primary = QGuiApplication::primaryScreen()) return primary->devicePixelRatio();
  return 2.0;
}

bool QtRdpExternalWindowPlatform::bring_main_window_to_front(const RdpExternalWindow*) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    // External windows are plain QWidgets, so the cast passes over them; the first main window
    // found is raised.
    auto* main = qobject_cast<QMainWindow*>(w);
    if (!main) continue;
    if (main->isMinimized()) main->setWindowState(main->windowState() & ~Qt::WindowMinimized);
    main->show();
    main->raise();
    main->activateWindow();
    return true;
  }
  return false;
}

std::optional<std::uint32_t> QtRdpExternalWindowPlatform::session_of(const QWidget* widget) {
  // For a button in a dialog, window() gives the dialog, which has no property; the loop then goes
  // from the dialog's parent to the external window. From the main window it ends without a
  // property, and the result is empty.
  const QWidget* w = widget ? widget->window() : nullptr;
  // A sheet on an external window counts as that window.
  while (w && !w->property(kSessionProperty).isValid() && w->parentWidget()) w = w->parentWidget()->window();
  if (!w) return std::nullopt;
  const QVariant v = w->property(kSessionProperty);
  if (!v.isValid()) return std::nullopt;
  return v.value<quint32>();
}

}  // namespace quarrin::app
