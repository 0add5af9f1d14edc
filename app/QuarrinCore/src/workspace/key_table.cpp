/*
 * Looks up window shortcuts in kKeyTable by scanning it from the top, so the first row for a
 * command supplies both its key and its hint.
 */
#include "quarrin/app/workspace/key_table.hpp"

#include <algorithm>

namespace quarrin::app {

std::optional<std::string_view> key_for(WindowCommand command) noexcept {
  for (const KeyBinding& b : kKeyTable)
    if (b.command == command) return b.keys;
  return std::nullopt;
}

std::string key_hint(WindowCommand command) {
  auto key = key_for(command);
  return key ? " (" + std::string(*key) + ")" : std::string();
}

// Relies on the enum values from SelectTab1 to SelectLastTab being consecutive: SelectTab1 gives
// 1, the value after it 2.
std::optional<int> tab_shortcut_number(WindowCommand command) noexcept {
  const auto c = static_cast<int>(command);
  const auto first = static_cast<int>(WindowCommand::SelectTab1);
  const auto last = static_cast<int>(WindowCommand::SelectLastTab);
  if (c < first || c > last) return std::nullopt;
  return c - first + 1;
}

// Table order is kept, and a key shared by several commands is listed once.
std::vector<std::string_view> window_keys() {
  std::vector<std::string_view> keys;
  for (const KeyBinding& b : kKeyTable)
    if (!b.terminal_owned && std::find(keys.begin(), keys.end(), b.keys) == keys.end()) keys.push_back(b.keys);
  return keys;
}

}  // namespace quarrin::app
