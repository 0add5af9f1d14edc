// The RDP canvas's input values: the key table against FreeRDP's own keyboard mapping, Unicode
// text, the Super-key state machine and its chords, the reserved chords, the mouse mapping and
// move coalescing, the wheel arithmetic, the resize rounding, the cursor decoding, the control
// bar's width classes and telemetry, and the manager's send operations over a fake helper.
#include <gtest/gtest.h>
#if QUARRIN_WINPR_ORACLE
#include <winpr/input.h>
#endif

#include <string>

#include "quarrin/app/rdp/input.hpp"
#include "quarrin/app/rdp/session_manager.hpp"
#include "quarrin/app/rdp/rdp_control_bar.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/testing/peers.hpp"

namespace quarrin::app {
namespace {

using Stroke = RdpSuperKeyStateMachine::Stroke;

TEST(RdpKeys, TableAgreesWithFreeRdpsMapping) {
#if !QUARRIN_WINPR_ORACLE
  QUARRIN_NEED_PEER("libwinpr2 (freerdp2-dev), the key table's oracle, was not found when this was built");
#else
  // WinPR names keys by the X server's key code (the Linux code plus 8).
  int compared = 0;
  for (std::uint32_t code : rdp_evdev_codes()) {
    const auto s = rdp_scancode_for_evdev(code);
    ASSERT_TRUE(s) << code;
    const DWORD vk = GetVirtualKeyCodeFromKeycode(code + 8, KEYCODE_TYPE_EVDEV);
    const DWORD sc = GetVirtualScanCodeFromVirtualKeyCode(vk, 4);
    if (code == 117 || code == 125 || code == 126 || code == 119) {
      // Keypad "=" WinPR does not know; Super and Pause it maps through names this table gives
      // directly: the Windows keys (E0 5B, E0 5C) and Break (E0 46).
      if (sc != 0) {
        EXPECT_EQ(sc, s->scancode | (s->extended ? 0x100u : 0u)) << code;
      }
      continue;
    }
    EXPECT_EQ(sc, std::uint32_t(s->scancode | (s->extended ? 0x100 : 0))) << "key code " << code;
    ++compared;
  }
  EXPECT_GT(compared, 100);
#endif
  EXPECT_FALSE(rdp_scancode_for_evdev(113));  // mute: no PC scancode
  EXPECT_FALSE(rdp_scancode_for_evdev(0));
}

TEST(RdpKeys, QtKeysFallBackToTheirUsPosition) {
  const std::pair<int, std::uint32_t> cases[] = {
      {'A', 30},         {'a', 30},        {'!', 2},          {'1', 2},          {'?', 53},
      {' ', 57},         {0x01000004, 28}, {0x01000012, 105}, {0x01000030, 59},  {0x0100003B, 88},
      {0x01000020, 42},  {0x01000021, 29}, {0x01000023, 56},  {0x01000053, 125}, {0x01001103, 100},
      {0x01000055, 127}, {0x01000009, 99}, {0x01000008, 119}, {0x01000026, 70},  {0x01000006, 110},
  };
  for (const auto& [key, code] : cases) EXPECT_EQ(rdp_evdev_for_qt_key(key), code) << std::hex << key;
  EXPECT_FALSE(rdp_evdev_for_qt_key(0xE9));  // é has no US position
}

TEST(RdpKeys, ShortcutNamesAndKeyClasses) {
  EXPECT_EQ(rdp_shortcut_key_name(47, 'V'), "v");
  EXPECT_EQ(rdp_shortcut_key_name(47, 0x43C), "v");  // a Cyrillic layout: named by position
  EXPECT_EQ(rdp_shortcut_key_name(57, ' '), "");
  EXPECT_EQ(rdp_shortcut_key_name(63, 0x01000034), "");  // F5
  EXPECT_EQ(rdp_shortcut_key_name(13, 0x01001252), "");  // "=" position with a dead key: no name
  EXPECT_TRUE(rdp_is_non_character_key(28));
  EXPECT_TRUE(rdp_is_non_character_key(105));
  EXPECT_FALSE(rdp_is_non_character_key(30));
  EXPECT_TRUE(rdp_is_modifier_key(100));
  EXPECT_FALSE(rdp_is_modifier_key(125));
}

TEST(RdpKeys, PayloadsAndUnicodeText) {
  EXPECT_EQ(rdp_key_payload({0x1E, false}, true), (RdpKeyEventPayload{0x1E, 0x0001, 0}));
  EXPECT_EQ(rdp_key_payload({0x4B, true}, false), (RdpKeyEventPayload{0x4B, 0x0006, 0}));
  const auto two = rdp_unicode_key_events(u"hé");
  ASSERT_EQ(two.size(), 4u);
  EXPECT_EQ(two[0], (RdpKeyEventPayload{0, 0x0009, u'h'}));
  EXPECT_EQ(two[1], (RdpKeyEventPayload{0, 0x000A, u'h'}));
  EXPECT_EQ(two[2], (RdpKeyEventPayload{0, 0x0009, 0xE9}));
  EXPECT_EQ(rdp_unicode_key_events(u"\U0001F600").size(), 4u);  // two surrogates
  EXPECT_EQ(rdp_unicode_key_events(u"\U0001F600")[0].unicode, 0xD83Du);
  EXPECT_TRUE(rdp_unicode_key_events(u"").empty());
  EXPECT_EQ(rdp_sync_locks_payload(true, true, false).unicode, 6u);
  EXPECT_EQ(rdp_sync_locks_payload(true, true, false).flags, rdp_key_flags::kSync);
}

TEST(RdpSuperKey, TapChordsAndConsumption) {
  const Stroke lwin_down{RdpScancode::left_win(), true}, lwin_up{RdpScancode::left_win(), false};
  RdpSuperKeyStateMachine m;
  // Tapped alone: the Windows key; the right one gives the right Windows key.
  EXPECT_TRUE(m.handle_super(125, true, false).empty());
  EXPECT_EQ(m.handle_super(125, false, false), (std::vector{lwin_down, lwin_up}));
  m.handle_super(126, true, false);
  EXPECT_EQ(m.handle_super(126, false, false),
            (std::vector<Stroke>{{RdpScancode::right_win(), true}, {RdpScancode::right_win(), false}}));
  // Used by a click, a chord, a second Super key or another modifier: no tap.
  for (int how = 0; how < 4; ++how) {
    m.handle_super(125, true, how == 3);
    if (how == 0) m.mark_consumed();
    if (how == 1) m.handle_chord(30, "a", false, false, false, RdpKeyboardMapping::RawPc, false);
    if (how == 2) {
      m.handle_super(126, true, false);
      EXPECT_TRUE(m.handle_super(126, false, false).empty());
    }
    EXPECT_TRUE(m.handle_super(125, false, false).empty()) << how;
  }
  // A release of a key never pressed, and other codes, do nothing.
  EXPECT_TRUE(m.handle_super(125, false, false).empty());
  EXPECT_TRUE(m.handle_super(30, true, false).empty());
  // Another modifier held at the release.
  m.handle_super(125, true, false);
  EXPECT_TRUE(m.handle_super(125, false, true).empty());
}

TEST(RdpSuperKey, ChordsByMapping) {
  const RdpScancode v{0x2F, false}, l{0x26, false}, ctrl = RdpScancode::left_control();
  struct Case {
    std::uint32_t code;
    const char* name;
    bool shift, control, alt;
    RdpKeyboardMapping mapping;
    bool ctrl_held;
    std::vector<Stroke> strokes;
    bool clipboard;
  };
  const auto win = RdpScancode::left_win();
  const auto M = RdpKeyboardMapping::SuperAsControl, P = RdpKeyboardMapping::RawPc;
  const Case cases[] = {
      {47, "v", false, false, false, M, false, {{ctrl, true}, {v, true}, {v, false}, {ctrl, false}}, true},
      {47, "v", false, false, false, M, true, {{v, true}, {v, false}}, true},
      {47, "v", true, false, false, M, false, {{ctrl, true}, {v, true}, {v, false}, {ctrl, false}}, true},
      {47, "v", false, false, false, P, false, {{win, true}, {v, true}, {v, false}, {win, false}}, false},
      {38, "l", false, false, false, M, false, {{win, true}, {l, true}, {l, false}, {win, false}}, false},
      {47, "v", false, false, true, M, false, {{win, true}, {v, true}, {v, false}, {win, false}}, false},
      {38, "l", true, false, false, M, false, {{win, true}, {l, true}, {l, false}, {win, false}}, false},
  };
  for (const auto& c : cases) {
    RdpSuperKeyStateMachine m;
    m.handle_super(125, true, false);
    const auto chord = m.handle_chord(c.code, c.name, c.shift, c.control, c.alt, c.mapping, c.ctrl_held);
    EXPECT_FALSE(chord.pass_through) << c.name;
    EXPECT_EQ(chord.strokes, c.strokes) << c.name << " shift " << c.shift << " alt " << c.alt;
    EXPECT_EQ(chord.sync_clipboard_before, c.clipboard) << c.name;
    EXPECT_TRUE(m.is_consumed());
  }
  // Held right Super gives the right Windows key; a key without a scancode stays local.
  RdpSuperKeyStateMachine m;
  m.handle_super(126, true, false);
  EXPECT_EQ(m.handle_chord(38, "l", false, false, false, M, false).strokes.front().scancode, RdpScancode::right_win());
  EXPECT_TRUE(m.handle_chord(113, "", false, false, false, M, false).pass_through);
}

TEST(RdpKeys, ReservedChords) {
  for (const char* k : {"Ctrl+Shift+T", "Ctrl+Shift+W", "Ctrl+Shift+Q", "Alt+1", "Ctrl+PgDown", "Ctrl+Shift+K"})
    EXPECT_TRUE(rdp_is_reserved_chord(k, false)) << k;
  for (const char* k : {"Ctrl+C", "Ctrl+V", "Ctrl+Shift+C", "Ctrl+Shift+V", "Ctrl+L", "Meta+L", "F11", "Alt+Tab"})
    EXPECT_FALSE(rdp_is_reserved_chord(k, false)) << k;
  for (const char* k : {"Ctrl+Shift+Q", "Ctrl+Shift+W", "F11"}) EXPECT_TRUE(rdp_is_reserved_chord(k, true)) << k;
  EXPECT_FALSE(rdp_is_reserved_chord("Ctrl+Shift+T", true));
}

TEST(RdpMouse, PointsMapThroughTheScaling) {
  using M = RdpCanvasScaleMode;
  // A 1280x720 canvas showing 2560x1440 fitted: (640, 180) is (1280, 360).
  EXPECT_EQ(rdp_map_point(640, 180, 1280, 720, 2560, 1440, M::FitWindow, 1), (RdpDesktopPoint{1280, 360}));
  // Beyond the right edge: the last column; above the top: row 0.
  EXPECT_EQ(rdp_map_point(5000, -20, 1280, 720, 2560, 1440, M::FitWindow, 1), (RdpDesktopPoint{2559, 0}));
  // 1:1 of an 800x600 desktop centred in 1000x800: the picture starts at (100, 100).
  EXPECT_EQ(rdp_map_point(100, 100, 1000, 800, 800, 600, M::ActualSize, 1), (RdpDesktopPoint{0, 0}));
  EXPECT_EQ(rdp_map_point(500.5, 400.5, 1000, 800, 800, 600, M::ActualSize, 1), (RdpDesktopPoint{400, 300}));
  EXPECT_FALSE(rdp_map_point(10, 10, 1000, 800, 0, 0, M::FitWindow, 1));
  EXPECT_FALSE(rdp_map_point(10, 10, 0, 0, 800, 600, M::FitWindow, 1));
}

TEST(RdpMouse, MovesAreCoalescedToOneEvery8ms) {
  RdpMoveCoalescer c;
  const std::uint64_t t0 = 1'000'000'000;
  EXPECT_EQ(c.offer({1, 1}, t0).send_now, (RdpDesktopPoint{1, 1}));
  auto second = c.offer({2, 2}, t0 + 3'000'000);
  EXPECT_FALSE(second.send_now);
  EXPECT_EQ(second.flush_after_ms, 5);
  auto third = c.offer({3, 3}, t0 + 4'000'000);  // replaces the pending one, no new timer
  EXPECT_FALSE(third.send_now);
  EXPECT_FALSE(third.flush_after_ms);
  EXPECT_EQ(c.flush(t0 + 8'000'000), (RdpDesktopPoint{3, 3}));
  EXPECT_FALSE(c.flush(t0 + 9'000'000));
  // The same position is never sent twice; a later different one goes at once.
  EXPECT_FALSE(c.offer({3, 3}, t0 + 30'000'000).send_now);
  EXPECT_EQ(c.offer({4, 3}, t0 + 30'000'000).send_now, (RdpDesktopPoint{4, 3}));
  // A click sent at the pending position makes the pending move redundant.
  c.offer({5, 5}, t0 + 31'000'000);
  c.note_sent({5, 5});
  EXPECT_FALSE(c.flush(t0 + 40'000'000));
}

TEST(RdpMouse, WheelArithmetic) {
  using W = RdpWheelStep;
  RdpScrollAccumulator acc;
  EXPECT_TRUE(acc.precise(0, 1.0).empty());  // 4.5 kept
  EXPECT_EQ(acc.precise(0, 1.0), (std::vector{W{rdp_mouse_flags::kWheel, 9}}));
  EXPECT_EQ(acc.accum_y(), 0);
  EXPECT_EQ(acc.precise(0, 100), (std::vector{W{rdp_mouse_flags::kWheel, 240}}));
  EXPECT_EQ(acc.accum_y(), 450 - 450);  // the part beyond the clamp is dropped
  EXPECT_EQ(acc.precise(2, 0), (std::vector{W{rdp_mouse_flags::kHWheel, -9}}));
  EXPECT_EQ(RdpScrollAccumulator::notches(0, 120), (std::vector{W{rdp_mouse_flags::kWheel, 120}}));
  EXPECT_EQ(RdpScrollAccumulator::notches(0, -360), (std::vector{W{rdp_mouse_flags::kWheel, -240}}));
  EXPECT_EQ(RdpScrollAccumulator::notches(120, 0), (std::vector{W{rdp_mouse_flags::kHWheel, -120}}));
  EXPECT_EQ(RdpScrollAccumulator::notches(0, 15), (std::vector{W{rdp_mouse_flags::kWheel, 15}}));
}

TEST(RdpResize, RoundingTable) {
  struct Case {
    double w, h, k;
    bool native;
    std::int64_t percent;
    std::optional<RdpResizeTarget> want;
  };
  const Case cases[] = {
      {99.5, 600, 1, false, 100, std::nullopt},
      {100, 600, 1, false, 100, RdpResizeTarget{640, 600, 100}},
      {1000.5, 700.25, 2, true, 100, RdpResizeTarget{2000, 1400, 200}},
      {1280, 720, 2, false, 150, RdpResizeTarget{1280, 720, 150}},
      {5000, 300, 1, false, 100, RdpResizeTarget{4096, 480, 100}},
      {641, 481, 1, false, 100, RdpResizeTarget{640, 480, 100}},
      {1023, 767, 1, false, 700, RdpResizeTarget{1022, 766, 500}},
  };
  for (const auto& c : cases) EXPECT_EQ(rdp_resize_target(c.w, c.h, c.k, c.native, c.percent), c.want) << c.w;
}

TEST(RdpCursor, DecodingCases) {
  using K = RdpDecodedCursor::Kind;
  RdpCursorUpdate u;
  u.kind = "custom";
  u.width = 2;
  u.height = 1;
  u.hotspot_x = 1;
  u.bgra_base64 = "AQIDBAUGBwg=";  // 1 2 3 4 5 6 7 8
  auto d = rdp_decode_cursor(u, 1, 1);
  ASSERT_EQ(d.kind, K::Custom);
  EXPECT_EQ(d.bgra, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(d.hotspot_x, 1);
  auto hidden = u;
  hidden.kind = "HIDDEN";
  EXPECT_EQ(rdp_decode_cursor(hidden, 1, 1).kind, K::Hidden);
  auto invisible = u;
  invisible.visible = false;
  EXPECT_EQ(rdp_decode_cursor(invisible, 1, 1).kind, K::Hidden);
  auto wide = u;
  wide.width = 257;
  EXPECT_EQ(rdp_decode_cursor(wide, 1, 1).kind, K::Arrow);
  auto short_data = u;
  short_data.bgra_base64 = "AQIDBA==";
  EXPECT_EQ(rdp_decode_cursor(short_data, 1, 1).kind, K::Arrow);
  auto bad = u;
  bad.bgra_base64 = "A?IDBAUGBwg=";
  EXPECT_EQ(rdp_decode_cursor(bad, 1, 1).kind, K::Arrow);
  auto def = u;
  def.kind = "default";
  EXPECT_EQ(rdp_decode_cursor(def, 1, 1).kind, K::Arrow);
  // 32x32 with hotspot (-5, 999) at half scale: 16x16 shown, hotspot (0, 15.5).
  RdpCursorUpdate big;
  big.kind = "custom";
  big.width = big.height = 32;
  big.hotspot_x = -5;
  big.hotspot_y = 999;
  big.bgra_base64 = std::string(32 * 32 * 4 / 3 * 4 + 4, 'A');
  big.bgra_base64->resize(((32 * 32 * 4 + 2) / 3) * 4);
  auto half = rdp_decode_cursor(big, 0.5, 0.5);
  ASSERT_EQ(half.kind, K::Custom);
  EXPECT_EQ(half.shown_width, 16);
  EXPECT_EQ(half.hotspot_x, 0);
  EXPECT_EQ(half.hotspot_y, 15.5);
  // The cursor follows the picture's scale, within 0.25 .. 2.
  EXPECT_EQ(rdp_cursor_scale(640, 360, 1280, 720, RdpCanvasScaleMode::FitWindow, 1), (std::pair{0.5, 0.5}));
  EXPECT_EQ(rdp_cursor_scale(100, 100, 1280, 720, RdpCanvasScaleMode::FitWindow, 1).first, 0.25);
}

TEST(RdpControlBar, WidthClassesAndTelemetry) {
  using rdp_bar::layout_for;
  EXPECT_TRUE(layout_for(519, false).compact);
  EXPECT_FALSE(layout_for(520, false).compact);
  EXPECT_FALSE(layout_for(659, false).show_metrics);
  EXPECT_TRUE(layout_for(660, false).show_metrics);
  EXPECT_FALSE(layout_for(779, false).wide);
  EXPECT_TRUE(layout_for(780, false).wide);
  EXPECT_FALSE(layout_for(819, true).wide);
  EXPECT_TRUE(layout_for(820, true).wide);
  EXPECT_FALSE(layout_for(919, false).show_route);
  EXPECT_TRUE(layout_for(920, false).show_route);
  EXPECT_FALSE(layout_for(959, true).show_route);
  EXPECT_EQ(rdp_bar::keyboard_label(RdpKeyboardMapping::SuperAsControl, false), "Super");
  EXPECT_EQ(rdp_bar::keyboard_label(RdpKeyboardMapping::RawPc, true), "PC \u00B7 Super=Win");

  RdpTunnelInfo blank;
  blank.direct = true;
  blank.route_summary = "  ";
  EXPECT_EQ(rdp_bar::route_label(blank), "Direct");
  {
    // The daemon's own word for a direct route is English: the bar names it in the window's language.
    RdpTunnelInfo direct;
    direct.direct = true;
    direct.route_summary = "Direct";
    LanguageStore::set_current(UiLanguage::SimplifiedChinese);
    EXPECT_EQ(rdp_bar::route_label(direct), "直连");
    LanguageStore::set_current(UiLanguage::English);
    EXPECT_EQ(rdp_bar::route_label(direct), "Direct");
  }
  RdpTunnelInfo via;
  via.route_summary = " via bastion \n";
  EXPECT_EQ(rdp_bar::route_label(via), "via bastion");
  EXPECT_FALSE(rdp_bar::route_label(std::nullopt));

  RdpSessionMetrics m{.fps = 0.5, .width = 1920, .height = 1080, .gfx_active = true};
  const auto all = layout_for(1000, false);
  auto t = rdp_bar::telemetry(via, m, true, false, all);
  EXPECT_EQ(t.size, "1920\u00D71080");
  EXPECT_EQ(t.fps, "0 fps");
  EXPECT_FALSE(t.fps_live);
  EXPECT_TRUE(t.gfx);
  m.fps = 0.6;
  EXPECT_EQ(rdp_bar::telemetry(via, m, true, false, all).fps, "1 fps");
  m.fps = -3;
  EXPECT_EQ(rdp_bar::telemetry(via, m, true, false, all).fps, "0 fps");
  EXPECT_FALSE(rdp_bar::telemetry(via, m, false, false, all).size);  // not connected
  m.width = 0;
  EXPECT_FALSE(rdp_bar::telemetry(via, m, true, false, all).size);
  // The warning shows whatever the width and state.
  const auto narrow = rdp_bar::telemetry(std::nullopt, std::nullopt, false, true, layout_for(300, false));
  EXPECT_TRUE(narrow.slow);
  EXPECT_FALSE(narrow.route);
}

TEST(RdpClipboard, Utf8SafeTruncation) {
  using M = RdpSessionManager;
  EXPECT_EQ(M::truncate_utf8_safely("abc", 10), "abc");
  EXPECT_EQ(M::truncate_utf8_safely("\xC3\xA9", 1), "");
  EXPECT_EQ(M::truncate_utf8_safely("a\xC3\xA9", 2), "a");
  EXPECT_EQ(M::truncate_utf8_safely("a\xC3\xA9z", 3), "a\xC3\xA9");
  EXPECT_EQ(M::truncate_utf8_safely("\xF0\x9F\x98\x80x", 3), "");
  const std::string big(1'100'000, 'x');
  EXPECT_EQ(M::truncate_utf8_safely(big, M::kMaxClipboardBytes).size(), M::kMaxClipboardBytes);
}

}  // namespace
}  // namespace quarrin::app
