#pragma once
// What the user's keys, mouse and pastes send to the host, in the encodings xterm uses, given
// the modes the host set (Terminal::input_modes() or Snapshot::input_modes()).
#include <cstdint>
#include <string>
#include <string_view>

#include "quarrin/terminal/terminal.hpp"

namespace quarrin::term {

namespace mod {
inline constexpr std::uint8_t kShift = 1;
inline constexpr std::uint8_t kAlt = 2;  // Meta: the key's bytes are sent after ESC
inline constexpr std::uint8_t kCtrl = 4;
}  // namespace mod

enum class Key : std::uint8_t {
  Enter,
  Tab,
  Backspace,
  Escape,
  Up,
  Down,
  Right,
  Left,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Delete,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  // The numeric keypad; they send their digits unless the keypad is in application mode.
  Kp0,
  Kp1,
  Kp2,
  Kp3,
  Kp4,
  Kp5,
  Kp6,
  Kp7,
  Kp8,
  Kp9,
  KpDecimal,
  KpDivide,
  KpMultiply,
  KpSubtract,
  KpAdd,
  KpEnter,
  KpEqual,
};

// A special key with modifiers (mod:: bits).
std::string encode_key(Key key, std::uint8_t mods, const InputModes& modes);
// Typed text (UTF-8). With Ctrl a single letter or one of @[\]^_ ? space becomes its control
// byte; with Alt the bytes follow ESC.
std::string encode_text(std::string_view text, std::uint8_t mods);

enum class MouseButton : std::uint8_t { Left, Middle, Right, None, WheelUp, WheelDown, WheelLeft, WheelRight };
enum class MouseAction : std::uint8_t { Press, Release, Move };
struct MouseEvent {
  MouseAction action = MouseAction::Press;
  MouseButton button = MouseButton::Left;  // for Move: the button held, or None
  int row = 0;                             // 0-based cell on the screen
  int col = 0;
  std::uint8_t mods = 0;
};
// The report for the host's mouse mode; empty when the mode does not report this event (or the
// cell cannot be encoded). With tracking off on the alternate screen and alternate scroll on, the
// wheel sends arrow keys.
std::string encode_mouse(const MouseEvent& event, const InputModes& modes);

// A paste: line ends become CR; with bracketed paste on, the text is framed by ESC[200~ and
// ESC[201~ and any ESC inside it is dropped, so pasted text cannot end the frame early.
std::string encode_paste(std::string_view text, const InputModes& modes);

// Focus in or out, when the host asked for focus events; empty otherwise.
std::string encode_focus(bool focused, const InputModes& modes);

// Whether a link target may be opened on the user's explicit request: http and https only.
bool link_openable(std::string_view uri) noexcept;

}  // namespace quarrin::term
