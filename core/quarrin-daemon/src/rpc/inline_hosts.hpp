#pragma once
// Hosts that the application describes inline (unsaved targets and jump hosts): the checks every
// inline value passes before it can reach a dial or a command line, and the unsaved Host records
// built from them. Pure: no store, no engine, no I/O.
#include <optional>
#include <string>
#include <string_view>

#include "quarrin/launch/validate.hpp"
#include "quarrin/protocol/models/credential.hpp"
#include "quarrin/protocol/models/ephemeral.hpp"
#include "quarrin/protocol/models/hosts.hpp"

namespace quarrin::daemon::rpc {

// Id prefixes of unsaved hosts; "__ephemeral_" is reserved and never enters the store.
inline constexpr std::string_view kEphemeralIdPrefix = "__ephemeral_";
inline constexpr std::string_view kEphemeralSshPrefix = "__ephemeral_ssh_";
inline constexpr std::string_view kEphemeralBrislePrefix = "__ephemeral_brisle_";
inline constexpr std::string_view kEphemeralRdpPrefix = "__ephemeral_rdp_";
inline constexpr std::string_view kEphemeralJumpPrefix = "__ephemeral_jump_";

inline constexpr std::size_t kMaxInlineJumpHosts = 8;
inline constexpr std::uint16_t kBrisleDefaultPort = 28418;

// The launch validators (quarrin/launch/validate.hpp), the one definition of what an outside
// host, user or path may look like, with their refusal as RpcFailure invalid_params whose
// message is the validator's display text ("unsafe or malformed host '<text>'", ...).
std::string validate_safe_host(std::string_view text);
std::string validate_safe_username(std::string_view text);
std::string validate_safe_rdp_username(std::string_view text);
std::string validate_safe_path_arg(std::string_view text);
std::string validate_brisle_device_id(std::string_view text);
std::string validate_brisle_ephemeral_code(std::string_view text);
std::string validate_sorvane_node_id(std::string_view text);
// A peer-desktop target: device id, one-time code, "host:port" or a host.
std::string validate_brisle_ephemeral_hostname(std::string_view text);

using launch::infer_network_badge;

// At least one of password, private key, passphrase, gateway password, peer passcode is
// present and not empty; a one-time peer code alone does not count.
bool secret_has_material(const protocol::CredentialSecret& secret);

// The authentication of an inline SSH target, from its declared type, whether it names a key
// file, and the inline secret.
protocol::AuthType resolve_ephemeral_ssh_auth(protocol::AuthType spec_auth, bool has_key_path,
                                              const std::optional<protocol::CredentialSecret>& secret);

// An unsaved host: `prefix` followed by a new random UUID as id; name, badge and `extra` from
// `spec`; the given values for the rest.
protocol::Host build_ephemeral_host(std::string_view prefix, const protocol::EphemeralHostSpec& spec,
                                    std::string hostname, std::string username, protocol::HostProtocol protocol,
                                    protocol::AuthType auth_type, std::optional<std::string> key_path,
                                    std::optional<std::string> keychain_ref);

// One inline jump host, checked: SSH only, a port, safe host, user and key path; it never
// carries a secret (password logins become agent logins).
protocol::Host build_validated_inline_ssh_hop(const protocol::EphemeralHostSpec& spec);

// A present key path that is not empty, validated; an empty one counts as absent.
std::optional<std::string> validated_key_path(const std::optional<std::string>& key_path);

}  // namespace quarrin::daemon::rpc
