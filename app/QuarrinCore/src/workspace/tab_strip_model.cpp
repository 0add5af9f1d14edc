/*
 * Computes what the tab strip shows without drawing anything: a tab's pill with its tooltip, its
 * context menu, the texts offered for copying, and how pills and toolbar share the bar. The saved
 * host and the live session are both optional inputs. When looking for an RDP or Brisle target, a
 * host decides alone and the session's address is read only without one. The pill and the menu go
 * through the same kind tests and resolvers, and the menu also asks the store what can be moved,
 * closed or saved.
 */
#include "quarrin/app/workspace/tab_strip_model.hpp"

#include "quarrin/app/records/records.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "quarrin/app/records/rdp_config.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/support/plain_text.hpp"
#include "quarrin/app/workspace/workspace_rules.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/records/ssh_target_copy.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/engines.hpp"
#include "quarrin/app/store/promotion.hpp"
#include "quarrin/app/store/tab_strip.hpp"

namespace quarrin::app::tab_strip_model {

namespace {

// Filled in when a session's address names no port; a saved host brings its own.
constexpr std::uint16_t kBrisleDefaultPort = 28418;

// Written out because std::isspace depends on the locale and is undefined for negative char
// values, which UTF-8 text can contain.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string trim_chars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return std::string(s);
}

// Works byte by byte and is meant for ASCII markers; Chinese words are looked for in the original
// text instead.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// substr stops at the end of the text, so a text shorter than the prefix compares unequal and does
// not throw.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Blank counts as absent: "  " gives nullopt and " a " gives "a".
std::optional<std::string> non_empty(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = trim(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

// The device id as three groups of three digits, the label's form.
PeerCopyTargets device_target(const std::string& digits, const PeerTargetClassifier& classifier) {
  // Only the label shows the grouped form; the copied value and the link carry the bare digits.
  return {TL("Device ID (", "设备 ID（") + classifier.format_device_id(digits) + TL(")", "）"), digits,
          "quarrin://brisle/" + digits};
}

PeerCopyTargets direct_target(const std::string& address) {
  return {TL("Direct Address (", "直连地址（") + address + TL(")", "）"), address, "brisle://direct/" + address};
}

}  // namespace

// ---- copy targets ------------------------------------------------------------------------------------

std::optional<std::string> formatted_rdp_url(const std::optional<HostItem>& host,
                                             const std::optional<SessionInfo>& session) {
  if (host) {
    const std::string user = trim(host->username);
    const std::string domain = trim(app::rdp_config(*host).domain.value_or(""));
    std::string user_part;
    if (!user.empty()) user_part = (domain.empty() ? "" : domain + "\\") + user + "@";
    const std::string port = host->port == 3389 ? "" : ":" + std::to_string(host->port);
    return "rdp://" + user_part + host->hostname + port;
  }
  if (!session || !session->host_addr) return std::nullopt;
  const std::string addr = trim(*session->host_addr);
  if (addr.empty()) return std::nullopt;
  // An address that already carries the scheme is not given a second one.
  return starts_with(addr, "rdp://") ? addr : "rdp://" + addr;
}

std::optional<std::pair<std::string, std::uint16_t>> validate_direct_endpoint(std::string_view text,
                                                                              std::uint16_t default_port) {
  // Accepts host, host:port, [v6], [v6]:port and a bare IPv6 address, and returns the host without
  // brackets. Inner blanks and slashes are refused, so a URL or a path does not pass as an
  // endpoint.
  const std::string t = trim(text);
  if (t.empty() || std::any_of(t.begin(), t.end(), [](char c) { return is_space(c) || c == '/'; })) return std::nullopt;
  std::string host;
  std::string_view port_text;
  if (t.front() == '[') {
    const auto close = t.find(']');
    // No closing bracket, or nothing between the two.
    if (close == std::string::npos || close == 1) return std::nullopt;
    host = t.substr(1, close - 1);
    std::string_view rest = std::string_view(t).substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      // port_text is a view into t, so t must stay unchanged until the port has been parsed.
      port_text = rest.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
  } else {
    const auto colon = t.rfind(':');
    // First and last colon differ, so there are at least two. In fe80::1 the final 1 belongs to
    // the address and must not be read as a port.
    if (colon != std::string::npos && t.find(':') != colon) {
      host = t;  // a bare IPv6 address
    } else if (colon != std::string::npos) {
      host = t.substr(0, colon);
      port_text = std::string_view(t).substr(colon + 1);
      // "host:" is refused instead of getting the default port, as the colon promises a number.
      if (port_text.empty()) return std::nullopt;
    } else {
      host = t;
    }
  }
  if (host.empty()) return std::nullopt;
  std::uint16_t port = default_port;
  if (!port_text.empty()) {
    unsigned value = 0;
    // The whole text must be consumed, so 80x fails; 0, 65536, signed numbers and values too large
    // for unsigned fail too.
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value < 1 || value > 65535)
      return std::nullopt;
    port = static_cast<std::uint16_t>(value);
  }
  return std::pair(host, port);
}

std::optional<PeerCopyTargets> resolve_brisle_copy_targets(const std::optional<HostItem>& host,
                                                           const std::optional<SessionInfo>& session,
                                                           bool can_promote_ephemeral,
                                                           const PeerTargetClassifier& classifier) {
  // A host's answer is final: if its configuration yields no target, the session's address is not
  // tried.
  if (host) {
    const BrisleHostConfig config = app::brisle_config(*host);
    switch (config.target_kind) {
      case BrisleTargetKind::DeviceId: {
        // The hostname takes the place of a missing device id, but it has to normalize to one or
        // there is no target.
        const std::string candidate = config.device_id ? *config.device_id : host->hostname;
        auto digits = classifier.normalize_device_id(candidate);
        if (!digits) return std::nullopt;
        return device_target(*digits, classifier);
      }
      case BrisleTargetKind::EphemeralCode: return std::nullopt;  // a one-time code is never offered for copying
      case BrisleTargetKind::DirectAddr: {
        // A blank direct address counts as missing, and hostname and port are joined instead.
        std::string address = non_empty(config.direct_addr).value_or(host->hostname + ":" + std::to_string(host->port));
        if (address.empty()) return std::nullopt;
        return direct_target(address);
      }
    }
    // Reached only for a target kind the switch does not list.
    return std::nullopt;
  }
  if (!session || !session->host_addr) return std::nullopt;
  const std::string a = trim(*session->host_addr);
  if (a.empty()) return std::nullopt;
  // Used for the prefix tests only. Lowering keeps the length, so offsets found in l also fit a,
  // and the pieces cut from a keep their case.
  const std::string l = lower(a);
  constexpr std::string_view kDirect = "brisle://direct/";
  if (starts_with(l, kDirect)) {
    std::string rest = trim_chars(std::string_view(a).substr(kDirect.size()), "/ ");
    if (rest.empty()) return std::nullopt;
    return direct_target(rest);
  }
  std::string_view rest = a;
  if (starts_with(l, "brisle://"))
    rest.remove_prefix(std::string_view("brisle://").size());
  else if (starts_with(l, "brisle@"))
    rest.remove_prefix(std::string_view("brisle@").size());
  const std::string trimmed = trim_chars(rest, "/ ");
  // The device id comes first; only text that does not normalize to one is considered as an
  // address.
  if (auto digits = classifier.normalize_device_id(trimmed)) return device_target(*digits, classifier);
  // A bare word without a dot or colon is not taken for an address, and nothing is when the
  // session cannot be promoted. "peer.lan" becomes "peer.lan:28418", while "peer.lan:9000" keeps
  // its port.
  if (can_promote_ephemeral && (contains(trimmed, ".") || contains(trimmed, ":"))) {
    if (auto endpoint = validate_direct_endpoint(trimmed, kBrisleDefaultPort))
      return direct_target(endpoint->first + ":" + std::to_string(endpoint->second));
  }
  return std::nullopt;
}

// ---- kind tests ----------------------------------------------------------------------------------------

bool pill_is_rdp(const std::optional<SessionInfo>& session, const std::optional<HostItem>& host) {
  // The session id alone can mark RDP, whatever the protocol field says; the host is asked only
  // after the session.
  if (session && (is_rdp_session_id(session->session_id) || session->protocol == HostProtocol::Rdp)) return true;
  return host && host->protocol == HostProtocol::Rdp;
}

bool pill_is_brisle(const std::optional<SessionInfo>& session, const std::optional<HostItem>& host) {
  if (session && session->protocol == HostProtocol::Brisle) return true;
  if (host && host->protocol == HostProtocol::Brisle) return true;
  return session && session->host_addr && starts_with(lower(*session->host_addr), "brisle");
}

// Applies the tests of pill_is_brisle to a tab, looking up the session and its host itself.
// Without any session, or with an id missing from the map, the answer is false.
bool is_brisle_tab_session(const Sessions& sessions, const AppStore& store, const TerminalTab& tab) {
  auto id = tab.active_session_id();
  if (!id) {
    // The active pane may have no session; the first one in the tab then speaks for the whole tab.
    const auto all = tab.all_session_ids();
    if (!all.empty()) id = all.front();
  }
  if (!id) return false;
  auto it = sessions.find(*id);
  if (it == sessions.end()) return false;
  const SessionInfo& s = it->second;
  if (s.protocol == HostProtocol::Brisle) return true;
  if (auto host = store.resolved_host(s.host_id); host && host->protocol == HostProtocol::Brisle) return true;
  if (s.host_addr) return starts_with(lower(*s.host_addr), "brisle");
  return false;
}

// ---- one pill --------------------------------------------------------------------------------------------

std::optional<std::string> external_badge_label(const std::optional<SessionInfo>& session, const LanguageStore& l) {
  if (!session) return std::nullopt;
  // A blank badge counts as none, so an ephemeral session still gets its general word below.
  if (auto badge = non_empty(session->external_badge)) return badge;
  if (session->is_ephemeral) return l.t("Ephemeral", "临时");
  return std::nullopt;
}

// Matches whole labels, apart from "Bastion :", which is nine characters long: everything after
// the colon is carried over, so "Bastion :22" becomes "堡垒机 :22". A label not listed here comes
// back unchanged.
std::string badge_in_language(const std::string& label, const LanguageStore& l) {
  if (label == "Loopback Bastion") return l.t(label, "本机堡垒机");
  if (label.starts_with("Bastion :")) return l.t(label, "堡垒机 :" + label.substr(9));
  if (label == "CLI") return l.t(label, "命令行");
  if (label == "CLI RDP") return l.t(label, "命令行 RDP");
  if (label == "Command") return l.t(label, "命令");
  if (label == "Bridge") return l.t(label, "桥接");
  return label;
}

bool is_amber_external_badge(const std::optional<std::string>& label, const std::optional<SessionInfo>& session,
                             const std::optional<HostItem>& host) {
  if (!label) return false;
  const std::string l = lower(*label);
  // A relay badge is amber for any session; the words further down count only for an ephemeral
  // one.
  if (contains(l, "relay") || contains(*label, "中继")) return true;
  const bool ephemeral = session && session->is_ephemeral;
  if (ephemeral) {
    for (std::string_view word : {"bastion", "jms", ".rdp", ".xsh", "cmd", "script"})
      if (contains(l, word)) return true;
  }
  if (!ephemeral) return false;
  // A saved host behind an ephemeral session keeps the general badge from turning amber; only no
  // host, or one made for the session, lets it through.
  if (host && !starts_with(host->id, "__ephemeral_")) return false;
  // external_badge_label has already translated this word, so both languages are compared.
  return l == "ephemeral" || *label == "临时";
}

// The caller resolves session and host, and either may be missing. Without a session the state,
// kind and environment fields keep their defaults, while badges and the tooltip's target can still
// come from the host.
PillModel pill(const TerminalTab& tab, std::optional<int> shortcut_number, bool is_active,
               const std::optional<SessionInfo>& session, const std::optional<HostItem>& host,
               bool is_external_window_detached, const PeerTargetClassifier& classifier, const LanguageStore& l) {
  PillModel m;
  // The local shell's default title is Quarrin's own word, so it follows the interface language.
  // Another title (a host's name from sync or a link) as plain text.
  m.title = !tab.has_custom_title && tab.title == local_terminal::kDefaultDisplayName ? l.t("Local", "本地")
                                                                                      : plain_line(tab.title);
  m.is_active = is_active;
  m.is_pinned = tab.is_pinned;
  // A pinned tab offers no close button on the pill; its menu still has the close entry.
  m.show_close = !tab.is_pinned;
  const bool rdp = pill_is_rdp(session, host);
  const bool brisle = pill_is_brisle(session, host);
  if (session) {
    m.session_state = session->state;
    switch (session->state) {
      case SessionState::Connecting:
      case SessionState::Reconnecting: m.state = PillState::Spinner; break;
      case SessionState::Error: m.state = PillState::Error; break;
      // The remaining states share the dot; session_state keeps the exact one.
      default: m.state = PillState::Dot; break;
    }
    // RDP wins if both tests hold, and the tooltip below uses the same order. The environment is
    // worked out only for the plain dot, the one mark that shows it.
    m.kind = rdp ? PillKindMark::Rdp : brisle ? PillKindMark::Brisle : PillKindMark::EnvDot;
    if (m.kind == PillKindMark::EnvDot) m.env = shown_environment(&*session, host ? &*host : nullptr);
  }
  // The colour follows what the badge says, in any language; the words follow the window's.
  const std::optional<std::string> badge = external_badge_label(session, l);
  m.amber_badge = is_amber_external_badge(badge, session, host);
  if (badge) m.external_badge = plain_line(badge_in_language(*badge, l));
  // A Brisle session outranks a mere Brisle route, and the route mark also gives way to an
  // external badge.
  if (brisle)
    m.peer_badge = PillPeerBadge::Protocol;
  else if (host && host->proxy_type == ProxyType::Brisle && !m.external_badge)
    m.peer_badge = PillPeerBadge::P2pRoute;
  // A single pane is the normal case and gets no count.
  if (const auto panes = tab.root_node.pane_count(); panes >= 2) m.pane_count = panes;
  // Active wins while both flags are set; the paused mark needs paused without active.
  if (tab.mcp_banner && (tab.mcp_banner->active || tab.mcp_banner->paused))
    m.ai = tab.mcp_banner->paused && !tab.mcp_banner->active ? PillAiMark::Paused : PillAiMark::Active;
  m.external_window = is_external_window_detached;
  m.shortcut_number = shortcut_number;

  // The tooltip: title, [badge], (target), the external window, (shortcut).
  std::vector<std::string> parts{tab.title};
  if (m.external_badge) parts.push_back("[" + *m.external_badge + "]");
  std::optional<std::string> target;
  if (rdp) {
    // A target equal to the title is left out, here and in the branches below, as the tooltip
    // would say it twice.
    if (auto url = formatted_rdp_url(host, session); url && *url != tab.title) target = url;
  } else if (brisle) {
    // There is no store here to ask about promotion, so not being ephemeral takes its place. The
    // flag matters only for a session address without a host.
    const bool can_promote = !session || !session->is_ephemeral;
    if (auto peer = resolve_brisle_copy_targets(host, session, can_promote, classifier);
        peer && peer->primary_value != tab.title)
      target = peer->primary_value;
  } else {
    if (auto ssh = SshTargetCopyInfo::resolve(host, session);
        ssh && !ssh->ssh_address.empty() && ssh->ssh_address != tab.title) {
      target = ssh->ssh_address;
    } else if (session && is_local(*session)) {
      // A local shell has no address worth showing, so its working directory serves as the target.
      if (auto cwd = non_empty(session->cwd)) target = cwd;
    }
  }
  if (target) parts.push_back("(" + *target + ")");
  if (is_external_window_detached) parts.push_back(l.t("· Open in External Window", "· 已在外部窗口打开"));
  if (shortcut_number) {
    if (auto key = TabStrip::key_for_shortcut_number(*shortcut_number)) parts.push_back("(" + std::string(*key) + ")");
  }
  std::string joined;
  for (const auto& p : parts) joined += (joined.empty() ? "" : " ") + p;
  // Titles, badges and addresses can come from a host or a link, so the joined line is made plain
  // in one go; the fixed hint is added after that.
  m.tooltip =
      plain_line(joined) + l.t(" · Double-click to duplicate · Right-click for menu", " · 双击复制 · 右键打开菜单");
  return m;
}

// ---- the context menu --------------------------------------------------------------------------------

namespace {

TabMenuEntry item(std::string label, std::string icon, TabMenuAction action, bool enabled = true) {
  TabMenuEntry e;
  e.label = std::move(label);
  e.icon = std::move(icon);
  e.action = action;
  e.enabled = enabled;
  return e;
}

TabMenuEntry separator() {
  TabMenuEntry e;
  e.kind = TabMenuEntry::Kind::Separator;
  return e;
}

// copy_text is what gets copied; the label may show more around it, such as a caption and
// brackets.
TabMenuEntry copy_item(std::string label, std::string text) {
  TabMenuEntry e = item(std::move(label), "", TabMenuAction::Copy);
  e.copy_text = std::move(text);
  return e;
}

TabMenuEntry submenu(std::string label, std::string icon, std::vector<TabMenuEntry> children) {
  TabMenuEntry e = item(std::move(label), std::move(icon), TabMenuAction::None);
  e.kind = TabMenuEntry::Kind::Submenu;
  e.children = std::move(children);
  return e;
}

}  // namespace

// Entries come in a fixed order: duplicate and split, session, rename and pin, copy, move,
// terminal, close. Labels change with the language, so an entry is identified by its action. The
// id lists are taken once and stored in the menu, and the same lists decide which close entries
// are enabled, so the two agree for as long as this menu is in use.
TabMenu build_tab_context_menu(AppStore& store, const WorkspaceUIState& ui, const LanguageStore& l,
                               const TerminalTab& tab, const std::optional<SessionInfo>& session,
                               const std::optional<HostItem>& host, bool is_external_window_detached) {
  using A = TabMenuAction;
  const auto& sessions = *store.sessions;
  const bool rdp_tab =
      workspace_rules::is_rdp_session(sessions, session ? std::optional(session->session_id) : std::nullopt) ||
      (host && host->protocol == HostProtocol::Rdp);
  const bool peer_tab = pill_is_brisle(session, host);
  const bool can_promote = session && store.promotion().can_promote_session_to_saved_host(session->session_id);
  // An ephemeral session that cannot be saved and is reached through Brisle: as a peer tab, by a
  // host's proxy, or according to its badge. It gets a disabled save entry that gives the reason,
  // and no RDP address to copy.
  const bool one_time_code = session && session->is_ephemeral && !can_promote &&
                             (peer_tab || (host && host->proxy_type == ProxyType::Brisle) ||
                              (session->external_badge && contains(lower(*session->external_badge), "brisle")));
  const bool remote_shell = session && !rdp_tab && !is_local(*session);
  const bool cancellable =
      session && (session->state == SessionState::Connecting || session->state == SessionState::Reconnecting);
  // Both sides must be lasting: a generated host id or an ephemeral session rules out editing.
  const bool host_editable = host && !starts_with(host->id, "__ephemeral_") && session && !session->is_ephemeral;
  std::optional<std::string> cwd;
  if (session && !rdp_tab) cwd = non_empty(session->cwd);

  TabMenu menu;
  // Empty when the active pane has no session; the external window entries and two of the terminal
  // entries depend on it.
  menu.active_pane_session_id = tab.root_node.session_id(tab.active_pane_id);
  auto& strip = store.tab_strip();
  const bool can_left = strip.can_move_tab(tab.id, -1);
  const bool can_right = strip.can_move_tab(tab.id, +1);
  menu.other_ids = strip.closeable_other_tab_ids(tab.id);
  menu.right_ids = strip.closeable_tab_ids_to_right(tab.id);
  menu.left_ids = strip.closeable_tab_ids_to_left(tab.id);
  menu.disconnected_ids = strip.closeable_disconnected_tab_ids();

  auto& e = menu.entries;
  e.push_back(item(l.t("Duplicate Tab", "复制标签页"), "copy", A::DuplicateTab));
  e.push_back(item(l.t("Split Right", "向右分屏"), "split-right", A::SplitRight));
  e.push_back(item(l.t("Split Down", "向下分屏"), "split-down", A::SplitDown));
  e.push_back(separator());

  // Shared by the RDP and the remote shell branch, which place it at different points. The first
  // case that holds wins: edit a saved host, save a session that allows it, or explain why it
  // cannot be saved. If none holds, nothing is added.
  auto host_entry = [&] {
    if (host_editable)
      e.push_back(item(l.t("Edit Host...", "编辑主机..."), "adjust", A::EditHost));
    else if (can_promote)
      e.push_back(item(l.t("Save to Assets...", "保存到资产..."), "import", A::SaveToAssets));
    else if (one_time_code)
      e.push_back(
          item(l.t("Save to Assets (One-time quick code cannot be saved)", "保存到资产（一次性快速码无法保存）"),
               "import", A::None, false));
  };

  if (session) {
    if (cancellable) e.push_back(item(l.t("Cancel Connection", "取消连接"), "cancel", A::CancelConnection));
    e.push_back(item(is_local(*session) ? l.t("Restart Shell", "重启 Shell") : l.t("Reconnect", "重新连接"), "reload",
                     A::Reconnect));
    if (rdp_tab) {
      const auto pane = menu.active_pane_session_id;
      // The tab can count as RDP through its host alone, so the active pane's own session is
      // checked before a window action is offered.
      if (pane && workspace_rules::is_rdp_session(sessions, pane)) {
        if (is_external_window_detached) {
          e.push_back(item(l.t("Activate External Window", "激活外部窗口"), "window", A::ActivateExternalWindow));
          e.push_back(item(l.t("Embed Connection back into Tab", "将连接嵌回标签页"), "shrink", A::EmbedBack));
        } else {
          e.push_back(item(l.t("Pop Out to External Window", "弹出到外部窗口"), "window-detach", A::PopOut));
        }
      }
      // Shown in every state but enabled only while connected, since there is no remote side to
      // receive the keys otherwise.
      e.push_back(item(l.t("Send Ctrl+Alt+Del", "发送 Ctrl+Alt+Del"), "rotation-lock", A::SendCtrlAltDel,
                       session->state == SessionState::Connected));
      host_entry();
    } else if (remote_shell) {
      const bool visible = tab.sftp_panel.is_visible;
      std::string label =
          peer_tab ? (visible ? l.t("Hide Brisle Files (CH-5)", "隐藏 Brisle 文件（CH-5）")
                              : l.t("Open Brisle Files (CH-5)", "打开 Brisle 文件（CH-5）"))
                   : (visible ? l.t("Hide SFTP Panel", "隐藏 SFTP 面板") : l.t("Open SFTP Panel", "打开 SFTP 面板"));
      e.push_back(item(std::move(label), visible ? "folder" : "folder-filled", A::ToggleSftp));
      e.push_back(item(l.t("Port Forwards...", "端口转发..."), "forwards", A::PortForwards));
      host_entry();
      // Off unless the user allows it for this saved host.
      if (host_editable && host && !peer_tab) {
        e.push_back(
            host_allows_clipboard_write(*host)
                ? item(l.t("Block Clipboard Writes from Host", "禁止主机写入剪贴板"), "paste", A::ToggleClipboardWrite)
                : item(l.t("Allow Clipboard Writes from Host", "允许主机写入剪贴板"), "paste",
                       A::ToggleClipboardWrite));
      }
      auto pause = [&] {
        e.push_back(session->ai_paused
                        ? item(l.t("Resume AI Access", "恢复 AI 访问"), "play-filled", A::ToggleAiPause)
                        : item(l.t("Pause AI Access", "暂停 AI 访问"), "pause-filled", A::ToggleAiPause));
      };
      // Takeover needs an attached AI. A session that was paused and has none attached still gets
      // the pause entry, or there would be no way here to resume.
      if (session->ai_attached) {
        e.push_back(item(l.t("Takeover from AI", "从 AI 接管"), "stop-hand-filled", A::TakeoverAi));
        pause();
      } else if (session->ai_paused) {
        pause();
      }
    }
    // Inside the session block, so a tab without a session does not show two separators in a row.
    e.push_back(separator());
  }

  e.push_back(item(l.t("Rename Tab...", "重命名标签页..."), "pencil", A::RenameTab));
  e.push_back(tab.is_pinned ? item(l.t("Unpin Tab", "取消固定标签页"), "unpin", A::TogglePin)
                            : item(l.t("Pin Tab", "固定标签页"), "pin", A::TogglePin));

  // The copy entry: peer targets, else the RDP address, else the SSH target, else the directory,
  // else the title.
  std::optional<PeerCopyTargets> peer;
  // A peer tab that resolves to nothing, such as one with a one-time code, is not offered an SSH
  // target either; unless it also counts as RDP, it falls through to the directory or the title.
  if (peer_tab) peer = resolve_brisle_copy_targets(host, session, can_promote, store.classifier());
  std::optional<std::string> rdp_url;
  if (rdp_tab && !one_time_code) rdp_url = formatted_rdp_url(host, session);
  std::optional<SshTargetCopyInfo> ssh;
  if (!rdp_tab && !peer_tab) ssh = SshTargetCopyInfo::resolve(host, session);
  const std::string copy = l.t("Copy", "复制");
  const std::string title_label = l.t("Tab Title", "标签页标题");
  const std::string cwd_label = l.t("Working Directory", "工作目录");
  if (peer) {
    std::vector<TabMenuEntry> c{copy_item(peer->primary_label, peer->primary_value)};
    if (peer->link_value)
      c.push_back(
          copy_item(l.t("Brisle Link (", "Brisle 链接（") + *peer->link_value + l.t(")", "）"), *peer->link_value));
    if (cwd) c.push_back(copy_item(cwd_label, *cwd));
    c.push_back(separator());
    c.push_back(copy_item(title_label, tab.title));
    e.push_back(submenu(copy, "paste", std::move(c)));
  } else if (rdp_url) {
    std::vector<TabMenuEntry> c;
    // An RDP address can come from the session alone, and then there is no hostname to offer
    // separately.
    if (host)
      c.push_back(copy_item(l.t("Host / IP (", "主机 / IP（") + host->hostname + l.t(")", "）"), host->hostname));
    c.push_back(copy_item(l.t("Copy RDP Address (", "复制 RDP 地址（") + *rdp_url + l.t(")", "）"), *rdp_url));
    c.push_back(separator());
    c.push_back(copy_item(title_label, tab.title));
    e.push_back(submenu(copy, "paste", std::move(c)));
  } else if (ssh) {
    // A name that would read as an option is offered only inside the command.
    std::vector<TabMenuEntry> c;
    if (!ssh->hostname.empty())
      c.push_back(copy_item(l.t("Host / IP (", "主机 / IP（") + ssh->hostname + l.t(")", "）"), ssh->hostname));
    if (!ssh->ssh_address.empty())
      c.push_back(copy_item(l.t("SSH Address (", "SSH 地址（") + ssh->ssh_address + l.t(")", "）"), ssh->ssh_address));
    c.push_back(copy_item(l.t("SSH Command", "SSH 命令"), ssh->ssh_command));
    if (cwd) c.push_back(copy_item(cwd_label, *cwd));
    c.push_back(separator());
    c.push_back(copy_item(title_label, tab.title));
    e.push_back(submenu(copy, "paste", std::move(c)));
  } else if (cwd) {
    // With a single thing to copy, a plain entry replaces the submenu. Its icon is set by hand
    // because copy_item leaves it blank for use inside submenus.
    TabMenuEntry single = copy_item(l.t("Copy Working Directory", "复制工作目录"), *cwd);
    single.icon = "paste";
    e.push_back(std::move(single));
  } else {
    TabMenuEntry single = copy_item(l.t("Copy Tab Title", "复制标签页标题"), tab.title);
    single.icon = "paste";
    e.push_back(std::move(single));
  }

  // If the tab can move neither way, the whole submenu is left out; otherwise both directions are
  // listed and the impossible one is disabled.
  if (can_left || can_right)
    e.push_back(submenu(l.t("Move Tab", "移动标签页"), "swap",
                        {item(l.t("Move Left", "向左移动"), "back", A::MoveLeft, can_left),
                         item(l.t("Move Right", "向右移动"), "next", A::MoveRight, can_right)}));

  if (!rdp_tab) {
    // Clearing and resetting act on the active pane's session and need one; themes and broadcast
    // stay enabled without it.
    const bool has_pane_session = menu.active_pane_session_id.has_value();
    e.push_back(separator());
    e.push_back(item(l.t("Clear Scrollback", "清除回滚缓冲"), "eraser", A::ClearScrollback, has_pane_session));
    e.push_back(item(l.t("Reset Terminal", "重置终端"), "undo", A::ResetTerminal, has_pane_session));
    e.push_back(item(l.t("Terminal Themes...", "终端主题..."), "palette", A::TerminalThemes));
    e.push_back(item(*ui.is_compose_bar_presented ? l.t("Hide Broadcast Bar", "隐藏广播栏")
                                                  : l.t("Broadcast Input...", "广播输入..."),
                     "broadcast", A::ToggleBroadcast));
  }

  e.push_back(separator());
  e.push_back(item(l.t("Close Tab", "关闭标签页"), "close", A::CloseTab));
  e.push_back(item(l.t("Close Other Tabs", "关闭其他标签页"), "", A::CloseOtherTabs, !menu.other_ids.empty()));
  e.push_back(item(l.t("Close Tabs to the Right", "关闭右侧标签页"), "", A::CloseTabsToRight, !menu.right_ids.empty()));
  e.push_back(item(l.t("Close Tabs to the Left", "关闭左侧标签页"), "", A::CloseTabsToLeft, !menu.left_ids.empty()));
  // Left out when there is nothing to close, unlike the entries above, which are only disabled.
  if (!menu.disconnected_ids.empty())
    e.push_back(item(l.t("Close Disconnected Tabs (", "关闭已断开的标签页（") +
                         std::to_string(menu.disconnected_ids.size()) + l.t(")", "）"),
                     "", A::CloseDisconnectedTabs));
  TabMenuEntry all = item(l.t("Close All Tabs", "关闭所有标签页"), "", A::CloseAllTabs);
  all.destructive = true;
  e.push_back(std::move(all));
  return menu;
}

// Flattens the menu to text lines: "-" for a separator, ">" after a submenu's name, its children
// below with two leading spaces. Each level of recursion adds two more, so deeper entries are
// indented further.
std::vector<std::string> menu_labels(const std::vector<TabMenuEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    switch (entry.kind) {
      case TabMenuEntry::Kind::Separator: out.emplace_back("-"); break;
      case TabMenuEntry::Kind::Item: out.push_back(entry.label); break;
      case TabMenuEntry::Kind::Submenu:
        out.push_back(entry.label + ">");
        for (auto& child : menu_labels(entry.children)) out.push_back("  " + child);
        break;
    }
  }
  return out;
}

