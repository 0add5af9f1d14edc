#pragma once
// Small text helpers shared by the components: UTF-8 stepping, Unicode white space (the
// White_Space property, which the wire formats trim), ASCII white space and case folding.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarrin::text {

// The code point at s[i] and its length in bytes; a malformed byte (a stray continuation, a cut
// sequence, an overlong form, a surrogate, past U+10FFFF) counts as one code point, U+FFFD, which
// is neither white space nor a control character.
char32_t decode_utf8_at(std::string_view s, std::size_t i, std::size_t& len) noexcept;

// Decimal digits with one optional leading '+', at most `max`; nothing for anything else.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max = UINT64_MAX) noexcept;

// Appends the UTF-8 form of a code point (up to U+10FFFF; surrogates as their three bytes).
void append_utf8(std::string& out, char32_t c);

// Well-formed UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool is_valid_utf8(std::string_view s) noexcept;

bool is_unicode_white_space(char32_t c) noexcept;
// The length of the line end at s[i] (LF, VT, FF, CR, NEL, LS, PS), or 0.
std::size_t line_break_at(std::string_view s, std::size_t i) noexcept;
bool is_unicode_control(char32_t c) noexcept;  // C0, DEL and C1

// Without leading and trailing Unicode white space.
std::string_view trim(std::string_view s) noexcept;
inline bool is_blank(std::string_view s) noexcept { return trim(s).empty(); }
// Without leading and trailing ASCII white space (space, TAB, LF, VT, FF, CR: what isspace takes
// in the C locale), for texts of the system (paths, program output) rather than the wire's.
std::string_view trim_ascii(std::string_view s) noexcept;

// A..Z to a..z, and a..z to A..Z; every other byte unchanged, whatever the locale (a Turkish
// locale's tolower and toupper leave I and i as they are, an 8-bit one changes bytes of UTF-8).
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b) noexcept;

}  // namespace quarrin::text
