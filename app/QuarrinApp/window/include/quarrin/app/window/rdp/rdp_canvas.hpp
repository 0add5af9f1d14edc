#pragma once
// The one canvas of an RDP session: it registers as the session's render sink, keeps the latest
// frame in an image updated from the dirty rectangles only, and draws it fitted into its bounds.
// Notices arrive on the helper's reader thread and touch only the transfer state, which lets at
// most one redraw be posted to the main thread however fast frames come; the copy from the
// pinned slot runs in the paint on the main thread. The pool (rdp_surface_pool.hpp) owns the
// canvas; panes borrow it and move it between them, so its picture survives tab switches and
// splits.
//
// Input: keys go out as PC scancodes by their position (the layout of the remote side decides
// the character), typed text without a key of its own and input-method text as Unicode; the
// window's own keys (key_table.hpp) stay with the window. Super tapped alone is the Windows key;
// Super chords become Ctrl chords (mac-friendly mapping) or Windows-key chords. Clicks, drags and
// the wheel land where the pointer is on the scaled picture; moves are coalesced to one every
// 8 ms. Whatever the canvas holds down on the remote side (keys, modifiers, mouse buttons) is
// released when it loses focus, is hidden or disconnects. The remote cursor's shape is the
// canvas's cursor, and in dynamic fit the remote desktop follows the canvas's size.
//
// Drawing: with OpenGL (rdp_gl_renderer.hpp: one texture updated from the changed rectangles,
// drawn as one quad) where the platform has it, else with QPainter over a QImage updated from
// the same rectangles; both fit the frame by compute_rdp_viewport_rect and sample it nearest
// only when it lands pixel for pixel.
//
// Accessible as "Remote Desktop Canvas for <host>" with the value "Connected" or "Disconnected".
#include <QCursor>
#include <QImage>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "quarrin/app/rdp/frame_transfer.hpp"
#include "quarrin/app/rdp/input.hpp"

class QTimer;

namespace quarrin::app {

class RdpRenderRouter;
class RdpGlView;

enum class RdpCanvasRenderer : std::uint8_t { Raster, OpenGl, Auto };

class RdpCanvasView : public QWidget {
 public:
  // For canvases made from now on: Raster forces the QPainter path (QUARRIN_RDP_RENDERER=raster);
  // OpenGl uses GL wherever the platform has it (QUARRIN_RDP_RENDERER=gl, and tests); Auto, the
  // default, uses GL unless its renderer is a software one, where QPainter is cheaper.
  static void set_renderer_preference(RdpCanvasRenderer preference);
  static RdpCanvasRenderer renderer_preference();

  // Registers with `router` (which may be none: a canvas that never draws).
  RdpCanvasView(std::uint32_t session_id, std::shared_ptr<RdpRenderRouter> router);
  ~RdpCanvasView() override;

  std::uint32_t session_id() const noexcept { return session_id_; }
  // Moves the canvas to another session id: the old sink goes, the new one is registered.
  void set_session_id(std::uint32_t id);

  void set_tab_visible(bool visible);
  bool is_tab_visible() const noexcept { return tab_visible_; }
  void set_scale_mode(RdpCanvasScaleMode mode);
  RdpCanvasScaleMode scale_mode() const noexcept { return scale_mode_; }
  void set_session_connected(bool connected);
  bool is_session_connected() const noexcept { return connected_; }
  void set_accessibility_host_name(const std::string& name);

  // Where input goes (none: input is dropped). The target must outlive the canvas or be unset.
  void set_input_target(RdpInputTarget* target) noexcept { input_ = target; }
  void set_keyboard_mapping(RdpKeyboardMapping mapping);
  RdpKeyboardMapping keyboard_mapping() const noexcept { return mapping_; }
  void set_clipboard_sync_enabled(bool enabled) noexcept { clipboard_sync_ = enabled; }
  bool clipboard_sync_enabled() const noexcept { return clipboard_sync_; }
  void set_external_window(bool external) noexcept;
  // The host's resolution: device pixels at the display's scale, else logical pixels at `percent`.
  void set_resolution(bool native, std::int64_t percent);
  // Whether an overlay or something modal covers the canvas: it then takes no pointer input, drops
  // a move still waiting to go out and shows the ordinary cursor.
  void set_overlay_obstructed(bool obstructed);
  bool is_overlay_obstructed() const noexcept { return obstructed_; }

