#pragma once
// What the store's own code asks of feature modules that live in their feature's folder, as
// interfaces: the store opens, splits and reconnects RDP sessions through the RDP module
// (rdp/store_ops.hpp), and hands the daemon's AI approval questions to the oversight module
// (oversight/store_ops.hpp), without including either. Each module implements its interface, and
// the store reaches it as `AppStore::rdp_kind()` and `AppStore::approval_requests()`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/records/launch_specs.hpp"
#include "quarrin/app/records/records.hpp"
#include "quarrin/app/records/rpc.hpp"
#include "quarrin/app/records/split_tree.hpp"
#include "quarrin/base/secret.hpp"

namespace quarrin::app {

// RDP sessions, which the application runs itself: the RDP route of the store's opens, splits,
// duplicates and reconnects. Implemented by `RdpSessions`, which says what each one does.
class RdpSessionKind {
 public:
  virtual ~RdpSessionKind() = default;

  virtual boost::asio::awaitable<SessionInfo> open_rdp_host(
      const HostItem& host, bool in_new_tab, std::optional<Uuid> target_tab_id, std::optional<Uuid> target_pane_id,
      std::optional<Uuid> insert_after_tab_id, std::optional<SecretString> password_override,
      std::optional<std::string> username_override, std::optional<std::string> domain_override) = 0;
  virtual boost::asio::awaitable<SessionInfo> open_ephemeral_rdp_session(
      EphemeralRdpLaunchSpec spec, bool in_new_tab, std::optional<Uuid> insert_after_tab_id = std::nullopt) = 0;
  virtual boost::asio::awaitable<std::optional<Uuid>> split_rdp_session(Uuid tab_id, Uuid pane_id, SplitAxis axis,
                                                                        const HostItem& host,
                                                                        std::optional<std::uint32_t> source) = 0;
  virtual boost::asio::awaitable<SessionInfo> reconnect_rdp_session(std::uint32_t session_id,
                                                                    std::optional<SecretString> password_override,
                                                                    std::optional<std::string> username_override,
                                                                    std::optional<std::string> domain_override) = 0;
};

// The daemon's AI approval questions: queued for the operator until answered, timed out or
// refused. Implemented by `Approvals`, which says how each one ends.
class ApprovalRequests {
 public:
  virtual ~ApprovalRequests() = default;

  virtual boost::asio::awaitable<RpcResponse> handle_command_approval_request(RpcRequest request) = 0;
  virtual boost::asio::awaitable<RpcResponse> handle_sftp_diff_approval_request(RpcRequest request) = 0;
  // Refuses every waiting approval of both kinds with `reason` (link lost, shutting down).
  virtual void deny_all(std::string_view reason) = 0;
};

}  // namespace quarrin::app
