#pragma once
// Saved hosts: the full record, the input that creates or changes one, and the reduced
// view AI agents see. No host record holds a secret; `keychain_ref` only names one.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarrin/base/secret.hpp"
#include "quarrin/protocol/models/codec.hpp"
#include "quarrin/protocol/models/host_enums.hpp"

namespace quarrin::protocol {

// Hosts built in memory for unsaved connections carry ids with this prefix.
inline constexpr std::string_view kEphemeralHostPrefix = "__ephemeral_";
constexpr bool is_ephemeral_host_id(std::string_view id) noexcept { return id.starts_with(kEphemeralHostPrefix); }

struct Host {
  std::string id{};
  std::optional<std::string> folder_id{};
  std::string name{};
  std::string hostname{};
  std::uint16_t port = 22;
  std::string username{};
  HostProtocol protocol = HostProtocol::Ssh;
  AuthType auth_type = AuthType::Password;
  std::optional<std::string> key_path{};
  std::optional<std::string> keychain_ref{};
  std::optional<std::string> jump_host_id{};
  ProxyType proxy_type = ProxyType::None;
  std::optional<std::string> proxy_addr{};
  CryptoProfile crypto_profile = CryptoProfile::Modern;
  HostEnv env = HostEnv::Dev;
  std::vector<std::string> tags{};
  bool mcp_enabled = false;
  std::optional<McpPolicyOverride> mcp_policy_override{};
  std::uint32_t keepalive_sec = 15;
  // Settings without a field of their own, kept exactly as they arrived: "brisle", "rdp",
  // "keepalive_max", "external_badge", and whatever the application stores there.
  nlohmann::json extra = nlohmann::json::object();
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  friend bool operator==(const Host&, const Host&) = default;
};

struct UpsertHostInput {
  std::optional<std::string> id{};
  std::optional<std::string> folder_id{};
  std::string name{};
  std::string hostname{};
  std::uint16_t port = 22;
  std::string username{};
  HostProtocol protocol = HostProtocol::Ssh;
  AuthType auth_type = AuthType::Password;
  std::optional<std::string> key_path{};
  std::optional<std::string> keychain_ref{};
  std::optional<std::string> jump_host_id{};
  ProxyType proxy_type = ProxyType::None;
  std::optional<std::string> proxy_addr{};
  CryptoProfile crypto_profile = CryptoProfile::Modern;
  HostEnv env = HostEnv::Dev;
  std::vector<std::string> tags{};
  bool mcp_enabled = false;
  std::optional<McpPolicyOverride> mcp_policy_override{};
  std::uint32_t keepalive_sec = 15;
  nlohmann::json extra = nlohmann::json::object();

  friend bool operator==(const UpsertHostInput&, const UpsertHostInput&) = default;
};

// The input that saves `host` as it stands: the start of every edit of a stored host.
inline UpsertHostInput upsert_input_of(const Host& host) {
  return UpsertHostInput{.id = host.id,
                         .folder_id = host.folder_id,
                         .name = host.name,
                         .hostname = host.hostname,
                         .port = host.port,
                         .username = host.username,
                         .protocol = host.protocol,
                         .auth_type = host.auth_type,
                         .key_path = host.key_path,
                         .keychain_ref = host.keychain_ref,
                         .jump_host_id = host.jump_host_id,
                         .proxy_type = host.proxy_type,
                         .proxy_addr = host.proxy_addr,
                         .crypto_profile = host.crypto_profile,
                         .env = host.env,
                         .tags = host.tags,
                         .mcp_enabled = host.mcp_enabled,
                         .mcp_policy_override = host.mcp_policy_override,
                         .keepalive_sec = host.keepalive_sec,
                         .extra = host.extra};
}

// What AI agents see of a host: no address, user, authentication or key reference.
struct HostSummary {
  std::string id{};
  std::string name{};
  std::optional<std::string> folder_id{};
  std::optional<std::string> group{};  // name of the folder, when it is found
  HostEnv env = HostEnv::Dev;
  std::vector<std::string> tags{};
  bool connected = false;
  std::optional<McpPolicyOverride> mcp_policy_override{};

  friend bool operator==(const HostSummary&, const HostSummary&) = default;
};

template <>
Host decode<Host>(const nlohmann::json& value, const Profile& profile);
template <>
UpsertHostInput decode<UpsertHostInput>(const nlohmann::json& value, const Profile& profile);
template <>
HostSummary decode<HostSummary>(const nlohmann::json& value, const Profile& profile);
nlohmann::json encode(const Host& host, const Profile& profile = {});
nlohmann::json encode(const UpsertHostInput& input, const Profile& profile = {});
nlohmann::json encode(const HostSummary& summary, const Profile& profile = {});

// Summaries as text written straight from the records, keys in declaration order;
// `indent` spaces per level, or compact when negative.
std::string encode_text(const HostSummary& summary, int indent);
std::string encode_text(std::span<const HostSummary> summaries, int indent);

// ---- proxy passwords -------------------------------------------------------------------------

// The `extra` key naming the keyring item that holds a host's proxy password. The address kept
// in the host record names the proxy and its user only; the daemon asks the application for the
// password ("keychain.fetch") when it dials the proxy.
inline constexpr std::string_view kProxyKeychainRefKey = "proxy_keychain_ref";

// A proxy address "[scheme://][user[:password]@]host:port[/...]" read as the SSH engine dials
// it: the address without its password (user, host and port kept, nothing else changed), and
// the password percent-decoded, when the address holds one.
struct ProxyAddressParts {
  std::string address;
  std::optional<SecretString> password;
};
ProxyAddressParts split_proxy_password(std::string_view address);
// The `extra` value of kProxyKeychainRefKey, when it is a non-blank string.
std::optional<std::string> proxy_keychain_ref(const nlohmann::json& extra);

// The label shown with a host's sessions: `extra`'s "external_badge" without surrounding
// white space; none when the key is missing, not a string or blank.
std::optional<std::string> external_badge(const nlohmann::json& extra);

}  // namespace quarrin::protocol
