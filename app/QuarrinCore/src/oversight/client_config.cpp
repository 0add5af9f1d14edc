// Configuration snippets for outside AI clients.
#include "quarrin/app/oversight/client_config.hpp"

#include "quarrin/app/oversight/mcp_settings.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/base/json_string.hpp"
#include "quarrin/protocol/models/oversight.hpp"

namespace quarrin::app::oversight {

namespace {

// Builds the setup text for each outside client, either a JSON snippet or a shell command, along
// with its names and instructions. The public functions lead to three builders: http_config and
// claude_command put the endpoint and token in, while stdio_config needs only the path of the
// binary. generate_client_config fills in the content to use, and client_config_preview builds the
// same text with the token masked unless it is to be revealed. Text that can hold the token stays
// in a SecretString throughout.
struct TargetInfo {
  std::string_view raw, title, tab;
};

// Rows are found by position, so their order has to follow the numeric values of McpClientTarget.
// The raw names are also what client_target_from_raw looks up, so changing one makes a value
// stored under the old name unknown.
constexpr std::array<TargetInfo, 5> kInfo{{
    {"antigravity", "Antigravity (Streamable HTTP)", "Antigravity"},
    {"cursorHttp", "Cursor (Streamable HTTP)", "Cursor (HTTP)"},
    {"cursorStdio", "Cursor (Stdio CLI)", "Cursor (Stdio)"},
    {"claudeDesktop", "Claude Desktop (Stdio CLI)", "Claude Desktop"},
    {"claudeCode", "Claude Code (CLI)", "Claude Code"},
}};

// Indexes without a range check: the target must be one of the enumerators that have a row in
// kInfo.
const TargetInfo& info(McpClientTarget t) { return kInfo[static_cast<std::size_t>(t)]; }

// The member that holds the URL is a parameter because clients name it differently: "serverUrl"
// for Antigravity and "url" for Cursor. The rest of the snippet is the same for both.
SecretString http_config(std::string_view url_member, std::uint16_t port, std::string_view token,
                         std::string_view host) {
  SecretString out;
  out.append("{\n  \"mcpServers\" : {\n    \"quarrin\" : {\n      \"headers\" : {\n        \"Authorization\" : ");
  // The header value is put together in a SecretString too, so that no plain string ever holds a
  // copy of the token.
  SecretString bearer("Bearer ");
  bearer.append(token);
  // write_string supplies the quotes around the value, as the literals before and after it have
  // none. A token or path must go through it rather than append, or a quote inside would break the
  // JSON.
  json::write_string(out, bearer.view());
  out.append("\n      },\n      ");
  json::write_string(out, url_member);
  out.append(" : ");
  json::write_string(out, mcp_endpoint_url(port, host));
  out.append("\n    }\n  }\n}");
  return out;
}

std::string stdio_config(std::string_view binary_path) {
  SecretString out;
  out.append("{\n  \"mcpServers\" : {\n    \"quarrin\" : {\n      \"args\" : [],\n      \"command\" : ");
  json::write_string(out, binary_path);
  out.append("\n    }\n  }\n}");
  // A plain string is enough for the result, since only the binary's path goes in and no token.
  return std::string(out.view());
}

// True for exactly 64 hex digits in either case. Such a token has no character a shell would
// expand, which is what lets claude_command use double quotes.
bool made_here(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// `shown` stands where the token goes; `token` decides the quoting.
SecretString claude_command(std::uint16_t port, std::string_view token, std::string_view shown, std::string_view host) {
  SecretString out("claude mcp add --transport http quarrin ");
  out.append(mcp_endpoint_url(port, host));
  out.append(" --header ");
  // Judging by the token rather than by the shown text keeps the quoting of a masked preview equal
  // to that of the real command. The bullets of a mask are not hex digits and would otherwise
  // switch the preview to single quotes.
  if (made_here(token)) {
    out.append("\"Authorization: Bearer ");
    out.append(shown);
    out.push_back('"');
  } else {
    // One single-quoted word: nothing inside is expanded; a quote closes, is escaped, reopens.
    out.append("'Authorization: Bearer ");
    // A token a'b comes out as a'\''b: the first quote ends the word, the escaped one stands for
    // itself, and the last opens the word again, so the shell joins it all into one argument.
    for (char c : shown) {
      if (c == '\'')
        out.append("'\\''");
      else
        out.push_back(c);
    }
    out.push_back('\'');
  }
  return out;
}

std::string instructions(McpClientTarget t, const LanguageStore& l) {
  switch (t) {
    case McpClientTarget::Antigravity:
      return l.t("Paste into Antigravity's mcp_config.json (Settings -> MCP Servers -> Manage Raw Config).",
                 "粘贴到 Antigravity 的 mcp_config.json（设置 -> MCP Servers -> Manage Raw Config）。");
    case McpClientTarget::CursorHttp:
      return l.t("Paste into ~/.cursor/mcp.json (or project .cursor/mcp.json) to connect via Streamable HTTP.",
                 "粘贴到 ~/.cursor/mcp.json（或项目的 .cursor/mcp.json），通过 Streamable HTTP 连接。");
    case McpClientTarget::CursorStdio:
      return l.t("Paste into ~/.cursor/mcp.json to connect via the local quarrin-mcp Stdio bridge.",
                 "粘贴到 ~/.cursor/mcp.json，通过本地 quarrin-mcp Stdio 桥接连接。");
    case McpClientTarget::ClaudeDesktop:
      return l.t("Paste into Claude Desktop's claude_desktop_config.json and restart Claude Desktop.",
                 "粘贴到 Claude Desktop 的 claude_desktop_config.json 并重启 Claude Desktop。");
    case McpClientTarget::ClaudeCode:
      return l.t("Run this command in your terminal to register Quarrin with Claude Code.",
                 "在终端中运行此命令，将 Quarrin 注册到 Claude Code。");
  }
  // Satisfies the compiler for values outside the enumeration; each listed target returns above.
  return {};
}

// token and shown differ only for a masked preview. The JSON builders need just the shown text,
// while claude_command needs both, one for the quoting and one to print.
SecretString content_of(McpClientTarget t, std::uint16_t port, std::string_view token, std::string_view shown,
                        std::string_view binary_path, std::string_view host) {
  switch (t) {
    case McpClientTarget::Antigravity: return http_config("serverUrl", port, shown, host);
    case McpClientTarget::CursorHttp: return http_config("url", port, shown, host);
    case McpClientTarget::CursorStdio:
    case McpClientTarget::ClaudeDesktop: return SecretString(stdio_config(binary_path));
    case McpClientTarget::ClaudeCode: return claude_command(port, token, shown, host);
  }
  return {};
}

}  // namespace

std::string_view raw_value(McpClientTarget target) noexcept { return info(target).raw; }
std::string_view display_name(McpClientTarget target) noexcept { return info(target).title; }
std::string_view tab_label(McpClientTarget target) noexcept { return info(target).tab; }

// Compares exactly, case included: "cursorHttp" is found and "cursorhttp" gives nullopt.
std::optional<McpClientTarget> client_target_from_raw(std::string_view raw) noexcept {
  for (McpClientTarget t : kAllClientTargets)
    if (info(t).raw == raw) return t;
  return std::nullopt;
}

std::string mcp_endpoint_url(std::uint16_t port, std::string_view host) { return protocol::mcp_http_url(host, port); }

SecretString antigravity_config(std::uint16_t port, std::string_view token, std::string_view host) {
  return http_config("serverUrl", port, token, host);
}
SecretString cursor_http_config(std::uint16_t port, std::string_view token, std::string_view host) {
  return http_config("url", port, token, host);
}
std::string cursor_stdio_config(std::string_view binary_path) { return stdio_config(binary_path); }
std::string claude_desktop_config(std::string_view binary_path) { return stdio_config(binary_path); }
SecretString claude_code_command(std::uint16_t port, std::string_view token, std::string_view host) {
  // The token is passed for both parameters, so the command holds the real value and not a mask.
  return claude_command(port, token, token, host);
}

McpClientConfig generate_client_config(McpClientTarget target, std::uint16_t port, std::string_view token,
                                       std::string_view binary_path, std::string_view host,
                                       const LanguageStore& language) {
  McpClientConfig c;
  c.target = target;
  c.title = std::string(display_name(target));
  // The Claude Code target is the only one whose content is a command line; the other four are
  // JSON.
  c.format = target == McpClientTarget::ClaudeCode ? "shell" : "json";
  // An empty token is replaced by the placeholder before anything is built, so the snippet keeps
  // its full form and shows where the token belongs.
  const std::string_view t = token.empty() ? kTokenPlaceholder : token;
  c.content = content_of(target, port, t, t, binary_path, host);
  c.instructions = instructions(target, language);
  return c;
}

std::vector<McpClientConfig> all_client_configs(std::uint16_t port, std::string_view token,
                                                std::string_view binary_path, std::string_view host,
                                                const LanguageStore& language) {
  std::vector<McpClientConfig> out;
  // The order of kAllClientTargets sets the order of the result.
  for (McpClientTarget t : kAllClientTargets)
    out.push_back(generate_client_config(t, port, token, binary_path, host, language));
  return out;
}

// Meant for display: with reveal false, the text holds the mask from display_token and must not be
// handed out as a working configuration. generate_client_config gives the one to use.
SecretString client_config_preview(McpClientTarget target, std::uint16_t port, std::string_view token, bool reveal,
                                   std::string_view binary_path, std::string_view host) {
  // Without a real token there is nothing to mask, so the placeholder is shown in full. This check
  // also keeps display_token from being called with an empty token, which would put its "not
  // generated" sentence into the snippet.
  if (token.empty() || token == kTokenPlaceholder)
    return content_of(target, port, kTokenPlaceholder, kTokenPlaceholder, binary_path, host);
  // The mask needs no language: a token is present.
  static const LanguageStore& language = LanguageStore::shared();
  // Has to outlive the call below, because content_of receives only a view of it.
  const SecretString shown = display_token(token, reveal, language);
  return content_of(target, port, token, shown.view(), binary_path, host);
}

std::string copied_config_toast(std::string_view title) {
  return TL("Copied ", "已复制 ") + std::string(title) + TL(" config to clipboard", " 配置到剪贴板");
}

}  // namespace quarrin::app::oversight
