#include <gtest/gtest.h>

#include "quarrin/lanthe/control_rules.hpp"

namespace quarrin::lanthe {
namespace {

using peer::ControlMsg;

ControlMsg key(const char* code, bool pressed) {
  peer::KeyEvent k;
  k.code = code;
  k.pressed = pressed;
  return ControlMsg{ControlMsg::Input{peer::InputEvent{k}}};
}
ControlMsg button(peer::MouseButton b, bool pressed) {
  return ControlMsg{ControlMsg::Input{peer::InputEvent{peer::MouseEvent{peer::MouseEvent::Button{b, pressed}}}}};
}
ControlMsg move_to(double x) {
  return ControlMsg{ControlMsg::Input{peer::InputEvent{peer::MouseEvent{peer::MouseEvent::MoveAbsolute{0, x, 0.5}}}}};
}

TEST(SeqDeduplicator, RepeatsWithinTheWindowOnly) {
  SeqDeduplicator d(4096);
  EXPECT_TRUE(d.record(7));
  EXPECT_FALSE(d.record(7));
  for (std::uint64_t s = 100; s < 100 + 4096; ++s) ASSERT_TRUE(d.record(s));
  EXPECT_FALSE(d.contains(7));  // pushed out by 4096 newer numbers
  EXPECT_TRUE(d.record(7));     // so it is delivered a second time
  EXPECT_FALSE(d.record(4195));
}

// One step of a table: a message arrives with its number and whether its predecessor came.
struct Step {
  std::uint64_t seq;
  bool predecessor_seen;
  ControlMsg message;
  bool delivered;                                // admit() gives it back at once
  std::optional<ControlMsg> due = std::nullopt;  // then take_due() gives this
};

void run(const char* name, const std::vector<Step>& steps) {
  CausalInputGuard g;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    auto out = g.admit(s.seq, s.predecessor_seen, s.message);
    EXPECT_EQ(out.has_value(), s.delivered) << name << ", step " << i;
    if (out) {
      EXPECT_EQ(*out, s.message) << name << ", step " << i;
    }
    EXPECT_EQ(g.take_due(), s.due) << name << ", step " << i;
  }
}

TEST(CausalInputGuard, ReleasesWaitForTheirPressAndStaleMovesAreDropped) {
  run("release overtakes its press",
      {{8, false, key("KeyA", false), false}, {7, true, key("KeyA", true), true, key("KeyA", false)}});
  run("older held release is discarded by a newer press",
      {{5, false, key("KeyA", false), false}, {9, true, key("KeyA", true), true}, {10, true, key("KeyB", true), true}});
  run("second early release replaces the first", {{6, false, key("KeyA", false), false},
                                                  {8, false, key("KeyA", false), false},
                                                  {7, true, key("KeyA", true), true, key("KeyA", false)}});
  run("release of a key never pressed, predecessor seen", {{4, true, key("KeyQ", false), true}});
  run("button release overtakes its press",
      {{12, false, button(peer::MouseButton::Right, false), false},
       {11, true, button(peer::MouseButton::Right, true), true, button(peer::MouseButton::Right, false)}});
  run("button down is remembered", {{3, true, button(peer::MouseButton::Left, true), true},
                                    {9, false, button(peer::MouseButton::Left, false), true}});
  run("absolute moves out of order",
      {{10, true, move_to(0.1), true}, {9, true, move_to(0.2), false}, {11, true, move_to(0.3), true}});
  const std::uint64_t m = kMarkedSeqBit;
  run("marked moves keep their own watermark", {{10, true, move_to(0.1), true},
                                                {m | 2, true, move_to(0.2), true},
                                                {m | 1, true, move_to(0.3), false},
                                                {11, true, move_to(0.4), true}});
  run("other messages pass", {{1, false, ControlMsg{ControlMsg::Ping{1, 2}}, true}});
}

TEST(ControlDatagrams, EligibleKinds) {
  EXPECT_TRUE(is_datagram_eligible(key("KeyA", true)));
  EXPECT_TRUE(is_datagram_eligible(ControlMsg{ControlMsg::Ping{}}));
  EXPECT_TRUE(is_datagram_eligible(ControlMsg{ControlMsg::Pong{}}));
  EXPECT_TRUE(is_datagram_eligible(ControlMsg{ControlMsg::RequestKeyframe{}}));
  EXPECT_FALSE(is_datagram_eligible(ControlMsg{ControlMsg::SetQuality{}}));
  EXPECT_FALSE(is_datagram_eligible(ControlMsg{ControlMsg::Disconnect{"x"}}));
}

}  // namespace
}  // namespace quarrin::lanthe
