/*
 * Turns port-forward rules, hosts and live statuses into what the drawer shows, and runs the flows
 * that save, start, stop and delete rules. The free functions in forward_drawer work on the values
 * they are given; PortForwardDrawer holds the observable state and feeds them, with list_inputs
 * gathering the snapshot for the list. Changes in the store or the workspace state arrive through
 * observers that act only while the drawer is visible. Edits to an open draft pass through
 * apply_draft, and a save goes from save_draft through save_after_checks to run_save. Coroutines
 * are spawned on guard_, which the destructor closes, and the sets of starting and stopping ids
 * mark rules with work in progress.
 */
#include "quarrin/app/forwards/model.hpp"

#include <QChar>
#include <QCollator>
#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <array>
#include <cctype>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "quarrin/app/brand/brisle_ui.hpp"
#include "quarrin/app/brand/formatters.hpp"
#include "quarrin/app/link/daemon_link.hpp"
#include "quarrin/app/records/port_forward.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_rules.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/assets.hpp"
#include "quarrin/app/forwards/store_ops.hpp"
#include "quarrin/app/store/promotion.hpp"

namespace quarrin::app {

namespace forward_drawer {

namespace {

QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string s8(const QString& s) { return s.toStdString(); }

// Covers tab to carriage return, U+0085 and the Unicode separator categories, so a no-break or
// ideographic space counts too. trimmed strips these characters at the ends and
// is_valid_host_input refuses them in the middle.
bool is_trim_char(char32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  const auto cat = QChar::category(c);
  return cat == QChar::Separator_Space || cat == QChar::Separator_Line || cat == QChar::Separator_Paragraph;
}

// The cast to unsigned char is required: std::tolower has undefined behaviour for negative values,
// which bytes of non-ASCII text can be where char is signed.
std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string kind_word(PortForwardKind kind) {
  switch (kind) {
    case PortForwardKind::Local: return "local";
    case PortForwardKind::Remote: return "remote";
    case PortForwardKind::Dynamic: return "dynamic";
  }
  return "local";
}

std::string host_name_of(const HostsById& hosts, const std::string& id) {
  auto it = hosts.find(id);
  return it == hosts.end() ? std::string() : it->second.name;
}

// A missing host counts as not Brisle, so a card whose host is unknown gets the SSH wording.
bool has_brisle_host(const std::optional<HostItem>& host) { return host && host->protocol == HostProtocol::Brisle; }

// Compared with a rule's target port, not its bind port: a forward from 9001 to 3000 gets the
// browser action.
constexpr std::array<std::uint16_t, 7> kWebTargetPorts{80, 443, 3000, 5173, 8000, 8080, 8443};

}  // namespace

std::string_view filter_tab_name(FilterTab tab) noexcept {
  switch (tab) {
    case FilterTab::All: return "all";
    case FilterTab::Active: return "active";
    case FilterTab::CurrentHost: return "currentHost";
  }
  return "all";
}

std::optional<FilterTab> filter_tab_from_name(std::string_view name) noexcept {
  // A tab left out of this list could be named by filter_tab_name but not read back.
  for (FilterTab t : {FilterTab::All, FilterTab::Active, FilterTab::CurrentHost}) {
    if (filter_tab_name(t) == name) return t;
  }
  return std::nullopt;
}

// ---- hosts and scope ----------------------------------------------------------------------------

bool is_forward_host(const HostItem& host) noexcept {
  return host.protocol == HostProtocol::Ssh || host.protocol == HostProtocol::Brisle;
}

std::vector<HostItem> forward_hosts(const std::vector<HostItem>& hosts) {
  std::vector<HostItem> out;
  for (const auto& h : hosts) {
    if (is_forward_host(h)) out.push_back(h);
  }
  return out;
}

// Returns the id itself or nullopt. It changes no state, so a filter ignored here stays set until
// on_hosts_changed or appear clears it.
std::optional<std::string> valid_host_filter_id(const std::optional<std::string>& filter, const HostsById& hosts) {
  if (!filter) return std::nullopt;
  auto it = hosts.find(*filter);
  if (it == hosts.end() || !is_forward_host(it->second)) return std::nullopt;
  return filter;
}

std::optional<std::string> effective_scoped_host_id(const std::optional<std::string>& filter,
                                                    const std::optional<std::string>& active_host_id,
                                                    const HostsById& hosts) {
  // An invalid filter falls through to the active host instead of ending the search, so a stale
  // filter does not block the default host for a new rule.
  if (auto valid = valid_host_filter_id(filter, hosts)) return valid;
  return valid_host_filter_id(active_host_id, hosts);
}

// ---- the list -----------------------------------------------------------------------------------

std::vector<PortForwardItem> sorted_rules(const ListInputs& in) {
  QCollator collator;
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  struct Keyed {
    PortForwardItem rule;
    bool running;
    QString host;
    QString title;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(in.rules.size());
  for (const auto& r : in.rules) {
    auto h = in.hosts.find(r.host_id);
    // A rule whose host is not listed sorts by its raw host id, so it still has a definite place
    // in the list.
    keyed.push_back(
        {r, in.running_ids.contains(r.id), q(h == in.hosts.end() ? r.host_id : h->second.name), q(display_title(r))});
  }
  // Each key decides only when the two sides differ, which keeps this a strict ordering as
  // std::stable_sort requires. A new key must follow the same pattern.
  std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    if (a.running != b.running) return a.running;
    if (int c = collator.compare(a.host, b.host); c != 0) return c < 0;
    if (a.rule.bind_port != b.rule.bind_port) return a.rule.bind_port < b.rule.bind_port;
    return collator.compare(a.title, b.title) < 0;
  });
  std::vector<PortForwardItem> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.rule));
  return out;
}

// Display title and flag are included next to the raw fields, so text seen on a card can be
// searched. A missing target adds an empty part, which matches nothing.
std::string search_haystack(const PortForwardItem& rule, std::string_view host_name) {
  const std::string parts[] = {rule.name,
                               display_title(rule),
                               std::string(host_name),
                               kind_word(rule.kind),
                               std::string(short_flag(rule.kind)),
                               rule.bind_addr,
                               std::to_string(rule.bind_port),
                               rule.target_host.value_or(""),
                               rule.target_port ? std::to_string(*rule.target_port) : std::string()};
  std::string joined;
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    if (i) joined += ' ';
    joined += parts[i];
  }
  return s8(q(joined).normalized(QString::NormalizationForm_C).toLower());
}

std::vector<PortForwardItem> filtered_rules(const ListInputs& in) {
  std::vector<PortForwardItem> scoped;
  const auto filter = valid_host_filter_id(in.host_filter_id, in.hosts);
  for (auto& r : sorted_rules(in)) {
    bool keep = true;
    if (filter) {
      keep = r.host_id == *filter;
    } else if (in.tab == FilterTab::Active) {
      keep = in.running_ids.contains(r.id) || in.error_ids.contains(r.id);
    } else if (in.tab == FilterTab::CurrentHost) {
      // Without an active host this tab keeps the full list instead of emptying it.
      keep = !in.active_host_id || r.host_id == *in.active_host_id;
    }
    if (keep) scoped.push_back(std::move(r));
  }
  // Must mirror the normalization in search_haystack. A query of blanks alone becomes empty here
  // and returns the scoped list unchanged.
  const QString search = q(trimmed(in.search_text)).normalized(QString::NormalizationForm_C).toLower();
  if (search.isEmpty()) return scoped;
  const QStringList tokens = search.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
  std::vector<PortForwardItem> out;
  for (auto& r : scoped) {
    const QString hay = q(search_haystack(r, host_name_of(in.hosts, r.host_id)));
    // Tokens are tested one by one, so extra words narrow the result: "remote 90" keeps remote
    // rules that also have "90" somewhere in their fields.
    if (std::all_of(tokens.begin(), tokens.end(), [&](const QString& t) { return hay.contains(t); }))
      out.push_back(std::move(r));
  }
  return out;
}

