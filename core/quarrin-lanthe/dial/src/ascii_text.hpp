#pragma once
// What the dialer's readers of typed addresses and pasted links trim: ASCII white space only, as the
// link formats define it (the base library's trim takes Unicode spaces as well).
#include <cctype>
#include <string_view>

#include "quarrin/base/text.hpp"

namespace quarrin::lanthe::detail {

inline std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace quarrin::lanthe::detail
