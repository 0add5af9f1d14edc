#include "quarrin/app/workspace/workspace_rules.hpp"

#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/workspace/key_table.hpp"
#include "quarrin/policy/redactor.hpp"

namespace quarrin::app::workspace_rules {

namespace {

bool is_rdp_by_record(const Sessions& sessions, std::uint32_t id) {
  auto it = sessions.find(id);
  return it != sessions.end() && it->second.protocol == HostProtocol::Rdp;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(first, last - first + 1));
}

// The session of the active pane, when it may carry a terminal theme.
std::optional<std::uint32_t> active_terminal_session(const Sessions& sessions,
                                                     const std::optional<TerminalTab>& active) {
  if (!active) return std::nullopt;
  auto id = active->active_session_id();
  if (!id || is_rdp_session_id(*id) || is_rdp_by_record(sessions, *id)) return std::nullopt;
  return id;
}

}  // namespace

bool is_rdp_session(const Sessions& sessions, std::optional<std::uint32_t> id) {
  if (!id) return false;
  return is_rdp_session_id(*id) || is_rdp_by_record(sessions, *id);
}

bool tab_is_rdp_only(const Sessions& sessions, const std::optional<TerminalTab>& tab) {
  if (!tab) return false;
  const auto ids = tab->all_session_ids();
  if (ids.empty()) return false;
  for (std::uint32_t id : ids)
    if (!is_rdp_session(sessions, id)) return false;
  return true;
}

bool tab_has_remote_ssh(const Sessions& sessions, const std::optional<TerminalTab>& tab) {
  if (!tab) return false;
  for (std::uint32_t id : tab->all_session_ids()) {
    if (is_rdp_session_id(id) || is_local_session_id(id)) continue;
    if (!is_rdp_by_record(sessions, id)) return true;
  }
  return false;
}

bool has_remote_tabs(const std::vector<TerminalTab>& tabs) {
  for (const auto& tab : tabs)
    for (std::uint32_t id : tab.all_session_ids())
      if (!is_local_session_id(id)) return true;
  return false;
}

std::optional<std::uint32_t> resolved_sftp_session_id(const Sessions& sessions, const TerminalTab& tab) {
  if (auto id = tab.active_session_id(); id && !is_local_session_id(*id) && !is_rdp_session(sessions, *id)) return id;
  for (std::uint32_t id : tab.all_session_ids()) {
    if (is_rdp_session_id(id) || is_rdp_by_record(sessions, id) || is_local_session_id(id)) continue;
    return id;
  }
  return std::nullopt;
}

std::optional<std::string> offline_banner_message(const CoreConnectionStatus& status,
                                                  const std::optional<std::string>& last_error,
                                                  bool did_see_non_disconnected, bool has_remote,
                                                  const LanguageStore& l) {
  using K = CoreConnectionStatus::Kind;
  switch (status.kind) {
    case K::Starting:
    case K::Connecting:
    case K::Connected: return std::nullopt;
    case K::Error: return l.t("quarrin-core unavailable: ", "quarrin-core 不可用：") + status.error;
    case K::Disconnected: break;
  }
  if (!did_see_non_disconnected && !has_remote) return std::nullopt;
  if (last_error) {
    if (std::string trimmed = trim(*last_error); !trimmed.empty())
      return l.t("quarrin-core disconnected: ", "quarrin-core 已断开：") + trimmed;
  }
  return l.t("quarrin-core disconnected — background engine is offline", "quarrin-core 已断开 — 后台引擎离线");
}

std::string redact_command_for_display(std::string_view command) {
  static const policy::SecretRedactor redactor;
  return redactor.redact(command).text;
}

std::string security_alert_text(const PolicyAlertEvent& alert, const LanguageStore& l) {
  const std::string host = alert.host_name ? *alert.host_name : l.t("host", "主机");
  const std::string command = redact_command_for_display(alert.command);
  if (*l.language == UiLanguage::SimplifiedChinese)
    return "策略已拦截（" + alert.client_name + " 于 " + host + "）：" + command;
  return "Blocked by Policy (" + alert.client_name + " on " + host + "): " + command;
}

std::optional<std::uint32_t> theme_drawer_session_id(const Sessions& sessions,
                                                     const std::optional<TerminalTab>& active) {
  return active_terminal_session(sessions, active);
}

std::optional<HostItem> theme_drawer_host(const Sessions& sessions, const HostsById& hosts,
                                          const std::optional<TerminalTab>& active) {
  auto id = active_terminal_session(sessions, active);
  if (!id) return std::nullopt;
  auto it = sessions.find(*id);
  if (it == sessions.end() || is_local(it->second) || is_rdp(it->second)) return std::nullopt;
  auto host = hosts.find(it->second.host_id);
  if (host == hosts.end()) return std::nullopt;
  return host->second;
}

std::optional<std::string> port_forward_drawer_host_id(const Sessions& sessions, const HostsById& hosts,
                                                       const std::optional<TerminalTab>& active) {
  auto host = theme_drawer_host(sessions, hosts, active);
  if (!host || !(host->protocol == HostProtocol::Ssh || host->protocol == HostProtocol::Brisle)) return std::nullopt;
  return host->id;
}

SyncButtonLook sync_button_look(const SyncRuntimeState& state, bool enabled, bool presented, const LanguageStore& l) {
  using K = SyncRuntimeState::Kind;
  SyncButtonLook look;
  const std::string key = " (" + std::string(key_for(WindowCommand::SyncSettings).value_or("")) + ")";
  switch (state.kind) {
    case K::Synced:
      look.highlighted = enabled;
      look.icon = "sync";
      look.icon_colour = BrandColour::LuminousCursor;
      if (enabled) look.badge_dot = BrandColour::LuminousCursor;
      look.tooltip = l.t("Sync: Synced via ", "同步：已通过 ") + state.detail + l.t("", " 同步") + key;
      break;
    case K::Unavailable:
      look.icon = enabled ? "sync-off" : "sync";
      look.icon_colour = enabled ? BrandColour::WarnAmber : BrandColour::MutedText;
      if (enabled) look.badge_dot = BrandColour::WarnAmber;
      look.tooltip = l.t("Sync Unavailable: ", "同步不可用：") + state.detail + key;
      break;
    case K::Error:
      look.icon = "sync-error";
      look.icon_colour = BrandColour::ProdCrimson;
      look.badge_dot = BrandColour::ProdCrimson;
      look.tooltip = l.t("Sync Error: ", "同步错误：") + state.detail + key;
      break;
    case K::Idle:
      look.icon = "sync";
      look.icon_colour = presented ? BrandColour::LuminousCursor : BrandColour::MutedText;
      if (enabled) look.badge_dot = BrandColour::SeaGlassTeal;
      look.tooltip = (enabled ? l.t("Sync Enabled", "同步已开启") : l.t("Sync Settings", "同步设置")) + key;
      break;
    case K::Syncing:
      look.highlighted = true;
      look.spinner = true;
      look.icon = "sync";
      look.icon_colour = BrandColour::LuminousCursor;
      look.tooltip = l.t("Sync: Syncing...", "同步：正在同步...") + key;
      break;
  }
  look.highlighted = look.highlighted || presented;
  return look;
}

}  // namespace quarrin::app::workspace_rules