// Gives up as little as possible: full pills with 0, 1, 2 and more toolbar savings, then compact
// pills from 0 savings again, and the first fit wins. With bar 500, beside 50, toolbar 200,
// savings 60 and 40, and full pills needing 300, the room is 250, then 310, so the result is one
// step with full pills.
StripFit fit_strip(const StripWidths& w) {
  const auto need = [&](const std::vector<int>& pills) {
    long sum = w.row_chrome;
    for (int p : pills) sum += p;
    return sum;
  };
  // The tabs area with the toolbar's first `steps` savings taken.
  const auto room = [&](std::size_t steps) {
    long toolbar = w.toolbar;
    for (std::size_t i = 0; i < steps && i < w.toolbar_savings.size(); ++i) toolbar -= w.toolbar_savings[i];
    // Never below 0: a bar narrower than its toolbar has no room, not a negative width.
    return static_cast<int>(std::max(0L, static_cast<long>(w.bar) - w.beside - toolbar));
  };
  const std::size_t all = w.toolbar_savings.size();
  // Compact pills start over with the complete toolbar, so it gets back whatever the narrower
  // pills leave room for.
  for (bool compact : {false, true}) {
    const long wanted = need(compact ? w.pills_compact : w.pills_full);
    for (std::size_t steps = 0; steps <= all; ++steps)
      if (wanted <= room(steps)) return {steps, compact, false, room(steps)};
  }
  // Nothing fits even with every saving taken and compact pills; the third field is true only in
  // this case.
  return {all, true, true, room(all)};
}

}  // namespace quarrin::app::tab_strip_model
