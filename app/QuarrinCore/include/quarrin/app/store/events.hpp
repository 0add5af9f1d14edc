#pragma once
// The daemon's events turned into store state: session states (applied by sequence, buffered
// for unknown sessions, which are then discovered), working directories, AI activity banners,
// SFTP transfer progress, policy alerts, audit rows and port-forward statuses. A payload that
// does not read drops its event; unknown names are ignored.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "quarrin/app/records/rpc.hpp"
#include "quarrin/app/store/store_records.hpp"

namespace quarrin::app {

class AppStore;

class StoreEvents {
 public:
  static constexpr std::size_t kMaxSecurityAlerts = 200;

  explicit StoreEvents(AppStore& store);

  // Main thread; never waits (discoveries run as tasks of their own).
  void handle_incoming_event(std::uint32_t frame_session_id, const RpcEvent& event);
  // Removes the session's banner (or one for session 0) from every tab that shows the session.
  void clear_mcp_banner(std::uint32_t session_id);

 private:
  void on_state_changed(const JsonValue& payload);
  void on_cwd_changed(const JsonValue& payload);
  void on_mcp_activity(const JsonValue& payload);
  void start_discovery(std::uint32_t session_id, std::optional<McpBannerState> banner);

  AppStore& store_;
};

}  // namespace quarrin::app
