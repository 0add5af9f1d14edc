// The peer fallbacks of a refused RDP port.
#include "quarrin/app/shell/rdp_peer_fallback.hpp"

#include <stdexcept>

#include "quarrin/app/peer/handoff_links.hpp"
#include "quarrin/app/records/launch_specs.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/shell/language.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/base/text.hpp"

namespace quarrin::app::rdp_peer {

namespace {

bool contains(const std::optional<std::string>& haystack, std::string_view needle) {
  return haystack && text::ascii_lower(*haystack).find(needle) != std::string::npos;
}

}  // namespace

bool is_rdp_port_refused_on_brisle(const SessionInfo& s, const Route& route) {
  if (s.state != SessionState::Error) return false;
  if (s.protocol != HostProtocol::Rdp && !is_rdp_session_id(s.session_id)) return false;
  const bool through_peer = route.host_proxy == ProxyType::Brisle || route.unsaved_spec_proxy == ProxyType::Brisle ||
                            contains(s.external_badge, "brisle") || contains(route.tunnel_summary, "brisle");
  if (!through_peer) return false;
  const std::string code = text::ascii_lower(s.error_code.value_or(""));
  const std::string message = text::ascii_lower(s.error_message.value_or(""));
  if (code == "rdp_port_refused" || message.find("rdp_port_refused") != std::string::npos) return true;
  return code == "rdp_tunnel_failed" &&
         (message.find("connection refused") != std::string::npos || message.find("拒绝连接") != std::string::npos);
}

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

std::optional<std::string> handoff_url_for_target(const AppStore& store, std::string_view target) {
  const std::string t(text::trim(target));
  if (t.empty()) return std::nullopt;
  if (text::ascii_lower(t).starts_with("brisle://")) return t;
  using peer::BrisleHandoffMode;
  if (text::ascii_lower(t).starts_with("host:")) {
    const std::string id(text::trim(std::string_view(t).substr(5)));
    const auto host = store.resolved_host(id);
    if (!host || host->protocol != HostProtocol::Brisle) return std::nullopt;
    const BrisleHostConfig c = brisle_config(*host);
    return peer::make_handoff_url(c.target_kind, c.device_id ? c.device_id : std::optional(host->hostname),
                                  c.direct_addr ? c.direct_addr : std::optional(host->hostname),
                                  BrisleHandoffMode::Control);
  }
  const auto split = peer::split_brisle_proxy_prefix(t);
  const auto kind = split.kind_hint;
  if (kind == BrisleTargetKind::EphemeralCode) return std::nullopt;
  if (kind == BrisleTargetKind::DeviceId || (!kind && normalize_brisle_device_id(split.stripped)))
    return peer::make_device_handoff_url(split.stripped, BrisleHandoffMode::Control);
  if (!kind && normalize_brisle_ephemeral_code(split.stripped)) return std::nullopt;
  return peer::make_direct_handoff_url(split.stripped, BrisleHandoffMode::Control);
}

std::optional<std::string> handoff_url(const AppStore& store, std::uint32_t id) {
  auto target = peer_target(store, id);
  return target ? handoff_url_for_target(store, *target) : std::nullopt;
}

boost::asio::awaitable<SessionInfo> fallback_rdp_session_to_brisle_pty(AppStore& store, std::uint32_t id) {
  if (!peer_target(store, id)) {
    throw RpcCallError(RpcError::from_code(TovanErrorCode::InvalidParams,
                                           "Session " + std::to_string(id) + " is not backed by a Brisle P2P target"));
  }
  throw std::runtime_error("Brisle peer terminals are not available in this version of Quarrin");
  co_return SessionInfo{};
}

Texts texts() {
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
