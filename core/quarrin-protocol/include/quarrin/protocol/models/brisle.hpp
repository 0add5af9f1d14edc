#pragma once
// Peer desktops reached over the peer transport, and the rendezvous hub nodes used to
// reach them. Hub access keys, passcodes and codes of saved hosts never travel here; the
// one exception is the inline code and passcode of a quick connect, held as secrets.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/base/secret.hpp"
#include "quarrin/protocol/models/codec.hpp"
#include "quarrin/protocol/models/sorvane.hpp"

namespace quarrin::protocol {

enum class BrisleTargetKind : std::uint8_t { DeviceId, EphemeralCode, DirectAddr };
enum class BrisleShellKind : std::uint8_t { Auto, Pwsh, Powershell, Cmd, Wsl, Zsh, Bash, Sh, Fish };

template <>
struct WireNames<BrisleTargetKind> {
  static constexpr std::array<std::string_view, 3> names{"device_id", "ephemeral_code", "direct_addr"};
};
template <>
struct WireNames<BrisleShellKind> {
  static constexpr std::array<std::string_view, 9> names{"auto", "pwsh", "powershell", "cmd", "wsl",
                                                         "zsh",  "bash", "sh",         "fish"};
};

// Blanks around the name and ASCII case are ignored; nothing for an unknown or empty name.
std::optional<BrisleShellKind> parse_brisle_shell_kind(std::string_view text);
// The shell argument sent to the peer: none for "auto" (the peer picks), else the name.
std::optional<std::string_view> to_shell_arg(BrisleShellKind kind);
// The default `action` of a quick connect: "pty".
std::string default_brisle_quick_action();

// The peer part of a host, kept in its `extra` under "brisle". An empty object is valid.
struct BrisleHostConfig {
  BrisleTargetKind target_kind = BrisleTargetKind::DeviceId;
  std::optional<std::string> device_id{};
  std::optional<std::string> direct_addr{};
  BrisleShellKind preferred_shell = BrisleShellKind::Auto;
  std::optional<std::string> pinned_fingerprint{};
  bool request_trust_pair = false;
  std::optional<std::string> hub_node_id{};

  friend bool operator==(const BrisleHostConfig&, const BrisleHostConfig&) = default;
};

// The peer settings in a host's `extra`: none when "brisle" is missing or does not read.
std::optional<BrisleHostConfig> brisle_config(const nlohmann::json& extra);

struct BrisleP2pNodeConfig {
  std::string id{};
  std::string name{};
  std::string signal_addr{};
  std::string relay_addr{};
  std::string server_pubkey_hex{};
  std::optional<std::string> wss_url{};
  bool has_access_key = false;
  std::optional<std::string> keychain_ref{};
  bool is_active = false;
  std::int64_t updated_at = 0;
  SorvaneKind hub_kind = SorvaneKind::SelfHosted;
  std::optional<std::string> region{};
  bool is_builtin = false;

  friend bool operator==(const BrisleP2pNodeConfig&, const BrisleP2pNodeConfig&) = default;
};

// Read only: it carries the inline one-time code and passcode as secrets.
struct BrisleQuickConnectParams {
  BrisleTargetKind target_kind = BrisleTargetKind::DeviceId;
  std::optional<SecretString> code{};
  std::optional<std::string> device_id{};
  std::optional<std::string> direct_addr{};
  std::optional<SecretString> passcode{};
  std::string action = default_brisle_quick_action();
  std::optional<BrisleShellKind> preferred_shell{};
  std::optional<std::string> target_host{};
  std::optional<std::uint16_t> target_port{};
  std::optional<std::string> name{};
  std::optional<std::string> external_badge{};
  std::uint16_t cols = 120;
  std::uint16_t rows = 36;
  bool async_connect = false;
  std::optional<std::string> host_id{};
  std::optional<std::string> hub_node_id{};
};

struct BrislePoolEntry {
  std::string pool_key{};
  std::string peer_device_id{};
  std::string peer_name{};
  std::string peer_os{};
  std::string peer_fingerprint{};
  std::string connection_path{};
  std::string path_badge{};
  std::optional<float> rtt_ms{};
  std::uint64_t active_streams = 0;
  std::int64_t connected_at_ms = 0;

  friend bool operator==(const BrislePoolEntry&, const BrislePoolEntry&) = default;
};

struct BrisleP2pStatus {
  bool configured = false;
  SorvaneMode hub_mode = SorvaneMode::BuiltIn;
  std::optional<BrisleP2pNodeConfig> builtin_node{};
  std::optional<BrisleP2pNodeConfig> effective_node{};
  bool manifest_verified = false;
  std::optional<BrisleP2pNodeConfig> active_node{};
  std::vector<BrisleP2pNodeConfig> nodes{};
  std::vector<BrislePoolEntry> pool_sessions{};
  bool local_bootstrap_available = false;

  friend bool operator==(const BrisleP2pStatus&, const BrisleP2pStatus&) = default;
};

struct BrisleLocalBootstrapDetection {
  bool found = false;
  std::optional<std::string> source_path{};
  std::optional<std::string> name{};
  std::optional<std::string> signal_addr{};
  std::optional<std::string> relay_addr{};
  std::optional<std::string> server_pubkey_hex{};
  bool has_access_key = false;

  friend bool operator==(const BrisleLocalBootstrapDetection&, const BrisleLocalBootstrapDetection&) = default;
};

template <>
BrisleHostConfig decode<BrisleHostConfig>(const nlohmann::json& value, const Profile& profile);
template <>
BrisleP2pNodeConfig decode<BrisleP2pNodeConfig>(const nlohmann::json& value, const Profile& profile);
template <>
BrisleQuickConnectParams decode<BrisleQuickConnectParams>(const nlohmann::json& value, const Profile& profile);
template <>
BrislePoolEntry decode<BrislePoolEntry>(const nlohmann::json& value, const Profile& profile);
template <>
BrisleP2pStatus decode<BrisleP2pStatus>(const nlohmann::json& value, const Profile& profile);
template <>
BrisleLocalBootstrapDetection decode<BrisleLocalBootstrapDetection>(const nlohmann::json& value,
                                                                    const Profile& profile);
nlohmann::json encode(const BrisleHostConfig& config, const Profile& profile = {});
nlohmann::json encode(const BrisleP2pNodeConfig& node, const Profile& profile = {});
nlohmann::json encode(const BrislePoolEntry& entry, const Profile& profile = {});
nlohmann::json encode(const BrisleP2pStatus& status, const Profile& profile = {});
nlohmann::json encode(const BrisleLocalBootstrapDetection& detection, const Profile& profile = {});

// A node as compact text, keys in declaration order (the inline-bootstrap reader takes it).
std::string encode_text(const BrisleP2pNodeConfig& node);

}  // namespace quarrin::protocol
