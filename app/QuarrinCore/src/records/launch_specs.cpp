// Unsaved targets: display names, the command line, JSON forms, derived texts, and their
// secrets kept apart.
#include "quarrin/app/records/launch_specs.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "quarrin/base/text.hpp"
#include "quarrin/launch/error.hpp"
#include "quarrin/launch/textkit.hpp"
#include "quarrin/launch/validate.hpp"
#include "quarrin/protocol/models/record_io.hpp"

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

}  // namespace quarrin::app

namespace quarrin::protocol::detail {

// The specs' keys, each once for both directions. Snake-case names are written; the camel-case
// and short ones are read after them. `io.secret` keys are read without ever being quoted in an
// error and written in clear (the full form); `io.config` is an RDP configuration with its own
// reader and writer; `io.write_only` is written and never read.
template <>
struct Desc<app::EphemeralSshLaunchSpec> {
  static constexpr std::string_view name = "struct EphemeralSshLaunchSpec";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    using app::ProxyType;
    io.def(Key{"display_name", "displayName"}, r.display_name, "");
    io.req(Key{"hostname", "host"}.reported_as("host"), r.hostname);
    io.def("port", r.port, 22);
    io.def(Key{"username", "user"}, r.username, "");
    io.secret("password", r.password);
    io.opt(Key{"private_key_path", "privateKeyPath"}.or_from("key_path"), r.private_key_path);
    io.secret("passphrase", r.passphrase);
    io.opt(Key{"jump_spec", "jumpSpec"}, r.jump_spec);
    io.def(Key{"proxy_type", "proxyType"}, r.proxy_type, ProxyType::None);
    io.opt(Key{"proxy_addr", "proxyAddr"}, r.proxy_addr);
    io.def(Key{"open_sftp_panel", "openSftpPanel"}, r.open_sftp_panel, false);
    io.opt(Key{"initial_sftp_path", "initialSftpPath"}, r.initial_sftp_path);
    io.opt(Key{"badge_label", "badgeLabel"}, r.badge_label);
    io.secret(Key{"brisle_passcode", "brislePasscode"}, r.brisle_passcode);
    io.opt(Key{"brisle_hub_node_id", "brisleHubNodeId"}, r.brisle_hub_node_id);
  }
};

template <>
struct Desc<app::EphemeralRdpLaunchSpec> {
  static constexpr std::string_view name = "struct EphemeralRdpLaunchSpec";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    using app::ProxyType;
    io.def(Key{"display_name", "displayName"}, r.display_name, "");
    io.req(Key{"hostname", "host"}.reported_as("host"), r.hostname);
    io.def("port", r.port, 3389);
    io.def(Key{"username", "user"}, r.username, "");
    io.secret("password", r.password);
    io.opt("domain", r.domain);
    io.config(Key{"rdp_config", "rdpConfig"}, r.rdp_config);
    io.secret(Key{"gateway_password", "gatewayPassword"}, r.gateway_password);
    io.def(Key{"proxy_type", "proxyType"}, r.proxy_type, ProxyType::None);
    io.opt(Key{"proxy_addr", "proxyAddr"}, r.proxy_addr);
    io.opt(Key{"badge_label", "badgeLabel"}, r.badge_label);
    io.secret(Key{"brisle_passcode", "brislePasscode"}, r.brisle_passcode);
    io.opt(Key{"brisle_hub_node_id", "brisleHubNodeId"}, r.brisle_hub_node_id);
  }
};

template <>
struct Desc<app::EphemeralBrisleLaunchSpec> {
  static constexpr std::string_view name = "struct EphemeralBrisleLaunchSpec";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    using app::BrisleShellKind, app::BrisleTargetKind;
    io.def("display_name", r.display_name, "");
    io.def("target_kind", r.target_kind, BrisleTargetKind::DeviceId);
    io.opt("device_id", r.device_id);
    io.secret("ephemeral_code", r.ephemeral_code);
    io.opt("direct_addr", r.direct_addr);
    io.secret("passcode", r.passcode);
    io.def("preferred_shell", r.preferred_shell, BrisleShellKind::Auto);
    io.opt("badge_label", r.badge_label);
    io.opt("hub_node_id", r.hub_node_id);
  }
};

