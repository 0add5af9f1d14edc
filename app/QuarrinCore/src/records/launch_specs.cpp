// Unsaved targets: display names, the command line, JSON forms, derived texts, and their
// secrets kept apart.
#include "quarrin/app/records/launch_specs.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <initializer_list>

#include "quarrin/base/text.hpp"
#include "quarrin/launch/error.hpp"
#include "quarrin/launch/textkit.hpp"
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

}  // namespace

bool has_text(const std::optional<std::string>& text) noexcept { return text && !blank(*text); }
bool has_text(const std::optional<SecretString>& text) noexcept { return text && !blank(text->view()); }

std::string trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

std::string validate_username(std::string_view username) { return launch::validate_safe_username(username); }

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

// ---- display names and the command line ----------------------------------------------------------

namespace {

std::string unicode_trimmed(std::string_view text) { return std::string(text::trim(text)); }

std::string built_address_name(const std::string& username, const std::string& hostname, std::uint16_t port,
                               std::uint16_t default_port) {
  std::string name;
  if (!username.empty()) name = username + "@";
  name += hostname;
  if (port != default_port) name += ":" + std::to_string(port);
  return name;
}

bool bare_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("%+,-./:=@_").find(c) != std::string_view::npos;
}

std::string quoted_word(std::string_view word) {
  if (word.empty()) return "''";
  if (std::all_of(word.begin(), word.end(), bare_word_char)) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace

void settle_display_name(EphemeralSshLaunchSpec& spec) {
  spec.display_name = unicode_trimmed(spec.display_name);
  if (spec.display_name.empty()) spec.display_name = built_address_name(spec.username, spec.hostname, spec.port, 22);
}

void settle_display_name(EphemeralRdpLaunchSpec& spec) {
  spec.display_name = unicode_trimmed(spec.display_name);
  if (spec.display_name.empty()) spec.display_name = built_address_name(spec.username, spec.hostname, spec.port, 3389);
}

void settle_display_name(EphemeralBrisleLaunchSpec& spec) {
  spec.display_name = unicode_trimmed(spec.display_name);
  if (!spec.display_name.empty()) return;
  switch (spec.target_kind) {
    case BrisleTargetKind::DeviceId:
      spec.display_name = "Brisle " + format_brisle_device_id(spec.device_id.value_or(""));
      break;
    case BrisleTargetKind::EphemeralCode:
      spec.display_name = spec.ephemeral_code ? "Brisle " + format_brisle_ephemeral_code(spec.ephemeral_code->view())
                                              : "Brisle Quick Connect";
      break;
    case BrisleTargetKind::DirectAddr:
      spec.display_name = spec.direct_addr ? "Brisle " + *spec.direct_addr : "Brisle Direct";
      break;
  }
}

void settle_display_texts(LocalCommandLaunchSpec& spec) {
  spec.display_name = unicode_trimmed(spec.display_name);
  if (spec.display_name.empty()) spec.display_name = std::filesystem::path(spec.executable).filename().string();
  spec.display_command = unicode_trimmed(spec.display_command);
  if (spec.display_command.empty()) spec.display_command = canonical_display_command(spec.executable, spec.arguments);
  if (spec.hold_on_exit_explicit) spec.hold_on_exit = *spec.hold_on_exit_explicit;
}

std::string canonical_display_command(std::string_view executable, std::span<const std::string> arguments) {
  std::string out = quoted_word(executable);
  for (const auto& argument : arguments) {
    out += ' ';
    out += quoted_word(argument);
  }
  return out;
}

// ---- JSON forms ------------------------------------------------------------------------------------

namespace {

// The value of the first key present and not null; its type is checked (json::Error) even when a
// later key would hold a good value.
const JsonValue* first_present(const JsonValue& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const auto it = object.find(std::string(key));
    if (it != object.end() && !it->is_null()) return &*it;
  }
  return nullptr;
}

template <class T>
std::optional<T> pick(const JsonValue& object, std::initializer_list<std::string_view> keys) {
  const JsonValue* v = first_present(object, keys);
  if (!v) return std::nullopt;
  return json::decode<T>(*v);
}

std::optional<SecretString> pick_secret(const JsonValue& object, std::initializer_list<std::string_view> keys) {
  const JsonValue* v = first_present(object, keys);
  if (!v) return std::nullopt;
  if (!v->is_string()) json::throw_invalid_type(*v, "a string", /*redact=*/true);
  return SecretString(v->get_ref<const std::string&>());
}

template <class E>
std::optional<E> pick_enum(const JsonValue& object, std::initializer_list<std::string_view> keys) {
  const JsonValue* v = first_present(object, keys);
  if (!v) return std::nullopt;
  return protocol::decode_enum<E>(*v);
}

void require_object(const JsonValue& value, std::string_view name) {
  if (!value.is_object()) json::throw_invalid_type(value, "struct " + std::string(name));
}

template <class T>
void put_opt(JsonValue& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}
void put_opt(JsonValue& out, const char* key, const std::optional<SecretString>& value) {
  if (value) out[key] = std::string(value->view());
}

}  // namespace

