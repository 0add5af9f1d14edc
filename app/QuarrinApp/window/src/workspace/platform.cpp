/*
 * Carries out the desktop side of the workspace with Qt and D-Bus: override cursors, window
 * queries and placement, keyboard focus, opening of addresses, and signals for wake-up and keyring
 * changes. Window methods take an id and look the widget up afresh on each call, so an id whose
 * window is gone gives a neutral answer instead of a dangling pointer. The two D-Bus classes each
 * own a Receiver that holds the callback, and both unsubscribe in stop(), which their destructors
 * call. The Receivers are Q_OBJECT classes defined here, so platform.moc must be included at the
 * end.
 */
#include "quarrin/app/window/workspace/platform.hpp"

#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QUrl>
#include <QWidget>
#include <QWindow>

#include "quarrin/app/widgets/terminal_surface_pool.hpp"

namespace quarrin::app {

// ---- cursor ------------------------------------------------------------------------------------

void QtCursorStack::push(int cursor) {
  // Qt keeps the override cursors on a stack of its own, so each push needs one pop; change()
  // replaces the top entry and leaves the depth as it is.
  QGuiApplication::setOverrideCursor(QCursor(static_cast<Qt::CursorShape>(cursor)));
}
void QtCursorStack::change(int cursor) {
  QGuiApplication::changeOverrideCursor(QCursor(static_cast<Qt::CursorShape>(cursor)));
}
void QtCursorStack::pop() { QGuiApplication::restoreOverrideCursor(); }

// ---- windows -----------------------------------------------------------------------------------

namespace {

// Qt's screen coordinates grow downwards; the rules count y upwards.
ScreenRect to_rule(const QRect& r) {
  // The rule's y is the bottom edge, negated. A Qt rectangle at (10, 20) sized 300 by 200 ends at
  // 220 and becomes y = -220; from_rule() gives -(-220 + 200) = 20 again.
  return ScreenRect{double(r.x()), -double(r.y() + r.height()), double(r.width()), double(r.height())};
}
// The casts cut fractions toward zero, so only whole-pixel rectangles come back unchanged.
QRect from_rule(const ScreenRect& r) { return QRect(int(r.x), int(-(r.y + r.height)), int(r.width), int(r.height)); }

// Top-level widgets also include popups, menus and tooltips; those must not be offered as windows
// to raise or place.
bool is_application_window(const QWidget* w) {
  const auto type = w->windowType();
  return w->isWindow() && (type == Qt::Window || type == Qt::Dialog || type == Qt::Tool);
}

}  // namespace

// A linear search over the live widgets. The result is nullptr for an unknown id and also for a
// top-level widget of another type, and callers test for it.
QWidget* QtPresenterWindows::find(Id window) const {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (id_of(w) == window && is_application_window(w)) return w;
  return nullptr;
}

std::vector<PresenterWindows::Window> QtPresenterWindows::windows() {
  std::vector<Window> out;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (!is_application_window(w)) continue;
    Window entry;
    entry.id = id_of(w);
    auto& s = entry.snapshot;
    // The identifier is left unset, not set to an empty string, when the widget has no object
    // name.
    if (!w->objectName().isEmpty()) s.identifier = w->objectName().toStdString();
    s.title = w->windowTitle().toStdString();
    s.class_name = w->metaObject()->className();
    s.is_normal_level = !(w->windowFlags() & Qt::WindowStaysOnTopHint);
    s.can_become_main = w->windowType() == Qt::Window;
    s.is_panel = w->windowType() == Qt::Tool;
    s.is_minimized = w->isMinimized();
    // Qt counts a minimized window as visible, so both must be tested; is_visible() applies the
    // same rule.
    s.is_visible = w->isVisible() && !w->isMinimized();
    s.has_content_view = true;
    out.push_back(std::move(entry));
  }
  return out;
}

bool QtPresenterWindows::exists(Id window) { return find(window) != nullptr; }