std::vector<Pill> pills(const ListInputs& in, const LanguageStore& l) {
  std::vector<Pill> out{{FilterTab::All, l.t("All", "全部"), static_cast<std::int64_t>(in.rules.size())},
                        {FilterTab::Active, l.t("Active", "活跃"), in.active_count}};
  if (in.active_host_id) {
    auto h = in.hosts.find(*in.active_host_id);
    // An active host that is not in the host map gets no pill, because there would be no name to
    // put on it.
    if (h != in.hosts.end()) {
      const auto n = std::count_if(in.rules.begin(), in.rules.end(),
                                   [&](const PortForwardItem& r) { return r.host_id == *in.active_host_id; });
      out.push_back({FilterTab::CurrentHost, h->second.name, static_cast<std::int64_t>(n)});
    }
  }
  return out;
}

EmptyState empty_state(const ListInputs& in, const LanguageStore& l) {
  EmptyState e;
  const bool searching = !trimmed(in.search_text).empty();
  // Title, subtitle and button are chosen separately. A search decides the two texts first, but
  // the button looks at the tab and the rules alone.
  const auto scoped = effective_scoped_host_id(in.host_filter_id, in.active_host_id, in.hosts);
  if (searching) {
    e.title = l.t("No Matching Tunnels", "无匹配的隧道");
  } else if (in.tab == FilterTab::Active) {
    e.title = l.t("No Active Tunnels", "暂无活跃隧道");
  } else if (scoped && (in.host_filter_id || in.tab == FilterTab::CurrentHost)) {
    const std::string name = host_name_of(in.hosts, *scoped);
    e.title = l.t("No Tunnels for " + name, name + " 暂无隧道");
  } else {
    e.title = l.t("No Port Forwards Yet", "暂无端口转发规则");
  }
  if (searching)
    e.subtitle = l.t("Try another keyword, port number, or host name.", "请尝试其他关键字、端口号或主机名。");
  else if (in.tab == FilterTab::Active)
    e.subtitle = l.t("Toggle any saved port forward on to start forwarding traffic over SSH or Brisle P2P.",
                     "开启任意已保存的端口转发开关，即可通过 SSH 或 Brisle P2P 转发流量。");
  else
    e.subtitle = l.t("Map internal web apps, databases, or remote desktops to localhost via SSH or Brisle P2P.",
                     "通过 SSH 或 Brisle P2P 将内网 Web 应用、数据库或远程桌面映射至本机 localhost。");
  e.offers_show_all = in.tab == FilterTab::Active && !in.rules.empty();
  e.button = e.offers_show_all ? l.t("Show All Saved Forwards", "显示全部已保存规则")
                               : l.t("New Port Forward", "新建端口转发");
  return e;
}

std::string footer_text(std::int64_t active, std::size_t saved, const LanguageStore& l) {
  return l.t(std::to_string(active) + " active \u00B7 " + std::to_string(saved) + " saved",
             std::to_string(active) + " 活跃 \u00B7 共 " + std::to_string(saved) + " 条");
}

// Looks at the raw text, so even a lone blank keeps the field on screen, although filtered_rules
// treats it as no search.
bool shows_search_field(std::size_t saved, std::string_view search_text) noexcept {
  return saved > 3 || !search_text.empty();
}

// ---- the draft ----------------------------------------------------------------------------------

std::string trimmed(std::string_view text) {
  // Works on whole code points, since a wide space takes several bytes in UTF-8 and a byte-wise
  // trim could not recognize it.
  const auto ucs = q(text).toUcs4();
  // The two ends move inward until each meets a character to keep. For "  db " they stop at 2 and
  // 4, leaving two characters; for blank text they meet and the result is empty.
  qsizetype b = 0, e = ucs.size();
  while (b < e && is_trim_char(ucs[b])) ++b;
  while (e > b && is_trim_char(ucs[e - 1])) --e;
  return s8(QString::fromUcs4(reinterpret_cast<const char32_t*>(ucs.constData()) + b, e - b));
}

bool is_valid_host_input(std::string_view text, bool allow_empty) {
  const std::string t = trimmed(text);
  if (t.empty()) return allow_empty;
  if (t.find("://") != std::string::npos) return false;
  for (char32_t c : q(t).toUcs4()) {
    if (is_trim_char(c)) return false;
    const auto cat = QChar::category(c);
    // Control and format characters, such as a zero-width space in pasted text, cannot be seen in
    // the field but would make the name a different one.
    if (cat == QChar::Other_Control || cat == QChar::Other_Format) return false;
  }
  return true;
}

