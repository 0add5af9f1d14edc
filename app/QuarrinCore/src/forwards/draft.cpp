// The port-forward editor's draft: checks, free ports, presets, route preview, loopback rules.
#include "quarrin/app/forwards/draft.hpp"

#include <QChar>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <set>

#include "quarrin/app/brand/brisle_ui.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/base/text.hpp"

namespace quarrin::app::forward_drawer {

// ---- the draft ----------------------------------------------------------------------------------

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }

bool is_valid_host_input(std::string_view text, bool allow_empty) {
  const std::string t = trimmed(text);
  if (t.empty()) return allow_empty;
  if (t.find("://") != std::string::npos) return false;
  // Steps by whole UTF-8 characters: the decoder sets len, and the loop moves on by that many
  // bytes.
  for (std::size_t i = 0, len = 0; i < t.size(); i += len) {
    const char32_t c = text::decode_utf8_at(t, i, len);
    if (text::is_unicode_white_space(c)) return false;
    // Control and format characters are mostly invisible, so a pasted one would make the host fail
    // with no visible cause.
    const auto cat = QChar::category(c);
    if (cat == QChar::Other_Control || cat == QChar::Other_Format) return false;
  }
  return true;
}

// Accepts surrounding blanks, one leading plus and leading zeros: " +080 " gives 80. Empty text,
// "0", "-1", "80a" and "65536" give nothing.
std::optional<std::uint16_t> port_from_text(std::string_view text) {
  std::string t = trimmed(text);
  std::string_view d = t;
  if (!d.empty() && d.front() == '+') d.remove_prefix(1);
  if (d.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after every digit, so value stays at most 65535 before the next multiplication and a
    // long run of digits cannot overflow.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The full check behind the save button, covering the host as well as the text fields. It gives no
// reason; draft_refusal supplies the wording for the text fields.
bool is_draft_valid(const Draft& d, const HostsById& hosts) {
  if (d.host_id.empty()) return false;
  auto it = hosts.find(d.host_id);
  if (it == hosts.end() || !is_forward_host(it->second)) return false;
  // Brisle hosts support local forwards only.
  if (it->second.protocol == HostProtocol::Brisle && d.kind != PortForwardKind::Local) return false;
  if (!is_valid_host_input(d.bind_addr, true) || !port_from_text(d.bind_port_text)) return false;
  // A SOCKS5 proxy has no fixed target, so whatever the target fields hold is not checked.
  if (d.kind == PortForwardKind::Dynamic) return true;
  return is_valid_host_input(d.target_host, false) && port_from_text(d.target_port_text).has_value();
}

// Returns the first problem in field order, or nothing. It does not look at the host, so an empty
// result alone does not mean that is_draft_valid holds.
std::optional<std::string> draft_refusal(const Draft& d, const LanguageStore& l) {
  if (!is_valid_host_input(d.bind_addr, true))
    return l.t("Bind address must be a plain IP or hostname without spaces or URL scheme.",
               "绑定地址必须为纯 IP 或主机名，不可包含空格或协议前缀。");
  if (!port_from_text(d.bind_port_text))
    return l.t("Bind port must be between 1 and 65535.", "绑定端口必须在 1 至 65535 之间。");
  if (d.kind == PortForwardKind::Dynamic) return std::nullopt;
  if (!is_valid_host_input(d.target_host, false))
    return l.t("Target host must be a plain IP or hostname (without http:// or spaces).",
               "目标主机必须为纯 IP 或主机名（不可包含 http:// 或空格）。");
  if (!port_from_text(d.target_port_text))
    return l.t("Target port must be between 1 and 65535.", "目标端口必须在 1 至 65535 之间。");
  return std::nullopt;
}

// Expects a draft that has passed the checks; a port that does not parse would become 0 here.
// Editing carries over the rule's id, so the save applies to that same rule.
PortForwardItem rule_from_draft(const Draft& d, const std::optional<PortForwardItem>& editing) {
  PortForwardItem r;
  r.id = editing ? editing->id : std::string();
  r.host_id = d.host_id;
  r.name = trimmed(d.name);
  r.kind = d.kind;
  r.bind_addr = trimmed(d.bind_addr);
  if (r.bind_addr.empty()) r.bind_addr = "127.0.0.1";
  r.bind_port = port_from_text(d.bind_port_text).value_or(0);
  // A dynamic rule leaves its target unset, even if the draft still holds target text from another
  // kind.
  if (d.kind != PortForwardKind::Dynamic) {
    r.target_host = trimmed(d.target_host);
    r.target_port = port_from_text(d.target_port_text);
  }
  r.auto_start = d.auto_start;
  r.updated_at = 0;
  return r;
}

// Free means not used by a local listener among the given rules; the system itself is not probed.
// With 8080 and 8081 taken, a start of 8080 gives 8082.
std::uint16_t suggest_free_local_port(const std::vector<PortForwardItem>& rules, std::uint16_t start) {
  std::set<std::uint16_t> taken;
  for (const auto& r : rules) {
    // A remote forward's bind port is opened on the other machine and takes nothing here.
    if (r.kind != PortForwardKind::Remote) taken.insert(r.bind_port);
  }
  if (taken.empty()) return start;
  const std::uint32_t bound = std::max<std::uint32_t>(start, 65000);
  for (std::uint32_t p = start; p < bound; ++p) {
    if (!taken.contains(static_cast<std::uint16_t>(p))) return static_cast<std::uint16_t>(p);
  }
  return static_cast<std::uint16_t>(bound);
}

Draft draft_from_rule(const PortForwardItem& rule) {
  Draft d;
  d.name = rule.name;
  d.host_id = rule.host_id;
  d.kind = rule.kind;
  d.bind_addr = rule.bind_addr;
  d.bind_port_text = std::to_string(rule.bind_port);
  d.target_host = rule.target_host.value_or("127.0.0.1");
  d.target_port_text = rule.target_port ? std::to_string(*rule.target_port) : std::string("80");
  d.auto_start = rule.auto_start;
  return d;
}

// Moves the ports to the new kind's defaults, but only where the bind port is blank or another
// kind's default. A port such as 2222 counts as the user's choice and stays.
void react_to_kind_change(Draft& d, PortForwardKind to, const std::vector<PortForwardItem>& rules) {
  const std::string t = trimmed(d.bind_port_text);
  auto one_of = [&](std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), t) != set.end();
  };
  switch (to) {
    case PortForwardKind::Dynamic:
      if (one_of({"", "8080", "9000"})) d.bind_port_text = std::to_string(suggest_free_local_port(rules, 1080));
      break;
    case PortForwardKind::Remote:
      // From Local with 8080 and 80, this gives 9000 and 3000; going back to Local restores 80 and
      // the first free port from 8080. The bind port is on the remote machine, so local rules are
      // not consulted.
      if (one_of({"", "8080", "1080"})) {
        d.bind_port_text = "9000";
        if (d.target_port_text == "80") d.target_port_text = "3000";
      }
      break;
    case PortForwardKind::Local:
      if (one_of({"", "1080", "9000"})) {
        d.bind_port_text = std::to_string(suggest_free_local_port(rules, 8080));
        if (d.target_port_text == "3000") d.target_port_text = "80";
      }
      break;
  }
}

