#pragma once
// What the RDP canvas sends for the keyboard, the mouse and its own size, as plain values: the
// positional key table (evdev key codes to PC set-1 scancodes, an E0 prefix as the extended flag),
// Unicode key events for text, the Super-key state machine that turns Super chords into Ctrl or
// Windows-key chords, the mapping of a point on the scaled picture to the desktop, mouse-move
// coalescing, wheel arithmetic, the rounding of a dynamic-resize request and the decoding of the
// remote cursor. No I/O, no threads, no Qt widgets; the canvas (window/rdp_canvas.hpp) feeds it.
//
//   auto s = rdp_scancode_for_evdev(30);              // {0x1E, false}: the A key
//   auto payloads = rdp_unicode_key_events(u"é");     // press and release of U+00E9
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/rdp/frame_codec.hpp"
#include "quarrin/app/rdp/frame_transfer.hpp"
#include "quarrin/app/rdp/key_gate.hpp"
#include "quarrin/app/rdp/payloads.hpp"
#include "quarrin/app/records/rdp_config.hpp"
#include "quarrin/app/records/rdp_session.hpp"

namespace quarrin::app {

// Where the canvas's input goes: the session manager, a recorder in tests. Main thread only; a
// session without a running helper drops everything silently.
class RdpInputTarget {
 public:
  virtual ~RdpInputTarget() = default;
  virtual void send_key_event(std::uint32_t session_id, const RdpKeyEventPayload& payload) = 0;
  virtual void send_mouse_event(std::uint32_t session_id, const RdpMouseEventPayload& payload) = 0;
  // Nothing for an empty text.
  virtual void send_unicode_text(std::uint32_t session_id, std::u16string_view text) = 0;
  // Clamped into 320x240 .. 7680x4320 at 100 .. 500 %.
  virtual void send_resize(std::uint32_t session_id, std::uint32_t width, std::uint32_t height,
                           std::uint32_t scale_percent) = 0;
  virtual void send_special_key(std::uint32_t session_id, RdpSpecialKeyAction action) = 0;
  // The local clipboard's text for the remote side, cut at 1 MiB on a character boundary; not
  // sent (false) when it is the text the remote side offered within `loop_window_sec`, unless
  // forced. Queued in order with the keys that follow it, and wiped once written.
  virtual bool send_clipboard_text(std::uint32_t session_id, const std::string& text, bool force,
                                   double loop_window_sec) = 0;
  // The local clipboard's files (absolute paths) for the remote side; an empty list withdraws the
  // files on offer. False when nothing was sent.
  virtual bool send_clipboard_files(std::uint32_t session_id, const std::vector<std::string>& paths) {
    (void)session_id;
    (void)paths;
    return false;
  }
  // The gate shared with the session's helper, which reads the window's keys from the X display
  // itself (key_gate.hpp); null when it does not.
  virtual std::shared_ptr<RdpKeyGateMapping> key_gate(std::uint32_t session_id) {
    (void)session_id;
    return nullptr;
  }
  // Names the X window whose keys the helper reads (0: none).
  virtual void send_key_window(std::uint32_t session_id, std::uint32_t window) {
    (void)session_id;
    (void)window;
  }
};

// ---- keys ----------------------------------------------------------------------------------------

struct RdpScancode {
  std::uint16_t scancode = 0;
  bool extended = false;

  static constexpr RdpScancode left_shift() { return {0x2A, false}; }
  static constexpr RdpScancode right_shift() { return {0x36, false}; }
  static constexpr RdpScancode left_control() { return {0x1D, false}; }
  static constexpr RdpScancode right_control() { return {0x1D, true}; }
  static constexpr RdpScancode left_alt() { return {0x38, false}; }
  static constexpr RdpScancode right_alt() { return {0x38, true}; }
  static constexpr RdpScancode left_win() { return {0x5B, true}; }
  static constexpr RdpScancode right_win() { return {0x5C, true}; }
  static constexpr RdpScancode caps_lock() { return {0x3A, false}; }