EphemeralSshLaunchSpec read_ssh_launch_spec(const JsonValue& value) {
  require_object(value, "EphemeralSshLaunchSpec");
  EphemeralSshLaunchSpec spec;
  auto host = pick<std::string>(value, {"hostname", "host"});
  if (!host) json::throw_missing_field("host");
  spec.hostname = std::move(*host);
  spec.port = pick<std::uint16_t>(value, {"port"}).value_or(22);
  spec.username = pick<std::string>(value, {"username", "user"}).value_or("");
  spec.display_name = pick<std::string>(value, {"display_name", "displayName"}).value_or("");
  spec.password = pick_secret(value, {"password"});
  spec.private_key_path = pick<std::string>(value, {"private_key_path", "privateKeyPath", "key_path"});
  spec.passphrase = pick_secret(value, {"passphrase"});
  spec.jump_spec = pick<std::string>(value, {"jump_spec", "jumpSpec"});
  spec.proxy_type = pick_enum<ProxyType>(value, {"proxy_type", "proxyType"}).value_or(ProxyType::None);
  spec.proxy_addr = pick<std::string>(value, {"proxy_addr", "proxyAddr"});
  spec.open_sftp_panel = pick<bool>(value, {"open_sftp_panel", "openSftpPanel"}).value_or(false);
  spec.initial_sftp_path = pick<std::string>(value, {"initial_sftp_path", "initialSftpPath"});
  spec.badge_label = pick<std::string>(value, {"badge_label", "badgeLabel"});
  spec.brisle_passcode = pick_secret(value, {"brisle_passcode", "brislePasscode"});
  spec.brisle_hub_node_id = pick<std::string>(value, {"brisle_hub_node_id", "brisleHubNodeId"});
  settle_display_name(spec);
  return spec;
}

EphemeralRdpLaunchSpec read_rdp_launch_spec(const JsonValue& value) {
  require_object(value, "EphemeralRdpLaunchSpec");
  EphemeralRdpLaunchSpec spec;
  auto host = pick<std::string>(value, {"hostname", "host"});
  if (!host) json::throw_missing_field("host");
  spec.hostname = std::move(*host);
  spec.port = pick<std::uint16_t>(value, {"port"}).value_or(3389);
  spec.username = pick<std::string>(value, {"username", "user"}).value_or("");
  spec.display_name = pick<std::string>(value, {"display_name", "displayName"}).value_or("");
  spec.password = pick_secret(value, {"password"});
  spec.domain = pick<std::string>(value, {"domain"});
  if (const JsonValue* config = first_present(value, {"rdp_config", "rdpConfig"})) {
    spec.rdp_config = protocol::decode<RdpConfig>(*config, kAppProfile);
  }
  spec.gateway_password = pick_secret(value, {"gateway_password", "gatewayPassword"});
  spec.proxy_type = pick_enum<ProxyType>(value, {"proxy_type", "proxyType"}).value_or(ProxyType::None);
  spec.proxy_addr = pick<std::string>(value, {"proxy_addr", "proxyAddr"});
  spec.badge_label = pick<std::string>(value, {"badge_label", "badgeLabel"});
  spec.brisle_passcode = pick_secret(value, {"brisle_passcode", "brislePasscode"});
  spec.brisle_hub_node_id = pick<std::string>(value, {"brisle_hub_node_id", "brisleHubNodeId"});
  settle_display_name(spec);
  return spec;
}

