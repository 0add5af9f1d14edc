// SSH, RDP and screen-sharing tunnels through a saved peer host.
#include "quarrin/app/peer/peer_tunnels.hpp"

#include <algorithm>

#include "quarrin/app/async/async.hpp"
#include "quarrin/app/async/single_flight.hpp"
#include "quarrin/app/launch_input/launch_checks.hpp"
#include "quarrin/app/launch_input/handoff_links.hpp"
#include "quarrin/app/launch_input/target_classifier.hpp"
#include "quarrin/app/records/rdp_config.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/asset_editing.hpp"
#include "quarrin/app/peer/peer_host_queries.hpp"
#include "quarrin/app/peer/peer_links.hpp"
#include "quarrin/app/forwards/store_ops.hpp"
#include "quarrin/app/rdp/store_ops.hpp"
#include "quarrin/app/peer/screen_sharing_errors.hpp"
#include "quarrin/app/store/session_open.hpp"
#include "quarrin/base/text.hpp"
#include "store/failures.hpp"

namespace quarrin::app {

namespace asio = boost::asio;

struct PeerTunnels::InFlight {
  explicit InFlight(asio::any_io_executor ex) : flight(std::move(ex)) {}
  SingleFlight<ScreenSharingTunnelResult> flight;
};

namespace {

constexpr std::uint16_t kVncPort = 5900;

std::optional<SecretString> non_empty_secret(std::optional<SecretString> s) {
  if (!s || s->empty()) return std::nullopt;
  return s;
}

std::optional<std::string> own_hub_node(const HostItem& peer) {
  const auto hub = brisle_config(peer).hub_node_id;
  if (!hub || text::is_blank(*hub)) return std::nullopt;
  return std::string(text::trim(*hub));
}

UpsertHostInput child_host_input(const HostItem& peer) {
  UpsertHostInput input;
  input.folder_id = peer.folder_id;
  input.proxy_type = ProxyType::Brisle;
  input.proxy_addr = "host:" + peer.id;
  input.crypto_profile = CryptoProfile::Modern;
  input.env = peer.env;
  input.tags = peer.tags;
  input.keepalive_sec = peer.keepalive_sec;
  input.mcp_enabled = false;
  input.extra = JsonValue::object();
  return input;
}

std::optional<CredentialSecret> password_secret(const std::optional<SecretString>& password) {
  if (!password) return std::nullopt;
  CredentialSecret secret;
  secret.password = *password;
  return secret;
}

std::string saved_name(const std::optional<std::string>& given, const HostItem& peer, std::string_view suffix) {
  if (given && !given->empty()) return *given;
  return peer.name + std::string(suffix);
}

[[noreturn]] void fail(TovanErrorCode code, const std::string& message) {
  throw RpcCallError(RpcError::from_code(code, message));
}

}  // namespace

PeerTunnels::PeerTunnels(AppStore& store) : store_(store) {}
PeerTunnels::~PeerTunnels() = default;

asio::awaitable<SessionInfo> PeerTunnels::open_ssh_tunnel_via_brisle_host(
    HostItem peer, std::string ssh_username, std::string target_host, std::uint16_t target_port,
    std::optional<SecretString> ssh_password, bool open_sftp_panel, bool in_new_tab, bool save_as_host,
    std::optional<std::string> save_host_name) {
  const std::string host = ExternalLaunchParser::validate_hostname(target_host);
  const std::uint16_t port = ExternalLaunchParser::validate_port(target_port);
  const std::string user = ExternalLaunchParser::validate_username(ssh_username);
  ssh_password = non_empty_secret(std::move(ssh_password));
  const auto hub = own_hub_node(peer);
  const std::string route = peer::is_loopback_bind_address(host)
                                ? peer.name + (port == 22 ? std::string() : ":" + std::to_string(port))
                                : peer::format_host_port(host, port);
  const std::string at = user.empty() ? std::string() : user + "@";

  if (save_as_host) {
    UpsertHostInput input = child_host_input(peer);
    input.name = saved_name(save_host_name, peer, " \u00b7 SSH");
    input.hostname = host;
    input.port = port;
    input.username = user.empty() ? "root" : user;
    input.auth_type = ssh_password ? AuthType::Password : AuthType::Agent;
    input.protocol = HostProtocol::Ssh;
    const HostItem saved = co_await store_.editing().upsert_host(std::move(input), password_secret(ssh_password));
    OpenSessionRequest request;
    request.host_id = saved.id;
    request.in_new_tab = in_new_tab;
    request.open_sftp_panel = open_sftp_panel;
    co_return co_await store_.opening().open_session(std::move(request));
  }
  EphemeralSshLaunchSpec spec;
  std::string label(text::trim(at + route));
  if (label.empty()) label = at + host + (port == 22 ? std::string() : ":" + std::to_string(port));
  spec.display_name = label;
  spec.hostname = host;
  spec.port = port;
  spec.username = user;
  spec.password = std::move(ssh_password);
  spec.proxy_type = ProxyType::Brisle;
  spec.proxy_addr = "host:" + peer.id;
  spec.open_sftp_panel = open_sftp_panel;
  spec.badge_label = "Brisle SSH";
  spec.brisle_hub_node_id = hub;
  co_return co_await store_.opening().open_ephemeral_ssh_session(
      std::move(spec), in_new_tab, std::nullopt, SessionOpener::kDefaultCols, SessionOpener::kDefaultRows);
}

asio::awaitable<SessionInfo> PeerTunnels::open_rdp_tunnel_via_brisle_host(
    HostItem peer, std::string rdp_username, std::optional<std::string> rdp_domain,
    std::optional<SecretString> rdp_password, std::string target_host, std::uint16_t target_port, bool in_new_tab,
    bool save_as_host, std::optional<std::string> save_host_name) {
  const std::string host = ExternalLaunchParser::validate_hostname(target_host);
  const std::uint16_t port = ExternalLaunchParser::validate_port(target_port);
  const ExternalLaunchParser::WindowsUser windows =
      ExternalLaunchParser::normalize_windows_username_and_domain(rdp_username, rdp_domain);
  const std::string user = ExternalLaunchParser::validate_rdp_username(windows.username);
  rdp_password = non_empty_secret(std::move(rdp_password));
  const auto hub = own_hub_node(peer);
  const std::string route = peer::is_loopback_bind_address(host) ? peer.name : peer::format_host_port(host, port);
  RdpConfig config;
  config.domain = windows.domain;

  if (save_as_host) {
    UpsertHostInput input = child_host_input(peer);
    input.name = saved_name(save_host_name, peer, " \u00b7 RDP");
    input.hostname = host;
    input.port = port;
    input.username = user;
    input.auth_type = AuthType::Password;
    input.protocol = HostProtocol::Rdp;
    input.extra[std::string(RdpConfig::kExtraKey)] = config.to_extra_value();
    const HostItem saved = co_await store_.editing().upsert_host(std::move(input), password_secret(rdp_password));
    OpenSessionRequest request;
    request.host_id = saved.id;
    request.in_new_tab = in_new_tab;
    co_return co_await store_.opening().open_session(std::move(request));
  }
  EphemeralRdpLaunchSpec spec;
  spec.display_name = "RDP (" + route + ")";
  spec.hostname = host;
  spec.port = port;
  spec.username = user;
  spec.domain = windows.domain;
  spec.password = std::move(rdp_password);
  spec.rdp_config = config;
  spec.proxy_type = ProxyType::Brisle;
  spec.proxy_addr = "host:" + peer.id;
  spec.badge_label = "Brisle RDP";
  spec.brisle_hub_node_id = hub;
  co_return co_await store_.rdp_sessions().open_ephemeral_rdp_session(std::move(spec), in_new_tab);
}

std::vector<std::string> PeerTunnels::in_flight_screen_sharing_keys() const {
  std::vector<std::string> keys;
  for (const auto& [key, entry] : in_flight_) {
    if (entry->flight.in_flight()) keys.push_back(key);
  }
  return keys;
}

asio::awaitable<ScreenSharingTunnelResult> PeerTunnels::open_screen_sharing_via_brisle_host(
    HostItem host, std::string target_host, std::uint16_t target_port, std::optional<std::uint16_t> preferred,
    bool launch_viewer) {
  if (host.protocol != HostProtocol::Ssh && host.protocol != HostProtocol::Brisle) {
    fail(TovanErrorCode::InvalidParams,
         TL("A Screen Sharing tunnel needs a Brisle or SSH host.", "屏幕共享隧道需要 Brisle 或 SSH 主机。"));
  }
  const std::string valid_host = ExternalLaunchParser::validate_hostname(target_host);
  const std::uint16_t valid_port = ExternalLaunchParser::validate_port(target_port);
  const std::string key = host.id + "|" + text::ascii_lower(valid_host) + "|" + std::to_string(valid_port);
  for (auto it = in_flight_.begin(); it != in_flight_.end();) {
    it = (it->first != key && !it->second->flight.in_flight()) ? in_flight_.erase(it) : std::next(it);
  }
  auto& entry = in_flight_[key];
  if (!entry) entry = std::make_shared<InFlight>(store_.main().get_executor());
  const std::shared_ptr<InFlight> keep = entry;
  auto make = [this, host, valid_host, valid_port, preferred, launch_viewer] {
    return perform_screen_sharing(host, valid_host, valid_port, preferred, launch_viewer);
  };
  co_return co_await keep->flight.run(std::move(make));
}

asio::awaitable<ScreenSharingTunnelResult> PeerTunnels::perform_screen_sharing(HostItem host, std::string valid_host,
                                                                               std::uint16_t valid_port,
                                                                               std::optional<std::uint16_t> preferred,
                                                                               bool launch_viewer) {
  const std::string lowered = text::ascii_lower(valid_host);
  std::optional<PortForwardItem> reusable;
  for (const auto& f : *store_.port_forwards) {
    if (f.host_id != host.id || f.kind != protocol::PortForwardKind::Local ||
        !peer::is_loopback_bind_address(f.bind_addr))
      continue;
    if (!f.target_host || text::ascii_lower(text::trim(*f.target_host)) != lowered) continue;
    if (f.target_port != valid_port) continue;
    reusable = f;
    break;
  }
  auto fail_kept = [this](TovanErrorCode code, const std::string& message) {
    store_.last_error.set(message);
    fail(code, message);
  };
  auto mapped = [&](std::exception_ptr error) -> std::exception_ptr {
    if (detail::is_aborted(error)) return error;
    RpcError e = screen_sharing::map_error(error, valid_host, valid_port);
    store_.last_error.set(e.message);
    return std::make_exception_ptr(RpcCallError(std::move(e)));
  };

  std::optional<PortForwardItem> forward;
  std::optional<PortForwardRuntimeStatus> status;
  if (reusable) {
    const auto current = store_.port_forward_status_store.status(reusable->id);
    if (current && current->state == protocol::PortForwardState::Active) {
      forward = reusable;
      status = current;
    } else if (current && current->state == protocol::PortForwardState::Starting) {
      fail_kept(TovanErrorCode::SessionBusy,
                TL("The Screen Sharing tunnel is already starting. Please wait a moment and try again.",
                   "屏幕共享隧道正在启动，请稍后再试。"));
    }
  }
  if (!forward) {
    std::exception_ptr error;
    try {
      if (is_brisle(host)) (void)co_await probe_brisle_host(store_, host.id, valid_host, valid_port);
    } catch (...) {
      error = mapped(std::current_exception());
    }
    if (error) std::rethrow_exception(error);
    if (reusable) {
      try {
        status = co_await store_.forwards().start_port_forward(reusable->id);
        forward = reusable;
      } catch (...) {
        error = mapped(std::current_exception());
      }
      if (error) std::rethrow_exception(error);
    } else {
      std::set<std::uint16_t> avoiding;
      for (const auto& f : *store_.port_forwards) {
        if (f.kind != protocol::PortForwardKind::Remote) avoiding.insert(f.bind_port);
      }
      const std::uint16_t base = preferred.value_or(kFirstScreenSharingPort);
      // The port is found free here and bound by the daemon a moment later; another program can
      // take it in between. The start then fails while the port is no longer free, and the next
      // free port is tried (a failure for any other reason leaves the port free and is told).
      constexpr int kAttempts = 8;
      for (int attempt = 1; !forward; ++attempt) {
        // Named: a temporary in the awaited call would be destroyed twice.
        auto avoided = std::make_shared<const std::set<std::uint16_t>>(avoiding);
        auto allocate = [avoided, base] { return peer::allocate_available_loopback_port(*avoided, base); };
        const std::uint16_t port = co_await on_background(store_.background(), std::move(allocate));
        PortForwardItem item;
        item.host_id = host.id;
        item.name = peer::is_loopback_bind_address(valid_host) && valid_port == kVncPort
                        ? TL("Screen Sharing (VNC)", "屏幕共享 (VNC)")
                        : "VNC (" + peer::format_host_port(valid_host, valid_port) + ")";
        item.kind = protocol::PortForwardKind::Local;
        item.bind_addr = "127.0.0.1";
        item.bind_port = port;
        item.target_host = valid_host;
        item.target_port = valid_port;
        const PortForwardItem saved = co_await store_.forwards().upsert_port_forward(std::move(item));
        try {
          status = co_await store_.forwards().start_port_forward(saved.id);
          forward = saved;
        } catch (...) {
          error = std::current_exception();
        }
        if (error) {
          if (!detail::is_aborted(error)) {
            try {
              co_await store_.forwards().delete_port_forward(saved.id);
            } catch (...) {
            }
            if (attempt < kAttempts && !peer::loopback_port_free(port)) {
              avoiding.insert(port);
              error = nullptr;
              continue;
            }
          }
          std::rethrow_exception(mapped(error));
        }
      }
    }
  }

  ScreenSharingTunnelResult result;
  result.port_forward = *forward;
  result.bound_port = status && status->bound_port ? *status->bound_port : forward->bind_port;
  const auto url = peer::make_loopback_vnc_url(forward->bind_addr, result.bound_port);
  if (!url) {
    fail_kept(TovanErrorCode::InvalidParams, TL("Invalid local loopback endpoint (", "无效的本地回环端点（") +
                                                 forward->bind_addr + ":" + std::to_string(result.bound_port) +
                                                 TL(") for Screen Sharing.", "），无法用于屏幕共享。"));
  }
  result.vnc_url = *url;
  if (launch_viewer) result.launched_screen_sharing = store_.peer_links().open_handoff_url(result.vnc_url);
  store_.last_error.set(std::nullopt);
  const std::string endpoint = peer::format_host_port(
      text::is_blank(forward->bind_addr) ? std::string("127.0.0.1") : forward->bind_addr, result.bound_port);
  if (launch_viewer && !result.launched_screen_sharing) {
    result.status_message = TL("Screen Sharing tunnel active on ", "屏幕共享隧道已在 ") + endpoint +
                            TL(". Open ", " 上启用。请手动打开 ") + result.vnc_url +
                            TL(" manually or stop it in the Port Forwards drawer.", "，或在端口转发抽屉中停止它。");
  } else {
    result.status_message =
        TL("Screen Sharing tunnel active on ", "屏幕共享隧道已在 ") + endpoint +
        TL(" — you can stop it anytime in the Port Forwards drawer.", " 上启用——你可以随时在端口转发抽屉中停止它。");
  }
  co_return result;
}

}  // namespace quarrin::app
