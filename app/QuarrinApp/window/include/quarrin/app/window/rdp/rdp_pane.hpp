#pragma once
// One leaf of a tab's split tree showing an RDP session: the session's pooled canvas (borrowed,
// never rebuilt), the active-pane outline, and over the canvas the connecting overlay (host,
// address, stage sentence, running timer, Cancel, Close) or the failure overlay (title, code,
// message, tip, Copy Error, Edit Host, Enter Password & Retry, Retry / Reconnect, and for a
// refused port behind a peer the peer fallbacks), and the text an input method is composing in a
// pill at the bottom. While the session lives in an external window the tab's pane shows the
// placeholder instead (the canvas is the window's then), and the window's own pane
// (`is_external_window`) has the bar's embed-back and full-screen buttons. What shows follows from
// rdp_pane_rules.hpp and rdp_external_chrome.hpp; this view lays it out. When the canvas takes the
// keyboard is the focus host's business (rdp_canvas_focus.hpp). Main thread only.
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "quarrin/app/rdp/payloads.hpp"
#include "quarrin/app/records/records.hpp"
#include "quarrin/app/rdp/rdp_pane_overrides.hpp"
#include "quarrin/app/window/rdp/rdp_canvas.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/terminal/terminal_pane.hpp"
#include "quarrin/app/window/support/view_support.hpp"

class QLabel;
class QTimer;

namespace quarrin::app {

namespace pane_detail {
class Outline;
}
class RdpCanvasFocusHost;

class RdpPaneView : public QWidget {
 public:
  RdpPaneView(ViewContext& context, PaneInputs inputs, QWidget* parent);
  ~RdpPaneView() override;

  void set_inputs(const PaneInputs& inputs);
  const PaneInputs& inputs() const noexcept { return inputs_; }
  const SessionInfo* session() const;
  std::optional<HostItem> host() const;
  RdpCanvasView* canvas() const { return canvas_; }
  // The button actions, also for tests.
  void reconnect_session();
  void cancel_session();
  void close_pane();
  void copy_error();
  // Redraw now (tests; the store's announcements redraw on the next turn).
  void redraw();
  // The control bar's actions, also for tests.
  void send_special_key(RdpSpecialKeyAction action);
  void set_scale_mode(RdpCanvasScaleMode mode);
  void toggle_keyboard_mapping();
  void toggle_clipboard_sync();
  QWidget* control_bar() const { return bar_; }
  // Whether the canvas may take the keyboard by itself now (nothing modal in the way).
  bool allow_canvas_auto_focus() const;
  RdpCanvasFocusHost& focus_host() const { return *focus_; }
  // The popped-out session's actions, also for tests.
  void pop_out();
  void embed_back();
  void toggle_full_screen();
  void fall_back_to_peer_terminal();
  void open_peer_handoff();
  // A pane that is going (its external window closes): it lets go of the canvas and draws no more.
  void retire();
  // The main window's pane of a session that lives in an external window.
  bool shows_placeholder() const noexcept { return placeholder_ != nullptr; }

 protected:
  void resizeEvent(class QResizeEvent* e) override;
  void mousePressEvent(class QMouseEvent* e) override;

 private:
  void mount_canvas();
  void release_canvas();
  void place();
  void rebuild_overlay();
  QWidget* build_connecting(const SessionInfo& s, const std::optional<HostItem>& host);
  QWidget* build_failure(const SessionInfo& s, const std::optional<HostItem>& host);
  void on_state_changed(std::optional<SessionState> old_state, std::optional<SessionState> new_state);
  void tick();
  void rebuild_bar();
  void refocus();
  void apply_host_settings(const RdpConfig& config);
  void set_marked_text(const QString& text);
  bool detached() const;
  void show_placeholder(const SessionInfo* s, const std::optional<HostItem>& host);
  void drop_placeholder();
  QWidget* build_peer_banner(const SessionInfo& s, bool wide, QWidget* parent);

  ViewContext& context_;
  PaneInputs inputs_;
  QWidget* body_;
  QWidget* bar_ = nullptr;
  std::string bar_key_;
  // The metrics chip's text changes every second; it is updated in place so the bar's buttons
  // (and what assistive tools and the pointer hold of them) outlive it.
  QLabel* metrics_chip_ = nullptr;
  RdpCanvasFocusHost* focus_;
  QLabel* marked_pill_ = nullptr;
  QString marked_text_;
  std::optional<std::pair<std::uint32_t, RdpConfig>> last_settings_;
  QPointer<RdpCanvasView> canvas_;
  QWidget* overlay_ = nullptr;
  std::string overlay_key_;
  QLabel* elapsed_ = nullptr;
  QTimer* timer_;
  pane_detail::Outline* outline_;
  std::optional<SessionState> last_state_;
  std::optional<std::uint32_t> last_session_;
  std::chrono::steady_clock::time_point connect_started_at_ = std::chrono::steady_clock::now();
  bool reconnecting_ = false;
  bool cancelling_ = false;
  bool copied_error_ = false;
  bool falling_back_ = false;
  bool retired_ = false;
  QWidget* placeholder_ = nullptr;
  std::string placeholder_key_;
  Refresher refresher_;
};

// Whether a leaf's session is drawn by an RDP pane: an id of the RDP range, or a record of an
// RDP host.
bool is_rdp_pane_session(const AppStore& store, std::optional<std::uint32_t> session_id);

}  // namespace quarrin::app
