#pragma once
// The targets of sessions opened without a saved host (from an outside launch, a peer-desktop
// flow, or a duplicated tab of such a session): an SSH server and a peer desktop. Their secrets
// are wiping storage. The store keeps a spec per session with its secrets taken out (`kept`)
// and the secrets in a CredentialSecret beside it, both in memory only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarrin/app/keychain/credential.hpp"
#include "quarrin/app/records/records.hpp"
#include "quarrin/base/secret.hpp"

namespace quarrin::app {

struct EphemeralSshLaunchSpec {
  std::string display_name{};
  std::string hostname{};
  std::uint16_t port = 22;
  std::string username{};  // empty when none was given
  std::optional<SecretString> password{};
  std::optional<std::string> private_key_path{};
  std::optional<SecretString> passphrase{};
  std::optional<std::string> jump_spec{};  // "none", a saved host's id or name, or "[user@]host[:port],..."
  ProxyType proxy_type = ProxyType::None;
  std::optional<std::string> proxy_addr{};
  bool open_sftp_panel = false;
  std::optional<std::string> initial_sftp_path{};
  std::optional<std::string> badge_label{};
  std::optional<SecretString> brisle_passcode{};
  std::optional<std::string> brisle_hub_node_id{};

  friend bool operator==(const EphemeralSshLaunchSpec&, const EphemeralSshLaunchSpec&) = default;
};

struct EphemeralBrisleLaunchSpec {
  std::string display_name{};
  BrisleTargetKind target_kind = BrisleTargetKind::DeviceId;
  std::optional<std::string> device_id{};
  std::optional<SecretString> ephemeral_code{};  // a one-time code admits whoever holds it
  std::optional<std::string> direct_addr{};
  std::optional<SecretString> passcode{};
  BrisleShellKind preferred_shell = BrisleShellKind::Auto;
  std::optional<std::string> badge_label{};
  std::optional<std::string> hub_node_id{};

  friend bool operator==(const EphemeralBrisleLaunchSpec&, const EphemeralBrisleLaunchSpec&) = default;
};

// A text that holds something besides white space.
bool has_text(const std::optional<std::string>& text) noexcept;
bool has_text(const std::optional<SecretString>& text) noexcept;
// Trimmed of white space and line breaks at both ends.
std::string trimmed(std::string_view text);

// Refuses a spec an outside launch could use to reach something other than an SSH server:
// host, port (1 to 65535), user name, key path and jump chain as the launch validators check
// them; no control characters in the display name, badge, initial SFTP path or proxy address;
// no proxy address beginning with '-'. Throws launch::LaunchParseError.
void validate_ssh_spec(const EphemeralSshLaunchSpec& spec);
// A user name typed for a reconnect, as the launch validator returns it (throws its error).
std::string validate_username(std::string_view username);

// A host with an optional port: "host", "host:port", "[v6]" or "[v6]:port" (a text with several
// ':' and no brackets is a host alone). Throws launch::LaunchParseError for an unclosed bracket,
// text after the bracket, or a port outside 1 to 65535.
struct HostAndPort {
  std::string host;
  std::optional<std::uint16_t> port;
};
HostAndPort split_host_and_optional_port(std::string_view text);

// "user@" (when there is a user), the host, and ":port" unless it is 22.
std::string ssh_spec_address(const EphemeralSshLaunchSpec& spec);
// The badge label trimmed; else "sftp://" for a file-panel launch, "ssh://" otherwise.
std::string ssh_spec_badge(const EphemeralSshLaunchSpec& spec);

// The secrets of a spec (password, passphrase, peer passcode, each when not empty) and the spec
// without them; a jump chain of "none" is dropped as well. No credential when it has none.
std::optional<CredentialSecret> ssh_spec_secrets(const EphemeralSshLaunchSpec& spec);
EphemeralSshLaunchSpec kept_ssh_spec(EphemeralSshLaunchSpec spec);

// A host's peer-desktop settings as they are stored under "brisle" in its `extra`: kind, shell
// and trust-pair request always; device id, direct address and pinned fingerprint when not
// empty; the hub node when not blank.
JsonValue brisle_config_json(const BrisleHostConfig& config);

// The menu title of a peer-desktop shell.
std::string_view shell_display_title(BrisleShellKind shell) noexcept;

}  // namespace quarrin::app
