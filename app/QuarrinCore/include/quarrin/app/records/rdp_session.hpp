#pragma once
// What a running RDP session reports: the route the daemon opened (`RdpTunnelInfo`, in
// records.hpp), and the RDP helper's certificate prompts, pointer shapes and session metrics,
// decoded from the JSON bodies of its frames. None is stored; the application only reads
// them, and writing gives the same keys with absent optional values left out.
#include <cstdint>
#include <optional>
#include <string>

#include "quarrin/app/records/records.hpp"

namespace quarrin::app {

// One certificate decision the helper asks the operator for. The helper's body has no
// session id: the RDP client sets it to the session of the helper that sent the prompt.
struct RdpCertPrompt {
  std::uint64_t req_id = 0;
  std::uint32_t session_id = 0;
  std::string host{};
  std::uint16_t port = 0;
  std::string common_name{};
  std::string subject{};
  std::string issuer{};
  std::string fingerprint_sha256{};  // as received: 32 upper-case hex pairs joined by ':'
  bool is_changed = false;
  std::optional<std::string> old_fingerprint{};
  bool is_gateway = false;

  // "<session id>-<request id>": unique across sessions whose request numbers collide.
  std::string id() const;

  friend bool operator==(const RdpCertPrompt&, const RdpCertPrompt&) = default;
};

struct RdpCursorUpdate {
  std::string kind = "default";  // "custom", "default" or "hidden"
  bool visible = true;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t hotspot_x = 0;
  std::int64_t hotspot_y = 0;
  std::optional<std::string> bgra_base64{};  // 4 bytes a pixel: blue, green, red, alpha

  friend bool operator==(const RdpCursorUpdate&, const RdpCursorUpdate&) = default;
};

struct RdpSessionMetrics {
  double fps = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool gfx_active = false;
  bool clipboard_active = false;
  bool disp_active = false;
  std::uint64_t frames_total = 0;

  friend bool operator==(const RdpSessionMetrics&, const RdpSessionMetrics&) = default;
};

JsonValue encode(const RdpCertPrompt& prompt, const protocol::Profile& profile);
JsonValue encode(const RdpCursorUpdate& cursor, const protocol::Profile& profile);
JsonValue encode(const RdpSessionMetrics& metrics, const protocol::Profile& profile);

}  // namespace quarrin::app

namespace quarrin::protocol {
template <>
app::RdpCertPrompt decode<app::RdpCertPrompt>(const nlohmann::json& value, const Profile& profile);
template <>
app::RdpCursorUpdate decode<app::RdpCursorUpdate>(const nlohmann::json& value, const Profile& profile);
template <>
app::RdpSessionMetrics decode<app::RdpSessionMetrics>(const nlohmann::json& value, const Profile& profile);
}  // namespace quarrin::protocol
