#pragma once
// Qt's key events as the bytes a terminal sends (quarrin/terminal/input.hpp's encodings).
#include <QKeyEvent>
#include <optional>
#include <string>

#include "quarrin/terminal/input.hpp"

namespace quarrin::app {

std::uint8_t terminal_modifiers(Qt::KeyboardModifiers mods) noexcept;
// None for keys that send nothing (a lone modifier, a dead key).
std::optional<std::string> encode_key_event(const QKeyEvent& e, const term::InputModes& modes);

}  // namespace quarrin::app
