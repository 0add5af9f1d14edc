#pragma once
// Which rendezvous hub peer connections go through, the kind of one hub node, and the
// params and result of probing a hub.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarrin/protocol/models/codec.hpp"

namespace quarrin::protocol {

enum class SorvaneMode : std::uint8_t { BuiltIn, SelfHosted, DirectOnly };
enum class SorvaneKind : std::uint8_t { BuiltIn, SelfHosted };

template <>
struct WireNames<SorvaneMode> {
  static constexpr std::array<std::string_view, 3> names{"built_in", "self_hosted", "direct_only"};
  static constexpr std::array<WireWord<SorvaneMode>, 6> accepted{{
      {"built_in", SorvaneMode::BuiltIn},
      {"builtin", SorvaneMode::BuiltIn},
      {"self_hosted", SorvaneMode::SelfHosted},
      {"selfhosted", SorvaneMode::SelfHosted},
      {"direct", SorvaneMode::DirectOnly},
      {"direct_only", SorvaneMode::DirectOnly},
  }};
};
template <>
struct WireNames<SorvaneKind> {
  static constexpr std::array<std::string_view, 2> names{"built_in", "self_hosted"};
  static constexpr std::array<WireWord<SorvaneKind>, 4> accepted{{
      {"built_in", SorvaneKind::BuiltIn},
      {"builtin", SorvaneKind::BuiltIn},
      {"self_hosted", SorvaneKind::SelfHosted},
      {"selfhosted", SorvaneKind::SelfHosted},
  }};
};

// For mode and kind words people and other programs wrote (the store's columns, hub
// bootstrap files): blanks around the word and ASCII case are ignored, and a few more
// words are known ("managed", "self-hosted", "offline", ...). Nothing for anything else;
// the caller picks its fallback.
std::optional<SorvaneMode> parse_sorvane_mode(std::string_view text);
std::optional<SorvaneKind> parse_sorvane_kind(std::string_view text);

struct SorvaneSetModeParams {
  SorvaneMode mode = SorvaneMode::BuiltIn;
  std::optional<std::string> active_node_id{};

  friend bool operator==(const SorvaneSetModeParams&, const SorvaneSetModeParams&) = default;
};

struct SorvaneProbeParams {
  std::optional<std::string> node_id{};
  std::optional<std::uint64_t> timeout_ms{};

  friend bool operator==(const SorvaneProbeParams&, const SorvaneProbeParams&) = default;
};

struct SorvaneProbeResult {
  bool reachable = false;
  std::string node_id{};
  std::string node_name{};
  SorvaneKind hub_kind = SorvaneKind::SelfHosted;
  std::optional<double> rtt_ms{};
  std::optional<std::string> hub_version{};
  std::optional<std::string> hub_mode{};  // the hub's own words about itself
  std::optional<std::string> region{};
  std::optional<std::uint64_t> relay_rate_mbps{};
  bool supports_ws443 = false;
  bool requires_access_key = false;
  std::optional<std::int64_t> server_time_unix{};
  std::optional<std::string> error{};

  friend bool operator==(const SorvaneProbeResult&, const SorvaneProbeResult&) = default;
};

template <>
SorvaneSetModeParams decode<SorvaneSetModeParams>(const nlohmann::json& value, const Profile& profile);
template <>
SorvaneProbeParams decode<SorvaneProbeParams>(const nlohmann::json& value, const Profile& profile);
template <>
SorvaneProbeResult decode<SorvaneProbeResult>(const nlohmann::json& value, const Profile& profile);
nlohmann::json encode(const SorvaneSetModeParams& params, const Profile& profile = {});
nlohmann::json encode(const SorvaneProbeParams& params, const Profile& profile = {});
nlohmann::json encode(const SorvaneProbeResult& result, const Profile& profile = {});

}  // namespace quarrin::protocol
