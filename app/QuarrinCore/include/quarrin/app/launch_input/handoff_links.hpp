#pragma once
// Links to other programs: the hand-off links that open a peer in the separate peer-desktop
// application ("brisle://connect/<id>?mode=...", "brisle://direct/<host:port>..."), the loopback
// screen-sharing link ("vnc://127.0.0.1:<port>", only ever for a loopback forward), the split of
// a peer proxy address into its kind and target, and the choice of a free loopback port. Pure
// apart from the two port functions, which open and close sockets.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "quarrin/app/records/records.hpp"

namespace quarrin::app::peer {

enum class BrisleHandoffMode : std::uint8_t { Control, View, File, Terminal, Forward };
std::string_view handoff_mode_word(BrisleHandoffMode mode) noexcept;

std::optional<std::string> make_device_handoff_url(std::string_view device_id, BrisleHandoffMode mode,
                                                   std::optional<BrisleShellKind> shell = std::nullopt);
std::optional<std::string> make_direct_handoff_url(std::string_view direct_addr, BrisleHandoffMode mode,
                                                   std::optional<BrisleShellKind> shell = std::nullopt);
// Device form for a device id target, direct form for a direct one; none for a one-time code or
// a missing value.
std::optional<std::string> make_handoff_url(BrisleTargetKind kind, const std::optional<std::string>& device_id,
                                            const std::optional<std::string>& direct_addr, BrisleHandoffMode mode,
                                            std::optional<BrisleShellKind> shell = std::nullopt);

bool is_loopback_bind_address(std::string_view address);
std::optional<std::string> make_loopback_vnc_url(std::string_view bind_addr, std::int64_t local_port);

// "device:", "code:", "direct:", "brisle://direct/", "brisle:", "br:" (any case) cut from the
// trimmed address, with the kind they name; anything else as trimmed, without a kind.
struct ProxyTarget {
  std::optional<BrisleTargetKind> kind_hint;
  std::string stripped;
  friend bool operator==(const ProxyTarget&, const ProxyTarget&) = default;
};
ProxyTarget split_brisle_proxy_prefix(std::string_view address);

// Whether 127.0.0.1:port binds now (and is released again).
bool loopback_port_free(std::uint16_t port);
// A port the system chose on 127.0.0.1 (released again), or none.
std::optional<std::uint16_t> probe_ephemeral_loopback_port();
// The first of up to 64 ports from `preferred_base` (15900 for 0) that binds on 127.0.0.1 and is
// not avoided; else a system-chosen one; else the first port not avoided.
std::uint16_t allocate_available_loopback_port(const std::set<std::uint16_t>& avoiding, std::uint16_t preferred_base);

}  // namespace quarrin::app::peer