bool QtPresenterWindows::is_application_active() {
  return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

bool QtPresenterWindows::is_minimized(Id window) {
  auto* w = find(window);
  return w && w->isMinimized();
}

bool QtPresenterWindows::is_visible(Id window) {
  auto* w = find(window);
  return w && w->isVisible() && !w->isMinimized();
}

bool QtPresenterWindows::is_active(Id window) {
  auto* w = find(window);
  return w && w->isActiveWindow();
}

bool QtPresenterWindows::is_full_screen(Id window) {
  auto* w = find(window);
  return w && w->isFullScreen();
}

void QtPresenterWindows::activate_application() {
  // X11 and Wayland have no application-wide activation; the window's own activation below asks
  // the window manager for the focus.
}

void QtPresenterWindows::restore_minimized(Id window) {
  if (auto* w = find(window)) {
    // Clears only the minimized bit, so a maximized or full-screen window comes back in that state
    // instead of as a normal one.
    w->setWindowState((w->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    w->show();
  }
}

// Shows and raises the window, then gives the focus to the modal dialog above it if there is one.
// A modal dialog blocks input to the window beneath, so activating the window itself would leave
// the keys with something that cannot take them.
void bring_forward(QWidget* window) {
  if (!window->isVisible()) window->show();
  window->raise();
  QWidget* target = window;
  // The newest modal window shown over this one (its dialogs are its children, windows of their own).
  if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != window) {
    // Walks up the modal's parents, so a dialog opened from another dialog of this window counts
    // too. A modal that belongs to a different window leaves the target unchanged.
    for (QWidget* p = modal->parentWidget(); p; p = p->parentWidget())
      if (p == window) target = modal;
  }
  // Raised after its window, or the window would end up covering its own dialog.
  if (target != window) target->raise();
  target->activateWindow();
  // The handle is null until the widget has a native window, hence the check.
  if (auto* handle = target->windowHandle()) handle->requestActivate();
}

void QtPresenterWindows::activate_and_raise(Id window) {
  if (auto* w = find(window)) bring_forward(w);
}

void QtPresenterWindows::raise(Id window) {
  if (auto* w = find(window)) w->raise();
}

void QtPresenterWindows::repaint(Id window) {
  if (auto* w = find(window)) w->update();
}

std::optional<ScreenRect> QtPresenterWindows::frame(Id window) {
  auto* w = find(window);
  if (!w) return std::nullopt;
  // The frame with its decorations, the same measure that set_frame() takes.
  return to_rule(w->frameGeometry());
}

std::vector<ScreenRect> QtPresenterWindows::screen_frames() {
  std::vector<ScreenRect> out;
  // Available geometry leaves out panels and docks, so a window placed inside it is not put
  // beneath them.
  for (QScreen* s : QGuiApplication::screens()) out.push_back(to_rule(s->availableGeometry()));
  return out;
}

std::optional<ScreenRect> QtPresenterWindows::screen_frame_of(Id window) {
  auto* w = find(window);
  if (!w) return std::nullopt;
  // The window's centre decides which screen it belongs to. A window dragged so far that its
  // centre lies on no screen gets nullopt.
  QScreen* s = QGuiApplication::screenAt(w->frameGeometry().center());
  if (!s) return std::nullopt;
  return to_rule(s->availableGeometry());
}

// Places a window by its outer frame. In Qt move() counts the decorations but resize() does not,
// so their size must be taken off first. With 20 pixels of side borders and 40 of title bar and
// bottom, a frame of 820 by 640 gives a content size of 800 by 600.
void QtPresenterWindows::set_frame(Id window, const ScreenRect& frame) {
  auto* w = find(window);
  if (!w) return;
  const QRect target = from_rule(frame);
  const QRect margins(w->geometry().x() - w->frameGeometry().x(), w->geometry().y() - w->frameGeometry().y(),
                      w->frameGeometry().width() - w->geometry().width(),
                      w->frameGeometry().height() - w->geometry().height());
  w->move(target.topLeft());
  // At least one pixel stays when the requested frame is smaller than the decorations.
  w->resize(std::max(1, target.width() - margins.width()), std::max(1, target.height() - margins.height()));
}

// ---- focus -------------------------------------------------------------------------------------

bool QtWorkspaceFocus::active_window_focus_is_rdp_canvas() const {
  QWidget* active = QApplication::activeWindow();
  // is_rdp_canvas_ may be unset, and calling an empty std::function throws; without it the answer
  // is false.
  return active && is_rdp_canvas_ && active->focusWidget() && is_rdp_canvas_(active->focusWidget());
}

void QtWorkspaceFocus::clear_active_window_focus() {
  if (QWidget* active = QApplication::activeWindow())
    if (QWidget* f = active->focusWidget()) f->clearFocus();
}

void QtWorkspaceFocus::clear_main_window_focus() {
  QWidget* active = QApplication::activeWindow();
  // Leaves a window alone when is_foreign_ claims it. With no such predicate set, this acts like
  // clear_active_window_focus().
  if (!active || (is_foreign_ && is_foreign_(active))) return;
  if (QWidget* f = active->focusWidget()) f->clearFocus();
}

// ---- surfaces ----------------------------------------------------------------------------------

std::string DesktopUrlOpener::default_handler(std::string_view scheme) {
  // Asks xdg-mime which desktop entry handles a scheme. An empty result stands for no tool, no
  // scheme, a failed or slow query, or no handler, and open_url() treats them alike.
  const QString mime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
  if (mime.isEmpty() || scheme.empty()) return {};
  QProcess query;
  query.start(
      mime, {QStringLiteral("query"), QStringLiteral("default"),
             QStringLiteral("x-scheme-handler/") + QString::fromUtf8(scheme.data(), static_cast<int>(scheme.size()))});
  // The wait blocks the calling thread for up to three seconds. After a timeout the process is
  // killed and given one more second to end, so that it is not still running when query is
  // destroyed.
  if (!query.waitForFinished(3000) || query.exitStatus() != QProcess::NormalExit || query.exitCode() != 0) {
    query.kill();
    query.waitForFinished(1000);
    return {};
  }
  return query.readAllStandardOutput().trimmed().toStdString();
}

bool DesktopUrlOpener::open_url(const std::string& url) {
  const QUrl address(QString::fromStdString(url), QUrl::StrictMode);
  if (!address.isValid() || address.scheme().isEmpty()) return false;
  const QString scheme = address.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
    const std::string handler = default_handler(scheme.toStdString());
    if (handler.empty() || handler == kOwnDesktopEntry) return false;
  }
  return QDesktopServices::openUrl(address);
}

void SurfacePoolAdapter::prune(const std::set<std::uint32_t>& keeping) { pool_.prune(keeping); }
void SurfacePoolAdapter::remap_session_id(std::uint32_t from, std::uint32_t to) { pool_.remap_session_id(from, to); }
void SurfacePoolAdapter::apply_highlights_to_all(std::span<const HighlightRule> rules) {
  pool_.apply_highlights_to_all(rules);
}

// ---- wake --------------------------------------------------------------------------------------

class LogindWakeSource::Receiver : public QObject {
  Q_OBJECT
 public:
  std::function<void()> on_wake;
  bool connected = false;

 public Q_SLOTS:
  // logind sends true before the machine sleeps and false after it resumes; only the second is a
  // wake.
  void prepare_for_sleep(bool going_to_sleep) {
    if (!going_to_sleep && on_wake) on_wake();
  }
};

LogindWakeSource::LogindWakeSource() : receiver_(std::make_unique<Receiver>()) {}
LogindWakeSource::~LogindWakeSource() { stop(); }

void LogindWakeSource::start(std::function<void()> on_wake) {
  // A second start() replaces the callback and keeps the one subscription, so a wake is not
  // reported twice.
  receiver_->on_wake = std::move(on_wake);
  if (receiver_->connected) return;
  // False when the system bus refuses the subscription; a later start() then tries again.
  receiver_->connected = QDBusConnection::systemBus().connect(
      QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
      QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), receiver_.get(),
      SLOT(prepare_for_sleep(bool)));
}

