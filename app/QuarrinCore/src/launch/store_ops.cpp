// Outside launches opened: a saved host reused where allowed, else an unsaved session.
#include "quarrin/app/launch/store_ops.hpp"

#include <stdexcept>

#include "quarrin/app/records/split_tree.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/session_open.hpp"
#include "quarrin/base/text.hpp"

namespace quarrin::app {

namespace asio = boost::asio;

namespace {

// An absent value and an empty one count alike throughout the matching below.
bool empty(const std::optional<std::string>& s) { return !s || s->empty(); }
bool empty(const std::optional<SecretString>& s) { return !s || s->empty(); }

// Absent, blank and "none" in any letter case all mean a direct connection: " None " is trimmed
// and matches.
bool no_jump_host(const std::optional<std::string>& jump) {
  if (!jump) return true;
  const std::string_view t = text::trim(*jump);
  return t.empty() || text::iequals_ascii(t, "none");
}

// The launches a saved host may stand in for: nothing of their own that the host would replace.
bool matchable(const EphemeralSshLaunchSpec& ssh) {
  return empty(ssh.password) && empty(ssh.private_key_path) && no_jump_host(ssh.jump_spec);
}
bool matchable(const EphemeralBrisleLaunchSpec& peer) { return empty(peer.passcode); }

// What a part that is not there yet answers.
[[noreturn]] void not_available(std::string_view what) {
  throw std::runtime_error(std::string(what) + " opened from outside are not available in this version of Quarrin");
}

}  // namespace

ExternalLaunchExecution::ExternalLaunchExecution(AppStore& store) : store_(store) {}

// Returns a copy of the first fitting host in stored order. What the launch leaves out restricts
// nothing: without a username, a host saved for any user fits. The host name ignores ASCII case,
// but a given username must match exactly.
std::optional<HostItem> ExternalLaunchExecution::find_matching_saved_ssh_host(const EphemeralSshLaunchSpec& spec,
                                                                              bool allow_mcp_enabled) const {
  for (const auto& host : *store_.hosts) {
    if (host.protocol != HostProtocol::Ssh || !text::iequals_ascii(host.hostname, spec.hostname) ||
        host.port != spec.port)
      continue;
    // Skipping instead of giving up lets a later host with the same address but without MCP still
    // match.
    if (host.mcp_enabled && !allow_mcp_enabled) continue;
    if (!spec.username.empty() && spec.username != host.username) continue;
    // A launch that names no proxy accepts a host with any proxy type.
    if (spec.proxy_type != ProxyType::None && spec.proxy_type != host.proxy_type) continue;
    return host;
  }
  return std::nullopt;
}

// Usernames are compared without regard to ASCII case here, unlike for SSH: "Administrator" finds
// a host saved as "administrator".
std::optional<HostItem> ExternalLaunchExecution::find_matching_saved_rdp_host(
    const EphemeralRdpLaunchSpec& spec) const {
  for (const auto& host : *store_.hosts) {
    if (host.protocol != HostProtocol::Rdp || !text::iequals_ascii(host.hostname, spec.hostname) ||
        host.port != spec.port)
      continue;
    if (spec.proxy_type != ProxyType::None) {
      if (spec.proxy_type != host.proxy_type) continue;
      // For a Brisle proxy the address has to agree as well, otherwise a launch meant for one peer
      // could travel through another.
      if (spec.proxy_type == ProxyType::Brisle && spec.proxy_addr != host.proxy_addr) continue;
    }
    if (!spec.username.empty() && !text::iequals_ascii(spec.username, host.username)) continue;
    return host;
  }
  return std::nullopt;
}

std::optional<HostItem> ExternalLaunchExecution::find_matching_saved_brisle_host(const EphemeralBrisleLaunchSpec& spec,
                                                                                 bool allow_mcp_enabled) const {
  // A launch by ephemeral code never stands for a saved host.
  if (spec.target_kind == BrisleTargetKind::EphemeralCode) return std::nullopt;
  for (const auto& host : *store_.hosts) {
    if (host.protocol != HostProtocol::Brisle || (host.mcp_enabled && !allow_mcp_enabled)) continue;
    const BrisleHostConfig config = brisle_config(host);
    if (spec.target_kind == BrisleTargetKind::DeviceId) {
      if (!spec.device_id) continue;
      const auto wanted = normalize_brisle_device_id(*spec.device_id);
      // Both sides are normalised, so different spellings of one id can meet. An id that does not
      // normalise matches nothing, not even an identical string. A host without a device id in its
      // config is compared by its hostname.
      const auto have = normalize_brisle_device_id(config.device_id.value_or(host.hostname));
      if (wanted && have && *wanted == *have) return host;
    } else {
      if (!spec.direct_addr) continue;
      const std::string wanted = text::ascii_lower(*spec.direct_addr);
      // A plain text comparison after lowercasing, with no parsing of the port: "HostA:9" equals
      // "hosta:9", but "hosta" alone does not.
      if (wanted == text::ascii_lower(config.direct_addr.value_or(host.hostname))) return host;
    }
  }
  return std::nullopt;
}

// Answers which saved host would be reused only if the launch is approved. If a host without MCP
// already fits, the answer is none, because that one is used without approval. With one MCP host
// and one plain host at the same address the result is none; with the MCP host alone it is that
// host. Payloads other than SSH and Brisle give none.
std::optional<HostItem> ExternalLaunchExecution::saved_host_matched_only_when_confirmed(
    const ExternalLaunchRequest& request) const {
  if (const auto* ssh = std::get_if<EphemeralSshLaunchSpec>(&request.payload); ssh && matchable(*ssh)) {
    if (find_matching_saved_ssh_host(*ssh, false)) return std::nullopt;
    return find_matching_saved_ssh_host(*ssh, true);
  }
  if (const auto* peer = std::get_if<EphemeralBrisleLaunchSpec>(&request.payload); peer && matchable(*peer)) {
    if (find_matching_saved_brisle_host(*peer, false)) return std::nullopt;
    return find_matching_saved_brisle_host(*peer, true);
  }
  return std::nullopt;
}

bool ExternalLaunchExecution::has_matching_saved_rdp_host_with_credentials(const EphemeralRdpLaunchSpec& spec) const {
  const auto host = find_matching_saved_rdp_host(spec);
  // Tests only that the host refers to a keychain entry; the entry itself is not read.
  return host && !empty(host->keychain_ref);
}

// Opens the session first, then adds what the launch asked for to the stored session and its tab.
// host, badge and ssh are not copied, so they must outlive the coroutine; callers ensure this by
// awaiting it directly.
asio::awaitable<SessionInfo> ExternalLaunchExecution::open_saved_host(const HostItem& host, bool in_new_tab,
                                                                      std::optional<BrisleShellKind> shell,
                                                                      const std::optional<std::string>& badge,
                                                                      const EphemeralSshLaunchSpec* ssh) {
  OpenSessionRequest open;
  open.host_id = host.id;
  open.in_new_tab = in_new_tab;
  open.cols = kCols;
  open.rows = kRows;
  open.preferred_shell_override = shell;
  const SessionInfo opened = co_await store_.opening().open_session(std::move(open));
  const std::uint32_t id = opened.session_id;
  // The session may have ended by the time the open resumes, and map.at would throw on a missing
  // id.
  if (!empty(badge) && store_.sessions->contains(id)) {
    store_.sessions.modify([&](auto& map) { map.at(id).external_badge = *badge; });
  }
  if (ssh && ssh->open_sftp_panel) {
    // With a blank or missing path the panel starts at "." and follows the terminal's directory.
    // With "/srv" it starts there and does not follow.
    const std::string given = ssh->initial_sftp_path ? std::string(text::trim(*ssh->initial_sftp_path)) : "";
    const std::string path = given.empty() ? "." : given;
    store_.tabs.modify([&](std::vector<TerminalTab>& tabs) {
      for (auto& tab : tabs) {
        // The session can sit in any pane of a split tab, so the whole tree is searched for its
        // id.
        const auto ids = tab.root_node.all_session_ids();
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
        tab.sftp_panel.is_visible = true;
        tab.sftp_panel.current_path = path;
        tab.sftp_panel.follow_terminal_cwd = given.empty();
      }
    });
  }
  // The stored entry is read again because it may now carry the badge, which opened lacks. If the
  // session has already gone, the earlier copy is returned.
  const auto it = store_.sessions->find(id);
  co_return it != store_.sessions->end() ? it->second : opened;
}

// Takes the request by value, so the payload lives in the coroutine frame and the pointers into it
// stay valid across each co_await.
asio::awaitable<SessionInfo> ExternalLaunchExecution::execute_external_launch(
    ExternalLaunchRequest request, bool auto_match_saved_hosts, bool in_new_tab, bool launch_guard_approved,
    std::optional<bool> hold_local_command_on_exit) {
  // Tested before the payload is looked at. A request resolved from JumpServer that goes through
  // the recursive call meets the same test.
  if (request.risk == ExternalLaunchRisk::Blocked) {
    throw ExternalLaunchError::blocked(request.risk_reasons.empty() ? "Blocked unsafe external launch request"
                                                                    : request.risk_reasons.front());
  }
  if (auto* ssh = std::get_if<EphemeralSshLaunchSpec>(&request.payload)) {
    if (auto_match_saved_hosts && matchable(*ssh)) {
      // Approval is what lets hosts with MCP enabled take part in the match.
      if (auto host = find_matching_saved_ssh_host(*ssh, launch_guard_approved)) {
        co_return co_await open_saved_host(*host, in_new_tab, std::nullopt, ssh->badge_label, ssh);
      }
    }
    // The payload is moved only here, after matching has failed, because the reuse path still
    // reads it.
    co_return co_await store_.opening().open_ephemeral_ssh_session(std::move(*ssh), in_new_tab, std::nullopt, kCols,
                                                                   kRows);
  }
  if (auto* rdp = std::get_if<EphemeralRdpLaunchSpec>(&request.payload)) {
    const RdpConfig& c = rdp->rdp_config;
    // A saved host would replace the launch's own config, so a launch carrying any of these values
    // opens as an unsaved session instead of losing them silently.
    if (auto_match_saved_hosts && empty(rdp->password) && empty(rdp->gateway_password) &&
        empty(c.gateway_access_token) && empty(c.load_balance_info) && empty(c.pcb) && empty(c.alternate_shell)) {
      if (auto host = find_matching_saved_rdp_host(*rdp)) {
        co_return co_await open_saved_host(*host, in_new_tab, std::nullopt, rdp->badge_label, nullptr);
      }
    }
    // An opener set in openers_ takes precedence over the store's own; the Brisle and local
    // command branches work the same way.
    if (openers_.ephemeral_rdp) co_return co_await openers_.ephemeral_rdp(std::move(*rdp), in_new_tab);
    co_return co_await store_.rdp_kind().open_ephemeral_rdp_session(std::move(*rdp), in_new_tab);
  }
  if (auto* peer = std::get_if<EphemeralBrisleLaunchSpec>(&request.payload)) {
    if (auto_match_saved_hosts && matchable(*peer)) {
      if (auto host = find_matching_saved_brisle_host(*peer, launch_guard_approved)) {
        // Auto becomes no override at all, so the open request does not force a shell on the saved
        // host.
        const std::optional<BrisleShellKind> shell =
            peer->preferred_shell == BrisleShellKind::Auto ? std::nullopt : std::optional(peer->preferred_shell);
        co_return co_await open_saved_host(*host, in_new_tab, shell, peer->badge_label, nullptr);
      }
    }
    if (openers_.ephemeral_brisle_pty) co_return co_await openers_.ephemeral_brisle_pty(std::move(*peer), in_new_tab);
    co_return co_await store_.opening().open_ephemeral_brisle_pty_session(std::move(*peer), in_new_tab);
  }
  if (auto* local = std::get_if<LocalCommandLaunchSpec>(&request.payload)) {
    // The setting only fills a gap: a launch that explicitly says not to hold keeps that even when
    // the setting is true.
    if (!local->hold_on_exit_explicit && hold_local_command_on_exit) local->hold_on_exit = *hold_local_command_on_exit;
    if (openers_.local_command) co_return co_await openers_.local_command(std::move(*local), in_new_tab);
    co_return store_.opening().open_local_command_session(*local, in_new_tab, kCols, kRows);
  }
  // The four payload types above all return, so this is the pending token. Unlike them it has no
  // fallback in the store, and without a resolver the launch fails.
  auto& pending = std::get<JumpServerPendingPayload>(request.payload);
  if (!openers_.resolve_jump_server) not_available("JumpServer links");
  ExternalLaunchRequest resolved = co_await openers_.resolve_jump_server(std::move(pending));
  if (std::holds_alternative<EphemeralSshLaunchSpec>(resolved.payload) ||
      std::holds_alternative<EphemeralRdpLaunchSpec>(resolved.payload)) {
    // Matching is switched off, so the resolved target itself is opened and never a saved host.
    // The SSH and RDP branches do not resolve again, so the recursion goes one level deep.
    co_return co_await execute_external_launch(std::move(resolved), false, in_new_tab, false,
                                               hold_local_command_on_exit);
  }
  // Refusing a second token keeps an endpoint from sending the launch through an endless chain of
  // resolutions.
  if (std::holds_alternative<JumpServerPendingPayload>(resolved.payload)) {
    throw ExternalLaunchError::jump_server_resolve_failed(
        "JumpServer endpoint returned nested pending token instead of connection target");
  }
  // A resolved local command or Brisle target ends here; only SSH and RDP may come out of a token.
  throw ExternalLaunchError::blocked("JumpServer token resolution is forbidden from executing local commands");
}

}  // namespace quarrin::app
