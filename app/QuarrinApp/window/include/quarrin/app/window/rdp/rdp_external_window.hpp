#pragma once
// Popped-out RDP sessions on the desktop: the external window (a top-level window titled
// "<host> — Quarrin RDP", object name "quarrin.rdp.external.<id>") holding the session's pane with
// the live canvas, its sheets and the application's toast while it is the active window; the
// platform the manager (QuarrinCore's rdp_external_windows.hpp) makes them through; and the
// placeholder the session's pane in its tab shows meanwhile. The close button never closes the
// window: the manager embeds the session back on the next turn. Full screen is showFullScreen /
// showNormal, and F11, Ctrl+Shift+W (embed back) and Ctrl+Shift+Q (quit) work in the window.
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>

#include "quarrin/app/rdp/rdp_external_windows.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/support/view_support.hpp"

namespace quarrin::app {

class RdpPaneView;
class ToastOverlay;

// The sheets of one popped-out session's window, made by the program (its sheet coordinator for
// that session, which the window owns); none: the window shows no sheets.
using RdpWindowSheetsFactory = std::function<QObject*(QWidget* window, std::uint32_t session_id)>;

class RdpExternalWindowView final : public QWidget {
 public:
  RdpExternalWindowView(ViewContext& context, const RdpExternalWindowSpec& spec, RdpWindowSheetsFactory make_sheets);
  ~RdpExternalWindowView() override;

  std::uint32_t session_id() const noexcept { return session_id_; }
  RdpPaneView* pane() const noexcept { return pane_; }
  void set_delegate(std::weak_ptr<ExternalWindowDelegate> d) { delegate_ = std::move(d); }
  // The manager's record of this window (kept by the manager).
  void set_face(std::weak_ptr<RdpExternalWindow> face) { face_ = std::move(face); }
  void toggle_full_screen();
  // The pane for a session (again after a remap); none: a plain dark view.
  void build_content(std::optional<std::uint32_t> session_id);
  int end_sheets();
  void release_canvases();
  // The manager closes it: the close is not refused then.
  void close_for_good();

 protected:
  void closeEvent(class QCloseEvent* e) override;
  void changeEvent(class QEvent* e) override;
  void resizeEvent(class QResizeEvent* e) override;

 private:
  ViewContext& context_;
  std::uint32_t session_id_;
  Uuid tab_id_, pane_id_;
  std::weak_ptr<ExternalWindowDelegate> delegate_;
  std::weak_ptr<RdpExternalWindow> face_;
  RdpPaneView* pane_ = nullptr;
  RdpWindowSheetsFactory make_sheets_;
  QObject* sheets_ = nullptr;
  ToastOverlay* toast_ = nullptr;
  bool closing_ = false;
  bool was_full_screen_ = false;
  bool was_minimized_ = false;
};

class QtRdpExternalWindowPlatform final : public RdpExternalWindowPlatform {
 public:
  QtRdpExternalWindowPlatform(ViewContext& context, RdpWindowSheetsFactory make_sheets)
      : context_(context), make_sheets_(std::move(make_sheets)) {}
  std::shared_ptr<RdpExternalWindow> make_window(const RdpExternalWindowSpec& spec) override;
  std::optional<ScreenRect> preferred_screen_area() override;
  void take_canvas_for_pop_out(std::uint32_t session_id) override;
  double device_pixel_ratio() override;
  void activate_application() override {}
  bool bring_main_window_to_front(const RdpExternalWindow* excluding) override;

  // The session of the external window a widget is, or sits in; none for any other window.
  static std::optional<std::uint32_t> session_of(const QWidget* widget);

 private:
  ViewContext& context_;
  RdpWindowSheetsFactory make_sheets_;
};

// The main window's pane of a popped-out session: what it is, where it runs, and three ways on
// (bring the window forward, embed the session back, disconnect), with a close button when the
// pane shows its chrome. A click anywhere selects the pane.
class RdpExternalPlaceholderView final : public QWidget {
 public:
  struct Actions {
    std::function<void()> activate, embed_back, disconnect, close_pane, select_pane;
  };
  RdpExternalPlaceholderView(const std::string& host_name, const std::optional<std::string>& address,
                             const std::optional<std::string>& route, SessionState state, std::optional<HostEnv> env,
                             bool show_close, Actions actions, QWidget* parent);

 protected:
  void mousePressEvent(class QMouseEvent* e) override;
  void resizeEvent(class QResizeEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  Actions actions_;
  QWidget* column_ = nullptr;
  class QVBoxLayout* outer_ = nullptr;
  QWidget* close_ = nullptr;
  double clearance_ = 0;
};

}  // namespace quarrin::app