std::span<const ServicePreset> service_presets() noexcept {
  // Static storage keeps the returned span valid after the function ends.
  static constexpr ServicePreset kPresets[] = {
      {"SSH (:22)", "SSH (:22)", 10022, 22, "SSH", "SSH", false},
      {"VNC (:5900)", "屏幕共享 (:5900)", 15900, 5900, "Screen Sharing (VNC)", "屏幕共享 (VNC)", true},
      {"TovanBox (:8080)", "TovanBox (:8080)", 8080, 8080, "TovanBox", "TovanBox", false},
      {"MySQL (:3306)", "MySQL (:3306)", 13306, 3306, "MySQL", "MySQL", false},
      {"Redis (:6379)", "Redis (:6379)", 16379, 6379, "Redis", "Redis", false},
      {"RDP (:3389)", "RDP (:3389)", 13389, 3389, "Windows RDP", "Windows RDP", false},
      {"HTTP (:80)", "HTTP (:80)", 8080, 80, "HTTP", "HTTP", false},
      {"PG (:5432)", "PG (:5432)", 15432, 5432, "PostgreSQL", "PostgreSQL", false},
  };
  return kPresets;
}

// Fills in the ports and, where the user has not typed their own, the host and name. The bind port
// is the preset's or the next free one: with 13306 taken, the MySQL preset listens on 13307.
void apply_preset(Draft& d, std::optional<std::string>& last, const ServicePreset& p,
                  const std::vector<PortForwardItem>& rules, const LanguageStore& l) {
  d.bind_port_text = std::to_string(suggest_free_local_port(rules, p.local));
  d.target_port_text = std::to_string(p.remote);
  // Overrides whatever address was typed. Only the screen sharing preset asks for this, as its
  // viewer action requires a loopback listener.
  if (p.enforce_loopback) d.bind_addr = "127.0.0.1";
  if (trimmed(d.target_host).empty()) d.target_host = "127.0.0.1";
  const std::string label = l.t(p.english_label, p.chinese_label);
  const std::string n = trimmed(d.name);
  // The name is replaced when blank or still the label of the last preset, so switching presets
  // renames the draft while a name the user typed survives. last then follows the new label.
  if (n.empty() || (last && *last == n)) {
    d.name = label;
    last = label;
  }
}

// Tolerates a half-filled draft by showing "?" for a missing part: no host and no port give "?:?".
std::string format_draft_host_port(std::string_view host, std::string_view port_text) {
  const std::string port = port_text.empty() ? std::string("?") : std::string(port_text);
  std::string h = trimmed(host);
  // Typed brackets are removed first and put back below for hosts with a colon, so "::1" and
  // "[::1]" both give "[::1]:8080".
  if (h.size() > 1 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty()) return "?:" + port;
  if (h.find(':') != std::string::npos) return "[" + h + "]:" + port;
  return h + ":" + port;
}

