/*
 * Turns a Qt key press into the bytes for the terminal. Three sources are tried in order: named
 * keys such as arrows and Enter, then Ctrl with a character worked out from the key code, and last
 * the text Qt supplies. The order matters because keys such as Enter, Tab and Escape also carry
 * text, which would otherwise be sent without regard to the modifiers and input modes.
 */
#include "key_input.hpp"

namespace quarrin::app {

namespace {

using term::Key;

std::optional<Key> special_key(int qt_key, bool keypad) {
  // Keypad keys not listed here fall through to the general table, so a keypad arrow with Num Lock
  // off is sent as an ordinary arrow.
  if (keypad) {
    switch (qt_key) {
      case Qt::Key_0: return Key::Kp0;
      case Qt::Key_1: return Key::Kp1;
      case Qt::Key_2: return Key::Kp2;
      case Qt::Key_3: return Key::Kp3;
      case Qt::Key_4: return Key::Kp4;
      case Qt::Key_5: return Key::Kp5;
      case Qt::Key_6: return Key::Kp6;
      case Qt::Key_7: return Key::Kp7;
      case Qt::Key_8: return Key::Kp8;
      case Qt::Key_9: return Key::Kp9;
      case Qt::Key_Period:
      // Some keyboard layouts have a comma on the keypad's decimal key.
      case Qt::Key_Comma: return Key::KpDecimal;
      case Qt::Key_Slash: return Key::KpDivide;
      case Qt::Key_Asterisk: return Key::KpMultiply;
      case Qt::Key_Minus: return Key::KpSubtract;
      case Qt::Key_Plus: return Key::KpAdd;
      case Qt::Key_Equal: return Key::KpEqual;
      case Qt::Key_Enter:
      case Qt::Key_Return: return Key::KpEnter;
      default: break;
    }
  }
  switch (qt_key) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return Key::Enter;
    case Qt::Key_Tab:
    // Qt reports Shift+Tab as Backtab; encode_key_event puts the Shift back.
    case Qt::Key_Backtab: return Key::Tab;
    case Qt::Key_Backspace: return Key::Backspace;
    case Qt::Key_Escape: return Key::Escape;
    case Qt::Key_Up: return Key::Up;
    case Qt::Key_Down: return Key::Down;
    case Qt::Key_Right: return Key::Right;
    case Qt::Key_Left: return Key::Left;
    case Qt::Key_Home: return Key::Home;
    case Qt::Key_End: return Key::End;
    case Qt::Key_PageUp: return Key::PageUp;
    case Qt::Key_PageDown: return Key::PageDown;
    case Qt::Key_Insert: return Key::Insert;
    case Qt::Key_Delete: return Key::Delete;
    default: break;
  }
  // Relies on F1 to F12 being consecutive in term::Key as they are in Qt: F5 is 4 after F1 in
  // both. Higher function keys are not matched.
  if (qt_key >= Qt::Key_F1 && qt_key <= Qt::Key_F12)
    return static_cast<Key>(static_cast<int>(Key::F1) + (qt_key - Qt::Key_F1));
  return std::nullopt;
}

// The character Ctrl combines with, from the key rather than the text (which Qt may already
// have turned into a control character, or not).
std::optional<char> control_base(int qt_key) {
  // Qt gives letters one key code whatever the case, so Ctrl+C yields 'a' + 2 = 'c'.
  if (qt_key >= Qt::Key_A && qt_key <= Qt::Key_Z) return static_cast<char>('a' + (qt_key - Qt::Key_A));
  switch (qt_key) {
    case Qt::Key_At:
    case Qt::Key_2:
    // Digits 2 to 8 stand in for the punctuation that is awkward to reach with Ctrl: Ctrl+2 acts
    // as Ctrl+@, Ctrl+3 as Ctrl+[.
    case Qt::Key_Space: return qt_key == Qt::Key_Space ? ' ' : '@';
    case Qt::Key_BracketLeft:
    case Qt::Key_3: return '[';
    case Qt::Key_Backslash:
    case Qt::Key_4: return '\\';
    case Qt::Key_BracketRight:
    case Qt::Key_5: return ']';
    case Qt::Key_AsciiCircum:
    case Qt::Key_6: return '^';
    case Qt::Key_Underscore:
    case Qt::Key_Minus:
    case Qt::Key_7:
    case Qt::Key_Slash: return '_';
    case Qt::Key_Question:
    case Qt::Key_8: return '?';
    default: return std::nullopt;
  }
}

}  // namespace

std::uint8_t terminal_modifiers(Qt::KeyboardModifiers mods) noexcept {
  // Only Shift, Alt and Ctrl are carried over; Qt's Meta and keypad flags are dropped.
  std::uint8_t m = 0;
  if (mods & Qt::ShiftModifier) m |= term::mod::kShift;
  if (mods & Qt::AltModifier) m |= term::mod::kAlt;  // Alt acts as Meta
  if (mods & Qt::ControlModifier) m |= term::mod::kCtrl;
  return m;
}

std::optional<std::string> encode_key_event(const QKeyEvent& e, const term::InputModes& modes) {
  std::uint8_t mods = terminal_modifiers(e.modifiers());
  const bool keypad = e.modifiers() & Qt::KeypadModifier;
  // Makes Backtab count as shifted even if the event does not carry the Shift flag, as the key is
  // encoded as Tab.
  if (e.key() == Qt::Key_Backtab) mods |= term::mod::kShift;
  if (const auto key = special_key(e.key(), keypad)) return term::encode_key(*key, mods, modes);
  if (mods & term::mod::kCtrl) {
    if (const auto base = control_base(e.key())) {
      // Shift is removed, so Ctrl+Shift+C is encoded like Ctrl+C, while Alt stays in the
      // modifiers.
      return term::encode_text(std::string(1, *base), static_cast<std::uint8_t>(mods & ~term::mod::kShift));
    }
  }
  const QString text = e.text();
  if (text.isEmpty()) return std::nullopt;
  const QByteArray utf8 = text.toUtf8();
  // Shift is already in the text; Ctrl with a key it does not combine with sends the text as is.
  return term::encode_text(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())),
                           static_cast<std::uint8_t>(mods & term::mod::kAlt));
}

}  // namespace quarrin::app
