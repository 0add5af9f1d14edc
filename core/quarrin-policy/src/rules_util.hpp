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

// The long option "--name" or "--name=value" stands for, read as GNU getopt_long reads it
// against a tool's long options (each written with its "--"): the exact name, else the one
// option it is a prefix of. Empty when it names none, or several (getopt_long refuses those).
template <std::size_t N>
std::string_view match_long_option(std::string_view arg, const std::array<std::string_view, N>& options) {
  const std::string_view name = arg.substr(0, arg.find('='));
  if (name.size() <= 2 || !name.starts_with("--")) return {};
  std::string_view found;
  std::size_t matches = 0;
  for (std::string_view o : options) {
    if (o == name) return o;
    if (o.starts_with(name)) {
      found = o;
      ++matches;
    }
  }
  return matches == 1 ? found : std::string_view();
}

// The value of a long option: after its '=', else the next argument (at `i`, which moves past it).
template <typename ArgList>
std::string_view long_option_value(std::string_view arg, const ArgList& args, std::size_t& i) {
  if (const auto eq = arg.find('='); eq != std::string_view::npos) return arg.substr(eq + 1);
  return i + 1 < args.size() ? std::string_view(args[++i]) : std::string_view();
}

}  // namespace quarrin::policy::rules
