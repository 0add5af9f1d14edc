#pragma once
// How the peer links' readers match a scheme or a path prefix: ASCII letters in either case.
#include <string_view>

#include "quarrin/base/text.hpp"

namespace quarrin::app::peer::link_text {

inline bool starts_with_nocase(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && text::iequals_ascii(text.substr(0, prefix.size()), prefix);
}

}  // namespace quarrin::app::peer::link_text
