/*
 * Keeps settings in one in-memory map, where a key holds a single value that is bytes, text or a
 * boolean. A setter replaces whatever the key held, its type included, and a getter answers only
 * when the stored type is the one asked for.
 */
#include "quarrin/app/settings_file/settings_store.hpp"

namespace quarrin::app {

std::optional<std::string> InMemorySettings::data(std::string_view key) const {
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  // Bytes is a type apart from std::string, so text stored under this key is not handed out as
  // data.
  if (const auto* v = std::get_if<Bytes>(&it->second)) return v->bytes;
  return std::nullopt;
}

std::optional<std::string> InMemorySettings::string(std::string_view key) const {
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (const auto* v = std::get_if<std::string>(&it->second)) return *v;
  return std::nullopt;
}

std::optional<bool> InMemorySettings::boolean(std::string_view key) const {
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (const auto* v = std::get_if<bool>(&it->second)) return *v;
  return std::nullopt;
}

void InMemorySettings::set_data(std::string_view key, std::string_view bytes) {
  values_.insert_or_assign(std::string(key), Bytes{std::string(bytes)});
  ++writes_;
}

void InMemorySettings::set_string(std::string_view key, std::string_view value) {
  values_.insert_or_assign(std::string(key), std::string(value));
  ++writes_;
}

void InMemorySettings::set_boolean(std::string_view key, bool value) {
  values_.insert_or_assign(std::string(key), value);
  ++writes_;
}

void InMemorySettings::remove(std::string_view key) {
  if (const auto it = values_.find(key); it != values_.end()) values_.erase(it);
  // Counted even when the key was absent: writes_ counts calls, not changes.
  ++writes_;
}

}  // namespace quarrin::app
