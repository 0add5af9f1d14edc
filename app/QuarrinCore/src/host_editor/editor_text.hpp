#pragma once
// How the host editor trims what is typed into its fields: ASCII white space only.
#include <string_view>

namespace quarrin::app::host_editor::field_text {

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

inline std::string_view trim_view(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace quarrin::app::host_editor::field_text
