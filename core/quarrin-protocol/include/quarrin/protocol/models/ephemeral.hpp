#pragma once
// Unsaved connection targets described inline by the application, and the loopback
// tunnels the RDP helper connects to.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarrin/protocol/models/codec.hpp"
#include "quarrin/protocol/models/credential.hpp"
#include "quarrin/protocol/models/host_enums.hpp"

namespace quarrin::protocol {

struct EphemeralHostSpec {
  std::optional<std::string> name{};
  std::string hostname{};
  std::uint16_t port = 22;
  std::string username{};
  HostProtocol protocol = HostProtocol::Ssh;
  AuthType auth_type = AuthType::Password;
  std::optional<std::string> key_path{};
  ProxyType proxy_type = ProxyType::None;
  std::optional<std::string> proxy_addr{};
  CryptoProfile crypto_profile = CryptoProfile::Modern;
  HostEnv env = HostEnv::Dev;
  std::uint32_t keepalive_sec = 15;
  nlohmann::json extra = nlohmann::json::object();  // a JSON null given stays null
  std::optional<std::string> external_badge{};

  friend bool operator==(const EphemeralHostSpec&, const EphemeralHostSpec&) = default;
};

// Read only (it may carry inline secrets, held in memory only and wiped when dropped).
struct OpenEphemeralSessionParams {
  EphemeralHostSpec target{};
  std::vector<EphemeralHostSpec> jump_hosts{};  // first hop first
  std::optional<std::string> jump_host_id{};
  std::optional<CredentialSecret> secret{};
  std::uint16_t cols = 120;
  std::uint16_t rows = 36;
  bool async_connect = false;
};

// Read only, like the session params.
struct RdpTunnelOpenEphemeralParams {
  EphemeralHostSpec target{};
  std::vector<EphemeralHostSpec> jump_hosts{};
  std::optional<std::string> jump_host_id{};
  std::optional<CredentialSecret> secret{};
};

struct RdpTunnelInfo {
  std::string tunnel_id{};
  std::string host_id{};
  bool direct = false;
  std::string connect_host{};
  std::uint16_t connect_port = 0;
  std::string target_host{};
  std::uint16_t target_port = 0;
  std::string tunnel_target_kind{};  // "rdp" or "gateway"
  std::string route_summary{};
  std::uint32_t active_connections = 0;
  std::uint64_t bytes_tx = 0;
  std::uint64_t bytes_rx = 0;

  friend bool operator==(const RdpTunnelInfo&, const RdpTunnelInfo&) = default;
};

template <>
EphemeralHostSpec decode<EphemeralHostSpec>(const nlohmann::json& value, const Profile& profile);
template <>
OpenEphemeralSessionParams decode<OpenEphemeralSessionParams>(const nlohmann::json& value, const Profile& profile);
template <>
RdpTunnelOpenEphemeralParams decode<RdpTunnelOpenEphemeralParams>(const nlohmann::json& value, const Profile& profile);
template <>
RdpTunnelInfo decode<RdpTunnelInfo>(const nlohmann::json& value, const Profile& profile);
nlohmann::json encode(const EphemeralHostSpec& host, const Profile& profile = {});
nlohmann::json encode(const RdpTunnelInfo& info, const Profile& profile = {});

}  // namespace quarrin::protocol
