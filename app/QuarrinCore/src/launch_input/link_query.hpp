#pragma once
// What the readers of launch links share: lower-cased words, the first of several query keys,
// and a read value moved into wiping storage.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quarrin/app/launch_input/launch_peer_links.hpp"
#include "quarrin/base/secret.hpp"
#include "quarrin/base/text.hpp"

namespace quarrin::app::ExternalLaunchParser::link_query {

// ASCII letters lower-cased, whatever the process's locale.
inline std::string lower(std::string_view text) { return text::ascii_lower(text); }

inline std::optional<std::string> first_of(const LaunchQuery& query, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (auto it = query.find(key); it != query.end()) return it->second;
  return std::nullopt;
}

inline std::optional<SecretString> secret(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  return SecretString::take(std::move(*text));
}

}  // namespace quarrin::app::ExternalLaunchParser::link_query
