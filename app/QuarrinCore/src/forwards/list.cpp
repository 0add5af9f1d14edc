// The port-forward drawer's list: scope, tabs, token search, sort, pills, empty state, footer.
#include "quarrin/app/forwards/list.hpp"

#include <QCollator>
#include <QRegularExpression>
#include <QString>

#include <algorithm>

#include "quarrin/app/forwards/draft.hpp"
#include "quarrin/app/records/port_forward.hpp"
#include "quarrin/app/support/language.hpp"

namespace quarrin::app::forward_drawer {

namespace {

QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string s8(const QString& s) { return s.toStdString(); }

// These words stay English whatever the interface language is, so a search for "remote" finds the
// same rules in both languages.
std::string kind_word(PortForwardKind kind) {
  switch (kind) {
    case PortForwardKind::Local: return "local";
    case PortForwardKind::Remote: return "remote";
    case PortForwardKind::Dynamic: return "dynamic";
  }
  return "local";
}

// An unknown id gives an empty string, so a rule whose host was removed can still be searched by
// its other fields.
std::string host_name_of(const HostsById& hosts, const std::string& id) {
  auto it = hosts.find(id);
  return it == hosts.end() ? std::string() : it->second.name;
}

}  // namespace

std::string_view filter_tab_name(FilterTab tab) noexcept {
  switch (tab) {
    case FilterTab::All: return "all";
    case FilterTab::Active: return "active";
    case FilterTab::CurrentHost: return "currentHost";
  }
  return "all";
}

// Compares against the output of filter_tab_name, so the two directions cannot drift apart. The
// match is exact: "currentHost" is found, "currenthost" gives nullopt. A new tab must be added to
// this list as well as to the switch.
std::optional<FilterTab> filter_tab_from_name(std::string_view name) noexcept {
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

// Keeps the id only if it names a listed host that can carry forwards. A stale id or a host of
// another protocol therefore acts as if no filter were set.
std::optional<std::string> valid_host_filter_id(const std::optional<std::string>& filter, const HostsById& hosts) {
  if (!filter) return std::nullopt;
  auto it = hosts.find(*filter);
  if (it == hosts.end() || !is_forward_host(it->second)) return std::nullopt;
  return filter;
}

std::optional<std::string> effective_scoped_host_id(const std::optional<std::string>& filter,
                                                    const std::optional<std::string>& active_host_id,
                                                    const HostsById& hosts) {
  // The filter wins over the active host, and both pass the same check, so the result is either
  // empty or the id of an SSH or Brisle host.
  if (auto valid = valid_host_filter_id(filter, hosts)) return valid;
  return valid_host_filter_id(active_host_id, hosts);
}

// ---- the list -----------------------------------------------------------------------------------

std::vector<PortForwardItem> sorted_rules(const ListInputs& in) {
  QCollator collator;
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  // The sort keys are worked out once per rule, because the comparator runs many times and would
  // otherwise repeat the host lookup and the title building.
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
    keyed.push_back(
        {r, in.running_ids.contains(r.id), q(h == in.hosts.end() ? r.host_id : h->second.name), q(display_title(r))});
  }
  // Running rules come first, then host, bind port and title decide in turn; full ties keep their
  // input order. A running rule on host "b" port 9000 thus stands before a stopped one on host "a"
  // port 8080.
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
  // filtered_rules puts the query through the same normalization and lower-casing. Both sides must
  // stay alike, or an accent typed as a separate mark would miss its composed form.
  return s8(q(joined).normalized(QString::NormalizationForm_C).toLower());
}

std::vector<PortForwardItem> filtered_rules(const ListInputs& in) {
  std::vector<PortForwardItem> scoped;
  // A valid host filter overrides the tab: the branches below consult the tab only when this is
  // empty.
  const auto filter = valid_host_filter_id(in.host_filter_id, in.hosts);
  for (auto& r : sorted_rules(in)) {
    bool keep = true;
    if (filter) {
      keep = r.host_id == *filter;
    } else if (in.tab == FilterTab::Active) {
      // Failed rules count as active here, so a tunnel that broke stays in view with its error.
      keep = in.running_ids.contains(r.id) || in.error_ids.contains(r.id);
    } else if (in.tab == FilterTab::CurrentHost) {
      keep = !in.active_host_id || r.host_id == *in.active_host_id;
    }
    if (keep) scoped.push_back(std::move(r));
  }
  const QString search = q(trimmed(in.search_text)).normalized(QString::NormalizationForm_C).toLower();
  if (search.isEmpty()) return scoped;
  const QStringList tokens = search.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
  std::vector<PortForwardItem> out;
  for (auto& r : scoped) {
    const QString hay = q(search_haystack(r, host_name_of(in.hosts, r.host_id)));
    // Each token must occur somewhere in the text, in any order and as a plain substring: "54 db"
    // finds a rule named "db" on port 5432.
    if (std::all_of(tokens.begin(), tokens.end(), [&](const QString& t) { return hay.contains(t); }))
      out.push_back(std::move(r));
  }
  return out;
}

std::vector<Pill> pills(const ListInputs& in, const LanguageStore& l) {
  // Counts come from the whole rule list, not the filtered one, so typing a search does not change
  // the numbers on the pills.
  std::vector<Pill> out{{FilterTab::All, l.t("All", "全部"), static_cast<std::int64_t>(in.rules.size())},
                        {FilterTab::Active, l.t("Active", "活跃"), in.active_count}};
  if (in.active_host_id) {
    auto h = in.hosts.find(*in.active_host_id);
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
  const auto scoped = effective_scoped_host_id(in.host_filter_id, in.active_host_id, in.hosts);
  if (searching) {
    e.title = l.t("No Matching Tunnels", "无匹配的隧道");
  } else if (in.tab == FilterTab::Active) {
    e.title = l.t("No Active Tunnels", "暂无活跃隧道");
  } else if (scoped && (in.host_filter_id || in.tab == FilterTab::CurrentHost)) {
    // A scoped host alone does not lead here. A filter must be set or the current-host tab chosen;
    // with just an active host on the All tab, the general title below is used.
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
  // The button switches to showing the saved rules only if there are some; with an empty list it
  // offers to create the first one.
  e.offers_show_all = in.tab == FilterTab::Active && !in.rules.empty();
  e.button = e.offers_show_all ? l.t("Show All Saved Forwards", "显示全部已保存规则")
                               : l.t("New Port Forward", "新建端口转发");
  return e;
}

std::string footer_text(std::int64_t active, std::size_t saved, const LanguageStore& l) {
  return l.t(std::to_string(active) + " active \u00B7 " + std::to_string(saved) + " saved",
             std::to_string(active) + " 活跃 \u00B7 共 " + std::to_string(saved) + " 条");
}

// Three saved rules hide the field and four show it. Text already typed keeps it visible, since
// otherwise a search could go on filtering with no field to clear it.
bool shows_search_field(std::size_t saved, std::string_view search_text) noexcept {
  return saved > 3 || !search_text.empty();
}

}  // namespace quarrin::app::forward_drawer