  friend bool operator==(const RdpScancode&, const RdpScancode&) = default;
};

// Linux input key codes (the X server's key code minus 8) the canvas treats by name.
namespace rdp_evdev {
inline constexpr std::uint32_t kLeftCtrl = 29, kLeftShift = 42, kRightShift = 54, kLeftAlt = 56, kCapsLock = 58;
inline constexpr std::uint32_t kNumLock = 69, kScrollLock = 70, kRightCtrl = 97, kRightAlt = 100;
inline constexpr std::uint32_t kLeftMeta = 125, kRightMeta = 126;
inline constexpr std::uint32_t kC = 46, kV = 47, kTab = 15, kEscape = 1;
}  // namespace rdp_evdev

// The scancode at a key's position; none for keys a PC keyboard does not send (media keys, ...).
std::optional<RdpScancode> rdp_scancode_for_evdev(std::uint32_t evdev) noexcept;
// Every key code the table knows (its tests walk it).
std::vector<std::uint32_t> rdp_evdev_codes();
// The key code of a Qt key (Qt::Key value) at its US position, for events that carry no native
// code (the offscreen platform, synthesized events); shifted symbols give their base key.
std::optional<std::uint32_t> rdp_evdev_for_qt_key(int qt_key) noexcept;
// A key as the layout-independent one-character name chords are decided by: the character an
// ASCII layout prints on it (lower case), else its US position; "" for Space, the non-character
// keys and keys without a name.
std::string rdp_shortcut_key_name(std::uint32_t evdev, int qt_key);
// Return, Tab, Backspace, Escape, keypad Enter, F1 to F24, Insert, Home, End, Page Up/Down,
// Delete and the arrows: keys that go out as scancodes and never as text.
bool rdp_is_non_character_key(std::uint32_t evdev) noexcept;
bool rdp_is_modifier_key(std::uint32_t evdev) noexcept;  // Shift, Ctrl, Alt (either side)

RdpKeyEventPayload rdp_key_payload(RdpScancode scancode, bool down) noexcept;
// Each UTF-16 code unit as a press and a release with the Unicode flag; a character beyond the
// basic plane is its two surrogates.
std::vector<RdpKeyEventPayload> rdp_unicode_key_events(std::u16string_view text);
// A synchronisation of the lock states (Scroll 1, Num 2, Caps 4).
RdpKeyEventPayload rdp_sync_locks_payload(bool caps, bool num, bool scroll) noexcept;

// The Super keys' state: tapped alone Super sends the Windows key; held, it makes chords.
class RdpSuperKeyStateMachine {
 public:
  struct Stroke {
    RdpScancode scancode;
    bool down = false;
    friend bool operator==(const Stroke&, const Stroke&) = default;
  };
  struct Chord {
    bool pass_through = false;  // not for the remote side: the window handles it
    std::vector<Stroke> strokes{};
    bool sync_clipboard_before = false;
    friend bool operator==(const Chord&, const Chord&) = default;
  };

  // A press or release of a Super key (other codes: nothing); a release of a press nothing used
  // gives the Windows-key tap.
  std::vector<Stroke> handle_super(std::uint32_t evdev, bool down, bool other_modifiers_held);
  // A key pressed while Super is held.
  Chord handle_chord(std::uint32_t evdev, std::string_view key_name, bool shift, bool control, bool alt,
                     RdpKeyboardMapping mapping, bool physical_control_held);
  void mark_consumed() noexcept {
    if (!held_.empty()) consumed_ = true;
  }
  void reset() noexcept {
    held_.clear();
    last_pressed_.reset();
    consumed_ = false;
  }
  bool is_held() const noexcept { return !held_.empty(); }
  bool is_consumed() const noexcept { return consumed_; }
  std::optional<std::uint32_t> held_key() const;

