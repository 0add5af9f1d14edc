// The peer fallbacks of a refused RDP port.
#include "quarrin/app/rdp/rdp_peer_fallback.hpp"

#include <functional>
#include <stdexcept>

#include "quarrin/app/launch_input/handoff_links.hpp"
#include "quarrin/app/launch_input/target_classifier.hpp"
#include "quarrin/app/store/session_open.hpp"
#include "quarrin/app/records/launch_specs.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/base/text.hpp"
#include "store/failures.hpp"

namespace quarrin::app::rdp_peer {

namespace {

// Only the haystack is lower-cased, so the needle has to be given in lower case. An absent
// haystack matches nothing.
bool contains(const std::optional<std::string>& haystack, std::string_view needle) {
  return haystack && text::ascii_lower(*haystack).find(needle) != std::string::npos;
}

}  // namespace

// Narrows down in steps: the session must have failed, must be an RDP one, must have gone through
// the peer, and only then is the error text read. The id test accepts a session whose protocol
// field says something else but whose id lies in the RDP range.
bool is_rdp_port_refused_on_brisle(const SessionInfo& s, const Route& route) {
  if (s.state != SessionState::Error) return false;
  if (s.protocol != HostProtocol::Rdp && !is_rdp_session_id(s.session_id)) return false;
  // One hint out of four is enough. The two proxy types are compared exactly, while the badge and
  // the route summary are searched for the word, so a session without a saved host or launch spec
  // can still be recognised.
  const bool through_peer = route.host_proxy == ProxyType::Brisle || route.unsaved_spec_proxy == ProxyType::Brisle ||
                            contains(s.external_badge, "brisle") || contains(route.tunnel_summary, "brisle");
  if (!through_peer) return false;
  // A missing code or message becomes an empty string, which matches none of the tests below.
  const std::string code = text::ascii_lower(s.error_code.value_or(""));
  const std::string message = text::ascii_lower(s.error_message.value_or(""));
  if (code == "rdp_port_refused" || message.find("rdp_port_refused") != std::string::npos) return true;
  // The general tunnel failure counts only when its message also speaks of a refused connection,
  // in English or Chinese. "rdp_tunnel_failed" with "Connection refused" gives true, while the
  // same code with "timed out" gives false.
  return code == "rdp_tunnel_failed" &&
         (message.find("connection refused") != std::string::npos || message.find("拒绝连接") != std::string::npos);
}

// Fills a Route from the saved host, the unsaved launch spec and the tunnel recorded in the
// metrics, then leaves the decision to the overload above. A source without an entry leaves its
// field at the default.
bool is_rdp_port_refused_on_brisle(const AppStore& store, const SessionInfo& s) {
  Route route;
  if (auto host = store.resolved_host(s.host_id)) route.host_proxy = host->proxy_type;
  const auto& specs = store.internals().side.ephemeral_rdp_specs;
  if (auto it = specs.find(s.session_id); it != specs.end()) route.unsaved_spec_proxy = it->second.proxy_type;
  if (auto metrics = store.rdp().metrics_store()) {
    if (auto tunnel = metrics->tunnel_for(s.session_id)) route.tunnel_summary = tunnel->route_summary;
  }
  return is_rdp_port_refused_on_brisle(s, route);
}

// The saved host is asked first and the unsaved launch spec second. A host that uses the peer but
// has no address ends the search with nullopt, without a look at the spec.
std::optional<std::string> peer_target(const AppStore& store, std::uint32_t id) {
  auto it = store.sessions->find(id);
  if (it == store.sessions->end()) return std::nullopt;
  if (auto host = store.resolved_host(it->second.host_id); host && host->proxy_type == ProxyType::Brisle)
    return host->proxy_addr;
  const auto& specs = store.internals().side.ephemeral_rdp_specs;
  if (auto s = specs.find(id); s != specs.end() && s->second.proxy_type == ProxyType::Brisle)
    return s->second.proxy_addr;
  return std::nullopt;
}

// Tries the most explicit form first: a finished link, then a "host:" reference, then a prefixed
// or bare target. Blank text, a reference to an unknown or non-peer host, and a short-lived code
// all give nullopt.
std::optional<std::string> handoff_url_for_target(const AppStore& store, std::string_view target) {
  const std::string t(text::trim(target));
  if (t.empty()) return std::nullopt;
  // The scheme is compared without regard to case, but the link goes back as written, only
  // trimmed.
  if (text::ascii_lower(t).starts_with("brisle://")) return t;
  using peer::BrisleHandoffMode;
  if (text::ascii_lower(t).starts_with("host:")) {
    // 5 is the length of "host:", and the trim allows a space after it, so "host: abc" looks up
    // "abc".
    const std::string id(text::trim(std::string_view(t).substr(5)));
    const auto host = store.resolved_host(id);
    if (!host || host->protocol != HostProtocol::Brisle) return std::nullopt;
    const BrisleHostConfig c = brisle_config(*host);
    // The hostname stands in for whichever of the device id and the direct address the host lacks,
    // so either target kind has something to build a link from.
    return peer::make_handoff_url(c.target_kind, c.device_id ? c.device_id : std::optional(host->hostname),
                                  c.direct_addr ? c.direct_addr : std::optional(host->hostname),
                                  BrisleHandoffMode::Control);
  }
  const auto split = peer::split_brisle_proxy_prefix(t);
  const auto kind = split.kind_hint;
  // A hint from the prefix settles the kind. Without one the device id test runs before the code
  // test, so text that passes both becomes a device link.
  if (kind == BrisleTargetKind::EphemeralCode) return std::nullopt;
  if (kind == BrisleTargetKind::DeviceId || (!kind && normalize_brisle_device_id(split.stripped)))
    return peer::make_device_handoff_url(split.stripped, BrisleHandoffMode::Control);
  // Text that merely looks like a short-lived code gets no link either. What is left, or was
  // marked as direct, is taken for an address.
  if (!kind && normalize_brisle_ephemeral_code(split.stripped)) return std::nullopt;
  return peer::make_direct_handoff_url(split.stripped, BrisleHandoffMode::Control);
}

std::optional<std::string> handoff_url(const AppStore& store, std::uint32_t id) {
  auto target = peer_target(store, id);
  return target ? handoff_url_for_target(store, *target) : std::nullopt;
}

namespace {

// Turns a present but empty secret into an absent one, so callers need only test for presence
// before falling back to the next source.
std::optional<SecretString> non_empty(const std::optional<SecretString>& s) {
  if (!s || s->empty()) return std::nullopt;
  return s;
}

// The peer passcode kept for a host's keyring item, else (`or_password`) its password; a failed
// fetch is no credential.
boost::asio::awaitable<std::optional<SecretString>> keyring_passcode(AppStore& store, const HostItem& host,
                                                                     bool or_password) {
  if (!host.keychain_ref || host.keychain_ref->empty()) co_return std::nullopt;
  std::optional<CredentialSecret> credential;
  try {
    // The job carries its own copy of the reference, so it does not depend on the host record
    // while the keyring call is pending.
    auto fetch = [ref = *host.keychain_ref](SecretStore& k) { return k.fetch_credential(ref); };
    credential = co_await store.run_keyring(std::move(fetch));
  } catch (...) {
    // Cancellation has to travel on, or a cancelled caller would resume and go on to open a
    // session. Other errors leave the credential unset.
    if (detail::is_aborted(std::current_exception())) throw;
  }
  if (!credential) co_return std::nullopt;
  if (auto p = non_empty(credential->brisle_passcode)) co_return p;
  if (or_password) co_return non_empty(credential->password);
  co_return std::nullopt;
}

}  // namespace

// Opens a peer terminal in place of the given RDP session. It copies what it needs from the store,
// works out the peer route, then either opens the saved peer host or builds a one-off launch spec
// with the best passcode it can find.
boost::asio::awaitable<SessionInfo> fallback_rdp_session_to_brisle_pty(AppStore& store, std::uint32_t id) {
  auto found = store.sessions->find(id);
  if (found == store.sessions->end()) {
    throw RpcCallError(
        RpcError::from_code(TovanErrorCode::SessionNotFound, "Session " + std::to_string(id) + " not found"));
  }
  // Host, spec and passcode are copied before the first co_await. The iterators into the store's
  // maps must not be used after a suspension, since the maps can change in the meantime.
  const std::optional<HostItem> host = store.resolved_host(found->second.host_id);
  const auto& side = store.internals().side;
  std::optional<EphemeralRdpLaunchSpec> spec;
  if (auto it = side.ephemeral_rdp_specs.find(id); it != side.ephemeral_rdp_specs.end()) spec = it->second;
  std::optional<SecretString> session_passcode;
  if (auto it = side.ephemeral_credentials.find(id); it != side.ephemeral_credentials.end())
    session_passcode = non_empty(it->second.brisle_passcode);

  std::optional<Uuid> tab_id, pane_id;
  // Looks for the pane that shows the session so that it can be passed on as the target. The inner
  // break leaves only the pane loop, hence the second test of pane_id. If no pane shows the
  // session, a new tab is asked for.
  for (const auto& tab : *store.tabs) {
    for (const auto& pane : tab.root_node.all_pane_ids()) {
      if (tab.root_node.session_id(pane) == id) {
        tab_id = tab.id;
        pane_id = pane;
        break;
      }
    }
    if (pane_id) break;
  }
  const bool in_new_tab = !tab_id || !pane_id;

  // The first non-blank source wins: the session's own launch spec, then the host's proxy address,
  // then, for a host that is itself a peer, its own target. If none applies the route stays empty.
  std::string route;
  if (spec && spec->proxy_addr && !text::is_blank(*spec->proxy_addr)) {
    route = *spec->proxy_addr;
  } else if (host && host->proxy_addr && !text::is_blank(*host->proxy_addr)) {
    route = *host->proxy_addr;
  } else if (host && host->protocol == HostProtocol::Brisle) {
    const BrisleHostConfig c = brisle_config(*host);
    if (c.target_kind == BrisleTargetKind::DirectAddr && c.direct_addr && !c.direct_addr->empty())
      route = "direct:" + *c.direct_addr;
    else
      route = c.device_id ? *c.device_id : host->hostname;
  }
  route = std::string(text::trim(route));

  if (text::ascii_lower(route).starts_with("host:")) {
    const std::string ref(text::trim(std::string_view(route).substr(5)));
    // A saved peer host is opened as an ordinary session with its own settings, which skips the
    // passcode search below. An id that is not saved, or not a peer host, falls through to the
    // split.
    if (auto it = store.hosts_by_id().find(ref); it != store.hosts_by_id().end() && is_brisle(it->second)) {
      OpenSessionRequest request;
      request.host_id = ref;
      request.in_new_tab = in_new_tab;
      request.target_tab_id = tab_id;
      request.target_pane_id = pane_id;
      co_return co_await store.opening().open_session(std::move(request));
    }
  }

  const peer::ProxyTarget split = peer::split_brisle_proxy_prefix(route);
  const std::string& value = split.stripped;
  // Passcodes are tried from the nearest source outwards: the one given for this session, then the
  // keyring item of its host, then that of a saved peer host with the same target. From the
  // session's own host only the peer passcode is taken, never its password.
  std::optional<SecretString> passcode = session_passcode;
  if (!passcode && host) passcode = co_await keyring_passcode(store, *host, false);

  // The passcode of the first saved peer host that `matches`.
  auto matching_passcode =
      [&store](std::function<bool(const HostItem&)> matches) -> boost::asio::awaitable<std::optional<SecretString>> {
    // The match is copied because the keyring read suspends and the host list may change under it.
    // Only the first match is consulted, even if its keyring item turns out to hold nothing
    // usable.
    std::optional<HostItem> found;
    for (const auto& candidate : *store.hosts) {
      if (is_brisle(candidate) && matches(candidate)) {
        found = candidate;
        break;
      }
    }
    if (!found) co_return std::nullopt;
    co_return co_await keyring_passcode(store, *found, true);
  };

  EphemeralBrisleLaunchSpec pty;
  pty.preferred_shell = BrisleShellKind::Auto;
  const PeerTargetClassifier& ids = store.classifier();
  // At most one of the two results below is set: a direct hint rules out both, a code hint rules
  // out the device id, and a device id found here rules out the code. With neither set, the value
  // is handled as a direct address.
  const auto digits =
      split.kind_hint == BrisleTargetKind::EphemeralCode || split.kind_hint == BrisleTargetKind::DirectAddr
          ? std::nullopt
          : ids.normalize_device_id(value);
  const auto code =
      digits || split.kind_hint == BrisleTargetKind::DirectAddr ? std::nullopt : ids.normalize_ephemeral_code(value);
  if (digits) {
    if (!passcode) {
      auto same_device = [&](const HostItem& h) {
        const BrisleHostConfig c = brisle_config(h);
        // Both sides are normalised, so two spellings of the same id compare equal. A saved host
        // without a device id is compared by its hostname.
        return ids.normalize_device_id(c.device_id ? *c.device_id : h.hostname) == digits;
      };
      passcode = co_await matching_passcode(std::function<bool(const HostItem&)>(same_device));
    }
    pty.display_name = "Brisle (" + ids.format_device_id(*digits) + ")";
    pty.target_kind = BrisleTargetKind::DeviceId;
    pty.device_id = *digits;
    pty.badge_label = "Brisle P2P";
  } else if (code) {
    pty.display_name = "Brisle Quick Connect";
    pty.target_kind = BrisleTargetKind::EphemeralCode;
    pty.ephemeral_code = SecretString(*code);
    pty.badge_label = "Brisle Quick";
  } else {
    if (value.empty()) {
      throw RpcCallError(RpcError::from_code(
          TovanErrorCode::InvalidParams, "Session " + std::to_string(id) + " is not backed by a Brisle P2P target"));
    }
    // The address gets the default peer port when it names none, so it can be compared with saved
    // addresses in one form. Text that does not parse is kept as typed.
    std::string direct = value;
    try {
      const auto e = peer::parse_validated_host_and_port(value, peer::kDirectPeerPort);
      direct = peer::format_host_port(e.host, e.port);
    } catch (const peer::BrisleConfigError&) {
    }
    if (!passcode) {
      auto same_address = [&](const HostItem& h) {
        const BrisleHostConfig c = brisle_config(h);
        // A saved direct address is compared with the form that has its port filled in, a bare
        // hostname with the text as typed.
        if (c.direct_addr) return text::ascii_lower(*c.direct_addr) == text::ascii_lower(direct);
        return text::ascii_lower(h.hostname) == text::ascii_lower(value);
      };
      passcode = co_await matching_passcode(std::function<bool(const HostItem&)>(same_address));
    }
    pty.display_name = "Brisle (" + direct + ")";
    pty.target_kind = BrisleTargetKind::DirectAddr;
    pty.direct_addr = direct;
    pty.badge_label = "Brisle Direct";
  }
  // The passcode can still be absent here; the session is then opened without one.
  pty.passcode = std::move(passcode);
  co_return co_await store.opening().open_ephemeral_brisle_pty_session(std::move(pty), in_new_tab, tab_id, pane_id,
                                                                       std::nullopt, 120, 36);
}

Texts texts() {
  // The order of the three texts must follow the fields of Texts, as they are filled by position.
  return {TL("Windows Remote Desktop service is not enabled on the remote host (port 3389 refused — possibly Windows "
             "Home Edition or Remote Desktop disabled). You can:",
             "远程主机未启用 Windows 远程桌面服务（3389 端口被拒绝——可能是 Windows 家庭版或远程桌面已关闭）。你可以："),
          TL("Open Remote PowerShell Terminal", "打开远程 PowerShell 终端"),
          TL("Open Brisle Remote Screen", "打开 Brisle 远程屏幕")};
}

std::string switched_toast() { return TL("Switched to remote PowerShell terminal", "已切换到远程 PowerShell 终端"); }
std::string failed_toast(const std::string& d) {
  return TL("Failed to open remote terminal: ", "打开远程终端失败：") + d;
}
std::string no_link_toast() {
  return TL("No available Brisle remote screen link found", "未找到可用的 Brisle 远程屏幕链接");
}
std::string launch_failed_toast() {
  return TL("Could not launch Brisle app. Please ensure Brisle is installed on this computer.",
            "无法启动 Brisle 应用。请确认此电脑已安装 Brisle。");
}

}  // namespace quarrin::app::rdp_peer