  // Releases every key, modifier and mouse button held on the remote side and forgets the
  // input method's text.
  void release_all_held_input();
  // Sends the local clipboard's text when clipboard sync is on and the clipboard changed since the
  // last push (always when `force`); false when nothing was sent.
  bool push_local_clipboard(bool force);
  // The local clipboard changed (QClipboard::dataChanged; X11 reports each new owner, so there is
  // nothing to poll): the next push reads it again.
  void note_local_clipboard_changed() noexcept { ++clipboard_changes_; }
  // Withdraws the local clipboard text offered to the remote side (an empty text, forced).
  void withdraw_clipboard_offer();
  // The cursor the remote side asked for (also what the canvas shows while connected).
  const QCursor& remote_cursor() const noexcept { return active_cursor_; }
  void apply_cursor_update(const RdpCursorUpdate& update);
  // Schedules a resize of the remote desktop to the canvas (300 ms debounce); `force` sends
  // even an unchanged size.
  void schedule_dynamic_resize(bool force);
  // A new surface from the helper: Dynamic Fit asks again, a few times at most, when it is not
  // the size asked.
  void surface_arrived();
  std::optional<RdpResizeTarget> last_sent_resize() const noexcept { return last_sent_resize_; }
  // The window moved to a screen of another scale, or its screen's scale changed: the picture,
  // the remote cursor and (in Dynamic Fit) the desktop's size follow at once, not at the next
  // resize. Nothing happens while the scale stays.
  void backing_changed();

  // Called when the canvas asks to become the active pane (a click into it).
  std::function<void()> on_request_focus;
  // The input method's uncommitted text, each time it changes.
  std::function<void(const QString&)> on_marked_text_changed;
  // The local clipboard's text; none: QClipboard's CLIPBOARD selection.
  std::function<std::string()> read_clipboard_text;
  // Caps, Num and Scroll Lock of the local keyboard; none: read from the X server.
  std::function<std::optional<std::array<bool, 3>>()> local_lock_states;

  // Gives back the image or texture (a hidden canvas over the pool's budget); the next draw
  // rebuilds it from the whole frame.
  void strip();
  bool holds_image() const noexcept;
  // The path drawing now (a GL canvas starts on the raster path until the shared build is ready,
  // and goes back to it when its context fails).
  RdpCanvasRenderer renderer() const noexcept { return gl_ ? RdpCanvasRenderer::OpenGl : RdpCanvasRenderer::Raster; }
  RdpGlView* gl_view() const noexcept { return gl_; }
  // Asks for a draw on whichever path draws.
  void request_redraw();
  // Ends the canvas: the sink goes with the router's state for the session; idempotent.
  void shutdown();
  bool is_shut_down() const noexcept { return shut_down_; }

  // Called when the canvas goes from visible to hidden.
  std::function<void(std::uint32_t)> on_did_hide;

  // How many uploads copied the whole frame, and how many rectangles were copied (tests).
  std::uint64_t full_uploads() const noexcept { return full_uploads_; }
  std::uint64_t rect_uploads() const noexcept { return rect_uploads_; }
  RdpFrameTransferState& transfer_state() noexcept { return *transfer_; }

 protected:
  void paintEvent(class QPaintEvent* e) override;
  void resizeEvent(class QResizeEvent* e) override;
  void showEvent(class QShowEvent* e) override;
  bool event(QEvent* e) override;
  void keyPressEvent(class QKeyEvent* e) override;
  void keyReleaseEvent(class QKeyEvent* e) override;
  void inputMethodEvent(class QInputMethodEvent* e) override;
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
  void mousePressEvent(class QMouseEvent* e) override;
  void mouseReleaseEvent(class QMouseEvent* e) override;
  void mouseDoubleClickEvent(class QMouseEvent* e) override;
  void mouseMoveEvent(class QMouseEvent* e) override;
  void wheelEvent(class QWheelEvent* e) override;
  void focusInEvent(class QFocusEvent* e) override;
  void focusOutEvent(class QFocusEvent* e) override;

