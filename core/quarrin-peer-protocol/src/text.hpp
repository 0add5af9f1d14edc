#pragma once
// Text helpers the identifiers, enumerations and diagnostics share.
#include <cstddef>
#include <string>
#include <string_view>

namespace quarrin::peer::detail {

// The text without Unicode white space and hyphen-minus; every other byte kept as it was.
std::string remove_white_space_and_hyphens(std::string_view text);

// Appends `s` quoted for a diagnostic line: quotation marks, reverse solidus and control
// characters escaped, so a log line stays one line.
void append_debug_string(std::string& out, std::string_view s);

}  // namespace quarrin::peer::detail