template <>
struct Desc<app::LocalCommandLaunchSpec> {
  static constexpr std::string_view name = "struct LocalCommandLaunchSpec";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    io.def(Key{"display_name", "displayName"}, r.display_name, "");
    io.req("executable", r.executable);
    io.def(Key{"arguments", "args"}, r.arguments, std::vector<std::string>{});
    io.def(Key{"display_command", "displayCommand"}, r.display_command, "");
    io.opt(Key{"working_directory", "workingDirectory"}.or_from("cwd"), r.working_directory);
    // The effective choice follows the explicit one (or holds); a given "hold_on_exit" is not read.
    io.write_only("hold_on_exit", r.hold_on_exit);
    io.opt(Key{"hold_on_exit_explicit", "holdOnExitExplicit"}, r.hold_on_exit_explicit);
    io.opt(Key{"badge_label", "badgeLabel"}, r.badge_label);
  }
};

}  // namespace quarrin::protocol::detail

namespace quarrin::app {

namespace {

using protocol::detail::Key;

// The records' reader in the application's profile (nulls read as missing), with what the specs
// add: an RDP configuration, and the keys only written.
class SpecReader : public protocol::detail::Reader {
 public:
  SpecReader(const JsonValue& v, std::string_view name) : Reader(v, name, kAppProfile) {}

  // None given leaves the defaults.
  void config(Key key, RdpConfig& out) {
    if (const JsonValue* v = present(key)) out = protocol::decode<RdpConfig>(*v, kAppProfile);
  }
  template <class T>
  void write_only(Key, T&) {}
};

// The records' writer with what the specs add: absent optionals left out, secrets in clear.
class SpecWriter : public protocol::detail::Writer<JsonValue> {
 public:
  SpecWriter() : Writer(kAppProfile) {}

  void secret(Key key, const std::optional<SecretString>& value) {
    if (value) put(key, JsonValue(std::string(value->view())));
  }
  void config(Key key, const RdpConfig& config) { put(key, encode(config, kAppProfile)); }
  template <class T>
  void write_only(Key key, const T& value) {
    req(key, value);
  }
};

template <class Spec>
Spec read_spec(const JsonValue& value) {
  SpecReader io(value, protocol::detail::Desc<Spec>::name);
  Spec spec{};
  protocol::detail::Desc<Spec>::fields(io, spec);
  io.finish();
  return spec;
}

template <class Spec>
JsonValue write_spec(const Spec& spec) {
  SpecWriter io;
  protocol::detail::Desc<Spec>::fields(io, spec);
  return io.take();
}

}  // namespace

EphemeralSshLaunchSpec read_ssh_launch_spec(const JsonValue& value) {
  auto spec = read_spec<EphemeralSshLaunchSpec>(value);
  settle_display_name(spec);
  return spec;
}

EphemeralRdpLaunchSpec read_rdp_launch_spec(const JsonValue& value) {
  auto spec = read_spec<EphemeralRdpLaunchSpec>(value);
  settle_display_name(spec);
  return spec;
}

EphemeralBrisleLaunchSpec read_brisle_launch_spec(const JsonValue& value) {
  auto spec = read_spec<EphemeralBrisleLaunchSpec>(value);
  settle_display_name(spec);
  return spec;
}

LocalCommandLaunchSpec read_local_command_launch_spec(const JsonValue& value) {
  auto spec = read_spec<LocalCommandLaunchSpec>(value);
  spec.hold_on_exit = spec.hold_on_exit_explicit.value_or(true);
  settle_display_texts(spec);
  return spec;
}

JsonValue write_launch_spec(const EphemeralSshLaunchSpec& spec) { return write_spec(spec); }
JsonValue write_launch_spec(const EphemeralRdpLaunchSpec& spec) { return write_spec(spec); }
JsonValue write_launch_spec(const EphemeralBrisleLaunchSpec& spec) { return write_spec(spec); }
JsonValue write_launch_spec(const LocalCommandLaunchSpec& spec) { return write_spec(spec); }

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
