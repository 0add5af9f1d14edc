#pragma once
// The rules the HTTP transport applies to request headers, free of Asio so libFuzzer links them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarrin::mcp {

// "localhost", "127.0.0.1" or "[::1]" (any ASCII case), optionally ":" and a port 1..65535.
bool is_valid_loopback_host(std::string_view text);
// Trimmed, trailing "/" removed, ASCII lower case.
std::string normalize_origin(std::string_view text);
// The token of "Bearer <token>" (scheme in any case, any spaces or tabs after it).
std::optional<std::string_view> extract_bearer_token(std::string_view value);
// Time depends only on the longer length, never on where the inputs differ.
bool constant_time_eq(std::string_view a, std::string_view b) noexcept;
// Only visible ASCII (space to '~') and tab: what a header value may hold to be looked at.
bool is_visible_ascii(std::string_view value) noexcept;
// Decimal digits with one optional leading '+', no overflow.
std::optional<std::uint64_t> parse_content_length(std::string_view value) noexcept;

}  // namespace quarrin::mcp