void LogindWakeSource::stop() {
  // Makes stop() repeatable: the destructor may run after an explicit call.
  if (!receiver_ || !receiver_->connected) return;
  QDBusConnection::systemBus().disconnect(
      QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
      QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), receiver_.get(),
      SLOT(prepare_for_sleep(bool)));
  receiver_->connected = false;
  receiver_->on_wake = nullptr;
}

// ---- the keyring's changes ---------------------------------------------------------------------

namespace {

const QString kSecrets = QStringLiteral("org.freedesktop.secrets");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kService = QStringLiteral("org.freedesktop.Secret.Service");

}  // namespace

class SecretServiceWatch::Receiver : public QObject {
  Q_OBJECT
 public:
  std::function<void()> on_change;
  bool connected = false;
  QDBusServiceWatcher* appearing = nullptr;

  void changed() {
    if (on_change) on_change();
  }

 public Q_SLOTS:
  void properties_changed(const QString& interface, const QVariantMap& changed, const QStringList& invalidated) {
    if (interface != QLatin1String("org.freedesktop.Secret.Collection")) return;
    // A property can arrive with its new value or merely be named as invalidated; either way the
    // lock state may have changed. The parameter hides the method of the same name, hence this->.
    if (changed.contains(QStringLiteral("Locked")) || invalidated.contains(QStringLiteral("Locked"))) this->changed();
  }
  void collection_created(const QDBusObjectPath&) { changed(); }
};

