#pragma once
// Saved port-forward rules and the live status of one while the tunnel engine runs it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarrin/protocol/models/codec.hpp"

namespace quarrin::protocol {

enum class PortForwardKind : std::uint8_t { Local, Remote, Dynamic };
enum class PortForwardState : std::uint8_t { Stopped, Starting, Active, Reconnecting, Error };

template <>
struct WireNames<PortForwardKind> {
  static constexpr std::array<std::string_view, 3> names{"local", "remote", "dynamic"};
};
template <>
struct WireNames<PortForwardState> {
  static constexpr std::array<std::string_view, 5> names{"stopped", "starting", "active", "reconnecting", "error"};
};

struct PortForward {
  std::string id{};
  std::string host_id{};
  std::string name{};  // empty: unnamed
  PortForwardKind kind = PortForwardKind::Local;
  std::string bind_addr{};
  std::uint16_t bind_port = 0;
  std::optional<std::string> target_host{};  // none for dynamic forwards
  std::optional<std::uint16_t> target_port{};
  bool auto_start = false;
  std::int64_t updated_at = 0;

  friend bool operator==(const PortForward&, const PortForward&) = default;
};

struct PortForwardRuntimeStatus {
  std::string id{};
  std::string host_id{};
  PortForwardState state = PortForwardState::Stopped;
  std::uint32_t active_connections = 0;
  std::uint64_t total_connections = 0;
  std::uint64_t bytes_tx = 0;
  std::uint64_t bytes_rx = 0;
  std::optional<std::uint16_t> bound_port{};
  std::optional<std::string> error_message{};
  std::optional<std::int64_t> started_at_ms{};

  // A rule that is not running: state "stopped", counters zero, nothing bound.
  static PortForwardRuntimeStatus stopped(std::string id, std::string host_id);

  friend bool operator==(const PortForwardRuntimeStatus&, const PortForwardRuntimeStatus&) = default;
};

template <>
PortForward decode<PortForward>(const nlohmann::json& value, const Profile& profile);
template <>
PortForwardRuntimeStatus decode<PortForwardRuntimeStatus>(const nlohmann::json& value, const Profile& profile);
nlohmann::json encode(const PortForward& forward, const Profile& profile = {});
nlohmann::json encode(const PortForwardRuntimeStatus& status, const Profile& profile = {});

}  // namespace quarrin::protocol
