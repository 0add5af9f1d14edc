// Keys, mouse, paste and focus as xterm sends them.
#include "quarrin/terminal/input.hpp"

#include <string>

namespace quarrin::term {
namespace {

void append_utf8_cp(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// xterm's modifier parameter: 1 + shift + 2 alt + 4 ctrl.
int modifier_param(std::uint8_t mods) noexcept {
  return 1 + ((mods & mod::kShift) ? 1 : 0) + ((mods & mod::kAlt) ? 2 : 0) + ((mods & mod::kCtrl) ? 4 : 0);
}

// CSI 1 ; m <final> with modifiers; SS3 or CSI <final> without.
std::string letter_key(char final, std::uint8_t mods, bool ss3) {
  const int m = modifier_param(mods);
  if (m > 1) return "\x1b[1;" + std::to_string(m) + final;
  return std::string(ss3 ? "\x1bO" : "\x1b[") + final;
}

// CSI n ~ or CSI n ; m ~.
std::string tilde_key(int n, std::uint8_t mods) {
  const int m = modifier_param(mods);
  std::string s = "\x1b[" + std::to_string(n);
  if (m > 1) s += ";" + std::to_string(m);
  return s + "~";
}

std::string with_alt(std::string s, std::uint8_t mods) {
  if (mods & mod::kAlt) s.insert(s.begin(), '\x1b');
  return s;
}

}  // namespace

std::string encode_key(Key key, std::uint8_t mods, const InputModes& modes) {
  const bool app_cursor = modes.cursor_keys_application;
  const bool app_keypad = modes.keypad_application;
  switch (key) {
    case Key::Enter:
    case Key::KpEnter:
      if (key == Key::KpEnter && app_keypad) return "\x1bOM";
      return with_alt(modes.newline ? "\r\n" : "\r", mods);
    case Key::Tab:
      if (mods & mod::kShift) return "\x1b[Z";
      return with_alt("\t", mods);
    case Key::Backspace: return with_alt((mods & mod::kCtrl) ? "\x08" : "\x7f", mods);
    case Key::Escape: return with_alt("\x1b", mods);
    case Key::Up: return letter_key('A', mods, app_cursor);
    case Key::Down: return letter_key('B', mods, app_cursor);
    case Key::Right: return letter_key('C', mods, app_cursor);
    case Key::Left: return letter_key('D', mods, app_cursor);
    case Key::Home: return letter_key('H', mods, app_cursor);
    case Key::End: return letter_key('F', mods, app_cursor);
    case Key::Insert: return tilde_key(2, mods);
    case Key::Delete: return tilde_key(3, mods);
    case Key::PageUp: return tilde_key(5, mods);
    case Key::PageDown: return tilde_key(6, mods);
    case Key::F1: return letter_key('P', mods, true);
    case Key::F2: return letter_key('Q', mods, true);
    case Key::F3: return letter_key('R', mods, true);
    case Key::F4: return letter_key('S', mods, true);
    case Key::F5: return tilde_key(15, mods);
    case Key::F6: return tilde_key(17, mods);
    case Key::F7: return tilde_key(18, mods);
    case Key::F8: return tilde_key(19, mods);
    case Key::F9: return tilde_key(20, mods);
    case Key::F10: return tilde_key(21, mods);
    case Key::F11: return tilde_key(23, mods);
    case Key::F12: return tilde_key(24, mods);
    default: break;
  }
  // The keypad's other keys: digits and operators, or SS3 forms in application mode.
  static constexpr char kPlain[] = "0123456789./*-+\r=";
  static constexpr char kApp[] = "pqrstuvwxynojmkMX";
  const int i = static_cast<int>(key) - static_cast<int>(Key::Kp0);
  if (i < 0 || i >= 17) return {};
  if (app_keypad) return std::string("\x1bO") + kApp[i];
  return with_alt(std::string(1, kPlain[i]), mods);
}

std::string encode_text(std::string_view text, std::uint8_t mods) {
  std::string s(text);
  if ((mods & mod::kCtrl) && text.size() == 1) {
    const char c = text[0];
    if (c >= 'a' && c <= 'z') {
      s.assign(1, static_cast<char>(c - 'a' + 1));
    } else if (c >= '@' && c <= '_') {  // A-Z and @ [ \ ] ^ _
      s.assign(1, static_cast<char>(c - '@'));
    } else if (c == ' ' || c == '2') {
      s.assign(1, '\0');
    } else if (c == '?' || c == '8') {
      s.assign(1, '\x7f');
    } else if (c >= '3' && c <= '7') {
      s.assign(1, static_cast<char>(0x1b + (c - '3')));
    } else if (c == '/') {
      s.assign(1, '\x1f');
    }
  }
  return with_alt(std::move(s), mods);
}

std::string encode_mouse(const MouseEvent& ev, const InputModes& modes) {
  const bool wheel = ev.button >= MouseButton::WheelUp;
  if (modes.mouse == MouseTracking::Off) {
    if (wheel && modes.alternate_scroll && modes.alternate_screen && ev.action == MouseAction::Press &&
        (ev.button == MouseButton::WheelUp || ev.button == MouseButton::WheelDown)) {
      const char final = ev.button == MouseButton::WheelUp ? 'A' : 'B';
      return std::string(modes.cursor_keys_application ? "\x1bO" : "\x1b[") + final;
    }
    return {};
  }
  if (ev.row < 0 || ev.col < 0) return {};
  if (wheel && ev.action == MouseAction::Release) return {};
  if (ev.action == MouseAction::Move) {
    if (modes.mouse == MouseTracking::X10 || modes.mouse == MouseTracking::Normal) return {};
    if (modes.mouse == MouseTracking::ButtonEvent && ev.button == MouseButton::None) return {};
  }
  if (modes.mouse == MouseTracking::X10 && ev.action != MouseAction::Press) return {};

  int code;
  switch (ev.button) {
    case MouseButton::Left: code = 0; break;
    case MouseButton::Middle: code = 1; break;
    case MouseButton::Right: code = 2; break;
    case MouseButton::None: code = 3; break;
    case MouseButton::WheelUp: code = 64; break;
    case MouseButton::WheelDown: code = 65; break;
    case MouseButton::WheelLeft: code = 66; break;
    case MouseButton::WheelRight: code = 67; break;
    default: code = 3; break;
  }
  const bool sgr = modes.mouse_encoding == MouseEncoding::Sgr;
  if (ev.action == MouseAction::Release && !sgr) code = 3;
  if (ev.action == MouseAction::Move) code += 32;
  if (modes.mouse != MouseTracking::X10) {
    if (ev.mods & mod::kShift) code += 4;
    if (ev.mods & mod::kAlt) code += 8;
    if (ev.mods & mod::kCtrl) code += 16;
  }
  const int cx = ev.col + 1, cy = ev.row + 1;
  switch (modes.mouse_encoding) {
    case MouseEncoding::Sgr:
      return "\x1b[<" + std::to_string(code) + ";" + std::to_string(cx) + ";" + std::to_string(cy) +
             (ev.action == MouseAction::Release ? "m" : "M");
    case MouseEncoding::Urxvt:
      return "\x1b[" + std::to_string(code + 32) + ";" + std::to_string(cx) + ";" + std::to_string(cy) + "M";
    case MouseEncoding::Utf8: {
      if (cx + 32 > 2047 || cy + 32 > 2047) return {};
      std::string s = "\x1b[M";
      append_utf8_cp(static_cast<std::uint32_t>(code + 32), s);
      append_utf8_cp(static_cast<std::uint32_t>(cx + 32), s);
      append_utf8_cp(static_cast<std::uint32_t>(cy + 32), s);
      return s;
    }
    case MouseEncoding::Default:
    default: {
      // One byte per value: cells past column or row 223 cannot be reported.
      if (cx + 32 > 255 || cy + 32 > 255) return {};
      std::string s = "\x1b[M";
      s.push_back(static_cast<char>(code + 32));
      s.push_back(static_cast<char>(cx + 32));
      s.push_back(static_cast<char>(cy + 32));
      return s;
    }
  }
}

std::string encode_paste(std::string_view text, const InputModes& modes) {
  std::string s;
  s.reserve(text.size() + 12);
  if (modes.bracketed_paste) s += "\x1b[200~";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n') {
      s.push_back('\r');
    } else if (c == '\x1b' && modes.bracketed_paste) {
      continue;
    } else {
      s.push_back(c);
    }
  }
  if (modes.bracketed_paste) s += "\x1b[201~";
  return s;
}

std::string encode_focus(bool focused, const InputModes& modes) {
  if (!modes.focus_events) return {};
  return focused ? "\x1b[I" : "\x1b[O";
}

bool link_openable(std::string_view uri) noexcept {
  auto starts = [&](std::string_view scheme) {
    if (uri.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      char c = uri[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != scheme[i]) return false;
    }
    return uri.size() > scheme.size();
  };
  return starts("http://") || starts("https://");
}

}  // namespace quarrin::term
