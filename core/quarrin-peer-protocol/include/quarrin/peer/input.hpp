#pragma once
// Remote input events: {"input_kind":...,"data":...}; the two requests without data are written
// with the tag alone. A mouse event is tagged by a "kind" member beside its fields.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "quarrin/peer/enums.hpp"

namespace quarrin::peer {

struct Modifiers {
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool meta = false;

  bool operator==(const Modifiers&) const = default;
};

struct KeyEvent {
  std::string code;
  std::optional<std::string> text;
  bool pressed = false;
  bool repeat = false;
  Modifiers modifiers;

  bool operator==(const KeyEvent&) const = default;
};

// The variants of MouseEvent.
namespace mouse {

struct MoveAbsolute {
  std::uint32_t display_id = 0;
  double norm_x = 0;
  double norm_y = 0;
  bool operator==(const MoveAbsolute&) const = default;
};
struct MoveRelative {
  double dx = 0;
  double dy = 0;
  bool operator==(const MoveRelative&) const = default;
};
struct Button {
  MouseButton button = MouseButton::Left;
  bool pressed = false;
  bool operator==(const Button&) const = default;
};
struct Wheel {
  double delta_x = 0;
  double delta_y = 0;
  bool precise = false;
  bool operator==(const Wheel&) const = default;
};
struct Pinch {
  double magnification = 0;
  bool operator==(const Pinch&) const = default;
};

}  // namespace mouse

struct MouseEvent {
  using MoveAbsolute = mouse::MoveAbsolute;
  using MoveRelative = mouse::MoveRelative;
  using Button = mouse::Button;
  using Wheel = mouse::Wheel;
  using Pinch = mouse::Pinch;

  std::variant<MoveAbsolute, MoveRelative, Button, Wheel, Pinch> value;

  bool operator==(const MouseEvent&) const = default;
};

// The variants of InputEvent.
namespace input {

// Raise the peer's secure attention sequence; lock its screen.
struct SendSas {
  bool operator==(const SendSas&) const = default;
};
struct LockScreen {
  bool operator==(const LockScreen&) const = default;
};

}  // namespace input

struct InputEvent {
  using SendSas = input::SendSas;
  using LockScreen = input::LockScreen;

  std::variant<KeyEvent, MouseEvent, SendSas, LockScreen> value;

  bool operator==(const InputEvent&) const = default;
};

}  // namespace quarrin::peer
