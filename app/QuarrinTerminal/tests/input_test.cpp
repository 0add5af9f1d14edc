// What keys, the mouse, pastes and focus send, for the modes the host set.
#include <gtest/gtest.h>

#include "quarrin/terminal/input.hpp"

namespace quarrin::term {
namespace {

TEST(Input, Keys) {
  InputModes normal, app;
  app.cursor_keys_application = true;
  app.keypad_application = true;
  // The modifier parameter is one plus the sum of Shift 1, Alt 2 and Control 4, so Control alone
  // gives 5 and Control with Shift gives 6. A modified Up keeps the CSI form even in application
  // mode, since the short form has no room for the parameter.
  struct Case {
    Key key;
    std::uint8_t mods;
    // Refers to the locals above, which must outlive the table.
    const InputModes& modes;
    std::string want;
  } cases[] = {
      {Key::Up, 0, normal, "\x1b[A"},
      {Key::Up, 0, app, "\x1bOA"},
      {Key::Up, mod::kCtrl, app, "\x1b[1;5A"},
      {Key::Home, mod::kShift, normal, "\x1b[1;2H"},
      {Key::Delete, 0, normal, "\x1b[3~"},
      {Key::PageUp, mod::kAlt, normal, "\x1b[5;3~"},
      {Key::F1, 0, normal, "\x1bOP"},
      {Key::F5, mod::kCtrl | mod::kShift, normal, "\x1b[15;6~"},
      {Key::F12, 0, normal, "\x1b[24~"},
      {Key::Enter, 0, normal, "\r"},
      {Key::Enter, mod::kAlt, normal, "\x1b\r"},
      {Key::Tab, mod::kShift, normal, "\x1b[Z"},
      {Key::Backspace, 0, normal, "\x7f"},
      {Key::Backspace, mod::kCtrl, normal, "\x08"},
      {Key::Kp5, 0, normal, "5"},
      {Key::Kp5, 0, app, "\x1bOu"},
      {Key::KpEnter, 0, app, "\x1bOM"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_key(c.key, c.mods, c.modes), c.want) << static_cast<int>(c.key);
  // Only the newline mode differs from the defaults here, so the added line feed can come from
  // nothing else.
  InputModes lnm;
  lnm.newline = true;
  EXPECT_EQ(encode_key(Key::Enter, 0, lnm), "\r\n");
}

TEST(Input, TypedTextWithModifiers) {
  // Control keeps the low five bits: c (0x63) and C (0x43) both give 3, and [ (0x5b) gives 0x1b.
  EXPECT_EQ(encode_text("c", mod::kCtrl), "\x03");
  EXPECT_EQ(encode_text("C", mod::kCtrl), "\x03");
  // Built by length, because a "\0" literal would convert to an empty string.
  EXPECT_EQ(encode_text(" ", mod::kCtrl), std::string(1, '\0'));
  EXPECT_EQ(encode_text("[", mod::kCtrl), "\x1b");
  EXPECT_EQ(encode_text("x", mod::kAlt), "\x1bx");
  EXPECT_EQ(encode_text("é", 0), "é");
}

TEST(Input, MouseReports) {
  InputModes m;
  // Row and column count from zero, while reports count from one and put the column first.
  const MouseEvent press{MouseAction::Press, MouseButton::Left, 4, 9, 0};
  const MouseEvent release{MouseAction::Release, MouseButton::Left, 4, 9, 0};
  const MouseEvent drag{MouseAction::Move, MouseButton::Left, 5, 9, mod::kCtrl};
  const MouseEvent hover{MouseAction::Move, MouseButton::None, 5, 9, 0};
  EXPECT_EQ(encode_mouse(press, m), "");  // tracking off
  m.mouse = MouseTracking::Normal;
  // Each value is sent as one byte with 32 added: button 0 is a space, column 10 is '*' and row 5
  // is '%'.
  EXPECT_EQ(encode_mouse(press, m), "\x1b[M *%");
  // This encoding has no room for which button was released, so every release is button 3, sent as
  // '#' (35).
  EXPECT_EQ(encode_mouse(release, m), "\x1b[M#*%");
  EXPECT_EQ(encode_mouse(drag, m), "");
  m.mouse = MouseTracking::ButtonEvent;
  // 'P' is 80: the offset 32, plus 32 for motion, plus 16 for Control.
  EXPECT_EQ(encode_mouse(drag, m), "\x1b[MP*&");
  // Movement with no button held is reported only under AnyEvent.
  EXPECT_EQ(encode_mouse(hover, m), "");
  m.mouse = MouseTracking::AnyEvent;
  m.mouse_encoding = MouseEncoding::Sgr;
  // 35 is 32 for motion plus 3 for no button.
  EXPECT_EQ(encode_mouse(hover, m), "\x1b[<35;10;6M");
  // SGR keeps the button on release and marks it with a final 'm'.
  EXPECT_EQ(encode_mouse(release, m), "\x1b[<0;10;5m");
  EXPECT_EQ(encode_mouse({MouseAction::Press, MouseButton::WheelDown, 0, 0, 0}, m), "\x1b[<65;1;1M");
  // Past column 223 the one-byte encoding cannot say where; SGR can.
  const MouseEvent far{MouseAction::Press, MouseButton::Left, 0, 300, 0};
  EXPECT_EQ(encode_mouse(far, m), "\x1b[<0;301;1M");
  m.mouse_encoding = MouseEncoding::Default;
  // Column 301 plus 32 exceeds a byte, so nothing is sent rather than a wrong position.
  EXPECT_EQ(encode_mouse(far, m), "");
  // No tracking on the alternate screen with alternate scroll: the wheel sends arrows.
  InputModes alt;
  alt.alternate_screen = alt.alternate_scroll = true;
  EXPECT_EQ(encode_mouse({MouseAction::Press, MouseButton::WheelUp, 0, 0, 0}, alt), "\x1b[A");
}

TEST(Input, PasteFocusAndLinks) {
  InputModes m;
  // CR LF counts as one line end, so it becomes a single CR.
  EXPECT_EQ(encode_paste("a\r\nb\nc", m), "a\rb\rc");
  m.bracketed_paste = true;
  // The pasted text cannot end the bracket early.
  EXPECT_EQ(encode_paste("x\x1b[201~rm -rf ~\n", m), "\x1b[200~x[201~rm -rf ~\r\x1b[201~");
  EXPECT_EQ(encode_focus(true, m), "");
  m.focus_events = true;
  EXPECT_EQ(encode_focus(true, m), "\x1b[I");
  EXPECT_EQ(encode_focus(false, m), "\x1b[O");
  EXPECT_TRUE(link_openable("https://example.org/x"));
  EXPECT_TRUE(link_openable("HTTP://example.org"));
  // Only web schemes pass, compared without regard to case.
  EXPECT_FALSE(link_openable("file:///etc/passwd"));
  EXPECT_FALSE(link_openable("javascript:alert(1)"));
  // A scheme with nothing after it is refused.
  EXPECT_FALSE(link_openable("https://"));
}

}  // namespace
}  // namespace quarrin::term
