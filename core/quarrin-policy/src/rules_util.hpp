#pragma once
// What the rule tables share: set membership and the shapes of command-line options.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <string_view>

namespace quarrin::policy::rules {

template <std::size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

inline bool in_names(std::initializer_list<std::string_view> names, std::string_view s) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

inline bool starts_with_dash(std::string_view a) { return !a.empty() && a[0] == '-'; }
// Two or more characters, one leading '-', not "--".
inline bool is_short_group(std::string_view a) { return a.size() >= 2 && a[0] == '-' && a[1] != '-'; }
inline bool group_has(std::string_view a, std::string_view letters) {
  return is_short_group(a) && a.find_first_of(letters, 1) != std::string_view::npos;
}

}  // namespace quarrin::policy::rules