 private:
  friend class RdpGlView;
  friend class RdpCanvasDirectKeys;
  struct Target;
  // Where an upload goes: the raster image or the GL texture.
  struct UploadTarget {
    virtual ~UploadTarget() = default;
    // Makes the target anew (true: everything is copied) unless it already holds `generation`
    // at w x h and no rebuild is asked for.
    virtual bool renew(int width, int height, std::uint32_t generation, bool rebuild) = 0;
    virtual void copy(const std::uint8_t* pixels, int stride, const RdpDirtyRect& r) = 0;
    // A frame that changed whole, from the pinned slot: true when the target drew it from there
    // itself (nothing is copied then).
    virtual bool show_whole(const std::uint8_t* pixels, int stride, int width, int height) { return false; }
  };
  // The drawing paths' common step: false (nothing to draw) for a canvas shut down or hidden;
  // otherwise the pending rectangles, or the whole frame when due, go into `target` from the
  // pinned slot.
  bool draw_pending_upload(UploadTarget& target);
  // The frame at its place on the canvas, the bands it leaves free filled.
  void draw_frame(class QPainter& p, const QImage& frame);
  void use_gl(bool on);
  void register_sink();
  void handle_reset(std::uint64_t expected_epoch);
  void refresh_accessibility();
  bool input_active() const noexcept { return !shut_down_ && tab_visible_ && connected_ && input_; }
  std::optional<RdpDesktopPoint> map_point(const QPointF& p) const;
  void send_key(RdpScancode s, bool down);
  void send_strokes(const std::vector<RdpSuperKeyStateMachine::Stroke>& strokes);
  void send_mouse(std::uint16_t flags, RdpDesktopPoint p, std::int16_t wheel = 0);
  void flush_pending_move();
  void press_button(QMouseEvent* e);
  void ensure_modifier(std::uint32_t evdev, RdpScancode s);
  void reconcile_modifiers(Qt::KeyboardModifiers mods);
  void release_modifiers();
  void send_chord_keeping(std::uint32_t evdev, RdpScancode s, Qt::KeyboardModifiers mods);
  void sync_locks();
  void set_marked_text(const QString& text);
  void refresh_cursor_scale();

  RdpInputTarget* input_ = nullptr;
  RdpKeyboardMapping mapping_ = RdpKeyboardMapping::SuperAsControl;
  bool clipboard_sync_ = true;
  std::uint64_t clipboard_changes_ = 1;  // local clipboard changes seen; the first push reads it
  std::uint64_t pushed_changes_ = 0;     // the count the last push read
  bool external_window_ = false;
  bool obstructed_ = false;
  bool native_resolution_ = false;
  double backing_scale_ = 0;  // the device pixel ratio last fitted to; 0 before the first show
  std::int64_t configured_percent_ = 100;
  std::map<std::uint32_t, RdpScancode> pressed_keys_;      // by key code: non-modifier keys down
  std::map<std::uint32_t, RdpScancode> active_modifiers_;  // Shift, Ctrl, Alt down on the remote side
  std::set<std::uint16_t> pressed_buttons_;                // mouse button flags down on the remote side
  std::optional<RdpDesktopPoint> last_button_point_;
  RdpSuperKeyStateMachine super_;
  RdpMoveCoalescer moves_;
  RdpScrollAccumulator scroll_;
  QTimer* move_timer_ = nullptr;
  QTimer* resize_timer_ = nullptr;
  std::optional<RdpResizeTarget> pending_resize_;
  bool pending_resize_forced_ = false;
  std::optional<RdpResizeTarget> last_sent_resize_;
  // How often the last size sent was asked again after the server kept its own size.
  std::size_t reasks_ = 0;
  std::optional<RdpCursorUpdate> last_cursor_;
  std::pair<double, double> applied_cursor_scale_{1, 1};
  QCursor active_cursor_{Qt::ArrowCursor};
  QString marked_text_;

  std::uint32_t session_id_;
  std::shared_ptr<RdpRenderRouter> router_;
  std::shared_ptr<RdpFrameTransferState> transfer_ = std::make_shared<RdpFrameTransferState>();
  std::shared_ptr<Target> target_;
  QImage image_;
  std::uint32_t image_generation_ = 0;
  // The raster path drew the last whole frame straight from the shared slot: `image_` holds an
  // older picture, and the next draw takes the whole frame again.
  bool image_stale_ = false;
  RdpGlView* gl_ = nullptr;
  bool tab_visible_ = true;
  bool connected_ = false;
  bool shut_down_ = false;
  RdpCanvasScaleMode scale_mode_ = RdpCanvasScaleMode::DynamicFit;
  std::string host_name_;
  std::uint64_t full_uploads_ = 0;
  std::uint64_t rect_uploads_ = 0;
  // The keys the helper reads from the X display itself (src/rdp/rdp_direct_keys.hpp); none off
  // X11.
  std::unique_ptr<class RdpCanvasDirectKeys> direct_keys_;
};

}  // namespace quarrin::app
