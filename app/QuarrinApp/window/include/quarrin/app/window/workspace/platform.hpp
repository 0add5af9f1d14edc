#pragma once
// The window's platform layers on Linux: the override-cursor stack, the application's windows for
// the presenter, the focus moves of the workspace state, the surface pool as a session view pool,
// the desktop's handlers of links, the wake signal of logind (PrepareForSleep on the system
// bus) and the keyring's lock changes (the Secret Service on the session bus).
#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

#include "quarrin/app/workspace/main_window_presenter.hpp"
#include "quarrin/app/net/resilience_monitor.hpp"
#include "quarrin/app/workspace/resize_cursor.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/peer/peer_links.hpp"

class QWidget;

namespace quarrin::app {

class TerminalSurfacePool;

// QGuiApplication's override cursor.
class QtCursorStack final : public CursorStack {
 public:
  void push(int cursor) override;
  void change(int cursor) override;
  void pop() override;
};

// Brings a window forward: shown, raised and asked the focus for; while a sheet of it is open (the
// settings, the Launch Guard), the newest such sheet gets the focus, since the window itself takes
// no keys then and a person would have to click the sheet before typing.
void bring_forward(QWidget* window);

// Top-level widgets as the presenter's windows; a window's id is its native window id's
// stand-in: the widget's address, valid while the widget lives.
class QtPresenterWindows final : public PresenterWindows {
 public:
  static Id id_of(const QWidget* window) { return reinterpret_cast<Id>(window); }

  std::vector<Window> windows() override;
  bool exists(Id window) override;
  bool is_application_active() override;
  bool is_minimized(Id window) override;
  bool is_visible(Id window) override;
  bool is_active(Id window) override;
  bool is_full_screen(Id window) override;
  void activate_application() override;
  void restore_minimized(Id window) override;
  void activate_and_raise(Id window) override;
  void raise(Id window) override;
  void repaint(Id window) override;
  std::optional<ScreenRect> frame(Id window) override;
  std::vector<ScreenRect> screen_frames() override;
  std::optional<ScreenRect> screen_frame_of(Id window) override;
  void set_frame(Id window, const ScreenRect& frame) override;

 private:
  QWidget* find(Id window) const;
};

class QtWorkspaceFocus final : public WorkspaceFocus {
 public:
  // `is_foreign` tells the windows that keep their focus (external RDP windows, the approval
  // panel), `is_rdp_canvas` the widgets that are RDP canvases (which take every key).
  explicit QtWorkspaceFocus(std::function<bool(QWidget*)> is_foreign = {},
                            std::function<bool(QWidget*)> is_rdp_canvas = {})
      : is_foreign_(std::move(is_foreign)), is_rdp_canvas_(std::move(is_rdp_canvas)) {}
  bool active_window_focus_is_rdp_canvas() const override;
  void clear_active_window_focus() override;
  void clear_main_window_focus() override;

 private:
  std::function<bool(QWidget*)> is_foreign_;
  std::function<bool(QWidget*)> is_rdp_canvas_;
};

// The terminal surface pool kept in step by the workspace state.
class SurfacePoolAdapter final : public SessionViewPool {
 public:
  explicit SurfacePoolAdapter(TerminalSurfacePool& pool) : pool_(pool) {}
  void prune(const std::set<std::uint32_t>& keeping) override;
  void remap_session_id(std::uint32_t from, std::uint32_t to) override;
  void apply_highlights_to_all(std::span<const HighlightRule> rules) override;

 private:
  TerminalSurfacePool& pool_;
};

// Links opened by the desktop's program for their scheme (QDesktopServices, which runs xdg-open).
// Any scheme but http and https needs a program registered for it (xdg-mime's default for
// "x-scheme-handler/<scheme>"); without one, or when that program is this one's own entry
// ("quarrin.desktop": a hand-off would come straight back), or when the desktop refuses, the
// answer is false and nothing is started.
class DesktopUrlOpener final : public UrlOpener {
 public:
  static constexpr std::string_view kOwnDesktopEntry = "quarrin.desktop";
  bool open_url(const std::string& url) override;
  // The desktop entry registered for the scheme ("" when none or when xdg-mime is missing).
  static std::string default_handler(std::string_view scheme);
};

// logind's PrepareForSleep(false) on the system bus: the machine resumed. Only the signal of the
// bus name org.freedesktop.login1 counts. Without a system bus nothing is reported.
class LogindWakeSource final : public WakeSource {
 public:
  LogindWakeSource();
  ~LogindWakeSource() override;
  void start(std::function<void()> on_wake) override;
  void stop() override;

 private:
  class Receiver;
  std::unique_ptr<Receiver> receiver_;
};

// The Secret Service's own word that a keyring changed in a way that decides whether the
// program can read it: a collection's Locked property changed (another program, the desktop's
// login or the person unlocked or locked it), a collection was made, or a keyring came onto the
// bus. Only the signals of the bus name org.freedesktop.secrets count. Main thread only.
class SecretServiceWatch final {
 public:
  explicit SecretServiceWatch(QDBusConnection bus = QDBusConnection::sessionBus());
  ~SecretServiceWatch();
  void start(std::function<void()> on_change);
  void stop();

 private:
  class Receiver;
  QDBusConnection bus_;
  std::unique_ptr<Receiver> receiver_;
};

}  // namespace quarrin::app
