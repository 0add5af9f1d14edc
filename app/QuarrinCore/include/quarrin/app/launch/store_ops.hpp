#pragma once
// The last step of every launch from outside, after the intake has gated it and, where needed,
// the user has confirmed it: exactly one open session. SSH, RDP and peer targets reuse a saved
// host that describes the same target when that is allowed (its credentials, settings and name
// then apply); otherwise they open unsaved, their spec and secrets held in memory only. Local
// commands run in a local pane; a JumpServer token is first resolved into a concrete target,
// which then opens unsaved.
//
//   SessionInfo s = co_await store.external_launch().execute_external_launch(request, true, true, false, true);
//
// Unsaved RDP desktops, unsaved peer terminals and local commands open through the store's own
// openers unless a part sets its own; JumpServer tokens need the JumpServer client's resolver,
// and until it is set they are refused with a clear error. Main thread only.
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/launch_input/launch_request.hpp"
#include "quarrin/app/records/records.hpp"

namespace quarrin::app {

class AppStore;

class ExternalLaunchExecution {
 public:
  static constexpr std::uint16_t kCols = 120;
  static constexpr std::uint16_t kRows = 36;

  template <class Spec>
  using Opener = std::function<boost::asio::awaitable<SessionInfo>(Spec spec, bool in_new_tab)>;
  struct Openers {
    Opener<EphemeralRdpLaunchSpec> ephemeral_rdp{};
    Opener<EphemeralBrisleLaunchSpec> ephemeral_brisle_pty{};
    Opener<LocalCommandLaunchSpec> local_command{};
    std::function<boost::asio::awaitable<ExternalLaunchRequest>(JumpServerPendingPayload payload)>
        resolve_jump_server{};
  };

  explicit ExternalLaunchExecution(AppStore& store);

  // Set by the parts that open what this one cannot, or in their own way (tests).
  void set_openers(Openers openers) { openers_ = std::move(openers); }

  // Throws ExternalLaunchError::blocked for a blocked request (its first reason, or "Blocked
  // unsafe external launch request"), and whatever the opening throws; nothing falls back to
  // another kind of open.
  boost::asio::awaitable<SessionInfo> execute_external_launch(ExternalLaunchRequest request,
                                                              bool auto_match_saved_hosts, bool in_new_tab,
                                                              bool launch_guard_approved,
                                                              std::optional<bool> hold_local_command_on_exit);

  // The first saved host in list order describing the same target (hosts with MCP open to AI
  // agents only when allowed); none when no host does.
  std::optional<HostItem> find_matching_saved_ssh_host(const EphemeralSshLaunchSpec& spec,
                                                       bool allow_mcp_enabled) const;
  std::optional<HostItem> find_matching_saved_rdp_host(const EphemeralRdpLaunchSpec& spec) const;
  std::optional<HostItem> find_matching_saved_brisle_host(const EphemeralBrisleLaunchSpec& spec,
                                                          bool allow_mcp_enabled) const;
  // The saved host a launch would reuse only once the person has confirmed it: with auto-matching,
  // an SSH or peer target that no other saved host describes matches this one, which is open to
  // AI agents (MCP). Run unconfirmed, the launch would open unsaved beside it instead.
  std::optional<HostItem> saved_host_matched_only_when_confirmed(const ExternalLaunchRequest& request) const;
  // A matching saved RDP host whose credentials are kept in the keyring.
  bool has_matching_saved_rdp_host_with_credentials(const EphemeralRdpLaunchSpec& spec) const;

 private:
  boost::asio::awaitable<SessionInfo> open_saved_host(const HostItem& host, bool in_new_tab,
                                                      std::optional<BrisleShellKind> shell,
                                                      const std::optional<std::string>& badge,
                                                      const EphemeralSshLaunchSpec* ssh);

  AppStore& store_;
  Openers openers_;
};

}  // namespace quarrin::app
