#pragma once
// How tools read their arguments and shape their answers.
//
// The readers look up one key of a tool call's `arguments` and fail with McpError invalid_params
// whose text names the parameter and never its value, so an argument that carries a secret
// (file content, typed input) is not echoed back in an error. They apply no bounds and no
// defaults: those are each tool's own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarrin/base/json.hpp"

namespace quarrin::mcp {

// Absent or null: nothing; a string (empty allowed) as sent; else "parameter '<name>' must be a string".
std::optional<std::string> optional_str(const json::Value& arguments, std::string_view name);
// The string as sent (untrimmed) when it holds a non-white-space character; errors
// "missing required parameter '<name>'", "parameter '<name>' must be a string" (null included),
// "parameter '<name>' cannot be empty".
std::string required_str(const json::Value& arguments, std::string_view name);
// As required_str, but the empty string is a value.
std::string required_str_allow_empty(const json::Value& arguments, std::string_view name);
// Absent or null: nothing; else "parameter '<name>' must be a boolean".
std::optional<bool> optional_bool(const json::Value& arguments, std::string_view name);
// Absent or null: nothing; an integer 0..2^64-1; any other number "parameter '<name>' must be a
// non-negative integer", anything else "parameter '<name>' must be an integer".
std::optional<std::uint64_t> optional_u64(const json::Value& arguments, std::string_view name);
std::optional<std::uint64_t> optional_usize(const json::Value& arguments, std::string_view name);

// The tool-result envelope: {"content": [{"text": <value as compact JSON>, "type": "text"}],
// "isError": false, "structuredContent": <value>}. A failed tool call is an error response,
// never an envelope.
json::Value format_tool_result(json::Value value);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string truncate_utf8_bytes(std::string_view text, std::size_t max_bytes);

// A diff as the operator's approval shows it: whole when it fits in `max_bytes`, else cut at a
// character boundary and ended by "\n... [diff preview truncated]\n", never longer than
// `max_bytes` (from 30 bytes up).
std::string cap_diff_preview(std::string_view diff, std::size_t max_bytes);

}  // namespace quarrin::mcp
