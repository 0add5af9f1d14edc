#pragma once
// Text helpers for input that arrives from outside, shared by the daemon's launch parsers and
// the application's own: character classes (Unicode letters and digits through ICU), IP
// literals with an optional IPv6 zone, UTF-8 repair and fault reports, UTF-16 with its byte
// order, POSIX shell quoting and Base64. Text that may carry a secret is decoded straight into
// a SecretString, so no unwiped copy is left behind. Nothing here logs or fails loudly: faults
// are returned as values.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarrin/base/secret.hpp"
#include "quarrin/base/text.hpp"

namespace quarrin::textkit {

// ---- character classes ---------------------------------------------------------------------

// Calls `f(code_point)` for each code point of UTF-8 text; a malformed byte is one U+FFFD.
// Stops early, returning true, when `f` returns true.
template <class F>
bool any_code_point(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const char32_t c = text::decode_utf8_at(s, i, len);
    if (f(c)) return true;
    i += len;
  }
  return false;
}

// U+0000 to U+001F and U+007F to U+009F anywhere in the text.
inline bool has_control(std::string_view s) noexcept { return any_code_point(s, text::is_unicode_control); }
inline bool has_white_space(std::string_view s) noexcept { return any_code_point(s, text::is_unicode_white_space); }
// Alphabetic (the Unicode property) or numeric (general category N).
bool is_alphanumeric(char32_t c) noexcept;

constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_alnum(char c) noexcept { return is_ascii_digit(c) || is_ascii_alpha(c); }
constexpr bool is_hex_digit(char c) noexcept {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
std::string ascii_upper(std::string_view s);
// Characters that draw nothing yet change how text reads: format characters (zero-width,
// bidirectional marks, embeddings, overrides and isolates, the byte-order mark) and fillers.
bool is_hidden_format(char32_t c) noexcept;
// The text with each of them written visibly as "<U+202E>".
std::string show_hidden_format(std::string_view s);

// ---- IP literals ------------------------------------------------------------------------------

// Dotted decimal, four octets, no leading zeros.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view s);
// The dotted-decimal form of an IPv4 address written as a resolver also reads one (inet_aton's
// forms: one to four numbers, each decimal, octal with a leading 0 or hexadecimal with 0x, the
// last filling the bytes left: "0x7f.1", "2130706433", "017700000001", "127.1"), also of one
// already in that form; none for anything else.
std::optional<std::string> ipv4_number_canonical(std::string_view s);
// The textual forms of RFC 4291 section 2.2, an embedded dotted quad included; no zone.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view s);
// An IPv6 address, optionally followed by '%' and a zone of ASCII letters, digits, '-', '.'
// and '_'. No brackets.
bool is_ipv6_with_optional_zone(std::string_view s);

// ---- UTF-8 -------------------------------------------------------------------------------------

// The first ill-formed sequence of a text: where it starts and how many bytes it spans, or no
// length when the text ends inside a sequence that could still have been completed.
struct Utf8Fault {
  std::size_t offset = 0;
  std::optional<std::size_t> length;
};
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) noexcept;
// "invalid utf-8 sequence of 1 bytes from index 3", "incomplete utf-8 byte sequence from index 3".
std::string describe(const Utf8Fault& fault);

// Appends one code point (up to U+10FFFF) as UTF-8 to wiping storage, through a stack buffer
// wiped after.
void append_code_point(SecretString& out, char32_t c);

// Appends the bytes as UTF-8, each maximal ill-formed subpart replaced by one U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view bytes);
void append_utf8_lossy(SecretString& out, std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);

// ---- UTF-16 ------------------------------------------------------------------------------------

struct Utf16Fault {
  enum class Kind { OddLength, UnpairedSurrogate } kind;
  std::uint16_t unit = 0;  // the unpaired surrogate
};
// Appends the code units (in the given byte order, no byte-order mark handling) as UTF-8;
// surrogate pairs combine, zero units become U+0000. On a fault `out` may hold a part of the
// text; it is a SecretString, so the caller only has to drop it.
std::optional<Utf16Fault> decode_utf16(std::string_view bytes, bool little_endian, SecretString& out);

// ---- POSIX shell words ---------------------------------------------------------------------

// The word unchanged when it is made only of ASCII letters, digits and "-./:=@_"; "''" when it
// is empty; a word holding a character that draws nothing (is_hidden_format) in bash's $'...'
// with that character as \uXXXX; otherwise in single quotes, each single quote written as '\''.
// A shell reading the result gets exactly the word back (bash for the $'...' form).
std::string shell_quote_token(std::string_view word);
// The program and its arguments as one line a POSIX shell reads back into the same words.
std::string format_display_command(std::string_view executable, std::span<const std::string> arguments);
std::string format_display_command(std::string_view executable, std::span<const SecretString> arguments);

// ---- Base64 ------------------------------------------------------------------------------------

enum class Base64Alphabet { Standard, UrlSafe };
// Decodes Base64 without padding (a trailing '=' is an invalid symbol) and with canonical
// trailing bits. On success the bytes are appended to `out` and nothing is returned; otherwise
// the fault: "Invalid input length.", "Invalid symbol 61, offset 4.", "Invalid last symbol 66,
// offset 3.".
std::optional<std::string> base64_decode(std::string_view input, Base64Alphabet alphabet, SecretString& out);

}  // namespace quarrin::textkit