 private:
  std::set<std::uint32_t> held_;
  std::optional<std::uint32_t> last_pressed_;
  bool consumed_ = false;
};

// Whether a chord stays with the window: in a pane the window's keys (quarrin/app/workspace/key_table.hpp,
// Qt portable text such as "Ctrl+Shift+T"); in an external window only Ctrl+Shift+Q, Ctrl+Shift+W
// and F11.
bool rdp_is_reserved_chord(std::string_view portable_text, bool external_window);

// ---- mouse ---------------------------------------------------------------------------------------

struct RdpDesktopPoint {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  friend bool operator==(const RdpDesktopPoint&, const RdpDesktopPoint&) = default;
};

// A point of the canvas (logical pixels, y down) on the desktop of fb_w x fb_h; pinned to the
// nearest edge outside the picture. None without a frame buffer or a viewport.
std::optional<RdpDesktopPoint> rdp_map_point(double px, double py, double container_w, double container_h, int fb_w,
                                             int fb_h, RdpCanvasScaleMode mode, double backing_scale);

// At most one move every 8 ms, never the same position twice.
class RdpMoveCoalescer {
 public:
  static constexpr std::uint64_t kIntervalNs = 8'000'000;
  struct Step {
    std::optional<RdpDesktopPoint> send_now{};
    std::optional<int> flush_after_ms{};  // schedule a flush (none: one is already scheduled)
  };
  Step offer(RdpDesktopPoint p, std::uint64_t now_ns);
  // The pending move, when one is due (the flush timer, or before a click, wheel or key).
  std::optional<RdpDesktopPoint> flush(std::uint64_t now_ns);
  // A button or wheel event sent at p.
  void note_sent(RdpDesktopPoint p) { last_sent_ = p; }
  bool has_pending() const noexcept { return pending_.has_value(); }
  void reset() noexcept {
    pending_.reset();
    last_sent_.reset();
    last_emit_ns_ = 0;
    flush_scheduled_ = false;
  }

 private:
  std::optional<RdpDesktopPoint> pending_;
  std::optional<RdpDesktopPoint> last_sent_;
  std::uint64_t last_emit_ns_ = 0;
  bool flush_scheduled_ = false;
};

// Wheel events: (flags, delta) pairs to send.
struct RdpWheelStep {
  std::uint16_t flags = 0;
  std::int16_t delta = 0;
  friend bool operator==(const RdpWheelStep&, const RdpWheelStep&) = default;
};
class RdpScrollAccumulator {
 public:
  // Pixel deltas (touchpads, smooth wheels): 4.5 wheel units a pixel, sent in steps of at least 8,
  // at most 240 an event. Qt's y grows upward for wheel deltas; x positive is leftward.
  std::vector<RdpWheelStep> precise(double dx, double dy);
  // Notch deltas in Qt's eighths of a degree (120 a notch).
  static std::vector<RdpWheelStep> notches(int angle_x, int angle_y);
  void reset() noexcept { accum_x_ = accum_y_ = 0; }
  double accum_y() const noexcept { return accum_y_; }

 private:
  double accum_x_ = 0;
  double accum_y_ = 0;
};

// ---- size ----------------------------------------------------------------------------------------

struct RdpResizeTarget {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t scale_percent = 100;
  friend bool operator==(const RdpResizeTarget&, const RdpResizeTarget&) = default;
};
// The desktop size to ask for a canvas of w x h logical pixels: none below 100 x 100; device
// pixels and the display's scale for `native`, else logical pixels at `configured_percent`; even
// sizes within 640x480 and 4096x2160.
std::optional<RdpResizeTarget> rdp_resize_target(double w, double h, double backing_scale, bool native,
                                                 std::int64_t configured_percent);

// ---- cursor --------------------------------------------------------------------------------------

struct RdpDecodedCursor {
  enum class Kind : std::uint8_t { Arrow, Hidden, Custom } kind = Kind::Arrow;
  int width = 0, height = 0;         // pixels of the image
  std::vector<std::uint8_t> bgra{};  // width * height * 4
  double shown_width = 0, shown_height = 0;
  double hotspot_x = 0, hotspot_y = 0;  // in shown pixels
};
// A cursor notice at a point scale: hidden, arrow (default, bad or short data, sizes outside
// 1..256) or the custom image.
RdpDecodedCursor rdp_decode_cursor(const RdpCursorUpdate& update, double sx, double sy);
// How much smaller or larger the remote cursor is drawn: the picture's scale, within 0.25 .. 2.
std::pair<double, double> rdp_cursor_scale(double container_w, double container_h, int fb_w, int fb_h,
                                           RdpCanvasScaleMode mode, double backing_scale);

}  // namespace quarrin::app
