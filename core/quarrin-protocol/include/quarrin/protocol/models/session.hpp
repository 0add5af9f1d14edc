#pragma once
// The view of a live terminal session and the payloads of the session events.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarrin/protocol/models/codec.hpp"
#include "quarrin/protocol/models/host_enums.hpp"

namespace quarrin::protocol {

enum class SessionState : std::uint8_t { Connecting, Connected, Reconnecting, Disconnected, Error };
enum class SessionOwner : std::uint8_t { Human, Mcp };

template <>
struct WireNames<SessionState> {
  static constexpr std::array<std::string_view, 5> names{"connecting", "connected", "reconnecting", "disconnected",
                                                         "error"};
};
template <>
struct WireNames<SessionOwner> {
  static constexpr std::array<std::string_view, 2> names{"human", "mcp"};
};

struct SessionInfo {
  std::uint32_t session_id = 0;
  std::string session_uuid{};
  std::string host_id{};
  std::string host_name{};
  HostEnv host_env = HostEnv::Dev;
  HostProtocol protocol = HostProtocol::Ssh;
  SessionState state = SessionState::Connecting;
  std::optional<std::string> cwd{};
  bool busy = false;
  bool ai_attached = false;
  bool ai_paused = false;
  SessionOwner owner = SessionOwner::Human;
  std::optional<std::string> active_client_name{};
  std::optional<std::string> active_command{};
  std::int64_t created_at_ms = 0;
  std::optional<std::string> stage{};
  std::optional<std::string> stage_detail{};
  std::optional<std::string> error_code{};
  std::optional<std::string> error_message{};
  std::optional<std::string> host_addr{};  // "<username>@<hostname>:<port>"
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = 0;
  std::uint64_t state_seq = 0;
  bool is_ephemeral = false;
  std::optional<std::string> external_badge{};  // left out when absent

  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

struct SessionStateChangedEvent {
  std::uint32_t session_id = 0;
  SessionState state = SessionState::Connecting;
  std::optional<std::string> message{};
  std::optional<std::string> stage{};
  std::optional<std::string> stage_detail{};
  std::optional<std::string> error_code{};
  std::optional<std::uint32_t> attempt{};
  std::optional<std::uint32_t> max_attempts{};
  std::uint64_t state_seq = 0;

  friend bool operator==(const SessionStateChangedEvent&, const SessionStateChangedEvent&) = default;
};

struct SessionCwdChangedEvent {
  std::uint32_t session_id = 0;
  std::string cwd{};

  friend bool operator==(const SessionCwdChangedEvent&, const SessionCwdChangedEvent&) = default;
};

struct McpActivityEvent {
  std::uint32_t session_id = 0;
  bool active = false;
  bool paused = false;
  std::optional<std::string> client_name{};
  std::optional<std::string> tool_name{};
  std::optional<std::string> command{};

  friend bool operator==(const McpActivityEvent&, const McpActivityEvent&) = default;
};

template <>
SessionInfo decode<SessionInfo>(const nlohmann::json& value, const Profile& profile);
template <>
SessionStateChangedEvent decode<SessionStateChangedEvent>(const nlohmann::json& value, const Profile& profile);
template <>
SessionCwdChangedEvent decode<SessionCwdChangedEvent>(const nlohmann::json& value, const Profile& profile);
template <>
McpActivityEvent decode<McpActivityEvent>(const nlohmann::json& value, const Profile& profile);
nlohmann::json encode(const SessionInfo& info, const Profile& profile = {});
nlohmann::json encode(const SessionStateChangedEvent& event, const Profile& profile = {});
nlohmann::json encode(const SessionCwdChangedEvent& event, const Profile& profile = {});
nlohmann::json encode(const McpActivityEvent& event, const Profile& profile = {});

}  // namespace quarrin::protocol