// Accepts blanks around the number, one leading plus sign and leading zeros: " +080 " gives 80. An
// empty text, another sign, a letter, 0 or a value above 65535 gives nullopt, so a returned port
// is always from 1 to 65535.
std::optional<std::uint16_t> port_from_text(std::string_view text) {
  std::string t = trimmed(text);
  std::string_view d = t;
  if (!d.empty() && d.front() == '+') d.remove_prefix(1);
  if (d.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps the sum from overflowing on long input: the value before the
    // test is at most 65535 * 10 + 9 = 655359.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The yes-or-no check behind can_save. It covers the host as well, which draft_refusal does not,
// so a draft can be invalid here without a refusal text.
bool is_draft_valid(const Draft& d, const HostsById& hosts) {
  if (d.host_id.empty()) return false;
  auto it = hosts.find(d.host_id);
  if (it == hosts.end() || !is_forward_host(it->second)) return false;
  // A Brisle host takes local forwards only; apply_draft switches the kind when such a host is
  // chosen, and this refuses what remains.
  if (it->second.protocol == HostProtocol::Brisle && d.kind != PortForwardKind::Local) return false;
  if (!is_valid_host_input(d.bind_addr, true) || !port_from_text(d.bind_port_text)) return false;
  // A SOCKS5 rule has no fixed target, so leftover text in the target fields must not block it.
  if (d.kind == PortForwardKind::Dynamic) return true;
  return is_valid_host_input(d.target_host, false) && port_from_text(d.target_port_text).has_value();
}

// Reports the first problem in the order bind address, bind port, target host, target port.
// nullopt means the text fields are acceptable, which says nothing about the chosen host.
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

// Expects a draft that draft_refusal has accepted. Text is trimmed here again, because the checks
// trim their own copies and leave the draft as typed.
PortForwardItem rule_from_draft(const Draft& d, const std::optional<PortForwardItem>& editing) {
  PortForwardItem r;
  // An empty id marks a new rule; an edited one keeps its id so that the save updates it.
  r.id = editing ? editing->id : std::string();
  r.host_id = d.host_id;
  r.name = trimmed(d.name);
  r.kind = d.kind;
  r.bind_addr = trimmed(d.bind_addr);
  if (r.bind_addr.empty()) r.bind_addr = "127.0.0.1";
  r.bind_port = port_from_text(d.bind_port_text).value_or(0);
  // Target text left over from another kind is dropped for a SOCKS5 rule, whose target fields stay
  // unset.
  if (d.kind != PortForwardKind::Dynamic) {
    r.target_host = trimmed(d.target_host);
    r.target_port = port_from_text(d.target_port_text);
  }
  r.auto_start = d.auto_start;
  r.updated_at = 0;
  return r;
}

// Finds the first port from start upward that no local or SOCKS5 rule uses: with 8080 and 8081
// taken, a start of 8080 gives 8082. It knows the saved rules alone and does not probe what other
// programs occupy.
std::uint16_t suggest_free_local_port(const std::vector<PortForwardItem>& rules, std::uint16_t start) {
  std::set<std::uint16_t> taken;
  for (const auto& r : rules) {
    // A remote rule listens on the far host, so its port does not use one up on this computer.
    if (r.kind != PortForwardKind::Remote) taken.insert(r.bind_port);
  }
  if (taken.empty()) return start;
  // The scan stops below 65000 for ordinary starts. With a start of 65000 or more the loop is
  // empty and start itself comes back. The 32-bit counter cannot wrap as a 16-bit one could.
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

// Moves the draft to the usual ports of the new kind, but only where the bind port is blank or
// still a default of another kind. A typed port such as 7000 stays. It does not set d.kind;
// apply_draft passes a draft that already has it.
void react_to_kind_change(Draft& d, PortForwardKind to, const std::vector<PortForwardItem>& rules) {
  const std::string t = trimmed(d.bind_port_text);
  // Compares text, not numbers, so "08080" counts as typed by the user and is kept.
  auto one_of = [&](std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), t) != set.end();
  };
  switch (to) {
    case PortForwardKind::Dynamic:
      if (one_of({"", "8080", "9000"})) d.bind_port_text = std::to_string(suggest_free_local_port(rules, 1080));
      break;
    case PortForwardKind::Remote:
      if (one_of({"", "8080", "1080"})) {
        d.bind_port_text = "9000";
        // The target moves only together with the bind port. Going from local to remote, 8080 to
        // 80 becomes 9000 to 3000; a custom bind port leaves the target alone too.
        if (d.target_port_text == "80") d.target_port_text = "3000";
      }
      break;
    case PortForwardKind::Local:
      if (one_of({"", "1080", "9000"})) {
        d.bind_port_text = std::to_string(suggest_free_local_port(rules, 8080));
        // The reverse of the remote case: an untouched 3000 goes back to 80 when the bind port
        // returns to the local default.
        if (d.target_port_text == "3000") d.target_port_text = "80";
      }
      break;
  }
}

std::span<const ServicePreset> service_presets() noexcept {
  // In each row the first number is the local port and the second the target port: MySQL listens
  // from 13306 and forwards to 3306. Static storage keeps the returned span valid after the call.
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

// Changes ports, name and, where needed, addresses, but neither kind nor host. The local port is a
// starting point: if a rule already holds 16379, the Redis preset gives 16380.
void apply_preset(Draft& d, std::optional<std::string>& last, const ServicePreset& p,
                  const std::vector<PortForwardItem>& rules, const LanguageStore& l) {
  d.bind_port_text = std::to_string(suggest_free_local_port(rules, p.local));
  d.target_port_text = std::to_string(p.remote);
  // Needed for the VNC button later: make_loopback_vnc_url yields no address for a listener beyond
  // loopback.
  if (p.enforce_loopback) d.bind_addr = "127.0.0.1";
  if (trimmed(d.target_host).empty()) d.target_host = "127.0.0.1";
  const std::string label = l.t(p.english_label, p.chinese_label);
  const std::string n = trimmed(d.name);
  // Replaces the name only when it is blank or still the label of the previous preset. Choosing
  // MySQL and then Redis renames "MySQL" to "Redis", while a typed "staging db" survives.
  if (n.empty() || (last && *last == n)) {
    d.name = label;
    last = label;
  }
}

// Formats unfinished input for display, with "?" for a missing part: an empty host with "8080"
// gives "?:8080", and "::1" with "8080" gives "[::1]:8080".
std::string format_draft_host_port(std::string_view host, std::string_view port_text) {
  const std::string port = port_text.empty() ? std::string("?") : std::string(port_text);
  std::string h = trimmed(host);
  // Removes brackets the user typed, so that an IPv6 address is not wrapped twice below.
  if (h.size() > 1 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty()) return "?:" + port;
  if (h.find(':') != std::string::npos) return "[" + h + "]:" + port;
  return h + ":" + port;
}

// Works on half-filled drafts, so it can follow the user's typing. It validates nothing, and an
// unknown host gets a placeholder label.
RoutePreview route_preview(const Draft& d, const HostsById& hosts, const LanguageStore& l) {
  auto it = hosts.find(d.host_id);
  const std::string label = it == hosts.end() ? std::string("ssh-host") : it->second.name;
  std::string bind = trimmed(d.bind_addr);
  // The same default as in rule_from_draft, so the preview shows the address that a save would
  // store.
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
  for (char& c : env) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string detail = host.protocol == HostProtocol::Brisle ? "BR \u00B7 " + brisle_ui::host_subtitle(host)
                                                                   : host.username + "@" + host.hostname;
  return "[" + env + "] " + host.name + " (" + detail + ")";
}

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

// ---- flows' texts -------------------------------------------------------------------------------

std::string formatted_active_label(const PortForwardItem& rule, std::optional<std::uint16_t> bound_port) {
  // The port reported by the start call wins over the configured one, so the toast names the port
  // that is really in use.
  const std::uint16_t port = bound_port.value_or(rule.bind_port);
  switch (rule.kind) {
    case PortForwardKind::Local: return format_host_port(connectable_local_host(rule), port);
    case PortForwardKind::Remote: return "remote " + display_bind_endpoint(rule, bound_port);
    case PortForwardKind::Dynamic: return "socks5://" + format_host_port(connectable_local_host(rule), port);
  }
  return {};
}

// Rethrows the stored exception to learn its type. A cancellation is either an aborted asio
// operation or an RPC error that says so; a null pointer gives false. The start flows use this to
// stay silent when a start was cancelled on purpose.
bool is_cancellation_error(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (const RpcCallError& e) {
    const RpcError& rpc = e.error();
    if (rpc.data) {
      if (const JsonValue* code = member(*rpc.data, "error_code")) {
        // A different error_code does not settle the matter: control falls through to the message
        // text, which is searched without regard to case.
        if (const std::string* text = string_value(*code); text && lower_ascii(*text) == "cancelled") return true;
      }
    }
    return s8(q(rpc.message).toLower()).find("cancelled") != std::string::npos;
  } catch (...) {
    // Any other exception type counts as a real failure, so the user gets to see it.
    return false;
  }
}

std::string delete_message(const PortForwardItem& rule, const LanguageStore& l) {
  const std::string title = display_title(rule);
  const std::string endpoint = format_host_port(connectable_local_host(rule), rule.bind_port);
  return l.t("Remove tunnel \"" + title + "\" (" + endpoint + ")? If active, it will be stopped immediately.",
             "确定移除隧道「" + title + "」(" + endpoint + ")？如果正在运行，将会立即停止。");
}

// Accepts blank text, localhost, ::1 with or without brackets, and 127.x.x.x addresses. Names are
// not resolved, so another host name that points to this computer still counts as not loopback.
// Both the SOCKS5 question and the VNC address rest on this answer.
bool is_loopback_bind_address(std::string_view address) {
  const std::string a = lower_ascii(trimmed(address));
  if (a.empty() || a == "127.0.0.1" || a == "localhost" || a == "::1" || a == "[::1]") return true;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = a.find('.', start);
    // Empty pieces are kept so that the checks below can refuse them: "127..0.1" splits into four
    // parts, and the empty second one fails.
    parts.push_back(a.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Short forms such as "127.1" are refused, although some systems accept them as addresses.
  if (parts.size() != 4) return false;
  for (const auto& p : parts) {
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    // Refuses leading zeros, because some parsers read such a number as octal and would arrive at
    // another address. A single "0" passes.
    if (p.size() > 1 && p.front() == '0') return false;
    // std::stoi cannot throw here, since the checks above leave one to three digits.
    if (std::stoi(p) > 255) return false;
  }
  return parts[0] == "127";
}

std::optional<std::string> make_loopback_vnc_url(std::string_view bind_addr, std::int64_t port) {
  if (port < 1 || port > 65535 || !is_loopback_bind_address(bind_addr)) return std::nullopt;
  const std::string a = lower_ascii(trimmed(bind_addr));
  const std::string p = std::to_string(port);
  // Blank and localhost become the numeric address, so the viewer does not have to choose between
  // IPv4 and IPv6.
  if (a.empty() || a == "localhost") return "vnc://127.0.0.1:" + p;
  if (a == "::1" || a == "[::1]") return "vnc://[::1]:" + p;
  return "vnc://" + a + ":" + p;
}

// ---- a rule's card ------------------------------------------------------------------------------

std::uint16_t local_port(const PortForwardItem& rule, const std::optional<PortForwardRuntimeStatus>& status) {
  // Prefers the port the running tunnel reports over the configured one. Code that builds a local
  // address for the user should go through here, or it may name a port that nobody listens on.
  return status && status->bound_port ? *status->bound_port : rule.bind_port;
}

std::string ssh_command(const PortForwardItem& rule, const std::optional<PortForwardRuntimeStatus>& status) {
  return "ssh -p " + std::to_string(local_port(rule, status)) + " " + connectable_local_host(rule);
}

std::string copy_endpoint_text(const PortForwardItem& rule, const std::optional<PortForwardRuntimeStatus>& status) {
  const std::string local_end = format_host_port(connectable_local_host(rule), local_port(rule, status));
  switch (rule.kind) {
    case PortForwardKind::Local: return local_end;
    // A remote rule listens on the far side, so its bind endpoint is copied instead of an address
    // on this computer.
    case PortForwardKind::Remote: return display_bind_endpoint(rule, status ? status->bound_port : std::nullopt);
    case PortForwardKind::Dynamic: return "socks5://" + local_end;
  }
  return local_end;
}

CardLook card_look(const PortForwardItem& rule, const std::optional<PortForwardRuntimeStatus>& status,
                   const std::optional<HostItem>& host, const LanguageStore& l) {
  // Builds the card in one pass. The state is settled first because summary, error row, quick
  // action and copy button depend on it.
  CardLook c;
  // A rule without a status is shown as stopped.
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
  c.host_name = host ? host->name : l.t("Unknown Host", "未知主机");
  const bool brisle = has_brisle_host(host);
  c.auto_chip = rule.auto_start;
  c.auto_tooltip = brisle ? l.t("Auto-starts when Brisle session connects", "Brisle 会话连接时自动启动")
                          : l.t("Auto-starts when SSH session connects", "SSH 会话连接时自动启动");

  const auto bound = status ? status->bound_port : std::nullopt;
  const std::string endpoint = display_bind_endpoint(rule, bound);
  switch (rule.kind) {
    case PortForwardKind::Local: c.listen_text = endpoint; break;
    case PortForwardKind::Remote: c.listen_text = l.t("remote ", "远程 ") + endpoint; break;
    case PortForwardKind::Dynamic: c.listen_text = "socks5://" + endpoint; break;
  }
  if (rule.kind == PortForwardKind::Dynamic)
    c.target_text = l.t("Dynamic Proxy", "动态代理");
  else if (rule.target_host && rule.target_port)
    c.target_text = format_host_port(*rule.target_host, *rule.target_port);
  else
    c.target_text = "127.0.0.1:0";

  // An empty message adds no row, so the card then shows just the failed summary.
  if (c.state == CardState::Failed && status && status->error_message && !status->error_message->empty())
    c.error_row = *status->error_message;

  switch (c.state) {
    case CardState::Stopped: c.summary = l.t("Stopped", "已停止"); break;
    case CardState::Starting:
      c.summary = brisle ? l.t("Connecting Brisle tunnel...", "正在连接 Brisle 隧道…")
                         : l.t("Connecting SSH tunnel...", "正在连接 SSH 隧道…");
      break;
    case CardState::Reconnecting:
      c.summary = l.t("Reconnecting tunnel...", "正在重连隧道…");
      // The last error, if there is one, explains the reconnect better than the general text, so
      // it takes the tooltip.
      if (status && status->error_message)
        c.summary_tooltip = *status->error_message;
      else
        c.summary_tooltip = brisle ? l.t("Reconnecting Brisle tunnel transport", "正在重建 Brisle 隧道传输")
                                   : l.t("Reconnecting SSH tunnel transport", "正在重建 SSH 隧道传输");
      break;
    case CardState::Failed: c.summary = l.t("Failed", "失败"); break;
    case CardState::Active:
      // Reading status without a test is valid here: Active can only come from a present status,
      // since a missing one was mapped to Stopped above.
      c.connections = status->active_connections;
      c.connections_text = std::to_string(c.connections) + l.t(" conn", " 连接");
      c.sent_text = "\u2191" + formatters::bytes(status->bytes_tx);
      c.received_text = "\u2193" + formatters::bytes(status->bytes_rx);
      break;
  }

  const std::uint16_t port = local_port(rule, status);
  const std::string host_text = connectable_local_host(rule);
  const std::string local_end = format_host_port(host_text, port);
  // Quick actions need a service that answers on this computer now, which holds for a local
  // forward in the active state only.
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
      // Passing the bound port makes the tooltip show the address in use, not the configured one.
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
  // A remote rule's address can be copied only while the tunnel is active; local and SOCKS5 rules
  // offer it in any state.
  c.copy_address = !(rule.kind == PortForwardKind::Remote && c.state != CardState::Active);
  return c;
}

// ---- an unsaved session's callout ----------------------------------------------------------------

CalloutText ephemeral_callout(const SessionInfo& session, const LanguageStore& l) {
  const std::string& name = session.host_name;
  // The Brisle text speaks of -L alone because is_draft_valid refuses the other kinds on a Brisle
  // host.
  if (session.protocol == HostProtocol::Brisle)
    return {l.t("Ephemeral Brisle Session (" + name + ")", "临时 Brisle 会话 (" + name + ")"),
            l.t("Port forwards attach to saved assets. Save this Brisle session in one click to configure -L tunnels.",
                "端口转发需绑定至已保存的资产。一键保存当前 Brisle 会话即可配置 -L 隧道。")};
  return {l.t("Ephemeral SSH Session (" + name + ")", "临时 SSH 会话 (" + name + ")"),
          l.t("Port forwards attach to saved SSH / Brisle Assets. Save this session in one click to configure -L / -R "
              "/ -D tunnels.",
              "端口转发需绑定至已保存的 SSH / Brisle 资产。一键保存当前会话即可配置 -L / -R / -D 隧道。")};
}

// ---- Esc ------------------------------------------------------------------------------------------

EscapeOutcome escape_outcome(bool drawer_visible, bool can_dismiss, bool delete_pending, bool text_focused,
                             bool editor_open) noexcept {
  // Open questions and a focused text field have the first claim on the key. After that one press
  // closes one layer: the editor if it is open, otherwise the drawer.
  if (!drawer_visible || !can_dismiss || delete_pending || text_focused) return EscapeOutcome::PassOn;
  return editor_open ? EscapeOutcome::CloseEditor : EscapeOutcome::CloseDrawer;
}

}  // namespace forward_drawer

// ---- the drawer's state and flows ------------------------------------------------------------------

using namespace forward_drawer;

// The observers ignore changes while the drawer is hidden, so its state may be out of date until
// appear() resets it. They capture this, and the handles are kept in subscriptions_.
PortForwardDrawer::PortForwardDrawer(AppStore& store, WorkspaceUIState& ui, LanguageStore& language, Platform platform)
    : store_(store),
      ui_(ui),
      language_(language),
      platform_(std::move(platform)),
      guard_(std::make_unique<LifetimeGuard>(store.main().get_executor())) {
  subscriptions_.push_back(ui_.port_forward_host_filter_id.observe([this](const auto&) {
    if (*is_drawer_visible) on_host_filter_changed();
  }));
  subscriptions_.push_back(store_.hosts.observe([this](const auto&) {
    if (*is_drawer_visible) on_hosts_changed();
  }));
  // The active host is derived from sessions, tabs and the active tab together, so a change in one
  // of the three leads to the same handler.
  auto active = [this](const auto&) {
    if (*is_drawer_visible) on_active_host_changed();
  };
  subscriptions_.push_back(store_.sessions.observe(active));
  subscriptions_.push_back(store_.tabs.observe(active));
  subscriptions_.push_back(store_.active_tab_id.observe(active));
}

// Spawned coroutines hold a raw pointer to this drawer. Closing the guard in the destructor body
// puts that step before the destruction of the members.
PortForwardDrawer::~PortForwardDrawer() { guard_->close(); }

// ---- derived ----------------------------------------------------------------------------------------

std::optional<std::string> PortForwardDrawer::active_host_id() const {
  return workspace_rules::port_forward_drawer_host_id(*store_.sessions, store_.hosts_by_id(), store_.active_tab());
}

std::optional<std::string> PortForwardDrawer::host_filter_id() const { return *ui_.port_forward_host_filter_id; }

std::vector<HostItem> PortForwardDrawer::forward_hosts() const { return forward_drawer::forward_hosts(*store_.hosts); }

std::optional<std::string> PortForwardDrawer::effective_scoped_host_id() const {
  return forward_drawer::effective_scoped_host_id(host_filter_id(), active_host_id(), store_.hosts_by_id());
}

// Reads everything the list functions need in one place, so sorting, pills and empty state can
// work from the same snapshot without touching the store.
ListInputs PortForwardDrawer::list_inputs() const {
  const auto& badges = store_.port_forward_status_store.badge_store();
  ListInputs in;
  in.rules = *store_.port_forwards;
  in.hosts = store_.hosts_by_id();
  in.running_ids = *badges.running_rule_ids;
  in.error_ids = *badges.error_rule_ids;
  in.active_count = *badges.active_count;
  in.host_filter_id = host_filter_id();
  in.active_host_id = active_host_id();
  in.tab = *selected_filter;
  in.search_text = *search_text;
  return in;
}

std::vector<PortForwardItem> PortForwardDrawer::filtered_rules() const {
  return forward_drawer::filtered_rules(list_inputs());
}

bool PortForwardDrawer::is_draft_valid() const { return forward_drawer::is_draft_valid(*draft, store_.hosts_by_id()); }

bool PortForwardDrawer::is_selected_draft_host_brisle() const {
  // Comparing with end() from a second call needs hosts_by_id() to return a reference to one and
  // the same map; iterators of two separate copies could not be compared.
  auto it = store_.hosts_by_id().find(draft->host_id);
  return it != store_.hosts_by_id().end() && it->second.protocol == HostProtocol::Brisle;
}

bool PortForwardDrawer::is_core_connected() const { return store_.connection_status->is_connected(); }

// An error kept from a save attempt wins over the live check of the fields. Once it is cleared,
// the text follows the draft as the user types.
std::optional<std::string> PortForwardDrawer::shown_draft_error() const {
  if (draft_error->has_value()) return *draft_error;
  return draft_refusal(*draft, language_);
}

// The host and the connection are tested here and not in save_after_checks, so the save buttons
// have to honour this result.
bool PortForwardDrawer::can_save() const { return is_draft_valid() && !*is_saving_draft && is_core_connected(); }

// Returns the active session only if it can be turned into a saved host. Each step rules out one
// case: no tab, no session, an RDP or local session, one that is not ephemeral, or one the
// promotion check declines.
std::optional<SessionInfo> PortForwardDrawer::active_ephemeral_session() const {
  const auto tab = store_.active_tab();
  if (!tab) return std::nullopt;
  const auto id = tab->active_session_id();
  if (!id || is_rdp_session_id(*id)) return std::nullopt;
  auto it = store_.sessions->find(*id);
  if (it == store_.sessions->end()) return std::nullopt;
  const SessionInfo& s = it->second;
  if (is_local(s) || s.protocol == HostProtocol::Rdp || !s.is_ephemeral) return std::nullopt;
  if (!store_.promotion().can_promote_session_to_saved_host(*id)) return std::nullopt;
  return s;
}

// ---- life cycle -------------------------------------------------------------------------------------

void PortForwardDrawer::reset_state() {
  // Called on each appear, so the drawer opens without an old search, draft or progress mark. The
  // host filter is not reset, as it belongs to ui_ and appear() checks it separately.
  selected_filter.assign_if_changed(FilterTab::All);
  search_text.assign_if_changed(std::string());
  editor_mode.assign_if_changed(std::nullopt);
  rule_pending_delete.assign_if_changed(std::nullopt);
  starting_rule_ids.assign_if_changed({});
  stopping_rule_ids.assign_if_changed({});
  is_stopping_all.assign_if_changed(false);
  draft.assign_if_changed(Draft{});
  last_applied_preset_label.assign_if_changed(std::nullopt);
  is_saving_draft.assign_if_changed(false);
  is_promoting_ephemeral_session.assign_if_changed(false);
  draft_error.assign_if_changed(std::nullopt);
  open_proxy_question.assign_if_changed(std::nullopt);
  // Dropped together with the question above; the two belong to one unanswered save.
  pending_save_and_start_.reset();
}

// The reset runs before the drawer is marked visible, so the observers do not react to a
// half-cleared state. Recording the active host lets on_active_host_changed tell a real change
// from a mere notification.
void PortForwardDrawer::appear() {
  reset_state();
  is_drawer_visible.set(true);
  last_active_host_ = active_host_id();
  // Drops a filter whose host has gone. The observer this triggers returns at once, because the
  // filter is then empty.
  if (const auto filter = host_filter_id(); filter && !store_.hosts_by_id().contains(*filter)) clear_host_filter();
  // The lambda captures nothing and takes the store as a parameter. Parameters are copied into the
  // coroutine frame, whereas captures would die with the closure at the end of this method. The
  // other flows follow the same rule.
  auto refresh = [](AppStore* store) -> awaitable<void> {
    if (!store->connection_status->is_connected()) co_return;
    try {
      co_await store->forwards().refresh_port_forwards(std::nullopt);
    } catch (...) {
      // The list keeps the rules the store holds.
    }
    // A separate try block, so a failed refresh of the rules does not keep the statuses from being
    // refreshed.
    try {
      co_await store->assets().refresh_port_forward_statuses(std::nullopt);
    } catch (...) {
      // The cards keep the statuses the store holds.
    }
  };
  guard_->spawn(refresh(&store_), "refresh port forwards");
}

// Only marks the drawer as hidden. Saves and starts already spawned go on, and the next appear()
// clears the state.
void PortForwardDrawer::disappear() { is_drawer_visible.set(false); }

void PortForwardDrawer::close() { ui_.set_port_forward_drawer_presented(false, std::nullopt); }

void PortForwardDrawer::clear_host_filter() { ui_.port_forward_host_filter_id.set(std::nullopt); }

// Follows a filter set elsewhere. A cleared filter or one for an unusable host changes nothing.
void PortForwardDrawer::on_host_filter_changed() {
  const auto filter = host_filter_id();
  if (!filter) return;
  auto it = store_.hosts_by_id().find(*filter);
  if (it == store_.hosts_by_id().end() || !is_forward_host(it->second)) return;
  // A valid filter overrides the tab in filtered_rules, so another selected tab would not match
  // the list on screen.
  selected_filter.set(FilterTab::All);
  // A new rule follows the filter to its host; a rule being edited keeps the host it was saved
  // with.
  if (editor_mode->has_value() && (*editor_mode)->is_create()) {
    Draft next = *draft;
    next.host_id = *filter;
    // Set here as well because apply_draft forces the local kind only when the host id changes,
    // and the draft may already be on this host.
    if (it->second.protocol == HostProtocol::Brisle) next.kind = PortForwardKind::Local;
    apply_draft(std::move(next));
  }
}

void PortForwardDrawer::on_hosts_changed() {
  const auto eligible = forward_hosts();
  auto listed = [&](const std::string& id) {
    return std::any_of(eligible.begin(), eligible.end(), [&](const HostItem& h) { return h.id == id; });
  };
  // A host also counts as gone when its protocol changed to one without forwards, since listed()
  // searches the eligible hosts.
  if (const auto filter = host_filter_id(); filter && !listed(*filter)) clear_host_filter();
  if (editor_mode->has_value() && !draft->host_id.empty() && !listed(draft->host_id)) {
    Draft next = *draft;
    // Moves the draft to the first eligible host. If there is none, the empty id makes
    // is_draft_valid refuse the draft until a host is chosen.
    next.host_id = eligible.empty() ? std::string() : eligible.front().id;
    apply_draft(std::move(next));
  }
}

void PortForwardDrawer::on_active_host_changed() {
  const auto now = active_host_id();
  // Sessions and tabs can change without affecting the derived host, so equal values end here.
  if (now == last_active_host_) return;
  last_active_host_ = now;
  // The pill for the current host disappears with the active host, so a selection on it must move
  // to All.
  if (!now && *selected_filter == FilterTab::CurrentHost) selected_filter.set(FilterTab::All);
}

// ---- the editor ---------------------------------------------------------------------------------------

void PortForwardDrawer::begin_create() {
  // Picks the host in the order filter, active host, first eligible host; with none of them the id
  // stays empty and the draft cannot be saved.
  draft_error.set(std::nullopt);
  last_applied_preset_label.set(std::nullopt);
  Draft d;
  if (auto scoped = effective_scoped_host_id()) {
    d.host_id = *scoped;
  } else if (auto hosts = forward_hosts(); !hosts.empty()) {
    d.host_id = hosts.front().id;
  }
  d.bind_port_text = std::to_string(suggest_free_local_port(*store_.port_forwards, 8080));
  // The draft is set before the editor mode, so an observer of the mode finds the finished draft
  // and not the previous one.
  draft.set(std::move(d));
  editor_mode.set(EditorMode::create());
}

// Sets the draft directly rather than through apply_draft, so loading a saved rule is not taken
// for a change of kind that would rewrite its ports.
void PortForwardDrawer::begin_edit(const PortForwardItem& rule) {
  draft_error.set(std::nullopt);
  last_applied_preset_label.set(std::nullopt);
  draft.set(draft_from_rule(rule));
  editor_mode.set(EditorMode::edit(rule));
}

void PortForwardDrawer::close_editor() {
  editor_mode.set(std::nullopt);
  draft_error.set(std::nullopt);
  last_applied_preset_label.set(std::nullopt);
  // An open question belongs to the draft being closed. With the question gone, a late answer is
  // ignored by answer_open_proxy_question.
  open_proxy_question.assign_if_changed(std::nullopt);
}

void PortForwardDrawer::toggle_create() {
  // A second press closes the form for a new rule. If an existing rule is being edited, the press
  // switches to a new one instead.
  if (editor_mode->has_value() && (*editor_mode)->is_create()) {
    editor_mode.set(std::nullopt);
    last_applied_preset_label.set(std::nullopt);
    return;
  }
  begin_create();
}

// Applies the rules that tie the fields together: a move to a Brisle host forces the local kind,
// and a new kind adjusts the default ports. The ports are adjusted for new rules only, so a saved
// rule keeps its own.
void PortForwardDrawer::apply_draft(Draft next) {
  // A reference to the stored draft, so the comparisons must come before the assignment at the
  // end.
  const Draft& old = *draft;
  // The host is handled first because it may change the kind that the next test looks at. A new
  // SOCKS5 draft on 1080 moved to a Brisle host becomes local, with a bind port searched from 8080
  // upward.
  if (next.host_id != old.host_id) {
    auto it = store_.hosts_by_id().find(next.host_id);
    if (it != store_.hosts_by_id().end() && it->second.protocol == HostProtocol::Brisle)
      next.kind = PortForwardKind::Local;
  }
  if (next.kind != old.kind && editor_mode->has_value() && (*editor_mode)->is_create())
    react_to_kind_change(next, next.kind, *store_.port_forwards);
  draft.assign_if_changed(std::move(next));
}

void PortForwardDrawer::edit_draft(const std::function<void(Draft&)>& change) {
  Draft next = *draft;
  change(next);
  apply_draft(std::move(next));
}

void PortForwardDrawer::apply_preset(const ServicePreset& preset) {
  Draft next = *draft;
  // The helper reads and rewrites both draft and label, so it works on copies that are stored
  // afterwards. Without the remembered label, the next preset could not tell its predecessor's
  // name from a typed one.
  auto label = *last_applied_preset_label;
  forward_drawer::apply_preset(next, label, preset, *store_.port_forwards, language_);
  last_applied_preset_label.assign_if_changed(label);
  apply_draft(std::move(next));
}

void PortForwardDrawer::add_host() { ui_.host_editor_target.set(HostEditorMode{HostEditorMode::Create{}}); }

void PortForwardDrawer::save_draft(bool and_start) { save_after_checks(and_start, false); }

// Resumes the save that the open-proxy question held up. Declining leaves the editor and the draft
// as they were.
void PortForwardDrawer::answer_open_proxy_question(bool save) {
  if (!open_proxy_question->has_value()) return;
  open_proxy_question.set(std::nullopt);
  // Takes the stored choice and clears it in one step, so one question leads to at most one save.
  const auto and_start = std::exchange(pending_save_and_start_, std::nullopt);
  if (save && and_start) save_after_checks(*and_start, true);
}

// Runs twice when a question comes up: first without confirmation, then from
// answer_open_proxy_question with it. The field checks are repeated on the second pass, against
// the draft as it is then.
void PortForwardDrawer::save_after_checks(bool and_start, bool proxy_confirmed) {
  if (*is_saving_draft) return;
  draft_error.set(std::nullopt);
  if (auto refusal = draft_refusal(*draft, language_)) {
    draft_error.set(std::move(refusal));
    return;
  }
  // A SOCKS5 listener has no password: beyond loopback anyone on the network could use it.
  if (is_open_proxy(*draft) && !proxy_confirmed) {
    // Remembers whether the tunnel should also start, since the answer itself carries just yes or
    // no. Nothing is saved until it arrives.
    pending_save_and_start_ = and_start;
    open_proxy_question.set(open_proxy_warning(*draft, language_));
    return;
  }
  const std::optional<PortForwardItem> editing = editor_mode->has_value() ? (*editor_mode)->editing : std::nullopt;
  // Set before the coroutine is spawned, so a second click is refused even if the first save has
  // not begun to run.
  is_saving_draft.set(true);
  run_save(rule_from_draft(*draft, editing), and_start);
}

// Saves the rule and, if asked, starts it. A failed save keeps the editor open with the error
// under the draft. A failed start becomes a toast, because by then the rule is stored and the
// editor closed.
void PortForwardDrawer::run_save(PortForwardItem rule, bool and_start) {
  auto task = [](PortForwardDrawer* self, PortForwardItem rule, bool and_start) -> awaitable<void> {
    std::optional<PortForwardItem> saved;
    try {
      saved = co_await self->store_.forwards().upsert_port_forward(rule);
    } catch (...) {
      self->draft_error.set(AppStore::describe(std::current_exception()));
      self->is_saving_draft.set(false);
      co_return;
    }
    self->editor_mode.set(std::nullopt);
    self->draft_error.set(std::nullopt);
    if (!and_start) {
      self->toast(TL("Saved port forward \"", "已保存端口转发「") + display_title(*saved) + TL("\"", "」"));
      self->is_saving_draft.set(false);
      co_return;
    }
    // Uses the id from the store's answer: a new rule was sent with an empty id.
    self->starting_rule_ids.modify([&](auto& ids) { ids.insert(saved->id); });
    std::exception_ptr error;
    try {
      const auto status = co_await self->store_.forwards().start_port_forward(saved->id);
      self->toast(TL("Tunnel active: ", "隧道已激活：") + formatted_active_label(*saved, status.bound_port));
    } catch (...) {
      // The error is kept and handled after the try block, so success, failure and cancellation
      // all reach the lines that remove the marks.
      error = std::current_exception();
    }
    if (error && !is_cancellation_error(error))
      self->toast_failure(TL("Saved rule, but tunnel failed: ", "已保存规则，但隧道启动失败：") +
                          AppStore::describe(error));
    self->starting_rule_ids.modify([&](auto& ids) { ids.erase(saved->id); });
    // Cleared last, so can_save stays false while the start is still running, not just during the
    // save.
    self->is_saving_draft.set(false);
  };
  guard_->spawn(task(this, std::move(rule), and_start), "save port forward");
}

// ---- the rules ------------------------------------------------------------------------------------------

void PortForwardDrawer::toast(const std::string& text) { ui_.toast_presenter().show(text, kToastDuration); }

void PortForwardDrawer::toast_failure(const std::string& text) {
  ui_.toast_presenter().show_failure(text, kToastDuration);
}

// Ignores a rule that is being stopped or deleted. A second start is ignored as well, but
// switching off during a start is let through; if the start then ends as cancelled, no error is
// shown.
void PortForwardDrawer::toggle_rule(const PortForwardItem& rule, bool enabled) {
  if (stopping_rule_ids->contains(rule.id)) return;
  if (enabled) {
    if (starting_rule_ids->contains(rule.id)) return;
    // Marked before spawning, so a quick second click already finds the id in the set.
    starting_rule_ids.modify([&](auto& ids) { ids.insert(rule.id); });
    // The rule is passed by value because the caller's reference need not outlive this call, while
    // the coroutine resumes later.
    auto start = [](PortForwardDrawer* self, PortForwardItem rule) -> awaitable<void> {
      std::exception_ptr error;
      try {
        const auto status = co_await self->store_.forwards().start_port_forward(rule.id);
        self->toast(TL("Tunnel active: ", "隧道已激活：") + formatted_active_label(rule, status.bound_port));
      } catch (...) {
        error = std::current_exception();
      }
      if (error && !is_cancellation_error(error))
        self->toast_failure(TL("Tunnel error: ", "隧道错误：") + AppStore::describe(error));
      self->starting_rule_ids.modify([&](auto& ids) { ids.erase(rule.id); });
    };
    guard_->spawn(start(this, rule), "start port forward");
    return;
  }
  stopping_rule_ids.modify([&](auto& ids) { ids.insert(rule.id); });
  auto stop = [](PortForwardDrawer* self, PortForwardItem rule) -> awaitable<void> {
    try {
      co_await self->store_.forwards().stop_port_forward(rule.id);
      self->toast(TL("Stopped tunnel \"", "已停止隧道「") + display_title(rule) + TL("\"", "」"));
    } catch (...) {
      self->toast_failure(TL("Stop tunnel failed: ", "停止隧道失败：") + AppStore::describe(std::current_exception()));
    }
    // Stands after the catch so that a failed stop also unlocks the switch; otherwise toggle_rule
    // would refuse this rule until the next reset.
    self->stopping_rule_ids.modify([&](auto& ids) { ids.erase(rule.id); });
  };
  guard_->spawn(stop(this, rule), "stop port forward");
}

void PortForwardDrawer::request_delete(const PortForwardItem& rule) { rule_pending_delete.set(rule); }

void PortForwardDrawer::cancel_delete() { rule_pending_delete.set(std::nullopt); }

void PortForwardDrawer::confirm_delete() {
  if (!rule_pending_delete->has_value()) return;
  // The copy must come before the next line, which destroys the value held in rule_pending_delete.
  const PortForwardItem rule = **rule_pending_delete;
  rule_pending_delete.set(std::nullopt);
  delete_rule(rule);
}

void PortForwardDrawer::delete_rule(const PortForwardItem& rule) {
  // Deleting shares the mark for stopping, which makes toggle_rule refuse the rule until the call
  // ends.
  stopping_rule_ids.modify([&](auto& ids) { ids.insert(rule.id); });
  auto task = [](PortForwardDrawer* self, PortForwardItem rule) -> awaitable<void> {
    try {
      co_await self->store_.forwards().delete_port_forward(rule.id);
      const auto& mode = *self->editor_mode;
      // Closes the editor only if it shows the deleted rule; a new draft or another rule being
      // edited stays open.
      if (mode && mode->editing && mode->editing->id == rule.id) self->editor_mode.set(std::nullopt);
      self->toast(TL("Deleted tunnel \"", "已删除隧道「") + display_title(rule) + TL("\"", "」"));
    } catch (...) {
      self->toast_failure(TL("Delete failed: ", "删除失败：") + AppStore::describe(std::current_exception()));
    }
    self->stopping_rule_ids.modify([&](auto& ids) { ids.erase(rule.id); });
  };
  guard_->spawn(task(this, rule), "delete port forward");
}

void PortForwardDrawer::stop_all_tunnels() {
  // Guarded by its own flag, not by the marks for single rules, so those are neither read nor
  // changed here.
  if (*is_stopping_all) return;
  is_stopping_all.set(true);
  auto task = [](PortForwardDrawer* self) -> awaitable<void> {
    try {
      co_await self->store_.forwards().stop_all_port_forwards();
      self->toast(TL("Stopped all active tunnels", "已停止所有活跃隧道"));
    } catch (...) {
      self->toast_failure(TL("Stop all failed: ", "全部停止失败：") + AppStore::describe(std::current_exception()));
    }
    self->is_stopping_all.set(false);
  };
  guard_->spawn(task(this), "stop all port forwards");
}

void PortForwardDrawer::open_in_browser(const PortForwardItem& rule, std::optional<std::string> scheme) {
  const auto status = store_.port_forward_status_store.status(rule.id);
  const auto url = browser_url(rule, scheme ? std::optional<std::string_view>(*scheme) : std::nullopt,
                               status ? status->bound_port : std::nullopt);
  if (!url) return;
  // The platform hooks may be unset, so each use tests them first.
  if (platform_.open_url) platform_.open_url(*url);
  toast(TL("Opened ", "已打开 ") + *url);
}

void PortForwardDrawer::open_screen_sharing(const PortForwardItem& rule) {
  // Tested before building the URL so that an unsuitable address gets its own explanation. Past
  // this point a missing URL can only mean port 0.
  if (!is_loopback_bind_address(rule.bind_addr)) {
    toast(TL("A VNC viewer needs a loopback bind address (127.0.0.1 or ::1).",
             "VNC 查看器仅支持本机回环监听地址 (127.0.0.1 或 ::1)。"));
    return;
  }
  const std::uint16_t port = local_port(rule, store_.port_forward_status_store.status(rule.id));
  const auto url = make_loopback_vnc_url(rule.bind_addr, port);
  if (!url) {
    toast_failure(TL("Invalid local VNC port: ", "无效的本地 VNC 端口：") + std::to_string(port));
    return;
  }
  // An unset hook counts as a failed launch, so the user then sees the failure text.
  const bool opened = platform_.open_url && platform_.open_url(*url);
  if (opened) {
    toast(TL("Opened VNC viewer (", "已打开 VNC 查看器 (") + *url + ")");
  } else {
    toast_failure(TL("Could not launch a VNC viewer for ", "未能启动 VNC 查看器 (") + *url + TL("", ")"));
  }
}

void PortForwardDrawer::copy_ssh_command(const PortForwardItem& rule) {
  const std::string command = ssh_command(rule, store_.port_forward_status_store.status(rule.id));
  if (platform_.copy_text) platform_.copy_text(command);
  toast(TL("Copied ", "已复制 ") + command);
}

void PortForwardDrawer::copy_rdp_endpoint(const PortForwardItem& rule) {
  // Reads the live status at the moment of the click, so the copied port matches the running
  // tunnel and not an older card.
  const std::string endpoint = format_host_port(connectable_local_host(rule),
                                                local_port(rule, store_.port_forward_status_store.status(rule.id)));
  if (platform_.copy_text) platform_.copy_text(endpoint);
  toast(TL("Copied RDP endpoint ", "已复制 RDP 地址 ") + endpoint);
}

void PortForwardDrawer::copy_endpoint(const PortForwardItem& rule) {
  const std::string text = copy_endpoint_text(rule, store_.port_forward_status_store.status(rule.id));
  if (platform_.copy_text) platform_.copy_text(text);
  toast(TL("Copied ", "已复制 ") + text);
}

// Saves the active session as a host and prepares a new rule for it. Only the session id goes into
// the coroutine, so the caller's session may change or vanish meanwhile.
void PortForwardDrawer::promote_active_ephemeral_session(const SessionInfo& session) {
  if (*is_promoting_ephemeral_session) return;
  is_promoting_ephemeral_session.set(true);
  auto task = [](PortForwardDrawer* self, std::uint32_t id) -> awaitable<void> {
    try {
      const HostItem host = co_await self->store_.promotion().promote_ephemeral_session_to_saved_host(id, std::nullopt);
      // Comes before the host is set, as begin_create picks a host of its own that the next line
      // replaces. An editor that is already open keeps its other fields.
      if (!self->editor_mode->has_value()) self->begin_create();
      self->edit_draft([&](Draft& d) { d.host_id = host.id; });
      // An existing filter is moved to the new host, because it would override the tab and keep
      // showing the old host's rules. Without a filter, the tab does the job.
      if (self->host_filter_id())
        self->ui_.port_forward_host_filter_id.set(host.id);
      else
        self->selected_filter.set(FilterTab::CurrentHost);
      self->toast(TL("Saved \"", "已将「") + host.name +
                  TL("\" to Assets \u2014 ready for port forwards", "」保存至资产，可配置端口转发"));
    } catch (...) {
      self->toast_failure(TL("Failed to save session to Assets: ", "保存会话至资产失败：") +
                          AppStore::describe(std::current_exception()));
    }
    self->is_promoting_ephemeral_session.set(false);
  };
  guard_->spawn(task(this, session.session_id), "save session as host");
}

// Returns true when the key was used up. Both the delete prompt and the open-proxy question count
// as pending, so Esc is passed on while either is open.
bool PortForwardDrawer::handle_escape(bool text_focused, bool can_dismiss) {
  const bool question = rule_pending_delete->has_value() || open_proxy_question->has_value();
  switch (escape_outcome(*is_drawer_visible, can_dismiss, question, text_focused, editor_mode->has_value())) {
    case EscapeOutcome::PassOn: return false;
    case EscapeOutcome::CloseDrawer: close(); return true;
    case EscapeOutcome::CloseEditor: close_editor(); return true;
  }
  return false;
}

}  // namespace quarrin::app
