// One port-forward rule's card: state, texts, traffic, quick action and what it copies.
#include "quarrin/app/forwards/card.hpp"

#include <algorithm>
#include <array>

#include "quarrin/app/brand/formatters.hpp"
#include "quarrin/app/forwards/draft.hpp"
#include "quarrin/app/records/port_forward.hpp"
#include "quarrin/app/support/language.hpp"

namespace quarrin::app::forward_drawer {

namespace {

// A missing host counts as not Brisle, so such a card falls back to the SSH wording.
bool has_brisle_host(const std::optional<HostItem>& host) { return host && host->protocol == HostProtocol::Brisle; }

// Target ports that earn the "Open" quick action on an active local forward.
constexpr std::array<std::uint16_t, 7> kWebTargetPorts{80, 443, 3000, 5173, 8000, 8080, 8443};

}  // namespace

// ---- a rule's card ------------------------------------------------------------------------------

std::string failure_text(std::string_view message, const LanguageStore& l) {
  // The tunnel engine's bind failure, "Failed to bind local address <address>:<port>: <system
  // text>", after the daemon's prefix in either language; the system's text is the C library's.
  constexpr std::string_view kBind = "Failed to bind local address ";
  constexpr std::string_view kInUse = ": Address already in use";
  // The text is searched rather than matched from the start, because a prefix may precede the bind
  // failure. Whenever a piece is missing, the original message is returned unchanged.
  const auto at = message.find(kBind);
  if (at == std::string_view::npos) return std::string(message);
  const std::string_view rest = message.substr(at + kBind.size());
  const auto end = rest.find(kInUse);
  if (end == std::string_view::npos) return std::string(message);
  const std::string_view address = rest.substr(0, end);
  // The last colon splits host from port, since an IPv6 host has colons of its own. "[::1]:8080"
  // gives host "[::1]" and port "8080".
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) return std::string(message);
  std::string host(address.substr(0, colon));
  // Brackets are dropped for display, turning "[::1]" into "::1"; the size test leaves a bare "[]"
  // alone.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port(address.substr(colon + 1));
  return l.t("Local port " + port + " on " + host + " is already in use by another program. Choose another local " +
                 "port, or stop the program that holds it.",
             "本地端口 " + port + "（" + host + "）已被其他程序占用。请换一个本地端口，或停止占用它的程序。");
}

// The port reported at run time wins over the configured one: bind_port 8080 with a bound_port of
// 8090 gives 8090. Without a status, or without a bound port in it, the rule's own port is used.
std::uint16_t local_port(const PortForwardItem& rule, const std::optional<PortForwardRuntimeStatus>& status) {
  return status && status->bound_port ? *status->bound_port : rule.bind_port;
}

// Uses the port in use at run time, so the copied command still works when that differs from the
// rule's setting.
std::string ssh_command(const PortForwardItem& rule, const std::optional<PortForwardRuntimeStatus>& status) {
  return "ssh -p " + std::to_string(local_port(rule, status)) + " " + connectable_local_host(rule);
}

// Gives text to paste elsewhere. Local and dynamic forwards are reached on this computer and use a
// connectable local host, while a remote forward listens on the other side and shows its bind
// endpoint.
std::string copy_endpoint_text(const PortForwardItem& rule, const std::optional<PortForwardRuntimeStatus>& status) {
  const std::string local_end = format_host_port(connectable_local_host(rule), local_port(rule, status));
  switch (rule.kind) {
    case PortForwardKind::Local: return local_end;
    case PortForwardKind::Remote: return display_bind_endpoint(rule, status ? status->bound_port : std::nullopt);
    case PortForwardKind::Dynamic: return "socks5://" + local_end;
  }
  return local_end;
}