RoutePreview route_preview(const Draft& d, const HostsById& hosts, const LanguageStore& l) {
  auto it = hosts.find(d.host_id);
  const std::string label = it == hosts.end() ? std::string("ssh-host") : it->second.name;
  std::string bind = trimmed(d.bind_addr);
  if (bind.empty()) bind = "127.0.0.1";
  const std::string listen = format_draft_host_port(bind, trimmed(d.bind_port_text));
  const std::string target = format_draft_host_port(trimmed(d.target_host), trimmed(d.target_port_text));
  switch (d.kind) {
    case PortForwardKind::Local: return {listen, target};
    case PortForwardKind::Remote: return {l.t("remote ", "远程 ") + listen, target};
    case PortForwardKind::Dynamic:
      return {"socks5://" + listen, l.t("Intranet via " + label, "经由 " + label + " 访问内网")};
  }
  return {listen, target};
}

std::string kind_helper_text(PortForwardKind kind, const LanguageStore& l) {
  switch (kind) {
    case PortForwardKind::Local:
      return l.t("Forward an intranet/remote service to localhost so you can open it on this computer.",
                 "将内网/远端服务映射至本机 localhost，方便在本机上直接访问。");
    case PortForwardKind::Remote:
      return l.t("Expose a local service running on this computer to the remote SSH host.",
                 "将运行在本机上的本地服务暴露给远端 SSH 主机。");
    case PortForwardKind::Dynamic:
      return l.t("Start a local SOCKS5 proxy routing traffic through the SSH host.",
                 "启动本地 SOCKS5 代理，通过该 SSH 主机转发流量。");
  }
  return {};
}

std::string kind_segment_title(PortForwardKind kind, const LanguageStore& l) {
  switch (kind) {
    case PortForwardKind::Local: return l.t("Local (-L)", "本地 (-L)");
    case PortForwardKind::Remote: return l.t("Remote (-R)", "远程 (-R)");
    case PortForwardKind::Dynamic: return "SOCKS5 (-D)";
  }
  return {};
}

std::span<const BindChoice> bind_address_choices() noexcept {
  static constexpr BindChoice kChoices[] = {
      {"127.0.0.1 (IPv4 localhost)", "127.0.0.1（IPv4 本机）", "127.0.0.1"},
      {"localhost (IPv4 + IPv6 dual-stack)", "localhost（IPv4 + IPv6 双栈）", "localhost"},
      {"0.0.0.0 (All LAN interfaces)", "0.0.0.0（所有局域网网卡）", "0.0.0.0"},
      {"::1 (IPv6 localhost)", "::1（IPv6 本机）", "::1"},
  };
  return kChoices;
}

std::string host_menu_text(const HostItem& host) {
  std::string env(wire_name(host.env));
  // toupper is undefined for negative values, hence the cast through unsigned char.
  for (char& c : env) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string detail = host.protocol == HostProtocol::Brisle ? "BR \u00B7 " + brisle_ui::host_subtitle(host)
                                                                   : host.username + "@" + host.hostname;
  return "[" + env + "] " + host.name + " (" + detail + ")";
}

// A blank bind address counts as loopback, in line with what rule_from_draft stores for it.
bool is_open_proxy(const Draft& d) {
  return d.kind == PortForwardKind::Dynamic && !is_loopback_bind_address(trimmed(d.bind_addr));
}

std::string open_proxy_warning(const Draft& d, const LanguageStore& l) {
  const std::string address = format_draft_host_port(trimmed(d.bind_addr), trimmed(d.bind_port_text));
  return l.t("SOCKS5 on " + address +
                 " has no password: anyone who can reach this computer can use it to reach the SSH host's network. "
                 "Save anyway?",
             "SOCKS5 代理 " + address + " 没有密码：能访问本机的任何人都可借它进入该 SSH 主机的网络。仍要保存吗？");
}

bool is_loopback_bind_address(std::string_view address) {
  const std::string a = text::ascii_lower(trimmed(address));
  if (a.empty() || a == "127.0.0.1" || a == "localhost" || a == "::1" || a == "[::1]") return true;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = a.find('.', start);
    // Empty pieces are kept, so "127..0.1" still splits into four parts and is then refused for
    // the empty one.
    parts.push_back(a.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4) return false;
  for (const auto& p : parts) {
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    if (p.size() > 1 && p.front() == '0') return false;
    // The checks above leave one to three digits, so stoi cannot throw.
    if (std::stoi(p) > 255) return false;
  }
  return parts[0] == "127";
}

std::optional<std::string> make_loopback_vnc_url(std::string_view bind_addr, std::int64_t port) {
  if (port < 1 || port > 65535 || !is_loopback_bind_address(bind_addr)) return std::nullopt;
  const std::string a = text::ascii_lower(trimmed(bind_addr));
  const std::string p = std::to_string(port);
  // localhost is written as the IPv4 address, which spares the viewer a name lookup that might
  // pick IPv6.
  if (a.empty() || a == "localhost") return "vnc://127.0.0.1:" + p;
  if (a == "::1" || a == "[::1]") return "vnc://[::1]:" + p;
  return "vnc://" + a + ":" + p;
}

}  // namespace quarrin::app::forward_drawer
