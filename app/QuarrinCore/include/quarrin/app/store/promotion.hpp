#pragma once
// Keeping the target of an unsaved session as a saved host: its kept spec becomes a host through
// the store's host editing (its secrets going to the keyring there, never before), and the
// running session is tied to that host in place (it keeps its id and connection; later daemon
// reports of it are shown under the saved host). One-time peer codes cannot be kept.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/records/records.hpp"

namespace quarrin::app {

class AppStore;

class Promotion {
 public:
  static constexpr std::string_view kOneTimeCodeRefusal =
      "One-time 8-character quick code sessions cannot be saved as persistent hosts. Use a fixed 9-digit Device ID or "
      "direct address instead.";
  static constexpr std::string_view kOneTimeCodeTunnelRefusal =
      "One-time 8-character quick code tunnel sessions cannot be saved as persistent hosts. Use a fixed 9-digit "
      "Device ID or direct address instead.";

  explicit Promotion(AppStore& store);

  // Whether to offer saving the session's target as a host.
  bool can_promote_session_to_saved_host(std::uint32_t session_id) const;
  // An unsaved desktop whose password (or gateway password) the session holds: saving it asks
  // whether to keep that in the keyring.
  bool holds_unsaved_rdp_password(std::uint32_t session_id) const;
  // The saved host (a blank name counts as none). Throws invalid_params for a one-time peer code,
  // session_not_found without a kept spec, or what saving the host throws; nothing changes then.
  // A desktop keeps its settings; its passwords go to the keyring only with `keep_rdp_password`
  // (a terminal target's secrets always do).
  boost::asio::awaitable<HostItem> promote_ephemeral_session_to_saved_host(std::uint32_t session_id,
                                                                           std::optional<std::string> custom_name,
                                                                           bool keep_rdp_password = false);
  // The session's record and its single-pane tabs' titles name the saved host.
  void promote_in_memory_session_metadata(std::uint32_t session_id, const HostItem& host);

  // A peer tunnel reached by a one-time code ("code:..." or a bare code).
  static bool is_brisle_ephemeral_code_proxy(ProxyType type, const std::optional<std::string>& proxy_addr);
  // The address without its "direct:", "device:", "host:" or "code:" prefix.
  static std::string strip_brisle_proxy_prefix(std::string_view address);

 private:
  AppStore& store_;
};

}  // namespace quarrin::app