SecretServiceWatch::SecretServiceWatch(QDBusConnection bus)
    : bus_(std::move(bus)), receiver_(std::make_unique<Receiver>()) {}
SecretServiceWatch::~SecretServiceWatch() { stop(); }

void SecretServiceWatch::start(std::function<void()> on_change) {
  receiver_->on_change = std::move(on_change);
  if (receiver_->connected) return;
  // Any object path: each collection is an object of its own.
  const bool properties = bus_.connect(kSecrets, QString(), kProperties, QStringLiteral("PropertiesChanged"),
                                       receiver_.get(), SLOT(properties_changed(QString, QVariantMap, QStringList)));
  const bool created =
      bus_.connect(kSecrets, QStringLiteral("/org/freedesktop/secrets"), kService, QStringLiteral("CollectionCreated"),
                   receiver_.get(), SLOT(collection_created(QDBusObjectPath)));
  // One working subscription is enough to count as connected, and stop() then removes both.
  receiver_->connected = properties || created;
  // Signals cover only a running service. The watcher also reports the moment the name is
  // registered, so a keyring that starts or restarts later counts as a change.
  receiver_->appearing =
      new QDBusServiceWatcher(kSecrets, bus_, QDBusServiceWatcher::WatchForRegistration, receiver_.get());
  QObject::connect(receiver_->appearing, &QDBusServiceWatcher::serviceRegistered, receiver_.get(),
                   [r = receiver_.get()] { r->changed(); });
}

void SecretServiceWatch::stop() {
  if (!receiver_) return;
  // Cleared first, so nothing that still reaches the receiver calls back. The watcher goes before
  // the connected check because start() creates it even when both subscriptions failed.
  receiver_->on_change = nullptr;
  delete receiver_->appearing;
  receiver_->appearing = nullptr;
  if (!receiver_->connected) return;
  bus_.disconnect(kSecrets, QString(), kProperties, QStringLiteral("PropertiesChanged"), receiver_.get(),
                  SLOT(properties_changed(QString, QVariantMap, QStringList)));
  bus_.disconnect(kSecrets, QStringLiteral("/org/freedesktop/secrets"), kService, QStringLiteral("CollectionCreated"),
                  receiver_.get(), SLOT(collection_created(QDBusObjectPath)));
  receiver_->connected = false;
}

}  // namespace quarrin::app

#include "platform.moc"