EphemeralBrisleLaunchSpec read_brisle_launch_spec(const JsonValue& value) {
  require_object(value, "EphemeralBrisleLaunchSpec");
  EphemeralBrisleLaunchSpec spec;
  spec.display_name = pick<std::string>(value, {"display_name"}).value_or("");
  spec.target_kind = pick_enum<BrisleTargetKind>(value, {"target_kind"}).value_or(BrisleTargetKind::DeviceId);
  spec.device_id = pick<std::string>(value, {"device_id"});
  spec.ephemeral_code = pick_secret(value, {"ephemeral_code"});
  spec.direct_addr = pick<std::string>(value, {"direct_addr"});
  spec.passcode = pick_secret(value, {"passcode"});
  spec.preferred_shell = pick_enum<BrisleShellKind>(value, {"preferred_shell"}).value_or(BrisleShellKind::Auto);
  spec.badge_label = pick<std::string>(value, {"badge_label"});
  spec.hub_node_id = pick<std::string>(value, {"hub_node_id"});
  settle_display_name(spec);
  return spec;
}

LocalCommandLaunchSpec read_local_command_launch_spec(const JsonValue& value) {
  require_object(value, "LocalCommandLaunchSpec");
  LocalCommandLaunchSpec spec;
  auto executable = pick<std::string>(value, {"executable"});
  if (!executable) json::throw_missing_field("executable");
  spec.executable = std::move(*executable);
  spec.arguments = pick<std::vector<std::string>>(value, {"arguments", "args"}).value_or(std::vector<std::string>{});
  spec.display_name = pick<std::string>(value, {"display_name", "displayName"}).value_or("");
  spec.display_command = pick<std::string>(value, {"display_command", "displayCommand"}).value_or("");
  spec.working_directory = pick<std::string>(value, {"working_directory", "workingDirectory", "cwd"});
  spec.hold_on_exit_explicit = pick<bool>(value, {"hold_on_exit_explicit", "holdOnExitExplicit"});
  spec.badge_label = pick<std::string>(value, {"badge_label", "badgeLabel"});
  spec.hold_on_exit = spec.hold_on_exit_explicit.value_or(true);
  settle_display_texts(spec);
  return spec;
}

JsonValue write_launch_spec(const EphemeralSshLaunchSpec& spec) {
  JsonValue out = JsonValue::object();
  out["display_name"] = spec.display_name;
  out["hostname"] = spec.hostname;
  out["port"] = spec.port;
  out["username"] = spec.username;
  put_opt(out, "password", spec.password);
  put_opt(out, "private_key_path", spec.private_key_path);
  put_opt(out, "passphrase", spec.passphrase);
  put_opt(out, "jump_spec", spec.jump_spec);
  out["proxy_type"] = std::string(wire_name(spec.proxy_type));
  put_opt(out, "proxy_addr", spec.proxy_addr);
  out["open_sftp_panel"] = spec.open_sftp_panel;
  put_opt(out, "initial_sftp_path", spec.initial_sftp_path);
  put_opt(out, "badge_label", spec.badge_label);
  put_opt(out, "brisle_passcode", spec.brisle_passcode);
  put_opt(out, "brisle_hub_node_id", spec.brisle_hub_node_id);
  return out;
}

