// Unsaved targets: validation, derived texts, and their secrets kept apart.
#include "quarrin/app/records/launch_specs.hpp"

#include <algorithm>
#include <cctype>

#include "quarrin/launch/error.hpp"
#include "quarrin/launch/validate.hpp"

namespace quarrin::app {

namespace {

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

bool equals_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void no_control(std::string_view label, const std::optional<std::string>& text) {
  if (text) launch::ensure_no_control_chars(label, *text);
}

}  // namespace

bool has_text(const std::optional<std::string>& text) noexcept { return text && !blank(*text); }
bool has_text(const std::optional<SecretString>& text) noexcept { return text && !blank(text->view()); }

std::string trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

void validate_ssh_spec(const EphemeralSshLaunchSpec& spec) {
  if (trimmed(spec.hostname).empty()) throw launch::LaunchParseError::malformed("Target hostname is empty");
  (void)launch::validate_safe_host(spec.hostname);
  if (spec.port == 0) throw launch::LaunchParseError::invalid_port("0");
  if (!spec.username.empty()) (void)launch::validate_safe_username(spec.username);
  if (has_text(spec.private_key_path)) (void)launch::validate_safe_path_arg(trimmed(*spec.private_key_path));
  if (has_text(spec.jump_spec)) (void)launch::validate_safe_jump_spec(trimmed(*spec.jump_spec));
  launch::ensure_no_control_chars("display name", spec.display_name);
  no_control("badge label", spec.badge_label);
  no_control("initial SFTP path", spec.initial_sftp_path);
  no_control("proxy address", spec.proxy_addr);
  no_control("peer hub node id", spec.brisle_hub_node_id);
  if (spec.proxy_addr && trimmed(*spec.proxy_addr).starts_with('-'))
    throw launch::LaunchParseError::malformed("Leading '-' is blocked");
}

std::string validate_username(std::string_view username) { return launch::validate_safe_username(username); }

namespace {

std::uint16_t parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw launch::LaunchParseError::invalid_port(text);
  const int value = std::stoi(std::string(text));
  if (value < 1 || value > 65535) throw launch::LaunchParseError::invalid_port(text);
  return static_cast<std::uint16_t>(value);
}

}  // namespace

HostAndPort split_host_and_optional_port(std::string_view raw) {
  const std::string text = trimmed(raw);
  if (text.empty()) return {};
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) throw launch::LaunchParseError::malformed("Unclosed IPv6 bracket");
    HostAndPort out{text.substr(1, close - 1), std::nullopt};
    const std::string_view after = std::string_view(text).substr(close + 1);
    if (after.empty()) return out;
    if (after.front() != ':') throw launch::LaunchParseError::malformed("Unexpected characters after IPv6 address");
    out.port = parse_port(after.substr(1));
    return out;
  }
  if (std::count(text.begin(), text.end(), ':') != 1) return {text, std::nullopt};
  const auto colon = text.find(':');
  HostAndPort out{text.substr(0, colon), std::nullopt};
  if (colon + 1 < text.size()) out.port = parse_port(std::string_view(text).substr(colon + 1));
  return out;
}

std::string ssh_spec_address(const EphemeralSshLaunchSpec& spec) {
  std::string address;
  if (!spec.username.empty()) address = spec.username + "@";
  address += spec.hostname;
  if (spec.port != 22) address += ":" + std::to_string(spec.port);
  return address;
}

std::string ssh_spec_badge(const EphemeralSshLaunchSpec& spec) {
  if (has_text(spec.badge_label)) return trimmed(*spec.badge_label);
  return spec.open_sftp_panel ? "sftp://" : "ssh://";
}

std::optional<CredentialSecret> ssh_spec_secrets(const EphemeralSshLaunchSpec& spec) {
  CredentialSecret secret;
  auto take = [](const std::optional<SecretString>& from, std::optional<SecretString>& to) {
    if (from && !from->empty()) to = *from;
  };
  take(spec.password, secret.password);
  take(spec.passphrase, secret.passphrase);
  take(spec.brisle_passcode, secret.brisle_passcode);
  if (!secret.password && !secret.passphrase && !secret.brisle_passcode) return std::nullopt;
  return secret;
}

EphemeralSshLaunchSpec kept_ssh_spec(EphemeralSshLaunchSpec spec) {
  spec.password.reset();
  spec.passphrase.reset();
  spec.brisle_passcode.reset();
  if (spec.jump_spec && equals_nocase(trimmed(*spec.jump_spec), "none")) spec.jump_spec.reset();
  return spec;
}

JsonValue brisle_config_json(const BrisleHostConfig& config) {
  JsonValue out = JsonValue::object();
  out["target_kind"] = std::string(wire_name(config.target_kind));
  out["preferred_shell"] = std::string(wire_name(config.preferred_shell));
  out["request_trust_pair"] = config.request_trust_pair;
  if (config.device_id && !config.device_id->empty()) out["device_id"] = *config.device_id;
  if (config.direct_addr && !config.direct_addr->empty()) out["direct_addr"] = *config.direct_addr;
  if (config.pinned_fingerprint && !config.pinned_fingerprint->empty())
    out["pinned_fingerprint"] = *config.pinned_fingerprint;
  if (has_text(config.hub_node_id)) out["hub_node_id"] = trimmed(*config.hub_node_id);
  return out;
}

std::string_view shell_display_title(BrisleShellKind shell) noexcept {
  switch (shell) {
    case BrisleShellKind::Auto: return "Auto Detect";
    case BrisleShellKind::Zsh: return "Zsh (Unix)";
    case BrisleShellKind::Bash: return "Bash (Unix)";
    case BrisleShellKind::Fish: return "Fish (Unix)";
    case BrisleShellKind::Sh: return "sh (POSIX)";
    case BrisleShellKind::Pwsh: return "PowerShell 7 (pwsh)";
    case BrisleShellKind::Powershell: return "Windows PowerShell";
    case BrisleShellKind::Cmd: return "CMD";
    case BrisleShellKind::Wsl: return "WSL";
  }
  return "Auto Detect";
}

}  // namespace quarrin::app
