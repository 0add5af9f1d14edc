#pragma once
// What the relay's readers of URLs, tokens and pins trim: ASCII white space only.
#include <cctype>
#include <string_view>

namespace quarrin::lanthe::detail {

inline std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace quarrin::lanthe::detail