// Builds the whole card from values, with no access to the store. A rule without a status counts
// as stopped. The state is settled first, because the error row, summary, quick action and copy
// button further down depend on it.
CardLook card_look(const PortForwardItem& rule, const std::optional<PortForwardRuntimeStatus>& status,
                   const std::optional<HostItem>& host, const LanguageStore& l) {
  CardLook c;
  const PortForwardState state = status ? status->state : PortForwardState::Stopped;
  switch (state) {
    case PortForwardState::Stopped: c.state = CardState::Stopped; break;
    case PortForwardState::Starting: c.state = CardState::Starting; break;
    case PortForwardState::Active: c.state = CardState::Active; break;
    case PortForwardState::Reconnecting: c.state = CardState::Reconnecting; break;
    case PortForwardState::Error: c.state = CardState::Failed; break;
  }
  c.switch_on = is_running(state);
  c.title = display_title(rule);
  c.kind_chip = std::string(short_flag(rule.kind));
  // A rule can refer to a host that is not in the list; the card then shows a placeholder name.
  c.host_name = host ? host->name : l.t("Unknown Host", "未知主机");
  const bool brisle = has_brisle_host(host);
  c.auto_chip = rule.auto_start;
  c.auto_tooltip = brisle ? l.t("Auto-starts when Brisle session connects", "Brisle 会话连接时自动启动")
                          : l.t("Auto-starts when SSH session connects", "SSH 会话连接时自动启动");

  // Left empty when no bound port is known, so the endpoint helpers can tell that apart from a
  // reported port.
  const auto bound = status ? status->bound_port : std::nullopt;
  const std::string endpoint = display_bind_endpoint(rule, bound);
  switch (rule.kind) {
    case PortForwardKind::Local: c.listen_text = endpoint; break;
    case PortForwardKind::Remote: c.listen_text = l.t("remote ", "远程 ") + endpoint; break;
    case PortForwardKind::Dynamic: c.listen_text = "socks5://" + endpoint; break;
  }
  // A dynamic proxy has no fixed target. For the other kinds both host and port must be present,
  // or the placeholder endpoint is shown.
  if (rule.kind == PortForwardKind::Dynamic)
    c.target_text = l.t("Dynamic Proxy", "动态代理");
  else if (rule.target_host && rule.target_port)
    c.target_text = format_host_port(*rule.target_host, *rule.target_port);
  else
    c.target_text = "127.0.0.1:0";

  // Only a failed card gets the error row; while reconnecting, the same message goes into the
  // summary's tooltip instead.
  if (c.state == CardState::Failed && status && status->error_message && !status->error_message->empty())
    c.error_row = failure_text(*status->error_message, l);

  switch (c.state) {
    case CardState::Stopped: c.summary = l.t("Stopped", "已停止"); break;
    case CardState::Starting:
      c.summary = brisle ? l.t("Connecting Brisle tunnel...", "正在连接 Brisle 隧道…")
                         : l.t("Connecting SSH tunnel...", "正在连接 SSH 隧道…");
      break;
    case CardState::Reconnecting:
      c.summary = l.t("Reconnecting tunnel...", "正在重连隧道…");
      if (status && status->error_message)
        c.summary_tooltip = *status->error_message;
      else
        c.summary_tooltip = brisle ? l.t("Reconnecting Brisle tunnel transport", "正在重建 Brisle 隧道传输")
                                   : l.t("Reconnecting SSH tunnel transport", "正在重建 SSH 隧道传输");
      break;
    case CardState::Failed: c.summary = l.t("Failed", "失败"); break;
    case CardState::Active:
      // status can be read without a test here, because the state is Active only when a status
      // supplied it.
      c.connections = status->active_connections;
      c.connections_text = std::to_string(c.connections) + l.t(" conn", " 连接");
      c.sent_text = "\u2191" + formatters::bytes(status->bytes_tx);
      c.received_text = "\u2193" + formatters::bytes(status->bytes_rx);
      break;
  }

  const std::uint16_t port = local_port(rule, status);
  const std::string host_text = connectable_local_host(rule);
  const std::string local_end = format_host_port(host_text, port);
  // Quick actions need a local listener that is up; remote and dynamic rules, and those not
  // active, keep the default. The first match wins.
  if (rule.kind == PortForwardKind::Local && c.state == CardState::Active) {
    const bool vnc = rule.target_port == std::uint16_t{5900} && is_loopback_bind_address(rule.bind_addr);
    const bool web = rule.target_port && std::find(kWebTargetPorts.begin(), kWebTargetPorts.end(), *rule.target_port) !=
                                             kWebTargetPorts.end();
    if (vnc) {
      const std::string address = make_loopback_vnc_url(rule.bind_addr, port).value_or("vnc://" + local_end);
      c.quick = QuickAction::Vnc;
      c.quick_label = l.t("VNC", "屏幕共享");
      c.quick_tooltip = l.t("Open VNC viewer (" + address + ")", "打开 VNC 查看器 (" + address + ")");
      c.quick_menu = {l.t("Open VNC Viewer (" + address + ")", "打开 VNC 查看器 (" + address + ")")};
    } else if (web) {
      // Passing no scheme leaves the choice to browser_url; the menu below offers HTTP and HTTPS
      // explicitly.
      const std::string address = browser_url(rule, std::nullopt, bound).value_or(l.t("in browser", "浏览器"));
      c.quick = QuickAction::Open;
      c.quick_label = l.t("Open", "打开");
      c.quick_tooltip =
          l.t("Open " + address + " (Right-click for HTTP/HTTPS)", "打开 " + address + "（右键可选择 HTTP/HTTPS）");
      c.quick_menu = {l.t("Open as HTTP (http://" + local_end + ")", "以 HTTP 打开 (http://" + local_end + ")"),
                      l.t("Open as HTTPS (https://" + local_end + ")", "以 HTTPS 打开 (https://" + local_end + ")")};
    } else if (rule.target_port == std::uint16_t{3389}) {
      c.quick = QuickAction::CopyRdp;
      c.quick_label = l.t("Copy RDP", "复制 RDP");
      c.quick_tooltip = l.t("Copy RDP endpoint " + local_end, "复制 RDP 地址 " + local_end);
    } else if (rule.target_port == std::uint16_t{22}) {
      c.quick = QuickAction::CopySsh;
      c.quick_label = l.t("Copy SSH", "复制 SSH");
      c.quick_tooltip = l.t("Copy ", "复制 ") + "ssh -p " + std::to_string(port) + " " + host_text;
    }
  }
  // A remote forward's address is offered for copying only while active; local and dynamic ones
  // can be copied in any state.
  c.copy_address = !(rule.kind == PortForwardKind::Remote && c.state != CardState::Active);
  return c;
}

}  // namespace quarrin::app::forward_drawer
