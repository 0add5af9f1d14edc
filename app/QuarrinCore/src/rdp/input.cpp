/*
 * Converts local keyboard, mouse, wheel and window-size input into RDP values, and the helper's
 * cursor updates into pixels ready to draw. Keys travel through Linux evdev codes: a Qt key is
 * first mapped to one, the code then gives a set-1 scancode, and the scancode a payload with press
 * or release flags. Most conversions are plain functions over constant tables, while the Super
 * key, pointer moves and scrolling go through small objects that remember earlier calls. Nothing
 * is sent from here: the caller gets strokes, points, steps or a delay, must send them in the
 * order returned, and must call flush() after the delay.
 */
#include "quarrin/app/rdp/input.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <unordered_map>

#include "quarrin/app/workspace/key_table.hpp"

namespace quarrin::app {

namespace {

// One key outside the range where both codes agree. The extended flag tells apart keys that share
// a scancode: 0x1C is Return, and 0x1C with the flag is keypad Enter.
struct KeyRow {
  std::uint32_t evdev;
  std::uint16_t scancode;
  bool extended;
};

// Set-1 make codes by the key's position. The first 83 Linux key codes are the set-1 codes
// themselves; the rest are listed. Keypad "=" (0x59) has no key on a PC keyboard but is sent
// where a keyboard has one.
constexpr std::array kRows{
    KeyRow{86, 0x56, false},   // the ISO key left of Z
    KeyRow{87, 0x57, false},   // F11
    KeyRow{88, 0x58, false},   // F12
    KeyRow{96, 0x1C, true},    // keypad Enter
    KeyRow{97, 0x1D, true},    // right Ctrl
    KeyRow{98, 0x35, true},    // keypad /
    KeyRow{99, 0x37, true},    // Print Screen
    KeyRow{100, 0x38, true},   // right Alt (AltGr)
    KeyRow{102, 0x47, true},   // Home
    KeyRow{103, 0x48, true},   // Up
    KeyRow{104, 0x49, true},   // Page Up
    KeyRow{105, 0x4B, true},   // Left
    KeyRow{106, 0x4D, true},   // Right
    KeyRow{107, 0x4F, true},   // End
    KeyRow{108, 0x50, true},   // Down
    KeyRow{109, 0x51, true},   // Page Down
    KeyRow{110, 0x52, true},   // Insert
    KeyRow{111, 0x53, true},   // Delete
    KeyRow{117, 0x59, false},  // keypad =
    KeyRow{119, 0x46, true},   // Pause (sent as Break, as the PC keyboard's Ctrl+Pause does)
    KeyRow{125, 0x5B, true},   // left Super
    KeyRow{126, 0x5C, true},   // right Super
    KeyRow{127, 0x5D, true},   // Menu
    KeyRow{183, 0x64, false},  // F13
    KeyRow{184, 0x65, false},  // F14
    KeyRow{185, 0x66, false},  // F15
    KeyRow{186, 0x67, false},  // F16
    KeyRow{187, 0x68, false},  // F17
    KeyRow{188, 0x69, false},  // F18
    KeyRow{189, 0x6A, false},  // F19
    KeyRow{190, 0x6B, false},  // F20
    KeyRow{191, 0x6C, false},  // F21
    KeyRow{192, 0x6D, false},  // F22
    KeyRow{193, 0x6E, false},  // F23
    KeyRow{194, 0x76, false},  // F24
};

// US positions by name, for chord decisions when the layout prints no ASCII character.
const std::map<std::uint32_t, std::string_view>& physical_names() {
  // Used by rdp_shortcut_key_name() when the layout's own character is no help: on a Cyrillic
  // layout the key at 46 still counts as "c", so the copy chord keeps working.
  static const std::map<std::uint32_t, std::string_view> names{
      {30, "a"}, {48, "b"}, {46, "c"},  {32, "d"}, {18, "e"}, {33, "f"}, {34, "g"}, {35, "h"}, {23, "i"},
      {36, "j"}, {37, "k"}, {38, "l"},  {50, "m"}, {49, "n"}, {24, "o"}, {25, "p"}, {16, "q"}, {19, "r"},
      {31, "s"}, {20, "t"}, {22, "u"},  {47, "v"}, {17, "w"}, {45, "x"}, {21, "y"}, {44, "z"}, {2, "1"},
      {3, "2"},  {4, "3"},  {5, "4"},   {6, "5"},  {7, "6"},  {8, "7"},  {9, "8"},  {10, "9"}, {11, "0"},
      {26, "["}, {27, "]"}, {43, "\\"}, {41, "`"}, {51, ","},
  };
  return names;
}

// Qt key values (Qt::Key) by US position; kept here as numbers so this stays free of Qt.
const std::unordered_map<int, std::uint32_t>& qt_positions() {
  // Built on the first call and shared after that; C++ makes the initialization of a local static
  // safe across threads.
  static const std::unordered_map<int, std::uint32_t> table = [] {
    std::unordered_map<int, std::uint32_t> t;
    // Letters in a row have consecutive evdev codes, starting at 16, 30 and 44. "T" is at index 4
    // of the first row, so it gets 20. A letter missing from a string would shift the codes of
    // those after it.
    const std::string_view row1 = "QWERTYUIOP", row2 = "ASDFGHJKL", row3 = "ZXCVBNM";
    for (std::size_t i = 0; i < row1.size(); ++i) t[row1[i]] = 16 + std::uint32_t(i);
    for (std::size_t i = 0; i < row2.size(); ++i) t[row2[i]] = 30 + std::uint32_t(i);
    for (std::size_t i = 0; i < row3.size(); ++i) t[row3[i]] = 44 + std::uint32_t(i);
    // Both strings must stay the same length and order, as one index serves both: "1" and "!" give
    // 2, "0" and ")" give 11.
    const std::string_view digits = "1234567890", shifted = "!@#$%^&*()";
    for (std::size_t i = 0; i < digits.size(); ++i) {
      t[digits[i]] = 2 + std::uint32_t(i);
      t[shifted[i]] = 2 + std::uint32_t(i);
    }
    const std::pair<std::string_view, std::uint32_t> punct[] = {
        {"-_", 12}, {"=+", 13},  {"[{", 26}, {"]}", 27}, {";:", 39}, {"'\"", 40},
        {"`~", 41}, {"\\|", 43}, {",<", 51}, {".>", 52}, {"/?", 53}, {" ", 57},
    };
    for (const auto& [chars, code] : punct)
      for (char c : chars) t[c] = code;
    constexpr int kKey = 0x01000000;  // Qt's non-character keys
    // Several Qt keys may share a position: Tab and Backtab, which Qt reports for Shift+Tab, both
    // give 15. Shift, Control and Alt carry no side in Qt's value, so they map to the left-hand
    // keys.
    const std::pair<int, std::uint32_t> special[] = {
        {kKey + 0x00, 1},   {kKey + 0x01, 15},  {kKey + 0x02, 15},  {kKey + 0x03, 14},  {kKey + 0x04, 28},
        {kKey + 0x05, 96},  {kKey + 0x06, 110}, {kKey + 0x07, 111}, {kKey + 0x08, 119}, {kKey + 0x09, 99},
        {kKey + 0x10, 102}, {kKey + 0x11, 107}, {kKey + 0x12, 105}, {kKey + 0x13, 103}, {kKey + 0x14, 106},
        {kKey + 0x15, 108}, {kKey + 0x16, 104}, {kKey + 0x17, 109}, {kKey + 0x20, 42},  {kKey + 0x21, 29},
        {kKey + 0x22, 125}, {kKey + 0x23, 56},  {kKey + 0x24, 58},  {kKey + 0x25, 69},  {kKey + 0x26, 70},
        {kKey + 0x53, 125}, {kKey + 0x54, 126}, {kKey + 0x55, 127}, {0x01001103, 100},
    };
    for (const auto& [key, code] : special) t[key] = code;
    // F1..F10, F11, F12.
    for (int i = 0; i < 10; ++i) t[kKey + 0x30 + i] = 59 + std::uint32_t(i);
    // F11 and F12 stand apart from the run before them: F10 is 68, and 69 and 70 belong to Num
    // Lock and Scroll Lock.
    t[kKey + 0x3A] = 87;
    t[kKey + 0x3B] = 88;
    // F13 to F24, which are consecutive on both sides.
    for (int i = 0; i < 12; ++i) t[kKey + 0x3C + i] = 183 + std::uint32_t(i);
    return t;
  }();
  return table;
}

// Keeps a step within two notches of 120 either way, which also makes the narrowing to 16 bits
// lossless.
std::int16_t clamp_wheel(long v) { return static_cast<std::int16_t>(std::clamp<long>(v, -240, 240)); }

long round_half_away(double v) { return std::lround(v); }

}  // namespace

// Codes 1 to 83 pass through unchanged, so 30 gives 0x1E; the others are searched in kRows, so 103
// gives 0x48 with the extended flag. Zero and unlisted codes give no value, and callers must
// handle that.
std::optional<RdpScancode> rdp_scancode_for_evdev(std::uint32_t evdev) noexcept {
  // 84 is unused; 85 (Zenkaku/Hankaku) has no set-1 code of its own.
  if (evdev >= 1 && evdev <= 83) return RdpScancode{static_cast<std::uint16_t>(evdev), false};
  for (const auto& row : kRows)
    if (row.evdev == evdev) return RdpScancode{row.scancode, row.extended};
  return std::nullopt;
}

// Lists exactly the codes rdp_scancode_for_evdev() accepts. A new row in kRows shows up in both,
// but the bound 83 is written in both places and has to change together.
std::vector<std::uint32_t> rdp_evdev_codes() {
  std::vector<std::uint32_t> out;
  for (std::uint32_t c = 1; c <= 83; ++c) out.push_back(c);
  for (const auto& row : kRows) out.push_back(row.evdev);
  return out;
}

// Gives the key's place on a US keyboard, whatever layout is active, so it suits callers that have
// no evdev code. For example "c" (99) becomes "C" (67), which is at 46.
std::optional<std::uint32_t> rdp_evdev_for_qt_key(int qt_key) noexcept {
  // Qt names letters by their upper case; lower-case ASCII arrives from some input paths.
  if (qt_key >= 'a' && qt_key <= 'z') qt_key -= 32;
  const auto& t = qt_positions();
  auto it = t.find(qt_key);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

// True for keys that do something instead of typing a character. Modifiers, Super, the lock keys
// and Space return false, which is why rdp_shortcut_key_name() tests 57 by itself.
bool rdp_is_non_character_key(std::uint32_t evdev) noexcept {
  switch (evdev) {
    case 1:
    case 14:
    case 15:
    case 28:
    case 96:  // Esc, BS, Tab, Return, kp Enter
    case 102:
    case 103:
    case 104:
    case 105:
    case 106:
    case 107:
    case 108:
    case 109:  // navigation
    case 110:
    case 111:
    case 87:
    case 88:
    case 99:
    case 119:
    case 127: return true;
    default: break;
  }
  // F1 to F10, then F13 to F24; F11 and F12 are 87 and 88 in the switch above.
  return (evdev >= 59 && evdev <= 68) || (evdev >= 183 && evdev <= 194);
}

// Super is left out on purpose of this test: RdpSuperKeyStateMachine handles it, and it takes the
// other modifiers as a separate argument.
bool rdp_is_modifier_key(std::uint32_t evdev) noexcept {
  using namespace rdp_evdev;
  return evdev == kLeftShift || evdev == kRightShift || evdev == kLeftCtrl || evdev == kRightCtrl ||
         evdev == kLeftAlt || evdev == kRightAlt;
}

// Names the key by what the layout prints first and by its US position second. On a French layout
// the key at 16 prints A and is named "a", not "q". The result is lower case, as handle_chord()
// compares it with lower-case names, and empty when the key has no usable name.
std::string rdp_shortcut_key_name(std::uint32_t evdev, int qt_key) {
  if (evdev == 57 || rdp_is_non_character_key(evdev)) return {};
  if (qt_key >= 0x21 && qt_key <= 0x7E) {
    char c = static_cast<char>(qt_key);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return std::string(1, c);
  }
  const auto& names = physical_names();
  auto it = names.find(evdev);
  return it == names.end() ? std::string() : std::string(it->second);
}

RdpKeyEventPayload rdp_key_payload(RdpScancode s, bool down) noexcept {
  std::uint16_t flags = down ? rdp_key_flags::kDown : rdp_key_flags::kRelease;
  if (s.extended) flags |= rdp_key_flags::kExtended;
  return {s.scancode, flags, 0};
}

// Sends text as characters, independent of the remote layout. One press and one release are made
// per UTF-16 unit, so a character outside the basic plane, such as an emoji, yields four events:
// both for the high surrogate, then both for the low one.
std::vector<RdpKeyEventPayload> rdp_unicode_key_events(std::u16string_view text) {
  std::vector<RdpKeyEventPayload> out;
  out.reserve(text.size() * 2);
  for (char16_t unit : text) {
    out.push_back({0, static_cast<std::uint16_t>(rdp_key_flags::kDown | rdp_key_flags::kUnicode), unit});
    out.push_back({0, static_cast<std::uint16_t>(rdp_key_flags::kRelease | rdp_key_flags::kUnicode), unit});
  }
  return out;
}

RdpKeyEventPayload rdp_sync_locks_payload(bool caps, bool num, bool scroll) noexcept {
  // One bit per lock: Caps Lock with Num Lock gives 4 + 2 = 6. All locks off gives 0.
  const std::uint32_t states = (scroll ? 1u : 0u) | (num ? 2u : 0u) | (caps ? 4u : 0u);
  // The scancode field carries the states too: a zero code point would read as "no states".
  return {static_cast<std::uint16_t>(states), rdp_key_flags::kSync, states};
}

// ---- Super -----------------------------------------------------------------------------------------

std::optional<std::uint32_t> RdpSuperKeyStateMachine::held_key() const {
  // The latest key pressed wins while it is still down. With left then right pressed and right
  // released, last_pressed_ is no longer in held_, so the left key is returned.
  if (last_pressed_ && held_.contains(*last_pressed_)) return last_pressed_;
  if (!held_.empty()) return *held_.begin();
  return std::nullopt;
}

// A press sends nothing, because it is not yet known whether Super is a tap or the start of a
// chord. The answer comes at release: if nothing used the key meanwhile, a full Windows key press
// and release is returned together. Pressing 125 and releasing it alone gives left Windows down,
// then up.
std::vector<RdpSuperKeyStateMachine::Stroke> RdpSuperKeyStateMachine::handle_super(std::uint32_t evdev, bool down,
                                                                                   bool other_modifiers_held) {
  if (evdev != rdp_evdev::kLeftMeta && evdev != rdp_evdev::kRightMeta) return {};
  if (down) {
    // Taken before the insert, so it tells a new press from an auto-repeat. A repeat finds the key
    // already held and leaves consumed_ alone; otherwise a repeat after a chord would turn the
    // release into a tap.
    const bool was_empty = held_.empty();
    held_.insert(evdev);
    last_pressed_ = evdev;
    // Two Super keys, or Super joined to a held modifier, do not count as a tap.
    if (held_.size() > 1 || other_modifiers_held)
      consumed_ = true;
    else if (was_empty)
      consumed_ = false;
    return {};
  }
  const bool was_held = held_.erase(evdev) > 0;
  if (!held_.empty()) {
    // One of two keys was let go. The other is marked as used, so its own release opens nothing
    // either.
    consumed_ = true;
    return {};
  }
  // Copied before the reset, which prepares the machine for the next press.
  const bool used = consumed_;
  last_pressed_.reset();
  consumed_ = false;
  // A release whose press was never seen here, for instance one made before the desktop had the
  // focus, produces no strokes.
  if (!was_held || used || other_modifiers_held) return {};
  const RdpScancode win = evdev == rdp_evdev::kRightMeta ? RdpScancode::right_win() : RdpScancode::left_win();
  return {{win, true}, {win, false}};
}

// Called for a key pressed while Super is held. It returns the complete chord, with each key it
// presses also released, so no synthetic key stays down on the remote side. With SuperAsControl,
// Super+C becomes Ctrl+C; otherwise it is sent as Windows+C.
RdpSuperKeyStateMachine::Chord RdpSuperKeyStateMachine::handle_chord(std::uint32_t evdev, std::string_view key_name,
                                                                     bool shift, bool control, bool alt,
                                                                     RdpKeyboardMapping mapping,
                                                                     bool physical_control_held) {
  // Set before the scancode lookup, so that even a key passed through unchanged keeps the later
  // Super release from acting as a tap.
  consumed_ = true;
  const auto s = rdp_scancode_for_evdev(evdev);
  if (!s) return {.pass_through = true};
  static const std::set<std::string_view> friendly{"c", "v", "x", "a", "z", "y", "s", "f"};
  // With Shift the list is shorter; Super+Shift+S, for example, is not in it and goes out as a
  // Windows chord.
  static const std::set<std::string_view> friendly_shift{"z", "c", "v"};
  if (mapping == RdpKeyboardMapping::SuperAsControl && !control && !alt &&
      (shift ? friendly_shift : friendly).contains(key_name)) {
    Chord chord;
    // When the user already holds Ctrl it is neither pressed nor released here: the extra release
    // would lift, on the remote side, a key that is still down.
    if (!physical_control_held) chord.strokes.push_back({RdpScancode::left_control(), true});
    chord.strokes.push_back({*s, true});
    chord.strokes.push_back({*s, false});
    if (!physical_control_held) chord.strokes.push_back({RdpScancode::left_control(), false});
    // A paste reads the remote clipboard at once, so the caller has to bring it up to date before
    // sending these strokes. This covers both V and Shift+V.
    chord.sync_clipboard_before = key_name == "v";
    return chord;
  }
  // If no Super key is held, held_key() has no value, the comparison is false, and the left
  // Windows key is used.
  const RdpScancode win = held_key() == rdp_evdev::kRightMeta ? RdpScancode::right_win() : RdpScancode::left_win();
  return {.strokes = {{win, true}, {*s, true}, {*s, false}, {win, false}}};
}

bool rdp_is_reserved_chord(std::string_view text, bool external_window) {
  // A separate window keeps just these three chords for itself. The comparison is exact, so the
  // text must be spelled with the modifiers in this order.
  if (external_window) return text == "Ctrl+Shift+Q" || text == "Ctrl+Shift+W" || text == "F11";
  // Straight from the table: window_keys() builds its list anew on every call, and this runs
  // up to four times for every key typed into the desktop.
  return std::any_of(kKeyTable.begin(), kKeyTable.end(),
                     [text](const KeyBinding& b) { return !b.terminal_owned && b.keys == text; });
}

// ---- mouse -----------------------------------------------------------------------------------------

std::optional<RdpDesktopPoint> rdp_map_point(double px, double py, double cw, double ch, int fb_w, int fb_h,
                                             RdpCanvasScaleMode mode, double k) {
  // Maps a canvas position to a desktop pixel: first a fraction of the shown picture, then a pixel
  // index. With the picture at x = 100 and 800 wide, px = 500 is 0.5, which on a 1600-pixel
  // desktop is pixel 800.
  if (fb_w < 1 || fb_h < 1) return std::nullopt;
  const auto v = compute_rdp_viewport_rect(cw, ch, fb_w, fb_h, mode, std::max(k, 1.0));
  // Written as a negation so that a NaN size is refused along with zero and negative ones, before
  // it is used as a divisor.
  if (!(v.width > 0) || !(v.height > 0)) return std::nullopt;
  // A pointer in the border around the picture sticks to the nearest edge, so a drag that leaves
  // the picture still gets valid points.
  const double fx = std::clamp((px - v.x) / v.width, 0.0, 1.0);
  const double fy = std::clamp((py - v.y) / v.height, 0.0, 1.0);
  // At the far edge the fraction is 1.0, which would give 1600 on a 1600-pixel desktop; the last
  // valid index is 1599.
  const long x = std::min<long>(static_cast<long>(std::floor(fx * fb_w)), fb_w - 1);
  const long y = std::min<long>(static_cast<long>(std::floor(fy * fb_h)), fb_h - 1);
  return RdpDesktopPoint{static_cast<std::uint16_t>(std::clamp<long>(x, 0, 65535)),
                         static_cast<std::uint16_t>(std::clamp<long>(y, 0, 65535))};
}

// Limits how often moves are sent. The first goes out at once; one that comes too soon is stored
// and the caller is asked to call flush() after a delay. Later moves replace the stored point, so
// the final position arrives and those between may be skipped.
RdpMoveCoalescer::Step RdpMoveCoalescer::offer(RdpDesktopPoint p, std::uint64_t now) {
  // Compared with the newest known point, stored or sent. With a different point stored, a return
  // to the last sent position is not a repeat: it must replace the stored one.
  if (pending_ ? *pending_ == p : last_sent_ == p) return {};
  // A flush is already on its way, so no second delay is returned.
  if (flush_scheduled_) {
    pending_ = p;
    return {};
  }
  // Zero means nothing has been sent yet.
  if (last_emit_ns_ != 0) {
    // If the clock seems to run backwards, the interval counts as over and the move goes out at
    // once.
    const std::uint64_t elapsed = now >= last_emit_ns_ ? now - last_emit_ns_ : kIntervalNs;
    if (elapsed < kIntervalNs) {
      pending_ = p;
      flush_scheduled_ = true;
      // The remainder of 8 ms, rounded up to whole milliseconds: 2,500,000 ns elapsed leaves 5.5
      // ms and gives 6. Rounding down could wake the caller too early. The constant is tied to
      // kIntervalNs, and the two must change together.
      return {.flush_after_ms = static_cast<int>((8'999'999 - elapsed) / 1'000'000)};
    }
  }
  pending_.reset();
  last_sent_ = p;
  last_emit_ns_ = now;
  return {.send_now = p};
}

std::optional<RdpDesktopPoint> RdpMoveCoalescer::flush(std::uint64_t now) {
  // Cleared first, even when nothing is waiting; left set, it would make offer() store every later
  // move without asking for a flush.
  flush_scheduled_ = false;
  if (!pending_) return std::nullopt;
  const RdpDesktopPoint p = *pending_;
  pending_.reset();
  // The pointer went away and came back between two sends, so the remote side already has this
  // position.
  if (last_sent_ == p) return std::nullopt;
  last_sent_ = p;
  last_emit_ns_ = now;
  return p;
}

// Gathers fine scrolling until it is worth a step of at least 8 units. With dy = 1 the first call
// reaches 4.5 and returns nothing; the second reaches 9 and sends 9. The fraction cut off by
// trunc() stays for the next call, so slow scrolling is not lost.
std::vector<RdpWheelStep> RdpScrollAccumulator::precise(double dx, double dy) {
  std::vector<RdpWheelStep> out;
  accum_y_ += dy * 4.5;
  const long n = static_cast<long>(std::trunc(accum_y_));
  if (std::labs(n) >= 8) {
    // The whole of n is taken off, though clamp_wheel() sends at most 240; the excess of a very
    // fast scroll is dropped, not replayed later.
    accum_y_ -= double(n);
    out.push_back({rdp_mouse_flags::kWheel, clamp_wheel(n)});
  }
  // The sign is turned for the horizontal axis, here as in notches().
  accum_x_ += dx * -4.5;
  const long m = static_cast<long>(std::trunc(accum_x_));
  if (std::labs(m) >= 8) {
    accum_x_ -= double(m);
    out.push_back({rdp_mouse_flags::kHWheel, clamp_wheel(m)});
  }
  return out;
}

// For wheels with steps, where Qt reports 120 per notch. Nothing is carried over between calls: an
// angle_y of 120 sends 120, an angle_x of 120 sends -120, and 360 is limited to 240.
std::vector<RdpWheelStep> RdpScrollAccumulator::notches(int angle_x, int angle_y) {
  std::vector<RdpWheelStep> out;
  if (angle_y != 0) {
    long n = round_half_away(double(angle_y));
    if (n == 0) n = angle_y > 0 ? 120 : -120;
    out.push_back({rdp_mouse_flags::kWheel, clamp_wheel(n)});
  }
  if (angle_x != 0) {
    long m = round_half_away(-double(angle_x));
    if (m == 0) m = angle_x > 0 ? -120 : 120;
    out.push_back({rdp_mouse_flags::kHWheel, clamp_wheel(m)});
  }
  return out;
}

// ---- size ------------------------------------------------------------------------------------------

std::optional<RdpResizeTarget> rdp_resize_target(double w, double h, double k, bool native,
                                                 std::int64_t configured_percent) {
  // Refuses sizes too small to be a real window, such as those seen during layout; the negated
  // test also catches NaN.
  if (!(w >= 100) || !(h >= 100)) return std::nullopt;
  k = std::max(k, 1.0);
  double tw = w, th = h;
  std::int64_t scale = configured_percent;
  // In native mode the desktop gets one pixel per device pixel, and the scale follows the screen
  // in place of the configured one: 1000 wide at k = 1.5 asks for 1500 at 150 percent.
  if (native) {
    tw = w * k;
    th = h * k;
    scale = std::lround(k * 100);
  }
  // Rounds, limits, then clears the lowest bit so the result is even: 1367 becomes 1366, 500
  // becomes 640 for a width, and 5000 becomes 4096. hi_over is one below hi, so 4095 is still
  // rounded down, to 4094.
  const auto even = [](double v, long lo, long hi_over, long hi) -> std::uint32_t {
    const long r = std::lround(v);
    if (r > hi_over) return static_cast<std::uint32_t>(hi);
    if (r < lo) return static_cast<std::uint32_t>(lo);
    return static_cast<std::uint32_t>(r & ~1L);
  };
  return RdpResizeTarget{even(tw, 640, 4095, 4096), even(th, 480, 2159, 2160),
                         static_cast<std::uint32_t>(std::clamp<std::int64_t>(scale, 100, 500))};
}

// ---- cursor ----------------------------------------------------------------------------------------

namespace {

// Strict decoder: the length must be a multiple of 4, and line breaks or spaces make it fail. An
// empty text gives an empty result, not a failure. Eight characters ending in one "=" give five
// bytes.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = int(i);
    return t;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // Padding counts only in the last two places of the final group; anywhere else "=" is not in
      // the table and is refused.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      // A letter after padding, as in "ab=c", is malformed.
      if (pad > 0) return std::nullopt;
      // Through unsigned char, as a byte above 0x7F could otherwise become a negative index.
      v[j] = table[static_cast<unsigned char>(c)];
      if (v[j] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, which are then cut into three bytes; each padding character
    // takes one byte off the end.
    const std::uint32_t n =
        (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    out.push_back(std::uint8_t(n >> 16));
    if (pad < 2) out.push_back(std::uint8_t(n >> 8));
    if (pad < 1) out.push_back(std::uint8_t(n));
  }
  return out;
}

std::string lower_ascii_letters(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

}  // namespace

// Decides between hiding the pointer and drawing the remote image. An unknown kind or unusable
// image data returns the result as first constructed, so a bad update never yields half an image.
// sx and sy are the factors from rdp_cursor_scale().
RdpDecodedCursor rdp_decode_cursor(const RdpCursorUpdate& u, double sx, double sy) {
  RdpDecodedCursor out;
  const std::string kind = lower_ascii_letters(u.kind);
  if (!u.visible || kind == "hidden" || kind == "null") {
    out.kind = RdpDecodedCursor::Kind::Hidden;
    return out;
  }
  // The limit of 256 a side is checked before any decoding and keeps the product below small: at
  // most 262,144 bytes.
  if (kind != "custom" || !u.bgra_base64 || u.width < 1 || u.width > 256 || u.height < 1 || u.height > 256) return out;
  auto bytes = base64_decode(*u.bgra_base64);
  const std::size_t need = std::size_t(u.width) * std::size_t(u.height) * 4;
  // Too few bytes would leave rows without pixels, so the image is refused; surplus bytes are cut
  // off by the resize below.
  if (!bytes || bytes->size() < need) return out;
  bytes->resize(need);
  out.kind = RdpDecodedCursor::Kind::Custom;
  out.width = int(u.width);
  out.height = int(u.height);
  out.bgra = std::move(*bytes);
  // At least one unit in size, so strong downscaling does not make the pointer vanish.
  out.shown_width = std::max(sx * double(u.width), 1.0);
  out.shown_height = std::max(sy * double(u.height), 1.0);
  // First forced inside the image, because the helper's value may lie outside it, and scaled
  // afterwards.
  const double hx = double(std::clamp<std::int64_t>(u.hotspot_x, 0, u.width - 1));
  const double hy = double(std::clamp<std::int64_t>(u.hotspot_y, 0, u.height - 1));
  // Kept half a unit inside the shown edge. A 32-pixel cursor at 0.25 is shown 8 wide; a hotspot
  // at 31 scales to 7.75 and is held at 7.5.
  out.hotspot_x = std::max(0.0, std::min(sx * hx, out.shown_width - 0.5));
  out.hotspot_y = std::max(0.0, std::min(sy * hy, out.shown_height - 0.5));
  return out;
}

// Makes the pointer scale with the picture: a 1920-pixel desktop shown 960 wide gives 0.5. The
// limits of 0.25 and 2 keep it visible and not oversized. The axes are computed apart, as the
// picture may be stretched.
std::pair<double, double> rdp_cursor_scale(double cw, double ch, int fb_w, int fb_h, RdpCanvasScaleMode mode,
                                           double k) {
  k = std::max(k, 1.0);
  if (fb_w >= 1 && fb_h >= 1 && cw >= 1 && ch >= 1) {
    const auto v = compute_rdp_viewport_rect(cw, ch, fb_w, fb_h, mode, k);
    if (v.width > 0 && v.height > 0)
      return {std::clamp(v.width / fb_w, 0.25, 2.0), std::clamp(v.height / fb_h, 0.25, 2.0)};
    return {1, 1};
  }
  // Before the canvas and desktop sizes are known, one cursor pixel takes one device pixel: k = 2
  // gives 0.5.
  return {1 / k, 1 / k};
}

}  // namespace quarrin::app
