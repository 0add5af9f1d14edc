#pragma once
// Text helpers the identifiers, enumerations and diagnostics share.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace quarrin::peer::detail {

inline constexpr char32_t kNotACodePoint = 0xFFFFFFFF;

// The code point at byte `i` and its length in bytes; a byte that starts no valid UTF-8
// sequence is kNotACodePoint of length 1.
std::pair<char32_t, std::size_t> next_code_point(std::string_view t, std::size_t i);

// The text without Unicode white space and hyphen-minus; every other byte kept as it was.
std::string remove_white_space_and_hyphens(std::string_view text);

// The text without leading and trailing Unicode white space.
std::string_view trim_unicode_white_space(std::string_view text);

// Appends `s` quoted for a diagnostic line: quotation marks, reverse solidus and control
// characters escaped, so a log line stays one line.
void append_debug_string(std::string& out, std::string_view s);

}  // namespace quarrin::peer::detail
