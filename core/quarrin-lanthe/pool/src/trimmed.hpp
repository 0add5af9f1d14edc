#pragma once
// What the pool's readers of pins, codes and paths trim: ASCII white space, as a copy.
#include <string>
#include <string_view>

namespace quarrin::lanthe::detail {

inline std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(first, last - first + 1));
}

}  // namespace quarrin::lanthe::detail
