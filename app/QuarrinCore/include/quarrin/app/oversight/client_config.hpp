#pragma once
// Ready configurations for outside AI clients, copied to the clipboard and never written into a
// client's files: three JSON snippets for the loopback Streamable HTTP endpoint with the bearer
// token or for the `quarrin-mcp` stdio bridge, and one command line. Every snippet registers the
// server as "quarrin". Pure functions of their inputs (the instruction follows the language).
//
// The JSON is pretty-printed with sorted keys and slashes left as they are. A snippet holds the
// token, so it lives in wiping storage. In the Claude Code command a token this application made
// (64 hexadecimal characters) stands in double quotes as it is; any other token is quoted for a
// POSIX shell, so that pasting the command can never run part of it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/base/secret.hpp"

namespace quarrin::app {
class LanguageStore;
}

namespace quarrin::app::oversight {

enum class McpClientTarget : std::uint8_t { Antigravity, CursorHttp, CursorStdio, ClaudeDesktop, ClaudeCode };

inline constexpr std::array<McpClientTarget, 5> kAllClientTargets{
    McpClientTarget::Antigravity, McpClientTarget::CursorHttp, McpClientTarget::CursorStdio,
    McpClientTarget::ClaudeDesktop, McpClientTarget::ClaudeCode};

std::string_view raw_value(McpClientTarget target) noexcept;  // "cursorHttp", ...
// Exactly the five raw values, case-sensitive.
std::optional<McpClientTarget> client_target_from_raw(std::string_view raw) noexcept;
std::string_view display_name(McpClientTarget target) noexcept;  // "Cursor (Streamable HTTP)", ...
std::string_view tab_label(McpClientTarget target) noexcept;     // "Cursor (HTTP)", ...

struct McpClientConfig {
  McpClientTarget target = McpClientTarget::Antigravity;
  std::string title;   // the target's display name
  std::string format;  // "json" or "shell"
  SecretString content;
  std::string instructions;

  friend bool operator==(const McpClientConfig&, const McpClientConfig&) = default;
};

inline constexpr std::string_view kServerName = "quarrin";
inline constexpr std::string_view kTokenPlaceholder = "<launch-quarrin-to-generate-token>";

// "http://<host>:<port>/mcp", an IPv6 address in square brackets.
std::string mcp_endpoint_url(std::uint16_t port, std::string_view host);

SecretString antigravity_config(std::uint16_t port, std::string_view token, std::string_view host);
SecretString cursor_http_config(std::uint16_t port, std::string_view token, std::string_view host);
std::string cursor_stdio_config(std::string_view binary_path);
std::string claude_desktop_config(std::string_view binary_path);  // the same text
SecretString claude_code_command(std::uint16_t port, std::string_view token, std::string_view host);

McpClientConfig generate_client_config(McpClientTarget target, std::uint16_t port, std::string_view token,
                                       std::string_view binary_path, std::string_view host,
                                       const LanguageStore& language);
std::vector<McpClientConfig> all_client_configs(std::uint16_t port, std::string_view token,
                                                std::string_view binary_path, std::string_view host,
                                                const LanguageStore& language);

// The snippet as the wizard's preview shows it: the token masked as the credentials card masks
// it unless revealed (the placeholder as it is), quoting decided by the real token.
SecretString client_config_preview(McpClientTarget target, std::uint16_t port, std::string_view token, bool reveal,
                                   std::string_view binary_path, std::string_view host);

std::string copied_config_toast(std::string_view title);

}  // namespace quarrin::app::oversight