JsonValue write_launch_spec(const EphemeralRdpLaunchSpec& spec) {
  JsonValue out = JsonValue::object();
  out["display_name"] = spec.display_name;
  out["hostname"] = spec.hostname;
  out["port"] = spec.port;
  out["username"] = spec.username;
  put_opt(out, "password", spec.password);
  put_opt(out, "domain", spec.domain);
  out["rdp_config"] = encode(spec.rdp_config, kAppProfile);
  put_opt(out, "gateway_password", spec.gateway_password);
  out["proxy_type"] = std::string(wire_name(spec.proxy_type));
  put_opt(out, "proxy_addr", spec.proxy_addr);
  put_opt(out, "badge_label", spec.badge_label);
  put_opt(out, "brisle_passcode", spec.brisle_passcode);
  put_opt(out, "brisle_hub_node_id", spec.brisle_hub_node_id);
  return out;
}

JsonValue write_launch_spec(const EphemeralBrisleLaunchSpec& spec) {
  JsonValue out = JsonValue::object();
  out["display_name"] = spec.display_name;
  out["target_kind"] = std::string(wire_name(spec.target_kind));
  put_opt(out, "device_id", spec.device_id);
  put_opt(out, "ephemeral_code", spec.ephemeral_code);
  put_opt(out, "direct_addr", spec.direct_addr);
  put_opt(out, "passcode", spec.passcode);
  out["preferred_shell"] = std::string(wire_name(spec.preferred_shell));
  put_opt(out, "badge_label", spec.badge_label);
  put_opt(out, "hub_node_id", spec.hub_node_id);
  return out;
}

JsonValue write_launch_spec(const LocalCommandLaunchSpec& spec) {
  JsonValue out = JsonValue::object();
  out["display_name"] = spec.display_name;
  out["executable"] = spec.executable;
  out["arguments"] = spec.arguments;
  out["display_command"] = spec.display_command;
  put_opt(out, "working_directory", spec.working_directory);
  out["hold_on_exit"] = spec.hold_on_exit;
  put_opt(out, "hold_on_exit_explicit", spec.hold_on_exit_explicit);
  put_opt(out, "badge_label", spec.badge_label);
  return out;
}

// ---- peer-desktop targets ------------------------------------------------------------------------

namespace {

bool strip_prefix_nocase(std::string_view& s, std::string_view prefix) {
  if (s.size() < prefix.size() || !text::iequals_ascii(s.substr(0, prefix.size()), prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// The text after the trimming and the prefixes, or none when it begins or ends with '-' or is empty.
std::optional<std::string_view> peer_target_body(std::string_view text, std::string_view kind_prefix) {
  std::string_view s = text::trim(text);
  if (strip_prefix_nocase(s, "brisle:") || strip_prefix_nocase(s, "br:")) s = text::trim(s);
  if (strip_prefix_nocase(s, kind_prefix)) s = text::trim(s);
  if (s.empty() || s.front() == '-' || s.back() == '-') return std::nullopt;
  return s;
}

}  // namespace

std::optional<std::string> normalize_brisle_device_id(std::string_view text) {
  const auto body = peer_target_body(text, "device:");
  if (!body) return std::nullopt;
  std::string digits;
  for (char c : *body) {
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
    } else if (c != ' ' && c != '-') {
      return std::nullopt;
    }
  }
  if (digits.size() != 9 || digits.front() == '0') return std::nullopt;
  return digits;
}

std::optional<SecretString> normalize_brisle_ephemeral_code(std::string_view text) {
  const auto body = peer_target_body(text, "code:");
  if (!body) return std::nullopt;
  SecretString code;
  for (char c : *body) {
    if (c == ' ' || c == '-') continue;
    if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
    code.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  if (code.size() != 8) return std::nullopt;
  return code;
}

std::string format_brisle_device_id(std::string_view text) {
  const auto digits = normalize_brisle_device_id(text);
  if (!digits) return unicode_trimmed(text);
  return digits->substr(0, 3) + " " + digits->substr(3, 3) + " " + digits->substr(6, 3);
}

std::string format_brisle_ephemeral_code(std::string_view text) {
  const auto code = normalize_brisle_ephemeral_code(text);
  if (!code) return textkit::ascii_upper(text::trim(text));
  const std::string_view c = code->view();
  return std::string(c.substr(0, 4)) + "-" + std::string(c.substr(4, 4));
}

}  // namespace quarrin::app
