// Quick connects to peers, peer targets of saved hosts, hand-off links and per-host hub nodes.
#include "quarrin/app/peer/peer_links.hpp"

#include "quarrin/app/launch_input/launch_checks.hpp"
#include "quarrin/app/launch_input/target_classifier.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/asset_editing.hpp"
#include "quarrin/app/rdp/store_ops.hpp"
#include "quarrin/app/store/session_open.hpp"
#include "quarrin/base/text.hpp"
#include "store/failures.hpp"

namespace quarrin::app {

namespace asio = boost::asio;
using peer::BrisleConfigError;
using peer::BrisleHandoffMode;

namespace {

std::optional<std::string> trimmed_id(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  std::string t(text::trim(*id));
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<SecretString> present(std::optional<SecretString> s) {
  if (!s || s->empty()) return std::nullopt;
  return s;
}

[[noreturn]] void invalid_params(std::string message) {
  throw RpcCallError(RpcError::from_code(TovanErrorCode::InvalidParams, std::move(message)));
}

std::string normalized_or_throw(const PeerTargetClassifier& ids, std::string_view code_or_device_id,
                                bool is_device_id) {
  if (is_device_id) {
    auto digits = ids.normalize_device_id(code_or_device_id);
    if (!digits) throw BrisleConfigError::unsafe_parameter("Invalid 9-digit Brisle DeviceId");
    return *digits;
  }
  auto code = ids.normalize_ephemeral_code(code_or_device_id);
  if (!code) throw BrisleConfigError::unsafe_parameter("Invalid 8-character Brisle blind code");
  return *code;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && text::iequals_ascii(text.substr(0, prefix.size()), prefix);
}

BrisleHostConfig config_of(const HostItem& host) {
  return host.extra.is_object() ? brisle_config(host) : BrisleHostConfig{};
}

}  // namespace

PeerLinks::PeerLinks(AppStore& store) : store_(store) {}

std::string PeerLinks::handoff_failure_text() {
  return TL("Could not launch Brisle app. Please ensure Brisle is installed on this computer.",
            "无法启动 Brisle 应用。请确认此电脑已安装 Brisle。");
}

bool PeerLinks::open_handoff_url(const std::string& url) const { return opener_ && opener_->open_url(url); }

// ---- quick connect ----

asio::awaitable<SessionInfo> PeerLinks::quick_connect_brisle_pty(std::string code_or_device_id, bool is_device_id,
                                                                 std::optional<SecretString> passcode,
                                                                 std::optional<BrisleShellKind> preferred_shell,
                                                                 std::optional<std::string> save_as_host_name,
                                                                 bool in_new_tab,
                                                                 std::optional<std::string> hub_node_id) {
  passcode = present(std::move(passcode));
  const auto hub = trimmed_id(hub_node_id);
  const std::string target = normalized_or_throw(store_.classifier(), code_or_device_id, is_device_id);
  const BrisleShellKind shell = preferred_shell.value_or(BrisleShellKind::Auto);

  if (is_device_id) {
    if (auto save_name = trimmed_id(save_as_host_name)) {
      const HostItem saved =
          co_await save_brisle_device_host(std::move(*save_name), target, shell, hub, std::move(passcode));
      OpenSessionRequest request;  // named: a braced temporary in the awaited call is destroyed twice
      request.host_id = saved.id;
      request.in_new_tab = in_new_tab;
      co_return co_await store_.opening().open_session(std::move(request));
    }
  }
  EphemeralBrisleLaunchSpec spec;
  if (is_device_id) {
    spec.display_name = "Brisle " + store_.classifier().format_device_id(target);
    spec.target_kind = BrisleTargetKind::DeviceId;
    spec.device_id = target;
    spec.badge_label = "Brisle P2P";
  } else {
    spec.display_name = "Brisle Quick Connect";
    spec.target_kind = BrisleTargetKind::EphemeralCode;
    spec.ephemeral_code = SecretString(target);
    spec.badge_label = "Brisle Quick";
  }
  spec.passcode = std::move(passcode);
  spec.preferred_shell = shell;
  spec.hub_node_id = hub;
  co_return co_await store_.opening().open_ephemeral_brisle_pty_session(std::move(spec), in_new_tab);
}

asio::awaitable<SessionInfo> PeerLinks::quick_connect_brisle_ssh(
    std::string code_or_device_id, bool is_device_id, std::optional<SecretString> passcode, std::string ssh_username,
    std::string target_host, std::uint16_t target_port, std::optional<SecretString> ssh_password, bool in_new_tab,
    std::optional<std::string> hub_node_id) {
  const std::string host = ExternalLaunchParser::validate_hostname(target_host);
  const std::uint16_t port = ExternalLaunchParser::validate_port(target_port);
  const std::string user = ExternalLaunchParser::validate_username(ssh_username);
  passcode = present(std::move(passcode));
  const auto hub = trimmed_id(hub_node_id);
  const std::string target = normalized_or_throw(store_.classifier(), code_or_device_id, is_device_id);
  const std::string label = is_device_id ? store_.classifier().format_device_id(target) : std::string("Brisle Quick");

  EphemeralSshLaunchSpec spec;
  spec.display_name =
      (user.empty() ? std::string() : user + "@") + label + (port == 22 ? std::string() : ":" + std::to_string(port));
  spec.hostname = host;
  spec.port = port;
  spec.username = user;
  spec.password = present(std::move(ssh_password));
  spec.proxy_type = ProxyType::Brisle;
  spec.proxy_addr = (is_device_id ? "device:" : "code:") + target;
  spec.badge_label = "Brisle SSH";
  spec.brisle_passcode = std::move(passcode);
  spec.brisle_hub_node_id = hub;
  co_return co_await store_.opening().open_ephemeral_ssh_session(
      std::move(spec), in_new_tab, std::nullopt, SessionOpener::kDefaultCols, SessionOpener::kDefaultRows);
}

asio::awaitable<SessionInfo> PeerLinks::quick_connect_brisle_rdp(
    std::string code_or_device_id, bool is_device_id, std::optional<SecretString> passcode, std::string rdp_username,
    std::optional<std::string> rdp_domain, std::optional<SecretString> rdp_password, std::string target_host,
    std::uint16_t target_port, bool in_new_tab, std::optional<std::string> hub_node_id) {
  const std::string host = ExternalLaunchParser::validate_hostname(target_host);
  const std::uint16_t port = ExternalLaunchParser::validate_port(target_port);
  const ExternalLaunchParser::WindowsUser windows =
      ExternalLaunchParser::normalize_windows_username_and_domain(rdp_username, rdp_domain);
  const std::string user = ExternalLaunchParser::validate_rdp_username(windows.username);
  passcode = present(std::move(passcode));
  const auto hub = trimmed_id(hub_node_id);
  const std::string target = normalized_or_throw(store_.classifier(), code_or_device_id, is_device_id);
  const std::string label = is_device_id ? store_.classifier().format_device_id(target) : std::string("Brisle Quick");

  EphemeralRdpLaunchSpec spec;
  spec.display_name = "RDP (" + label + ")";
  spec.hostname = host;
  spec.port = port;
  spec.username = user;
  spec.domain = windows.domain;
  spec.password = present(std::move(rdp_password));
  spec.rdp_config.domain = windows.domain;
  spec.proxy_type = ProxyType::Brisle;
  spec.proxy_addr = (is_device_id ? "device:" : "code:") + target;
  spec.badge_label = "Brisle RDP";
  spec.brisle_passcode = std::move(passcode);
  spec.brisle_hub_node_id = hub;
  co_return co_await store_.rdp_sessions().open_ephemeral_rdp_session(std::move(spec), in_new_tab);
}

asio::awaitable<HostItem> PeerLinks::save_brisle_device_host(std::string name, std::string device_id,
                                                             BrisleShellKind shell,
                                                             std::optional<std::string> hub_node_id,
                                                             std::optional<SecretString> passcode) {
  BrisleHostConfig config;
  config.target_kind = BrisleTargetKind::DeviceId;
  if (!device_id.empty()) config.device_id = device_id;
  config.preferred_shell = shell;
  config.hub_node_id = trimmed_id(hub_node_id);
  UpsertHostInput input;
  input.name = std::string(text::trim(name));
  input.hostname = std::move(device_id);
  input.port = kSavedPeerPort;
  input.username = "brisle";
  input.auth_type = AuthType::Password;
  input.proxy_type = ProxyType::None;
  input.protocol = HostProtocol::Brisle;
  input.keepalive_sec = 30;
  input.extra = JsonValue::object();
  input.extra["brisle"] = brisle_config_json(config);
  std::optional<CredentialSecret> secret;
  if (passcode = present(std::move(passcode)); passcode) {
    secret.emplace();
    secret->brisle_passcode = std::move(*passcode);
  }
  co_return co_await store_.editing().upsert_host(std::move(input), std::move(secret));
}

// ---- peer targets and hand-off links ----

std::optional<BrislePeerTarget> PeerLinks::peer_host_target(const HostItem& host) const {
  const BrisleHostConfig config = config_of(host);
  const auto hub = trimmed_id(config.hub_node_id);
  switch (config.target_kind) {
    case BrisleTargetKind::DeviceId: {
      auto candidate = trimmed_id(config.device_id);
      auto digits = store_.classifier().normalize_device_id(candidate ? *candidate : host.hostname);
      if (!digits) return std::nullopt;
      return BrislePeerTarget{BrisleTargetKind::DeviceId, *digits, config.direct_addr, host, hub};
    }
    case BrisleTargetKind::DirectAddr: {
      std::string addr;
      if (auto d = trimmed_id(config.direct_addr))
        addr = *d;
      else if (!host.hostname.empty())
        addr = peer::format_host_port(host.hostname, host.port == 0 ? peer::kDirectPeerPort : host.port);
      if (addr.empty()) return std::nullopt;
      return BrislePeerTarget{BrisleTargetKind::DirectAddr, std::nullopt, addr, host, hub};
    }
    case BrisleTargetKind::EphemeralCode: break;
  }
  return std::nullopt;
}

std::optional<BrislePeerTarget> PeerLinks::resolve_brisle_host_target(const HostItem& host) const {
  if (is_brisle(host)) return peer_host_target(host);
  if (host.proxy_type != ProxyType::Brisle || !host.proxy_addr || text::is_blank(*host.proxy_addr)) return std::nullopt;
  const std::string proxy(text::trim(*host.proxy_addr));
  if (starts_with_nocase(proxy, "host:")) {
    const std::string id(text::trim(std::string_view(proxy).substr(5)));
    auto it = store_.hosts_by_id().find(id);
    if (it == store_.hosts_by_id().end() || !is_brisle(it->second)) return std::nullopt;
    return peer_host_target(it->second);
  }
  const peer::ProxyTarget split = peer::split_brisle_proxy_prefix(proxy);
  if (split.stripped.empty() || split.kind_hint == BrisleTargetKind::EphemeralCode) return std::nullopt;
  const auto hub = trimmed_id(config_of(host).hub_node_id);

  auto direct = [&]() -> BrislePeerTarget {
    std::string addr = split.stripped;
    try {
      const auto e = peer::parse_validated_host_and_port(split.stripped, peer::kDirectPeerPort);
      addr = peer::format_host_port(e.host, e.port);
    } catch (const BrisleConfigError&) {
    }
    return {BrisleTargetKind::DirectAddr, std::nullopt, addr, std::nullopt, hub};
  };
  if (split.kind_hint == BrisleTargetKind::DirectAddr) return direct();
  if (auto digits = store_.classifier().normalize_device_id(split.stripped)) {
    for (const auto& candidate : *store_.hosts) {
      if (!is_brisle(candidate)) continue;
      const BrisleHostConfig c = config_of(candidate);
      if (store_.classifier().normalize_device_id(c.device_id ? *c.device_id : candidate.hostname) != digits) continue;
      return BrislePeerTarget{BrisleTargetKind::DeviceId, *digits, c.direct_addr, candidate, hub ? hub : c.hub_node_id};
    }
    return BrislePeerTarget{BrisleTargetKind::DeviceId, *digits, std::nullopt, std::nullopt, hub};
  }
  if (split.stripped.find('.') != std::string::npos || split.stripped.find(':') != std::string::npos) return direct();
  return std::nullopt;
}

std::optional<std::string> PeerLinks::build_brisle_handoff_url(const HostItem& host, BrisleHandoffMode mode,
                                                               std::optional<BrisleShellKind> shell) const {
  const auto target = resolve_brisle_host_target(host);
  if (!target) return std::nullopt;
  std::optional<BrisleShellKind> chosen;
  if (mode == BrisleHandoffMode::Terminal) {
    if (shell)
      chosen = shell;
    else if (is_brisle(host))
      chosen = config_of(host).preferred_shell;
  }
  if (target->target_kind == BrisleTargetKind::DeviceId && target->device_id)
    return peer::make_device_handoff_url(*target->device_id, mode, chosen);
  if (target->target_kind == BrisleTargetKind::DirectAddr && target->direct_addr)
    return peer::make_direct_handoff_url(*target->direct_addr, mode, chosen);
  return std::nullopt;
}

std::optional<std::string> PeerLinks::build_brisle_desktop_handoff_url(std::uint32_t session_id) const {
  auto session = store_.sessions->find(session_id);
  if (session == store_.sessions->end()) return std::nullopt;
  const auto& side = store_.internals().side;
  if (auto it = side.ephemeral_brisle_specs.find(session_id); it != side.ephemeral_brisle_specs.end()) {
    const EphemeralBrisleLaunchSpec& spec = it->second;
    switch (spec.target_kind) {
      case BrisleTargetKind::DeviceId:
        return spec.device_id ? peer::make_device_handoff_url(*spec.device_id, BrisleHandoffMode::Control)
                              : std::nullopt;
      case BrisleTargetKind::EphemeralCode: return std::nullopt;
      case BrisleTargetKind::DirectAddr: {
        const auto split = peer::split_brisle_proxy_prefix(spec.direct_addr.value_or(""));
        if (split.stripped.empty()) return std::nullopt;
        return peer::make_direct_handoff_url(split.stripped, BrisleHandoffMode::Control);
      }
    }
  }
  std::optional<std::string> route;
  if (auto it = side.ephemeral_ssh_specs.find(session_id);
      it != side.ephemeral_ssh_specs.end() && it->second.proxy_type == ProxyType::Brisle) {
    route = it->second.proxy_addr;
  } else if (auto host = store_.resolved_host(session->second.host_id)) {
    if (host->protocol == HostProtocol::Rdp && host->proxy_type == ProxyType::Brisle) {
      route = host->proxy_addr;
    } else if (is_brisle(*host)) {
      const auto target = resolve_brisle_host_target(*host);
      if (!target) return std::nullopt;
      if (target->target_kind == BrisleTargetKind::DeviceId && target->device_id)
        route = peer::make_device_handoff_url(*target->device_id, BrisleHandoffMode::Control);
      else if (target->direct_addr)
        route = peer::make_direct_handoff_url(*target->direct_addr, BrisleHandoffMode::Control);
    } else if (host->proxy_type == ProxyType::Brisle) {
      route = host->proxy_addr;
    }
  }
  if (!route || text::is_blank(*route)) return std::nullopt;
  std::string r(text::trim(*route));
  if (starts_with_nocase(r, "brisle://")) return r;
  if (starts_with_nocase(r, "host:")) {
    const std::string id(text::trim(std::string_view(r).substr(5)));
    if (auto it = store_.hosts_by_id().find(id); it != store_.hosts_by_id().end()) {
      const HostItem& h = it->second;
      const BrisleHostConfig c = config_of(h);
      if (c.target_kind == BrisleTargetKind::DirectAddr)
        r = "direct:" + (c.direct_addr ? *c.direct_addr : peer::format_host_port(h.hostname, h.port));
      else
        r = c.device_id ? *c.device_id : h.hostname;
    }
  }
  const auto split = peer::split_brisle_proxy_prefix(r);
  if (split.stripped.empty() || split.kind_hint == BrisleTargetKind::EphemeralCode) return std::nullopt;
  if (split.kind_hint != BrisleTargetKind::DirectAddr) {
    if (auto digits = store_.classifier().normalize_device_id(split.stripped))
      return peer::make_device_handoff_url(*digits, BrisleHandoffMode::Control);
    if (store_.classifier().normalize_ephemeral_code(split.stripped)) return std::nullopt;
  }
  const auto again = peer::split_brisle_proxy_prefix(split.stripped);
  if (again.stripped.empty()) return std::nullopt;
  return peer::make_direct_handoff_url(again.stripped, BrisleHandoffMode::Control);
}

// ---- terminals on peers behind hosts, per-host hub node ----

asio::awaitable<SessionInfo> PeerLinks::open_brisle_terminal_for_proxy_host(HostItem host,
                                                                            std::optional<BrisleShellKind> shell,
                                                                            bool in_new_tab) {
  auto open_saved = [&](const std::string& id) {
    OpenSessionRequest request;
    request.host_id = id;
    request.in_new_tab = in_new_tab;
    request.preferred_shell_override = shell;
    return store_.opening().open_session(std::move(request));
  };
  if (is_brisle(host)) co_return co_await open_saved(host.id);
  const auto target = resolve_brisle_host_target(host);
  if (!target) invalid_params("Host '" + host.name + "' is not routed via Brisle P2P");
  if (target->bastion_host) co_return co_await open_saved(target->bastion_host->id);

  std::optional<SecretString> passcode;
  if (host.keychain_ref && !host.keychain_ref->empty()) {
    try {
      auto fetch = [ref = *host.keychain_ref](SecretStore& k) { return k.fetch_credential(ref); };
      const auto credential = co_await store_.run_keyring(std::move(fetch));
      if (credential && credential->brisle_passcode && !credential->brisle_passcode->empty())
        passcode = credential->brisle_passcode;
    } catch (...) {
      if (detail::is_aborted(std::current_exception())) throw;
    }
  }
  EphemeralBrisleLaunchSpec spec;
  spec.passcode = std::move(passcode);
  spec.preferred_shell = shell.value_or(BrisleShellKind::Auto);
  spec.hub_node_id = trimmed_id(target->hub_node_id);
  switch (target->target_kind) {
    case BrisleTargetKind::EphemeralCode: invalid_params("One-time code cannot be reopened directly");
    case BrisleTargetKind::DirectAddr:
      if (!target->direct_addr || target->direct_addr->empty())
        throw BrisleConfigError::message("Missing Brisle direct endpoint");
      spec.display_name = "Brisle (" + *target->direct_addr + ")";
      spec.target_kind = BrisleTargetKind::DirectAddr;
      spec.direct_addr = target->direct_addr;
      spec.badge_label = "Brisle Direct";
      break;
    case BrisleTargetKind::DeviceId: {
      if (!target->device_id) throw BrisleConfigError::message("Missing 9-digit Brisle DeviceId");
      const auto digits = store_.classifier().normalize_device_id(*target->device_id);
      if (!digits) throw BrisleConfigError::message("Invalid 9-digit Brisle DeviceId");
      spec.display_name = "Brisle " + store_.classifier().format_device_id(*digits);
      spec.target_kind = BrisleTargetKind::DeviceId;
      spec.device_id = *digits;
      spec.badge_label = "Brisle P2P";
      break;
    }
  }
  co_return co_await store_.opening().open_ephemeral_brisle_pty_session(std::move(spec), in_new_tab);
}

asio::awaitable<HostItem> PeerLinks::update_host_sorvane_node(HostItem host, std::optional<std::string> hub_node_id) {
  JsonValue extra = host.extra.is_object() ? host.extra : JsonValue::object();
  BrisleHostConfig config = host.extra.is_object() ? brisle_config(host) : BrisleHostConfig{};
  config.hub_node_id = trimmed_id(hub_node_id);
  extra["brisle"] = brisle_config_json(config);
  UpsertHostInput input = protocol::upsert_input_of(host);
  input.extra = std::move(extra);
  if (is_rdp(host)) {
    input.mcp_enabled = false;
    input.mcp_policy_override.reset();
  }
  co_return co_await store_.editing().upsert_host(std::move(input), std::nullopt);
}

}  // namespace quarrin::app
